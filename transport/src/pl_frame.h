// Wire format of a PeerLink session: frame layout, encoders and a pure
// parser. Nothing here touches the operating system or shared state, so the
// fuzz target drives exactly the code a session runs on received bytes.
//
// Frame: 8-byte header, then `length` payload bytes.
//   u8 type | u8 channel | u16 flags (big-endian, must be 0) | u32 length (big-endian)
// docs/peerlink-protocol.md gives the grammar of every frame type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pl {

// Version 2: a receiver may grow a channel's window past the one its hello
// announced (see WindowGrowth); otherwise as version 1, which is refused.
constexpr uint16_t kProtocolVersion = 2;
constexpr size_t kHeaderSize = 8;
constexpr uint32_t kMaxDataPayload = 65536;
constexpr int kChannels = 8;
constexpr size_t kMaxDidLen = 63;
constexpr uint32_t kMinWindow = 4096;
constexpr uint32_t kMaxWindow = 64u << 20;
// Receive windows grow up to kGrowWindowCap per channel and kSessionWindowCap
// for the eight channels of a session together (the QUIC path's stream and
// connection windows use the same two caps). A sender accepts credit up to
// the larger of the peer's hello window and kGrowWindowCap.
constexpr uint32_t kGrowWindowCap = 8u << 20;
constexpr uint64_t kSessionWindowCap = 32u << 20;
constexpr uint32_t kHelloMaxPayload = 1024;
// Hello / accept payload: magic(4) version(2) reserved(2) window(4) didlen(1) did.
constexpr size_t kHelloFixed = 13;
constexpr uint8_t kHelloMagic[4] = {'P', 'L', 'N', 'K'};

enum FrameType : uint8_t {
    kData = 1,
    kCredit = 2,
    kPing = 3,
    kPong = 4,
    kClose = 5,
    kHello = 6,
    kHelloAccept = 7,
    kHelloRefuse = 8,
};

enum RefuseReason : uint8_t {
    kRefuseUnknownDid = 1,  // this device does not answer to the DID in the hello
    kRefuseBusy = 2,        // no room for another session
    kRefuseVersion = 3,     // the hello's protocol version is not spoken here
    kRefuseTlsMode = 4,     // one side runs TLS and the other does not (sent in clear)
};

struct FrameHeader {
    uint8_t type = 0;
    uint8_t channel = 0;
    uint16_t flags = 0;
    uint32_t length = 0;
};

struct ParsedFrame {
    FrameHeader h;
    const uint8_t *payload = nullptr;  // points into the parsed buffer
    size_t total = 0;                  // header + payload bytes consumed
};

enum class ParseStatus { kNeedMore, kOk, kError };

// Parses the frame at the start of p[0..n). kOk: *out describes it and
// out->total <= n. kNeedMore: the frame is not complete yet (n is never
// over-read). kError: the bytes cannot be a valid frame of any kind; the
// session must end. Header fields and fixed-size payloads are fully
// validated here; hello payloads by ParseHello.
ParseStatus ParseFrame(const uint8_t *p, size_t n, ParsedFrame *out);

struct HelloInfo {
    uint16_t version = 0;
    uint32_t window = 0;
    std::string did;
};

// Decodes a hello or hello-accept payload. Returns false when it is
// malformed. A version other than ours is decoded (version set, rest left
// empty) and reported as true so the caller can refuse it by name.
bool ParseHello(const uint8_t *payload, size_t len, HelloInfo *out);

bool ValidDid(const char *did, size_t len);

// Encoders append one whole frame to out.
void AppendHeader(std::vector<uint8_t> &out, uint8_t type, uint8_t channel, uint32_t length);
void AppendCredit(std::vector<uint8_t> &out, uint8_t channel, uint32_t increment);
void AppendPing(std::vector<uint8_t> &out, uint8_t type, uint64_t cookie);
void AppendClose(std::vector<uint8_t> &out, uint32_t reason);
void AppendHello(std::vector<uint8_t> &out, uint8_t type, uint16_t version, uint32_t window,
                 const std::string &did);
void AppendRefuse(std::vector<uint8_t> &out, uint8_t reason);

uint32_t LoadBe32(const uint8_t *p);
uint64_t LoadBe64(const uint8_t *p);
void StoreBe32(uint8_t *p, uint32_t v);
void StoreBe64(uint8_t *p, uint64_t v);

// Session-level receive checks, shared by the session's I/O thread and the
// fuzz target: the frames allowed once the hello exchange is over, and the
// receive credit of each channel.
// When a channel's receive window grows (receiver side, as TCP and QUIC
// stacks tune theirs): the window holds the channel at window / round trip,
// so when the reader consumes a whole window in less than two round trips
// the window is what limits it, and it doubles (up to kGrowWindowCap and
// what the session's total leaves). A reader slower than that keeps the
// window it has: a slow reader never makes the peer's bytes pile up here.
// Pure: the caller passes the time and the round trip, so tests drive it
// with their own clock. One per channel, on the session's I/O thread.
class WindowGrowth {
   public:
    // Credit for `returned` consumed bytes is about to go back to the peer
    // at nowUs (monotonic microseconds). window: the channel's current
    // window; rttUs: the path's round trip (0 while unknown: no growth);
    // room: how much more the session's windows may grow altogether.
    // Returns the bytes to add to the window now (0: it stays). The first
    // call only starts the measurement: bytes consumed before it took an
    // unknown time.
    uint32_t OnGrant(uint32_t returned, int64_t nowUs, uint32_t window, int64_t rttUs,
                     uint64_t room);

   private:
    int64_t startUs_ = -1;  // when the window being measured started
    uint64_t consumed_ = 0;
};

class InboundDecoder {
   public:
    struct Sink {
        // Each returns false to end the session with a protocol error.
        virtual bool OnData(uint8_t channel, const uint8_t *p, size_t n) = 0;
        virtual bool OnCredit(uint8_t channel, uint32_t increment) = 0;
        virtual void OnPing(uint64_t cookie) = 0;
        virtual void OnPong(uint64_t cookie) = 0;
        virtual void OnClose(uint32_t reason) = 0;

       protected:
        virtual ~Sink() = default;
    };

    explicit InboundDecoder(uint32_t window);

    // Consumes as many whole frames of p[0..n) as there are and returns how
    // many bytes they took; the caller keeps the rest for the next call.
    // Stops after a close frame. On a protocol violation sets *error and
    // returns what was consumed before it; FaultText() then says what it was.
    size_t Feed(const uint8_t *p, size_t n, Sink &sink, bool *error);

    // Credit granted back to the peer for channel ch: call it once the
    // credit frame has gone out, never before (the peer cannot use credit
    // it has not been sent, and one that does is not reading).
    void Grant(uint8_t ch, uint32_t n) { credit_[ch] += n; }
    uint32_t Credit(uint8_t ch) const { return credit_[ch]; }
    bool Closed() const { return closed_; }

    // What the frame that made Feed fail was, for a diagnostic line ("" when
    // none failed), and its channel (-1 when it has none).
    const char *FaultText() const { return fault_; }
    int FaultChannel() const { return faultChannel_; }

   private:
    uint32_t credit_[kChannels];
    bool closed_ = false;
    const char *fault_ = "";
    int faultChannel_ = -1;
};

}  // namespace pl

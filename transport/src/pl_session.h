// One PeerLink session: a TCP link carrying eight channels.
//
// DESIGN
// - The session's I/O thread is the only one that touches the socket. It
//   turns queued write bytes into data frames (as far as the peer's credit
//   allows), sends and receives, answers pings, grants credit back as Read
//   consumes, and watches for silence.
// - Each channel has its own mutex and condition variable, so channels do
//   not contend with each other. API threads (Write, Read, Check_Buffer)
//   only touch their channel's queues under that mutex; no mutex is held
//   across a system call. A Read of buffered bytes costs a lock and a
//   memcpy; it makes a system call only when a quarter window of consumed
//   bytes has gathered and the credit must go back.
// - Sending is zero-copy: frames are a list of slices (headers of the I/O
//   thread's own, payload pointing into the Write chunks) handed to SendV.
//   A chunk stays owned by its channel queue until fully framed, then by
//   the slice that ends it, and is freed once that slice is sent.
// - Check_Buffer's writeSize counts queued bytes plus framed bytes the
//   socket has not taken yet (framedUnsent, updated as slices are sent).
// - Receiving copies each data payload into the channel's ring outside the
//   lock (the region past the ring's tail belongs to the I/O thread) and
//   publishes it under the lock.
// - Wake-ups of the I/O thread go through waker_; wakePending_ keeps
//   repeated Writes from making a system call each. Before blocking, Read
//   and the I/O thread spin for a few tens of microseconds, which saves a
//   thread wake-up per hop on a busy link. The I/O thread frames at most
//   kOutTarget ahead of the socket, so a pass whose sends took all of it
//   while a channel still has queued bytes and credit goes round again
//   instead of sleeping: no wake-up, POLLOUT or credit would come for them.
// - Receive memory is bounded by credit (at most the channel's current
//   window outstanding; a frame beyond it ends the session with
//   PEERLINK_ERR_PROTOCOL). A channel's window starts at `window` (the
//   hello's) and grows as WindowGrowth (pl_frame.h) decides, on the I/O
//   thread when it returns credit: the ring is enlarged first (under the
//   channel's mutex), then the growth rides on that credit frame, so no
//   byte beyond the old window can come before there is room for it.
//   Windows never shrink; each is at most kGrowWindowCap (or the starting
//   window when that is larger) and all eight grow to at most
//   kSessionWindowCap together, so a peer can make a session hold at most
//   max(8 x window, kSessionWindowCap) of received bytes, and only by
//   having had a reader here that kept up. The round trip growth needs is
//   the smallest one our own pings measured: one at the start of the
//   session, then the keepalive ones; a pong counts only with the cookie
//   of our latest ping. Send memory is bounded by kTxCap per channel
//   and by kSessionTxCap for all channels together, each Write counted
//   with kChunkCost on top of its bytes (its allocation and queue entry),
//   so that a peer that never grants credit, while the application answers
//   each of its messages, cannot make one session hold 8 x kTxCap, nor
//   much more than its bytes in many small Writes. Our own programs keep a
//   channel's writes to a few 64 KiB messages, far below either cap.
// - What the peer can make us queue is bounded per session, whether or not
//   it reads what we send (the rule, with its margins):
//   * pongs: at most one pong frame waits in out_; a ping that comes while
//     it has not started to go out replaces its cookie, one that comes
//     after that is owed (one cookie, the latest) until it has gone. A
//     legitimate peer pings once per keepalive of silence, so it never
//     sees a cookie dropped; a flood of pings costs one frame.
//   * credit: at most one credit frame per channel waits in out_; credit
//     returned while it has not started to go out is added to it, and
//     after that waits in `unreturned` until it has gone. The decoder
//     counts a credit frame as granted only once it has left out_ (handed
//     to the socket, or to TLS), never when it is queued: a peer can only
//     have seen credit that went out, so a legitimate peer stays within it
//     by the protocol itself, while a peer that does not read gets no more
//     than window + the credit the socket took and breaks the session with
//     PEERLINK_ERR_PROTOCOL once it sends past that. This also bounds the
//     replies an application writes per message it receives (a refusal
//     per open request, say): messages come in no faster than credit goes
//     out, and credit goes out no faster than the socket takes our bytes.
//   * our own pings (one per keepalive of silence) and the close frame are
//     one frame each. Everything else in out_ is framed Write data, at
//     most kOutTarget bytes past which framing waits.
//   A legitimate session never meets these bounds as limits: it pings once
//   per keepalive, and it sends only on credit it received, which left out_
//   before it could arrive. Merging only joins frames that would have
//   waited in out_ one behind the other.
// - TLS (when the session has a TlsConn): the I/O thread alone drives it.
//   Framed slices are encrypted into records of up to 16 KiB: small pieces
//   are gathered into a staging record, runs of whole records go straight
//   from the Write chunks to SSL_write. Encryption stops while kOutTarget
//   bytes of ciphertext wait for the socket, so a slice counts as handed to
//   the socket (framedUnsent) once it is encrypted. Received ciphertext is
//   decrypted into in_ and decoded as in a plain session. A record that
//   fails its check ends the session with PEERLINK_ERR_PROTOCOL: nothing of
//   it or after it reaches a reader.
// - Wait (PeerLink_Wait) sleeps on one session-wide condition variable:
//   received data, unsent bytes leaving for the socket and the end notify
//   it (ChannelWait, pl_channel_wait.h).
// - endCode_ (atomic) is 0 while the session is usable; the first cause
//   that ends it is kept. Whoever sets it then notifies every channel under
//   the channel's mutex, and waiters test it under that mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerLink_API.h"
#include "annotated_mutex.h"
#include "pl_channel_wait.h"
#include "pl_frame.h"
#include "pl_os.h"
#include "pl_tls.h"

namespace pl {

using Clock = std::chrono::steady_clock;

constexpr size_t kTxCap = 16u << 20;         // unsent bytes a channel may hold
constexpr size_t kSessionTxCap = 24u << 20;  // what all channels of a session may hold, charged
constexpr size_t kChunkCost = 64;            // charged per Write on top of its bytes

struct SessionParams {
    os::socket_t sock = os::kNoSocket;
    bool isDevice = false;
    std::string did;
    uint32_t ownWindow = 0;   // what we let the peer send per channel
    uint32_t peerWindow = 0;  // what the peer lets us send per channel
    bool growWindows = true;  // both ends speak version 2 (pl_frame.h); else windows stay fixed
    int keepaliveMs = 5000;
    int timeoutMs = 15000;
    std::vector<uint8_t> initialOut;  // frames to send first (the device's accept)
    std::vector<uint8_t> initialIn;   // bytes that came after the handshake frame (plaintext)
    std::unique_ptr<TlsConn> tls;     // null: a plain session
};

class Session : private InboundDecoder::Sink {
   public:
    explicit Session(SessionParams p);
    ~Session() override;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool Start();  // false when the I/O thread cannot be made

    int32_t Write(uint8_t ch, const char *buf, int32_t len);
    int32_t Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs);
    int32_t CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize);
    int32_t Check(st_PeerLink_SessionInfo *info);
    // PeerLink_Wait: until a channel in readMask has bytes to read, one in
    // writeMask has at most writeLimit unsent, the session ends, or timeoutMs.
    int32_t Wait(uint8_t readMask, uint8_t writeMask, uint32_t writeLimit, int32_t timeoutMs,
                 uint16_t *ready);
    // Ends the session and waits for the I/O thread. Graceful: queued bytes
    // are flushed for up to 2 s, then a close frame is sent.
    void Close(bool graceful);

    bool IsDevice() const { return isDevice_; }

   private:
    struct Ring {
        std::unique_ptr<uint8_t[]> buf;
        size_t cap = 0, head = 0, count = 0;
        size_t Pop(uint8_t *dst, size_t n);
    };
    struct Chunk {
        std::unique_ptr<char[]> data;
        size_t len = 0;
    };
    struct Channel {
        qx::Mutex mu;
        qx::CondVar cv;
        Ring rx GUARDED_BY(mu);
        uint32_t unreturned GUARDED_BY(mu) = 0;  // consumed by Read, not yet granted back
        // A quarter of the window: credit goes back in such steps.
        uint32_t grantStep GUARDED_BY(mu) = 0;
        std::deque<Chunk> txq GUARDED_BY(mu);
        size_t txFrontOff GUARDED_BY(mu) = 0;  // bytes of txq.front() already framed
        size_t txBytes GUARDED_BY(mu) = 0;     // bytes in txq not yet framed
        int readersWaiting GUARDED_BY(mu) = 0;
        // Written under mu, read without it to spin or skip idle channels.
        std::atomic<size_t> rxAvail{0};
        std::atomic<bool> txWaiting{false};
        std::atomic<bool> grantDue{false};
        std::atomic<size_t> framedUnsent{0};  // I/O thread writes; Check_Buffer adds it
        // I/O thread only.
        uint32_t txCredit = 0;
        uint32_t rxWindow = 0;  // what the peer may have outstanding here
        WindowGrowth growth;
    };
    // One piece of the outgoing byte stream (I/O thread only).
    struct Slice {
        const uint8_t *p = nullptr;
        size_t len = 0;
        uint8_t inl[24];      // frame headers and small control frames live here
        int channel = -1;     // the channel whose payload this is, else -1
        int creditFor = -1;   // a credit frame for this channel, else -1
        bool isPong = false;  // the pong frame
        Chunk owner;          // freed when this slice is sent
    };

    void Wake();
    // Wakes the Wait calls in progress; called after a change they look at
    // (received bytes published, unsent bytes handed on, the end), outside
    // any channel mutex.
    void SetEnd(int32_t code);
    void IoMain();
    void FillOut();
    // FillOut would frame bytes now: a channel has queued bytes and credit
    // for them while out_ has room. I/O thread.
    bool FramingDue() const;
    void DropQueues();
    Slice *AddBytes(const uint8_t *p, size_t n);  // null when n is 0
    Slice *AddBytes(const std::vector<uint8_t> &v) { return AddBytes(v.data(), v.size()); }
    // No byte of s (a slice in out_) has been sent or encrypted yet, so its
    // bytes may still change.
    bool Untouched(const Slice *s) const { return s != &out_.front() || outHeadOff_ == 0; }
    // s has wholly left out_ (sent, or handed to TLS); called before its pop.
    void SliceDone(const Slice &s);
    void QueuePong();
    bool SendSome(int32_t *linkErr);
    bool EncryptOut();
    // Returns a channel's credit g due now plus the growth of its window,
    // the ring enlarged to match. I/O thread.
    uint32_t GrowOnGrant(Channel &c, uint32_t g, Clock::time_point now);
    size_t Unsent() const { return outBytes_ + (tls_ ? stageLen_ + tls_->OutPending() : 0); }

    // InboundDecoder::Sink, called on the I/O thread.
    bool OnData(uint8_t channel, const uint8_t *p, size_t n) override;
    bool OnCredit(uint8_t channel, uint32_t increment) override;
    void OnPing(uint64_t cookie) override;
    void OnPong(uint64_t cookie) override;
    void OnClose(uint32_t reason) override;

    // Fixed at construction.
    const os::socket_t sock_;
    const bool isDevice_;
    const std::string did_;
    const uint32_t ownWindow_;
    const uint32_t peerWindow_;
    const bool growWindows_;
    const uint32_t peerCreditMax_;  // credit the peer may give us per channel
    const int keepaliveMs_;
    const int timeoutMs_;
    const Clock::time_point created_;
    int sockNumber_ = -1;
    os::Endpoint local_{}, remote_{};

    std::atomic<int32_t> endCode_{0};
    // Unframed bytes plus kChunkCost per queued Write, all channels.
    std::atomic<size_t> txCharged_{0};
    qx::Mutex closeMu_;
    int closeMode_ GUARDED_BY(closeMu_) = 0;  // 0 open, 1 graceful, 2 forced
    Clock::time_point closeDeadline_ GUARDED_BY(closeMu_){};
    Channel ch_[kChannels];

    ChannelWait wait_;  // PeerLink_Wait's wake-up (its rule in pl_channel_wait.h)

    std::atomic<bool> wakePending_{false};
    os::Waker waker_;
    qx::Mutex joinMu_;  // serialises joining io_
    std::thread io_;
    bool started_ = false;  // set by Start before any other thread sees the session

    // I/O thread only.
    std::unique_ptr<TlsConn> tls_;
    std::unique_ptr<uint8_t[]> stage_;  // TLS: the record being gathered
    size_t stageLen_ = 0;
    InboundDecoder decoder_;
    std::deque<Slice> out_;
    size_t outHeadOff_ = 0;      // bytes of out_.front() already sent
    size_t outBytes_ = 0;        // unsent bytes in out_
    std::vector<Chunk> pinned_;  // partly framed chunks dropped from their queue
    std::vector<uint8_t> in_;
    size_t inLen_ = 0;
    int rr_ = 0;
    bool remoteClosed_ = false;
    uint64_t rxWindowTotal_ = 0;  // the eight rxWindow together
    int64_t rttUs_ = 0;           // smallest round trip measured (0: none yet)
    uint64_t pingCookie_ = 0;     // our latest ping, while its pong has not come
    bool pongOwed_ = false;       // a ping came whose answer is not in out_ yet
    uint64_t pongCookie_ = 0;
    Slice *pongSlice_ = nullptr;          // the pong frame in out_, if any
    Slice *creditSlice_[kChannels] = {};  // each channel's credit frame in out_, if any
};

}  // namespace pl

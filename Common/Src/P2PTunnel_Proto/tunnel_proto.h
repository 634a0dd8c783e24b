// Bytes of the tunnel protocol: the command word, the payload layouts and
// their explicit little-endian (de)serialisation, the data message's prefix
// and the credential block of the handshake. This is the only place that
// knows where a field sits in a message: the command reader, the data pump,
// the supervisor, the device program and the tests read and write messages
// through it (the handshake's two halves: tunnel_handshake.h).
//
// Nothing here relies on host struct layout for what goes on the wire: every
// field is written and read byte by byte at its offset. Integers are 32-bit
// little-endian two's complement; inside a socket address the family is
// 16-bit little-endian and port and IPv4 address are big-endian.
//
// A socket address is kept in memory as st_SockAddr_In, whose sin_port and
// sin_addr hold network-order values (as the sockets API has them).
//
// Decoders of received payloads take the payload's length and say when it is
// too short for the fields its handler reads; nothing past the given length
// is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "QX_P2PTunnelAgent.h"

namespace qx {

// ---- little-endian integers ----------------------------------------------
// Load<T>(p) reads the sizeof(T) bytes at p, least significant first; Store
// writes them. Signed values are two's complement.
template <typename T>
requires std::is_integral_v<T>
constexpr T Load(const void *p) {
    const auto *b = static_cast<const unsigned char *>(p);
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));
}
template <typename T>
requires std::is_integral_v<T>
constexpr void Store(void *p, T value) {
    auto *b = static_cast<unsigned char *>(p);
    const auto v = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

// ---- sizes ---------------------------------------------------------------
inline constexpr size_t kCmdWordSize = 4;
inline constexpr size_t kSockAddrSize = 16;
inline constexpr size_t kAuthPayloadSize = 16;
inline constexpr size_t kAuthRespPayloadSize = 4;
inline constexpr size_t kWireOpenPayloadSize = 32;
inline constexpr size_t kWireOpenRespPayloadSize = 32;
inline constexpr size_t kWireClosePayloadSize = 16;
inline constexpr size_t kWireDataHeaderSize = 8;  // receiver's socket, n
inline constexpr size_t kAuthMessageSize = kCmdWordSize + kAuthPayloadSize;
inline constexpr size_t kAuthRespMessageSize = kCmdWordSize + kAuthRespPayloadSize;
inline constexpr size_t kWireOpenMessageSize = kCmdWordSize + kWireOpenPayloadSize;
inline constexpr size_t kWireOpenRespMessageSize = kCmdWordSize + kWireOpenRespPayloadSize;
inline constexpr size_t kWireCloseMessageSize = kCmdWordSize + kWireClosePayloadSize;
// A data message: command word, header, then the data.
inline constexpr size_t kWireDataPrefixSize = kCmdWordSize + kWireDataHeaderSize;
inline constexpr size_t kMaxDataMessageSize = 65540;
inline constexpr size_t kMaxDataBytes = kMaxDataMessageSize - kWireDataPrefixSize;
inline constexpr uint32_t kMaxPayloadLength = 0xFFFFFF;
inline constexpr size_t kCredentialAreaSize = 64 + 1 + 64 + 1;  // "user:password" and its NUL
// The unframed words of the handshake.
inline constexpr size_t kVersionWordSize = 4;
inline constexpr size_t kPortMapCountSize = 4;

// What the handler of each received control message reads: a shorter
// payload cannot be acted on. A CMD_WIRE_OPEN's fields end at byte 20 (the
// rest of its 32 bytes is padding).
inline constexpr size_t kWireOpenFieldsSize = 4 + kSockAddrSize;
inline constexpr size_t kWireOpenRespFieldsSize = kWireOpenRespPayloadSize;
inline constexpr size_t kWireCloseFieldsSize = 4;

static_assert(sizeof(st_SockAddr_In) == kSockAddrSize, "socket address is 16 bytes");
static_assert(kAuthPayloadSize % 16 == 0 && kWireOpenPayloadSize % 16 == 0 &&
                  kWireOpenRespPayloadSize % 16 == 0 && kWireClosePayloadSize % 16 == 0,
              "encrypted payloads are whole AES blocks");
static_assert(kAuthMessageSize == 20 && kAuthRespMessageSize == 8 && kWireOpenMessageSize == 36 &&
                  kWireOpenRespMessageSize == 36 && kWireCloseMessageSize == 20,
              "control message sizes");
static_assert(kWireDataPrefixSize == 12 && kMaxDataBytes == 65528, "most data bytes per message");

// ---- command word --------------------------------------------------------
constexpr uint32_t MakeCommandWord(uint8_t code, uint32_t length) {
    return (static_cast<uint32_t>(code) << 24) | (length & kMaxPayloadLength);
}
constexpr uint8_t CommandCode(uint32_t word) {
    return static_cast<uint8_t>(word >> 24);
}
constexpr uint32_t CommandLength(uint32_t word) {
    return word & kMaxPayloadLength;
}

// The command word at the start of a framed message, split.
struct CommandHeader {
    uint32_t word = 0;
    uint8_t code = 0;
    uint32_t length = 0;  // payload bytes after the word
};
constexpr CommandHeader DecodeCommandWord(const void *p) {
    const uint32_t w = Load<uint32_t>(p);
    return CommandHeader{w, CommandCode(w), CommandLength(w)};
}

inline constexpr uint32_t kWordAuth = MakeCommandWord(CMD_AUTH, kAuthPayloadSize);
inline constexpr uint32_t kWordAuthResp = MakeCommandWord(CMD_AUTH_RESP, kAuthRespPayloadSize);
inline constexpr uint32_t kWordWireOpen = MakeCommandWord(CMD_WIRE_OPEN, kWireOpenPayloadSize);
inline constexpr uint32_t kWordWireOpenResp =
    MakeCommandWord(CMD_WIRE_OPEN_RESP, kWireOpenRespPayloadSize);
inline constexpr uint32_t kWordWireClose = MakeCommandWord(CMD_WIRE_CLOSE, kWireClosePayloadSize);
constexpr uint32_t WireDataWord(uint32_t n) {
    return MakeCommandWord(CMD_WIRE_DATA, static_cast<uint32_t>(kWireDataHeaderSize) + n);
}
static_assert(kWordAuth == 0x01000010u && kWordAuthResp == 0x02000004u &&
                  kWordWireOpen == 0x11000020u && kWordWireOpenResp == 0x12000020u &&
                  kWordWireClose == 0x21000010u,
              "command words");
static_assert(WireDataWord(kMaxDataBytes) == 0x41010000u, "largest data command word");

// True for the six codes of the protocol; a reader takes any other code as a
// broken stream.
constexpr bool IsKnownCommand(uint8_t code) {
    return code == CMD_AUTH || code == CMD_AUTH_RESP || code == CMD_WIRE_OPEN ||
           code == CMD_WIRE_OPEN_RESP || code == CMD_WIRE_CLOSE || code == CMD_WIRE_DATA;
}

// True when a payload of this code arrives encrypted (every control message).
constexpr bool IsEncryptedCommand(uint8_t code) {
    return code != CMD_WIRE_DATA;
}

// ---- socket address (16 bytes) -------------------------------------------
// sin_port / sin_addr are network-order values: their bytes in memory are
// the wire bytes. Copied byte for byte so no host order is assumed.
inline void PutSockAddr(uint8_t *p, const st_SockAddr_In &a) {
    Store<uint16_t>(p, a.sin_family);
    std::memcpy(p + 2, &a.sin_port, 2);
    std::memcpy(p + 4, &a.sin_addr, 4);
    std::memcpy(p + 8, a.sin_zero, 8);
}
inline st_SockAddr_In GetSockAddr(const uint8_t *p) {
    st_SockAddr_In a;
    a.sin_family = Load<uint16_t>(p);
    std::memcpy(&a.sin_port, p + 2, 2);
    std::memcpy(&a.sin_addr, p + 4, 4);
    std::memcpy(a.sin_zero, p + 8, 8);
    return a;
}

// ---- control payloads (plaintext) ----------------------------------------
// Encode* zero the whole area first; every byte no field covers stays zero.
// Decode* take a received payload and its length: nothing when it is shorter
// than the fields the handler reads (k*FieldsSize).

struct WireOpenPayload {  // CMD_WIRE_OPEN
    int32_t requesterSkt = 0;
    st_SockAddr_In addr{};
};
inline void EncodeWireOpen(const WireOpenPayload &m, uint8_t out[kWireOpenPayloadSize]) {
    std::memset(out, 0, kWireOpenPayloadSize);
    Store<int32_t>(out + 0, m.requesterSkt);
    PutSockAddr(out + 4, m.addr);
}
inline std::optional<WireOpenPayload> DecodeWireOpen(const uint8_t *p, size_t len) {
    if (len < kWireOpenFieldsSize) return std::nullopt;
    WireOpenPayload m;
    m.requesterSkt = Load<int32_t>(p + 0);
    m.addr = GetSockAddr(p + 4);
    return m;
}

struct WireOpenRespPayload {   // CMD_WIRE_OPEN_RESP
    int32_t status = 0;        // > 0 responder's socket; -1, -2, -3 failures
    int32_t requesterSkt = 0;  // echoed
    st_SockAddr_In addr{};     // echoed; its port is what the requester logs
};
inline constexpr size_t kWireOpenRespAddrOffset = 16;
inline void EncodeWireOpenResp(const WireOpenRespPayload &m,
                               uint8_t out[kWireOpenRespPayloadSize]) {
    std::memset(out, 0, kWireOpenRespPayloadSize);
    Store<int32_t>(out + 0, m.status);
    Store<int32_t>(out + 4, m.requesterSkt);
    PutSockAddr(out + kWireOpenRespAddrOffset, m.addr);
}
inline std::optional<WireOpenRespPayload> DecodeWireOpenResp(const uint8_t *p, size_t len) {
    if (len < kWireOpenRespFieldsSize) return std::nullopt;
    WireOpenRespPayload m;
    m.status = Load<int32_t>(p + 0);
    m.requesterSkt = Load<int32_t>(p + 4);
    m.addr = GetSockAddr(p + kWireOpenRespAddrOffset);
    return m;
}

struct WireClosePayload {  // CMD_WIRE_CLOSE
    int32_t senderSkt = 0;
};
inline void EncodeWireClose(const WireClosePayload &m, uint8_t out[kWireClosePayloadSize]) {
    std::memset(out, 0, kWireClosePayloadSize);
    Store<int32_t>(out + 0, m.senderSkt);
}
inline std::optional<WireClosePayload> DecodeWireClose(const uint8_t *p, size_t len) {
    if (len < kWireCloseFieldsSize) return std::nullopt;
    return WireClosePayload{Load<int32_t>(p + 0)};
}

// ---- CMD_WIRE_DATA -------------------------------------------------------

// Writes the first kWireDataPrefixSize bytes of a data message whose n data
// bytes follow them: the command word, the receiver's socket, n.
inline void EncodeWireDataPrefix(uint8_t out[kWireDataPrefixSize], int32_t receiverSkt, int32_t n) {
    Store<uint32_t>(out, WireDataWord(static_cast<uint32_t>(n)));
    Store<int32_t>(out + kCmdWordSize, receiverSkt);
    Store<int32_t>(out + kCmdWordSize + 4, n);
}

// A received data payload (the st_Tunnel_Proto_Data record and the data).
struct WireData {
    bool named = false;  // the receiver's socket is there (4 bytes or more)
    int32_t receiverSkt = 0;
    int32_t n = 0;  // the count the sender gave
    const uint8_t *data = nullptr;
};
enum class WireDataFit {
    Ok,             // n data bytes follow the header
    NoHeader,       // shorter than the header (receiverSkt only when `named`)
    CountMismatch,  // n negative or beyond the payload
};
inline WireDataFit DecodeWireData(const uint8_t *p, size_t len, WireData *out) {
    *out = WireData{};
    if (len >= 4) {
        out->named = true;
        out->receiverSkt = Load<int32_t>(p);
    }
    if (len < kWireDataHeaderSize) return WireDataFit::NoHeader;
    out->n = Load<int32_t>(p + 4);
    out->data = p + kWireDataHeaderSize;
    if (out->n < 0 || static_cast<size_t>(out->n) > len - kWireDataHeaderSize)
        return WireDataFit::CountMismatch;
    return WireDataFit::Ok;
}

// ---- credentials ---------------------------------------------------------

// The plaintext credential block: the first 16 bytes of "user:password",
// zero-filled when shorter. Null texts count as empty.
void AuthPlainBlock(const char *user, const char *password, uint8_t out[kAuthPayloadSize]);

// The whole 20-byte CMD_AUTH message: command word, then the credential
// block encrypted with the 16-byte key.
void BuildAuthMessage(const char *user, const char *password, const void *key,
                      uint8_t out[kAuthMessageSize]);

// Constant-time comparison of two 16-byte blocks.
bool AuthBlockEquals(const uint8_t a[kAuthPayloadSize], const uint8_t b[kAuthPayloadSize]);

// True when a decrypted CMD_AUTH payload carries exactly these credentials
// (in constant time over the block).
bool AuthCredentialsMatch(const uint8_t decrypted[kAuthPayloadSize], const char *user,
                          const char *password);

}  // namespace qx

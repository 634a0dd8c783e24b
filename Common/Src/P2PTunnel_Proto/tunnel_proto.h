// Bytes of the tunnel protocol: the command word, the payload layouts and
// their explicit little-endian (de)serialisation, and the credential block
// of the handshake.
//
// Nothing here relies on host struct layout for what goes on the wire: every
// field is written and read byte by byte at its offset. Integers are 32-bit
// little-endian two's complement; inside a socket address the family is
// 16-bit little-endian and port and IPv4 address are big-endian.
//
// A socket address is kept in memory as st_SockAddr_In, whose sin_port and
// sin_addr hold network-order values (as the sockets API has them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QX_P2PTunnelAgent.h"

namespace qx {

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
inline constexpr size_t kWireOpenMessageSize = kCmdWordSize + kWireOpenPayloadSize;
inline constexpr size_t kWireOpenRespMessageSize = kCmdWordSize + kWireOpenRespPayloadSize;
inline constexpr size_t kWireCloseMessageSize = kCmdWordSize + kWireClosePayloadSize;
inline constexpr size_t kMaxDataMessageSize = 65540;
inline constexpr size_t kMaxDataBytes = kMaxDataMessageSize - kCmdWordSize - kWireDataHeaderSize;
inline constexpr uint32_t kMaxPayloadLength = 0xFFFFFF;
inline constexpr size_t kCredentialAreaSize = 64 + 1 + 64 + 1;  // "user:password" and its NUL

static_assert(sizeof(st_SockAddr_In) == kSockAddrSize, "socket address is 16 bytes");
static_assert(kAuthPayloadSize % 16 == 0 && kWireOpenPayloadSize % 16 == 0 &&
                  kWireOpenRespPayloadSize % 16 == 0 && kWireClosePayloadSize % 16 == 0,
              "encrypted payloads are whole AES blocks");
static_assert(kAuthMessageSize == 20 && kWireOpenMessageSize == 36 &&
                  kWireOpenRespMessageSize == 36 && kWireCloseMessageSize == 20,
              "control message sizes");
static_assert(kMaxDataBytes == 65528, "most data bytes per message");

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

// True for the six codes of the protocol.
constexpr bool IsKnownCommand(uint8_t code) {
    return code == CMD_AUTH || code == CMD_AUTH_RESP || code == CMD_WIRE_OPEN ||
           code == CMD_WIRE_OPEN_RESP || code == CMD_WIRE_CLOSE || code == CMD_WIRE_DATA;
}

// ---- little-endian fields ------------------------------------------------
inline void PutLe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t GetLe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (static_cast<unsigned>(p[1]) << 8));
}
inline void PutLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLeI32(uint8_t *p, int32_t v) {
    PutLe32(p, static_cast<uint32_t>(v));
}
inline int32_t GetLeI32(const uint8_t *p) {
    return static_cast<int32_t>(GetLe32(p));
}

// ---- socket address (16 bytes) -------------------------------------------
// sin_port / sin_addr are network-order values: their bytes in memory are
// the wire bytes. Copied byte for byte so no host order is assumed.
inline void PutSockAddr(uint8_t *p, const st_SockAddr_In &a) {
    PutLe16(p, a.sin_family);
    std::memcpy(p + 2, &a.sin_port, 2);
    std::memcpy(p + 4, &a.sin_addr, 4);
    std::memcpy(p + 8, a.sin_zero, 8);
}
inline st_SockAddr_In GetSockAddr(const uint8_t *p) {
    st_SockAddr_In a;
    a.sin_family = GetLe16(p);
    std::memcpy(&a.sin_port, p + 2, 2);
    std::memcpy(&a.sin_addr, p + 4, 4);
    std::memcpy(a.sin_zero, p + 8, 8);
    return a;
}
// The port of an address at p, in host order (bytes 2-3 are big-endian).
inline uint16_t SockAddrPortAt(const uint8_t *p) {
    return static_cast<uint16_t>((static_cast<unsigned>(p[2]) << 8) | p[3]);
}

// ---- payloads (plaintext) ------------------------------------------------
// Encode* zero the whole area first; every byte no field covers stays zero.

struct WireOpenPayload {  // CMD_WIRE_OPEN
    int32_t requesterSkt = 0;
    st_SockAddr_In addr{};
};
inline void EncodeWireOpen(const WireOpenPayload &m, uint8_t out[kWireOpenPayloadSize]) {
    std::memset(out, 0, kWireOpenPayloadSize);
    PutLeI32(out + 0, m.requesterSkt);
    PutSockAddr(out + 4, m.addr);
}
inline WireOpenPayload DecodeWireOpen(const uint8_t in[kWireOpenPayloadSize]) {
    WireOpenPayload m;
    m.requesterSkt = GetLeI32(in + 0);
    m.addr = GetSockAddr(in + 4);
    return m;
}

struct WireOpenRespPayload {   // CMD_WIRE_OPEN_RESP
    int32_t status = 0;        // > 0 responder's socket; -1, -2, -3 failures
    int32_t requesterSkt = 0;  // echoed
    st_SockAddr_In addr{};     // echoed
};
inline constexpr size_t kWireOpenRespAddrOffset = 16;
inline constexpr size_t kWireOpenRespPortOffset = kWireOpenRespAddrOffset + 2;
inline void EncodeWireOpenResp(const WireOpenRespPayload &m,
                               uint8_t out[kWireOpenRespPayloadSize]) {
    std::memset(out, 0, kWireOpenRespPayloadSize);
    PutLeI32(out + 0, m.status);
    PutLeI32(out + 4, m.requesterSkt);
    PutSockAddr(out + kWireOpenRespAddrOffset, m.addr);
}
inline WireOpenRespPayload DecodeWireOpenResp(const uint8_t in[kWireOpenRespPayloadSize]) {
    WireOpenRespPayload m;
    m.status = GetLeI32(in + 0);
    m.requesterSkt = GetLeI32(in + 4);
    m.addr = GetSockAddr(in + kWireOpenRespAddrOffset);
    return m;
}

struct WireClosePayload {  // CMD_WIRE_CLOSE
    int32_t senderSkt = 0;
};
inline void EncodeWireClose(const WireClosePayload &m, uint8_t out[kWireClosePayloadSize]) {
    std::memset(out, 0, kWireClosePayloadSize);
    PutLeI32(out + 0, m.senderSkt);
}
inline WireClosePayload DecodeWireClose(const uint8_t in[kWireClosePayloadSize]) {
    WireClosePayload m;
    m.senderSkt = GetLeI32(in + 0);
    return m;
}

struct WireDataHeader {  // the st_Tunnel_Proto_Data record of CMD_WIRE_DATA
    int32_t receiverSkt = 0;
    int32_t n = 0;
};
inline void EncodeWireDataHeader(const WireDataHeader &h, uint8_t out[kWireDataHeaderSize]) {
    PutLeI32(out + 0, h.receiverSkt);
    PutLeI32(out + 4, h.n);
}
inline WireDataHeader DecodeWireDataHeader(const uint8_t in[kWireDataHeaderSize]) {
    WireDataHeader h;
    h.receiverSkt = GetLeI32(in + 0);
    h.n = GetLeI32(in + 4);
    return h;
}

// CMD_AUTH_RESP: only the first byte of the result field counts; 0 accepted.
// Shown as that byte read as a signed 8-bit number.
inline int8_t AuthResult(const uint8_t in[kAuthRespPayloadSize]) {
    return static_cast<int8_t>(in[0]);
}
inline void EncodeAuthResp(int32_t result, uint8_t out[kAuthRespPayloadSize]) {
    PutLeI32(out, result);
}

// The server version word: 4 unframed little-endian bytes; shown a.b.c.d
// from the most significant byte down.
inline uint32_t DecodeVersionWord(const uint8_t in[4]) {
    return GetLe32(in);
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

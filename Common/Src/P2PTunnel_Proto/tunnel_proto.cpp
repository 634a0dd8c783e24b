// The three control-message senders and the credential block.
//
// A sender builds its message in its own area on its stack (nothing is
// allocated or kept), encrypts the payload with the connection key, and
// hands the whole message to one P2P_Write, so messages of several threads
// on one session never interleave. Only the low 8 bits of the channel count.
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"

namespace qx {

namespace {

// Builds the tunnel's control messages and hands them to P2P_Write. Each exported sender narrows
// and checks the channel, fills a payload struct, flattens it with the header's encoder and passes
// the bytes to SendControl, which encrypts and writes them. The senders return 0 on success, -1
// for a refused channel before anything is built, and -2 when the write fails. The credential
// functions send nothing: AuthPlainBlock makes the plain block both for an outgoing message and
// for checking a received one, so the two sides agree byte for byte.
constexpr const char *kModule = "Tunnel_Proto";

// Encrypts plain into message + 4, puts the command word in front and writes
// the message. The P2P_Write result.
template <size_t kPayload>
int32_t SendControl(int32_t session, uint8_t ch, const void *key, uint32_t word,
                    const uint8_t (&plain)[kPayload]) {
    uint8_t message[kCmdWordSize + kPayload];
    std::memset(message, 0, sizeof message);
    AESEncodeDataInOut(plain, message + kCmdWordSize, static_cast<uint32_t>(kPayload), key);
    Store<uint32_t>(message, word);
    return P2P_Write(session, ch, reinterpret_cast<const char *>(message),
                     static_cast<int32_t>(sizeof message));
}

uint8_t LowChannel(int32_t channel) {
    return static_cast<uint8_t>(channel & 0xFF);
}

}  // namespace

void AuthPlainBlock(const char *user, const char *password, uint8_t out[kAuthPayloadSize]) {
    char text[kCredentialAreaSize];
    std::memset(text, 0, sizeof text);
    std::snprintf(text, sizeof text, "%s:%s", user != nullptr ? user : "",
                  password != nullptr ? password : "");
    std::memcpy(out, text, kAuthPayloadSize);
    OPENSSL_cleanse(text, sizeof text);
}

void BuildAuthMessage(const char *user, const char *password, const void *key,
                      uint8_t out[kAuthMessageSize]) {
    uint8_t block[kAuthPayloadSize];
    AuthPlainBlock(user, password, block);
    std::memset(out, 0, kAuthMessageSize);
    AESEncodeDataInOut(block, out + kCmdWordSize, kAuthPayloadSize, key);
    Store<uint32_t>(out, kWordAuth);
    OPENSSL_cleanse(block, sizeof block);
}

bool AuthBlockEquals(const uint8_t a[kAuthPayloadSize], const uint8_t b[kAuthPayloadSize]) {
    // Differences are collected instead of returning at the first one, so the time does not depend
    // on where the blocks differ. 0x41 against 0x43 leaves 0x02 in diff, and later equal bytes
    // cannot clear it.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < kAuthPayloadSize; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

bool AuthCredentialsMatch(const uint8_t decrypted[kAuthPayloadSize], const char *user,
                          const char *password) {
    uint8_t expected[kAuthPayloadSize];
    AuthPlainBlock(user, password, expected);
    bool same = AuthBlockEquals(decrypted, expected);
    OPENSSL_cleanse(expected, sizeof expected);
    return same;
}

}  // namespace qx

extern "C" {

QX_API int32_t Tunnel_Proto_SendWireOpen(int32_t session, int32_t channel, const char *key,
                                         int32_t mySkt, const st_SockAddr_In *address) {
    const uint8_t ch = qx::LowChannel(channel);
    // The check sees the narrowed value: 0x103 becomes 3 and passes, while -1 becomes 255 and is
    // refused. The log line shows the narrowed number too.
    if (ch > 7) {
        st_info(qx::kModule,
                "Tunnel_Proto_SendWireOpen fail for Channel is not correct: Session= %d. "
                "Channel=%d\n",
                session, ch);
        return -1;
    }
    qx::WireOpenPayload m;
    m.requesterSkt = mySkt;
    // With a null address the payload keeps its value-initialised one. Socket number and address
    // fill bytes 0 to 19 of the 32; the rest stay zero.
    if (address != nullptr) m.addr = *address;
    uint8_t plain[qx::kWireOpenPayloadSize];
    qx::EncodeWireOpen(m, plain);
    int32_t r = qx::SendControl(session, ch, key, qx::kWordWireOpen, plain);
    if (r < 0) {
        st_info(qx::kModule,
                "Tunnel_Proto_SendWireOpen fail for write the portMapping info to "
                "P2PTunnelServer Error: Session= %d. Channel= %d. ret= %d\n",
                session, ch, r);
        return -2;
    }
    return 0;
}

QX_API int32_t Tunnel_Proto_SendWireOpenResp(int32_t session, int32_t channel, const char *key,
                                             int32_t status, int32_t requesterSkt,
                                             const st_SockAddr_In *address) {
    const uint8_t ch = qx::LowChannel(channel);
    if (ch > 7) {
        st_info(qx::kModule,
                "Tunnel_Proto_SendWireOpenResp fail for Channel is not correct: Session= %d. "
                "Channel= %d\n",
                session, ch);
        return -1;
    }
    qx::WireOpenRespPayload m;
    // The status lands at offset 0, the requester's socket at 4 and the address at 16, so bytes 8
    // to 15 are zero padding.
    m.status = status;
    m.requesterSkt = requesterSkt;
    if (address != nullptr) m.addr = *address;
    uint8_t plain[qx::kWireOpenRespPayloadSize];
    qx::EncodeWireOpenResp(m, plain);
    int32_t r = qx::SendControl(session, ch, key, qx::kWordWireOpenResp, plain);
    if (r < 0) {
        st_info(qx::kModule,
                "Tunnel_Proto_SendWireOpenResp fail for write the portMapping reply info to "
                "P2PTunnelAgent Error: Session= %d. Channel= %d. ret= %d\n",
                session, ch, r);
        return -2;
    }
    return 0;
}

QX_API int32_t Tunnel_Proto_SendWireClose(int32_t session, int32_t channel, const char *key,
                                          int32_t mySkt) {
    const uint8_t ch = qx::LowChannel(channel);
    if (ch > 7) {
        st_info(qx::kModule,
                "Tunnel_Proto_SendWireClose fail for Channel is not correct: Session= %d. "
                "Channel= %d\n",
                session, ch);
        return -1;
    }
    qx::WireClosePayload m;
    // The socket number takes 4 of the 16 payload bytes; the zero padding completes one cipher
    // block.
    m.senderSkt = mySkt;
    uint8_t plain[qx::kWireClosePayloadSize];
    qx::EncodeWireClose(m, plain);
    int32_t r = qx::SendControl(session, ch, key, qx::kWordWireClose, plain);
    if (r < 0) {
        st_info(qx::kModule,
                "Tunnel_Proto_SendWireClose fail for write the Close CMD info Error: Session= "
                "%d. Channel= %d. ret= %d\n",
                session, ch, r);
        return -2;
    }
    return 0;
}

}  // extern "C"

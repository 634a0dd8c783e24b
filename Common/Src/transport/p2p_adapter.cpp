// P2P_* operations: one call of the transport function with the same suffix,
// arguments narrowed as the transport takes them (channel: low 8 bits
// unsigned; flag: low 8 bits signed; 16-bit values: low 16 bits).
//
// Session handle 0 means "no session" to every caller. A transport that hands
// out 0 as a real handle gets it mapped to kZeroAlias here and back on every
// call, so 0 stays free for its meaning.
#include "QX_P2PTunnelAgent.h"
#include "transport/p2p_adapter_internal.h"

namespace {

inline int32_t ToTransport(int32_t s) {
    return s == qx::kZeroHandleAlias ? 0 : s;
}
inline int32_t FromTransport(int32_t s) {
    return s == 0 ? qx::kZeroHandleAlias : s;
}
inline uint8_t Ch(int32_t c) {
    return static_cast<uint8_t>(c & 0xFF);
}
inline int8_t Flag(int32_t f) {
    return static_cast<int8_t>(static_cast<uint8_t>(f & 0xFF));
}
inline uint16_t U16(int32_t v) {
    return static_cast<uint16_t>(v & 0xFFFF);
}

}  // namespace

extern "C" {

QX_API uint32_t P2P_GetAPIVersion(void) {
    return PeerLink_GetAPIVersion();
}

QX_API int32_t P2P_Initialize(const char *initString) {
    return PeerLink_Initialize(initString);
}

QX_API int32_t P2P_DeInitialize(void) {
    return PeerLink_DeInitialize();
}

QX_API int32_t P2P_NetworkDetect(st_PeerLink_NetInfo *netInfo, int32_t port) {
    return PeerLink_NetworkDetect(netInfo, U16(port));
}

QX_API int32_t P2P_NetworkDetectByServer(st_PeerLink_NetInfo *netInfo, int32_t port,
                                         const char *serverString) {
    return PeerLink_NetworkDetectByServer(netInfo, U16(port), serverString);
}

QX_API int32_t P2P_QueryDID(const char *name, char *did, int32_t didSize) {
    return PeerLink_QueryDID(name, did, didSize);
}

QX_API int32_t P2P_Share_Bandwidth(int32_t on) {
    return PeerLink_Share_Bandwidth(Flag(on));
}

QX_API int32_t P2P_Listen(const char *did, uint32_t timeoutSec, int32_t port, int32_t flag,
                          const char *licence) {
    int32_t r = PeerLink_Listen(did, timeoutSec, U16(port), Flag(flag), licence);
    return r < 0 ? r : FromTransport(r);
}

QX_API int32_t P2P_Listen_Break(void) {
    return PeerLink_Listen_Break();
}

QX_API int32_t P2P_LoginStatus_Check(int8_t *status) {
    return PeerLink_LoginStatus_Check(status);
}

QX_API int32_t P2P_Connect(const char *did, int32_t flag, int32_t port) {
    int32_t r = PeerLink_Connect(did, Flag(flag), U16(port));
    return r < 0 ? r : FromTransport(r);
}

QX_API int32_t P2P_ConnectByServer(const char *did, int32_t flag, int32_t port,
                                   const char *serverString) {
    int32_t r = PeerLink_ConnectByServer(did, Flag(flag), U16(port), serverString);
    return r < 0 ? r : FromTransport(r);
}

QX_API int32_t P2P_Connect_Break(void) {
    return PeerLink_Connect_Break();
}

QX_API int32_t P2P_Check(int32_t session, st_PeerLink_SessionInfo *info) {
    return PeerLink_Check(ToTransport(session), info);
}

QX_API int32_t P2P_Close(int32_t session) {
    return PeerLink_Close(ToTransport(session));
}

QX_API int32_t P2P_ForceClose(int32_t session) {
    return PeerLink_ForceClose(ToTransport(session));
}

QX_API int32_t P2P_Write(int32_t session, int32_t channel, const char *buffer, int32_t length) {
    return PeerLink_Write(ToTransport(session), Ch(channel), buffer, length);
}

QX_API int32_t P2P_Read(int32_t session, int32_t channel, char *buffer, int32_t *size,
                        int32_t timeoutMs) {
    return PeerLink_Read(ToTransport(session), Ch(channel), buffer, size, timeoutMs);
}

QX_API int32_t P2P_Check_Buffer(int32_t session, int32_t channel, uint32_t *writeSize,
                                uint32_t *readSize) {
    return PeerLink_Check_Buffer(ToTransport(session), Ch(channel), writeSize, readSize);
}

}  // extern "C"

// Exact-length reads over the transport, the session dump and mSleep.
#include <cstring>

#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

extern "C" {

// Reads one byte per transport call, each with the whole time-out.
QX_API int32_t My_Read(int32_t session, int32_t channel, char *buffer, int32_t length,
                       int32_t timeoutMs) {
    int32_t count = 0;
    int32_t result = 0;
    while (count < length) {
        int32_t size = 1;
        result = P2P_Read(session, channel, buffer + count, &size, timeoutMs);
        if (result != 0) break;
        count += 1;
    }
    return result;
}

// Asks for everything still missing on each call. A result of 0 with a
// reported size outside 0..missing is taken as the transport's word for what
// it placed, clamped so the count never runs past the buffer.
QX_API int32_t My_Read_N(int32_t session, int32_t channel, char *buffer, int32_t length,
                         int32_t timeoutMs) {
    int32_t count = 0;
    int32_t result = 0;
    while (count < length) {
        int32_t missing = length - count;
        int32_t size = missing;
        result = P2P_Read(session, channel, buffer + count, &size, timeoutMs);
        if (result != 0) break;
        if (size < 0) size = 0;
        if (size > missing) size = missing;
        count += size;
    }
    return result;
}

QX_API int32_t DumpSessionInfo(int32_t session) {
    st_PeerLink_SessionInfo info;
    std::memset(&info, 0, sizeof info);
    int32_t r = P2P_Check(session, &info);
    if (r != 0) return r;
    char a[32];
    st_debug("P2PTunnel_Common", "******* Session Information *******");
    st_debug("P2PTunnel_Common", "Socket : %d", info.Skt);
    qxp::AddrText(info.RemoteAddr.sin_addr, a, sizeof a);
    st_debug("P2PTunnel_Common", "Remote Addr : %s:%d", a,
             qxp::NetToHost16(info.RemoteAddr.sin_port));
    qxp::AddrText(info.MyLocalAddr.sin_addr, a, sizeof a);
    st_debug("P2PTunnel_Common", "My Lan Addr : %s:%d", a,
             qxp::NetToHost16(info.MyLocalAddr.sin_port));
    qxp::AddrText(info.MyWanAddr.sin_addr, a, sizeof a);
    st_debug("P2PTunnel_Common", "My Wan Addr : %s:%d", a,
             qxp::NetToHost16(info.MyWanAddr.sin_port));
    st_debug("P2PTunnel_Common", "Connection time : %d second before",
             static_cast<int>(info.ConnectTime));
    char did[sizeof info.DID + 1];
    std::memcpy(did, info.DID, sizeof info.DID);
    did[sizeof info.DID] = '\0';
    st_debug("P2PTunnel_Common", "DID : %s", did);
    st_debug("P2PTunnel_Common", "I am %s", info.bCorD != 0 ? "Device" : "Client");
    st_debug("P2PTunnel_Common", "Connection mode: %s", info.bMode != 0 ? "RLY" : "P2P");
    st_debug("P2PTunnel_Common", "***********************************\n");
    return 0;
}

QX_API void mSleep(uint32_t ms) {
    qxp::SleepMs(ms);
}

}  // extern "C"

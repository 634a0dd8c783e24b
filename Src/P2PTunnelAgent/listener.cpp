// DESIGN: the local port listener, one thread per running connection.
//
// It reads the slot's mappings (fixed while the connection runs) and the
// shared words Session and RunFlag (atomically, at each use). It owns its
// listening sockets and closes them when it ends. An accepted socket is
// recorded as pending (pending_wires.h) *before* it is announced, so the
// reply can never overtake the record; from then on the command reader (on
// the reply) or the supervisor (at the session's end) owns it.
//
// Listening sockets bind to 127.0.0.1 with SO_REUSEADDR: the tunnel carries
// the caller's credentials, so its entrances are for this host only, and a
// listener started after a reconnect can take its ports back at once even
// while earlier connections sit in TIME_WAIT.
#include <cstring>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/tunnel_pacing.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

namespace {

constexpr const char *kModule = "P2PTunnelAgent";
constexpr int kBacklog = 1024;
constexpr uint32_t kAcceptWaitMs = 4;
constexpr uint32_t kSetupRetryPauseMs = 1000;
constexpr uint32_t kIdlePauseMs = 10;  // with no mapping, between looks at the flag

}  // namespace

extern "C" {

QX_API int32_t Setup_TCP_ListenPort(int32_t port) {
    st_SockAddr_In addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = qxp::kFamilyIPv4;
    addr.sin_addr = qxp::HostToNet32(0x7F000001u);
    addr.sin_port = qxp::HostToNet16(static_cast<uint16_t>(port & 0xFFFF));

    qxp::socket_t s = qxp::TcpSocket();
    if (s < 0) {
        int e = qxp::LastError();
        qxp::ErrText t(e);
        st_info(kModule, "create socket failed! errno = %d (%s)", e, t.c_str());
        return -1;
    }
    qxp::SetReuseAddr(s);
    if (qxp::Bind(s, addr) != 0) {
        int e = qxp::LastError();
        qxp::ErrText t(e);
        st_info(kModule, "bind failed! errno = %d (%s)", e, t.c_str());
        qxp::CloseSocket(s);
        return -1;
    }
    if (qxp::Listen(s, kBacklog) != 0) {
        int e = qxp::LastError();
        qxp::ErrText t(e);
        st_info(kModule, "Listen local prot failed: %d. errno = %d (%s)", port & 0xFFFF, e,
                t.c_str());
        qxp::CloseSocket(s);
        return -1;
    }
    return s;
}

QX_API int32_t Overtime_TCP_Accept(int32_t sock, uint32_t timeoutMs) {
    int32_t wait = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(timeoutMs);
    int w = qxp::WaitReadable(sock, wait);
    if (w < 0) {
        st_debug(kModule, "TCP Accept - select return -1\n");
        return -1;
    }
    if (w == 0) return 0;
    return qxp::Accept(sock);
}

QX_API int32_t ResolveHostName(const char *name, st_SockAddr_In *address) {
    uint32_t a = 0;
    if (address == nullptr || qxp::ResolveIPv4(name, &a) != 0) return -1;
    address->sin_addr = a;
    return 0;
}

QX_API int32_t thread_LocalPort_Listen(void *arg) {
    st_info(kModule, "thread_LocalPort_Listen start ");
    P2PConn *conn = static_cast<P2PConn *>(arg);
    if (conn == nullptr) {
        st_info(kModule, "Error: thread_LocalPort_Listen exit for arg is NULL! ");
        return 0;
    }
    if (qxp::SocketStartup() != 0) {
        int e = qxp::LastError();
        qxp::ErrText t(e);
        st_info(kModule,
                "Error: thread_LocalPortListen exit for Init socket dll failed! errno = %d (%s)\n",
                e, t.c_str());
        return 0;
    }
    TunnelSession *ts = &conn->Tunnel;
    int32_t listening[MAX_PORT_MAP];
    for (auto &l : listening) l = -1;

    while (qx::LoadRunFlag(ts) == RUN_FLAG_RUN) {
        int count = static_cast<int8_t>(conn->PortMapNum);
        if (count > MAX_PORT_MAP) count = MAX_PORT_MAP;
        if (count <= 0) {
            mSleep(kIdlePauseMs);
            continue;
        }
        for (int i = 0; i < count && qx::LoadRunFlag(ts) == RUN_FLAG_RUN; ++i) {
            const st_PortMap &pm = conn->PortMap[i];
            if (listening[i] < 0) {
                st_info(kModule, "PortMap-%02d: %5d <---> %d ", i + 1, pm.LocalPort, pm.RemotePort);
                listening[i] = Setup_TCP_ListenPort(pm.LocalPort);
                if (listening[i] < 0) {
                    st_info(kModule, "Setup_TCP_ListenPort failed: %d", pm.LocalPort);
                    qx::PacingOf(ts).Sleep(kSetupRetryPauseMs);
                } else {
                    st_info(kModule, "Listen local prot OK: %d", pm.LocalPort);
                }
                st_info(kModule, "----------------------------\n");
                continue;
            }
            int32_t s = Overtime_TCP_Accept(listening[i], kAcceptWaitMs);
            if (s == 0) continue;
            if (s < 0) {
                st_info(kModule, "Accept local prot failed: %d\n", pm.LocalPort);
                continue;
            }
            st_info(kModule, "Accept local prot OK: %d.  MySkt:%d\n", pm.LocalPort, s);
            st_SockAddr_In addr;
            std::memset(&addr, 0, sizeof addr);
            ResolveHostName("localhost", &addr);
            addr.sin_port = qxp::HostToNet16(pm.RemotePort);
            if (!qx::PendingAdd(ts, s, i)) {
                st_info(kModule, "Tunnel: too many connections waiting for the server, close: %d",
                        s);
                qxp::CloseSocket(s);
                continue;
            }
            int32_t r =
                Tunnel_Proto_SendWireOpen(qx::LoadShared(ts->Session), i, ts->AESKey, s, &addr);
            if (r < 0) {
                st_info(kModule, "Tunnel_Proto_SendWireOpen failed(%d)!! (%s)\n", r,
                        r == -1 ? "Channel is not correct" : "P2P write error");
                // The reader may have taken it already if a reply raced in;
                // only close it if it is still ours.
                if (qx::PendingTake(ts, s, i)) qxp::CloseSocket(s);
            }
        }
    }

    int count = static_cast<int8_t>(conn->PortMapNum);
    if (count > MAX_PORT_MAP) count = MAX_PORT_MAP;
    for (int i = 0; i < count; ++i) {
        if (listening[i] >= 0) qxp::CloseSocket(listening[i]);
    }
    qxp::SocketCleanup();
    st_info(kModule, "thread_LocalPort_Listen - exit");
    for (int i = 0; i < count; ++i) {
        st_info(kModule, "\t\t LocalPort-%02d: %5d", i + 1, conn->PortMap[i].LocalPort);
    }
    return 0;
}

}  // extern "C"

// DESIGN: the command reader, one thread per tunnel session and the only
// reader of its channels once the handshake is over.
//
// It reads the session handle and the run flag atomically at each pass; the
// channel count and the key are fixed while the session runs. Everything it
// does to the wire table goes through the table's lock (wire_table.cpp). A
// delivery to a local socket holds the wire busy for the length of the send,
// so no other thread closes that socket under it (a removal meanwhile is
// deferred to the release), and a failed delivery removes exactly the wire
// it was writing to, never a newer one that reuses the socket number.
//
// The peer is not trusted: a payload is checked against what its handler
// reads before anything is used; data is written only to a socket that is
// one of this session's own wires; a reply is acted on only for a socket this
// session announced on that channel and has not seen answered. A send that
// makes no progress for kSendStallMs fails like any other delivery, so one
// stuck local client cannot freeze the other wires.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/tunnel_hooks.h"
#include "P2PTunnel_Common/wire_table_internal.h"
#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

namespace qx {

namespace {

std::atomic<WireOpenPolicy> gPolicy{nullptr};
std::atomic<void *> gPolicyUser{nullptr};

}  // namespace

void SetWireOpenPolicy(WireOpenPolicy policy, void *user) {
    gPolicyUser.store(user, std::memory_order_release);
    gPolicy.store(policy, std::memory_order_release);
}

bool WireOpenAllowed(const TunnelSession *ts, const st_SockAddr_In &addr) {
    WireOpenPolicy p = gPolicy.load(std::memory_order_acquire);
    return p == nullptr || p(ts, addr, gPolicyUser.load(std::memory_order_acquire));
}

}  // namespace qx

namespace {

constexpr const char *kModule = "P2PTunnel_Common";
constexpr uint32_t kConnectTimeoutMs = 10000;  // responder's connect to the application
constexpr uint32_t kSendStallMs = 30000;       // a local send with no progress fails after this
constexpr uint32_t kEintrPauseMs = 4;

using qx::GetLe32;

// The bound is kept on the socket (SO_SNDTIMEO) and read back by the
// delivery, which measures it from the last byte the socket took: a blocking
// send that takes a few bytes and then waits out its time-out would start the
// bound anew on the next call.
void PrepareWireSocket(int32_t s) {
    qxp::SetSendTimeout(s, kSendStallMs);
}

void HandleWireOpen(TunnelSession *ts, int32_t session, int ch, const char *key, uint8_t *p,
                    uint32_t len) {
    st_info(kModule, "Process_CMD - CMD_WIRE_OPEN  CH= %d", ch);
    if (len < 20) {
        st_info(kModule, "Process_CMD - CMD_WIRE_OPEN too short, dropped: length= %u. CH= %d", len,
                ch);
        return;
    }
    int32_t requester = static_cast<int32_t>(GetLe32(p));
    st_SockAddr_In addr;
    std::memcpy(&addr, p + 4, sizeof addr);

    if (!qx::WireOpenAllowed(ts, addr)) {
        char a[32];
        qxp::AddrText(addr.sin_addr, a, sizeof a);
        st_info(kModule, "CMD_WIRE_OPEN - target %s:%d not allowed, refused. CH= %d", a,
                qxp::NetToHost16(addr.sin_port), ch);
        addr.sin_family = 2;
        std::fputc('\n', stdout);
        std::fflush(stdout);
        Tunnel_Proto_SendWireOpenResp(session, ch, key, -2, requester, &addr);
        return;
    }

    qxp::socket_t s = qxp::TcpSocket();
    if (s < 0) {
        int e = qxp::LastError();
        qxp::ErrText t(e);
        st_debug(kModule, "CMD_WIRE_OPEN - socket create Failed!! CH= %d. errno= %d (%s)\n", ch, e,
                 t.c_str());
        Tunnel_Proto_SendWireOpenResp(session, ch, key, -1, requester, &addr);
        return;
    }
    addr.sin_family = 2;
    st_debug(kModule, "CMD_WIRE_OPEN - connect to Application Server Port: %d",
             qxp::NetToHost16(addr.sin_port));
    int32_t status;
    if (qxp::ConnectTimeout(s, addr, kConnectTimeoutMs) != 0) {
        int e = qxp::LastError();
        qxp::ErrText t(e);
        st_debug(kModule, "CMD_WIRE_OPEN - Connect Failed!! errno= %d (%s)\n", e, t.c_str());
        qxp::CloseSocket(s);
        status = -2;
    } else {
        st_debug(kModule, "CMD_WIRE_OPEN - Connect succeed!!  MySkt: %d\n", s);
        status = s;
    }
    if (status > 0) {
        PrepareWireSocket(s);
        if (WireInfo_Insert(ts->WireMap, ch, s, requester, &addr) < 0) {
            st_info(kModule,
                    "CMD_WIRE_OPEN - Add Socket to Local WireMap failed: Local WireMap is full! "
                    "close my socket: %d\n",
                    s);
            qxp::CloseSocket(s);
            status = -3;
        } else {
            st_info(kModule, "CMD_WIRE_OPEN - Add Socket to Local WireMap successful!\n");
        }
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    Tunnel_Proto_SendWireOpenResp(session, ch, key, status, requester, &addr);
}

void HandleWireOpenResp(TunnelSession *ts, int ch, uint8_t *p, uint32_t len) {
    st_info(kModule, "Process_CMD - CMD_WIRE_OPEN_RESP  CH= %d", ch);
    if (len < 32) {
        st_info(kModule, "Process_CMD - CMD_WIRE_OPEN_RESP too short, dropped: length= %u. CH= %d",
                len, ch);
        return;
    }
    int32_t status = static_cast<int32_t>(GetLe32(p));
    int32_t mine = static_cast<int32_t>(GetLe32(p + 4));
    st_SockAddr_In addr;
    std::memcpy(&addr, p + 16, sizeof addr);
    uint16_t port = qxp::NetToHost16(addr.sin_port);

    if (!qx::PendingTake(ts, mine, ch)) {
        st_info(kModule,
                "CMD_WIRE_OPEN_RESP - socket %d was not announced on this channel, ignored. CH= %d",
                mine, ch);
        return;
    }
    if (status <= 0) {
        st_debug(kModule, "CMD_WIRE_OPEN_RESP - appServerPort= %d. CH= %d", port, ch);
        qxp::CloseSocket(mine);
        if (status == -1) {
            st_debug(kModule,
                     "CMD_WIRE_OPEN_RESP - P2PTunnelServer create socket failed! close my socket: "
                     "%d\n",
                     mine);
        } else if (status == -2) {
            st_debug(kModule,
                     "CMD_WIRE_OPEN_RESP - P2PTunnelServer connect to Application failed! close my "
                     "socket: %d\n",
                     mine);
        } else if (status == -3) {
            st_debug(kModule,
                     "CMD_WIRE_OPEN_RESP - P2PTunnelServer Add Socket to Local WireMap failed: "
                     "Local WireMap is full! close my socket: %d\n",
                     mine);
        }
    } else {
        st_info(kModule,
                "CMD_WIRE_OPEN_RESP - P2PTunnelServer connect to Application Server Port OK: %d\n",
                port);
        PrepareWireSocket(mine);
        if (WireInfo_Insert(ts->WireMap, ch, mine, status, &addr) < 0) {
            st_info(kModule,
                    "CMD_WIRE_OPEN_RESP - Add Socket to Local WireMap failed: Local WireMap is "
                    "full! close my socket: %d\n",
                    mine);
            qxp::CloseSocket(mine);
        } else {
            st_info(kModule, "CMD_WIRE_OPEN_RESP - Add Socket to Local WireMap successful!\n");
        }
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void HandleWireClose(TunnelSession *ts, int ch, uint8_t *p, uint32_t len) {
    st_info(kModule, "Process_CMD - CMD_WIRE_CLOSE  CH= %d", ch);
    if (len < 4) {
        st_info(kModule, "Process_CMD - CMD_WIRE_CLOSE too short, dropped: length= %u. CH= %d", len,
                ch);
        return;
    }
    int32_t remote = static_cast<int32_t>(GetLe32(p));
    uint16_t port = WireInfo_GetAppServerPort(ts->WireMap, -1, remote);
    if (port != 0) st_debug(kModule, "CMD_WIRE_CLOSE - appServerPort= %d. CH= %d\n", port, ch);
    // The other end names its own socket, which it may already have given to
    // a newer wire on another channel (channels are read independently, so
    // that wire's CMD_WIRE_OPEN can be handled first): a wire on the channel
    // the close came on is the one it concerns.
    qx::WireRemoveByRemote(ts->WireMap, ch, remote);
}

// Closes our wire `ref`, held by the caller, after a failed or refused
// delivery: tells the other end while the socket number is still ours, then
// removes exactly this wire and ends the hold.
void CloseAfterFailedDelivery(TunnelSession *ts, int32_t session, int ch, const char *key,
                              const qx::WireRef &ref) {
    if (!qx::WireIsClosing(ts->WireMap, ref.index)) {
        Tunnel_Proto_SendWireClose(session, ch, key, ref.mySkt);
    }
    qx::WireRemoveHeld(ts->WireMap, ref);
}

void HandleWireData(TunnelSession *ts, int32_t session, int ch, const char *key, uint8_t *p,
                    uint32_t len) {
    if (len < 8) {
        st_info(kModule, "Process_CMD - CMD_WIRE_DATA too short, dropped: length= %u. CH= %d", len,
                ch);
        // It names one of our wires but cannot say what to deliver: that
        // wire's stream is broken, so close it as after a failed delivery.
        qx::WireRef ref;
        if (len >= 4 &&
            qx::WireAcquireBySocket(ts->WireMap, static_cast<int32_t>(GetLe32(p)), &ref)) {
            CloseAfterFailedDelivery(ts, session, ch, key, ref);
        }
        return;
    }
    int32_t target = static_cast<int32_t>(GetLe32(p));
    int32_t n = static_cast<int32_t>(GetLe32(p + 4));
    qx::WireRef ref;
    if (!qx::WireAcquireBySocket(ts->WireMap, target, &ref)) {
        st_info(kModule,
                "Process_CMD - CMD_WIRE_DATA for socket %d that is no wire of ours, "
                "dropped. CH= %d",
                target, ch);
        return;
    }
    if (ref.channel != ch) {
        // Late data of a closed wire whose socket number went to a newer
        // wire on another channel: never the newer wire's bytes.
        qx::WireRelease(ts->WireMap, ref);
        st_info(kModule,
                "Process_CMD - CMD_WIRE_DATA for socket %d that is no wire of ours on "
                "this channel, dropped. CH= %d",
                target, ch);
        return;
    }
    if (n < 0 || static_cast<uint32_t>(n) > len - 8) {
        st_info(kModule,
                "Process_CMD - CMD_WIRE_DATA length mismatch: n= %d, payload= %u. CH= %d, close "
                "socket: %d",
                n, len, ch, target);
        CloseAfterFailedDelivery(ts, session, ch, key, ref);
        return;
    }
    const uint8_t *data = p + 8;
    bool failed = false;
    uint32_t bound = qxp::GetSendTimeout(target);
    if (bound == 0) bound = kSendStallMs;
    uint64_t lastProgress = qxp::NowMs();
    while (n > 0) {
        int r = qxp::SendNoWait(target, data, n);
        if (r < 0 && qxp::IsWouldBlock(qxp::LastError())) {
            uint64_t waited = qxp::NowMs() - lastProgress;
            int w = waited >= bound
                        ? 0
                        : qxp::WaitWritable(target, static_cast<int32_t>(bound - waited));
            if (w != 0) continue;  // writable (or an error the next send reports)
            qxp::SetLastError(EAGAIN);
            r = -1;  // no byte taken within the bound: a failed delivery
        }
        if (r < 0) {
            int e = qxp::LastError();
            if (qxp::IsInterrupted(e)) {
                mSleep(kEintrPauseMs);
                continue;
            }
            qxp::ErrText t(e);
            st_info(kModule, "write to Application Socket Error! CH= %d. ret= %d. errno= %d. (%s)",
                    ch, r, e, t.c_str());
            failed = true;
            break;
        }
        if (r > 0) lastProgress = qxp::NowMs();
        n -= r;
        data += r;
    }
    if (failed) {
        CloseAfterFailedDelivery(ts, session, ch, key, ref);
    } else {
        qx::WireRelease(ts->WireMap, ref);
    }
}

bool KnownCode(uint32_t code) {
    return code == CMD_WIRE_OPEN || code == CMD_WIRE_CLOSE || code == CMD_WIRE_OPEN_RESP ||
           code == CMD_AUTH || code == CMD_AUTH_RESP || code == CMD_WIRE_DATA;
}

}  // namespace

extern "C" {

QX_API int32_t Process_CMD(TunnelSession *ts) {
    if (ts == nullptr) return 0;
    int32_t session = qx::LoadShared(ts->Session);
    int count = static_cast<int8_t>(ts->ChannelNum);
    char key[17];
    std::memcpy(key, ts->AESKey, sizeof key);

    for (int i = 0; i < count; ++i) {
        uint8_t ch = static_cast<uint8_t>(i & 0xFF);
        uint32_t readSize = 0;
        int32_t r = P2P_Check_Buffer(session, ch, nullptr, &readSize);
        if (r != 0) {
            st_info(kModule, "Process_CMD: P2P_Check_Buffer Error! channel= %d. ret= %d. \n", i, r);
            return -1;
        }
        if (readSize < 4u) continue;

        uint8_t word[4] = {0, 0, 0, 0};
        r = My_Read(session, ch, reinterpret_cast<char *>(word), 4, -1);
        if (r != 0) {
            st_info(kModule, "Process_CMD: My_Read header Error! channel= %d. ret= %d. \n", i, r);
            return -2;
        }
        uint32_t w = GetLe32(word);
        uint32_t code = w >> 24;
        if (!KnownCode(code)) {
            st_info(kModule, "Process_CMD: return for read Wrong Data format! channel= %d\n", i);
            return -3;
        }
        uint32_t length = w & 0xFFFFFFu;
        uint8_t *buf = static_cast<uint8_t *>(std::calloc(length + 1, 1));
        if (buf == nullptr) {
            st_info(kModule, "Process_CMD: can NOT alloc memory! channel= %d\n", i);
            return -4;
        }
        r = My_Read_N(session, ch, reinterpret_cast<char *>(buf), static_cast<int32_t>(length), -1);
        if (r != 0) {
            if (code == CMD_WIRE_DATA) {
                st_info(kModule,
                        "Process_CMD: My_Read_N st_Tunnel_Proto_Data & Data Error! channel= %d. "
                        "ret= %d. \n",
                        i, r);
            } else {
                st_info(kModule,
                        "Process_CMD: My_Read_N command data Error! channel= %d. ret= %d. \n", i,
                        r);
            }
            std::free(buf);
            return -5;
        }
        buf[length] = 0;
        if (code != CMD_WIRE_DATA) AESDecodeDataIn(buf, length, key);

        switch (code) {
            case CMD_WIRE_OPEN:
                HandleWireOpen(ts, session, i, key, buf, length);
                break;
            case CMD_WIRE_OPEN_RESP:
                HandleWireOpenResp(ts, i, buf, length);
                break;
            case CMD_WIRE_CLOSE:
                HandleWireClose(ts, i, buf, length);
                break;
            case CMD_WIRE_DATA:
                HandleWireData(ts, session, i, key, buf, length);
                break;
            default:  // CMD_AUTH, CMD_AUTH_RESP: accepted and dropped
                break;
        }
        std::free(buf);
    }
    return 0;
}

QX_API int32_t thread_P2P_CMD_Read(void *arg) {
    st_info(kModule, "thread_P2P_CMD_Read start\n");
    TunnelSession *ts = static_cast<TunnelSession *>(arg);
    if (ts == nullptr) {
        st_info(kModule, "thread_P2P_CMD_Read Exit for arg is NULL\n");
        return 0;
    }
    while (qx::LoadRunFlag(ts) == RUN_FLAG_RUN) {
        if (Process_CMD(ts) < 0) {
            qx::ReportBroken(ts);
            break;
        }
        mSleep(1);
    }
    st_info(kModule, "thread_P2P_CMD_Read exit\n");
    return 0;
}

}  // extern "C"

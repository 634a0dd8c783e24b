// DESIGN: the TCP data pump, one thread per tunnel session.
//
// It walks the wire table; for each wire in use it holds the entry busy
// (wire_table_internal.h) while it checks the channel's backlog, waits on and
// reads the local socket. A removal by another thread meanwhile (a
// CMD_WIRE_CLOSE from the peer, a failed delivery, a link break) only shuts
// the socket down to wake the wait; the close happens at the pump's release,
// so a socket is never closed while the pump waits on it, and the socket
// number cannot be handed to a newer connection before then. The pump's own
// close of a wire (local end closed) names and removes exactly the wire it
// was reading, by index and generation.
//
// The session handle and the key are copied once at start, the session's
// runtime is looked up once; the run flag is read atomically before every
// entry.
//
// Pacing (tunnel_pacing.h): the library's profile walks the table as its
// hosts expect (1 ms per free entry and per pass, 4 ms of quiet per read,
// 2 ms past a full channel). The device profile's readiness pump waits on
// the sockets of all live wires at once and on the session's wake-up (an
// insert or an answer signals it); each socket that is readable is taken
// again (same wire, same generation), read once for what it holds and sent
// at once; wires whose channel is full are left out of the wait, and when
// only such wires are left the pump waits for room on their channels. A
// wire the device opened is carried only once its answer is out.
#include <cstring>
#include <vector>

#include "P2PTunnel_Common/run_flag.h"
#include "P2PTunnel_Common/session_runtime.h"
#include "P2PTunnel_Common/tunnel_pacing.h"
#include "P2PTunnel_Common/wire_table_internal.h"
#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

namespace {

constexpr const char *kModule = "P2PTunnel_Common";
constexpr int32_t kBufferSize = static_cast<int32_t>(qx::kMaxDataMessageSize);
constexpr int32_t kMaxData = static_cast<int32_t>(qx::kMaxDataBytes);
constexpr int32_t kDataOffset = static_cast<int32_t>(qx::kWireDataPrefixSize);
constexpr uint32_t kMaxBacklog = 65536;
constexpr uint32_t kQuietGapMs = 4;
constexpr int32_t kDeviceIdleWaitMs = 50;  // the device pump reads the run flag at least this often
constexpr int32_t kDeviceFullWaitMs = 2;   // while some channel is full, it looks again after this

int32_t Finish(char *buf, int32_t total) {
    buf[total] = '\0';
    return total;
}

}  // namespace

extern "C" {

QX_API int32_t TCP_Read_Till_TimeOut(int32_t skt, uint32_t timeoutMs, char *buf, int32_t size) {
    if (buf == nullptr || size <= 0) return -1;
    const int32_t wait = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(timeoutMs);
    int32_t total = 0;
    for (;;) {
        int w = qxp::WaitReadable(skt, wait);
        if (w < 0) {
            int e = qxp::LastError();
            qxp::ErrText t(e);
            st_info(kModule, "select return -1!! skt= %d, readSizeCount= %d, errno= %d (%s)\n", skt,
                    total, e, t.c_str());
            return total > 0 ? Finish(buf, total) : -1;
        }
        if (w == 0) return Finish(buf, total);
        int r = qxp::Recv(skt, buf + total, size - total);
        if (r < 0) {
            int e = qxp::LastError();
            qxp::ErrText t(e);
            st_info(kModule, "TCP read failed(%d)!! skt= %d, readSizeCount= %d, errno= %d (%s)", r,
                    skt, total, e, t.c_str());
            return total > 0 ? Finish(buf, total) : -1;
        }
        if (r == 0) {
            int e = qxp::LastError();
            qxp::ErrText t(e);
            if (total > 0) {
                st_info(kModule, "TCP read return %d: skt= %d, readSizeCount= %d, errno= %d (%s)\n",
                        0, skt, total, e, t.c_str());
                return Finish(buf, total);
            }
            st_info(kModule, "TCP read failed(0)!! skt= %d, readSizeCount= %d, errno= %d (%s)", skt,
                    total, e, t.c_str());
            return -1;
        }
        total += r;
        if (total == size) return Finish(buf, total);
    }
}

}  // extern "C"

namespace {

enum class Carried { Sent, Dropped, Closed, Failed };

// Reads wire `ref` (held by the caller; the hold ends here) until quietMs of
// quiet and carries what came as one CMD_WIRE_DATA. Closed: the local end
// closed and the wire was removed (CMD_WIRE_CLOSE sent unless another thread
// had removed it already); Dropped: another thread removed the wire
// meanwhile, or nothing came; Failed: the transport refused the write
// (logged).
Carried CarryOnce(qx::SessionRuntime &rt, int32_t handle, const char *key, const qx::WireRef &ref,
                  uint32_t quietMs, char *msg, size_t msgSize) {
    std::memset(msg, 0, msgSize);
    int32_t n = TCP_Read_Till_TimeOut(ref.mySkt, quietMs, msg + kDataOffset, kMaxData);
    if (n < 0) {
        // Still holding: the socket number cannot pass to a newer wire
        // before the close that names it is on its way. A wire another
        // thread already removed was closed by its remover.
        if (!qx::WireIsClosing(rt, ref.index)) {
            st_info(kModule, "Tunnel: socket closed by App server: %d", ref.mySkt);
            Tunnel_Proto_SendWireClose(handle, ref.channel, key, ref.mySkt);
        }
        qx::WireRemoveHeld(rt, ref);
        return Carried::Closed;
    }
    if (qx::WireRelease(rt, ref) == qx::WireReleased::ClosedByOther) {
        // Closed by the other end (or a link break) while we read: what we
        // read has nowhere to go.
        return Carried::Dropped;
    }
    if (n == 0) return Carried::Dropped;
    qx::EncodeWireDataPrefix(reinterpret_cast<uint8_t *>(msg), ref.remoteSkt, n);
    int32_t r = P2P_Write(handle, ref.channel, msg, kDataOffset + n);
    if (r < 0) {
        st_info(kModule,
                "thread_TCP_DATA_Read Exit for P2P_Write error: Session= %d. Channel= %d. "
                "ret= %d\n",
                handle, ref.channel, r);
        return Carried::Failed;
    }
    return Carried::Sent;
}

void LogCheckBufferError(int ch, int32_t r) {
    st_info(kModule, "thread_TCP_DATA_Read Exit for Check_Buffer Error! Channel= %d. ret= %d\n", ch,
            r);
}

// The library's walk over the table (see the top of the file). False when
// it ended for a failure (reported, and no exit line follows).
bool PumpWalk(TunnelSession *ts, qx::SessionRuntime &rt, int32_t handle, const char *key) {
    std::vector<char> buffer(kBufferSize + 1);
    char *msg = buffer.data();

    // A pass walks the table from `start`: 0, unless the last pass held a
    // wire back for its channel's backlog, then from that wire. Wires of one
    // mapping share the backlog, so a fixed order would let the first busy
    // wire refill it every pass and the wire after it would never be read.
    int start = 0;
    while (qx::LoadRunFlag(ts) == RUN_FLAG_RUN) {
        int heldBack = -1;
        for (int k = 0; k < MAX_WIRE && qx::LoadRunFlag(ts) == RUN_FLAG_RUN; ++k) {
            const int i = (start + k) % MAX_WIRE;
            qx::WireRef ref;
            if (!qx::WireAcquire(rt, i, &ref)) {
                mSleep(1);
                continue;
            }
            uint32_t writeSize = 0, readSize = 0;
            int32_t r = P2P_Check_Buffer(handle, ref.channel, &writeSize, &readSize);
            if (r != 0) {
                qx::WireRelease(rt, ref);
                LogCheckBufferError(ref.channel, r);
                qx::ReportBroken(ts);
                return false;
            }
            if (writeSize > kMaxBacklog) {
                qx::WireRelease(rt, ref);
                if (heldBack < 0) heldBack = i;
                mSleep(2);
                continue;
            }
            if (CarryOnce(rt, handle, key, ref, kQuietGapMs, msg, buffer.size()) ==
                Carried::Failed) {
                qx::ReportBroken(ts);
                return false;
            }
        }
        start = heldBack < 0 ? 0 : heldBack;
        mSleep(1);
    }
    return true;
}

// The device profile's pump (see the top of the file). False as PumpWalk.
//
// It waits without holding the wires: a wire removed meanwhile has its
// socket closed at once as usual, and the wait on a number that is gone or
// reused may end spuriously. After the wait each ready wire is taken again
// by index and must be the same wire (generation) as before, whose socket
// cannot have been closed or reused while the entry stayed in use.
bool PumpOnReadiness(TunnelSession *ts, qx::SessionRuntime &rt, int32_t handle, const char *key,
                     qx::ChannelWaitFn wait, qxp::socket_t wakeFd) {
    std::vector<char> buffer(kBufferSize + 1);
    char *msg = buffer.data();
    qx::WireRef seen[MAX_WIRE];
    qxp::socket_t fds[MAX_WIRE + 1];
    bool ready[MAX_WIRE + 1];

    while (qx::LoadRunFlag(ts) == RUN_FLAG_RUN) {
        int n = 0;
        uint8_t full = 0, checked = 0;
        for (int i = 0; i < MAX_WIRE; ++i) {
            qx::WireRef ref;
            if (!qx::WireAcquire(rt, i, &ref)) continue;
            qx::WireRelease(rt, ref);
            const uint8_t bit = static_cast<uint8_t>(1u << (ref.channel & 7));
            if (!(checked & bit)) {
                checked = static_cast<uint8_t>(checked | bit);
                uint32_t writeSize = 0;
                int32_t r = P2P_Check_Buffer(handle, ref.channel, &writeSize, nullptr);
                if (r != 0) {
                    LogCheckBufferError(ref.channel, r);
                    qx::ReportBroken(ts);
                    return false;
                }
                if (writeSize > kMaxBacklog) full = static_cast<uint8_t>(full | bit);
            }
            if (full & bit) continue;  // waits for room, not for its socket
            seen[n] = ref;
            fds[1 + n] = ref.mySkt;
            ++n;
        }
        if (n == 0 && full != 0) {
            // Every wire waits for room: wait for it on the transport.
            uint16_t got = 0;
            int32_t r = wait(handle, 0, full, kMaxBacklog, kDeviceIdleWaitMs, &got);
            if (r != 0 && r != P2P_ERR_TIME_OUT) mSleep(1);  // ended: the next check reports it
            continue;
        }
        fds[0] = wakeFd;
        int w = qxp::WaitAnyReadable(fds, ready, 1 + n,
                                     full != 0 ? kDeviceFullWaitMs : kDeviceIdleWaitMs);
        if (w < 0) {
            mSleep(1);  // a socket went away between the look and the wait
            continue;
        }
        if (w > 0 && ready[0]) {
            qx::SessionLock g(rt.mu);
            rt.wake.Drain();
        }
        for (int j = 0; w > 0 && j < n; ++j) {
            if (!ready[1 + j] || qx::LoadRunFlag(ts) != RUN_FLAG_RUN) continue;
            qx::WireRef ref;
            if (!qx::WireAcquire(rt, seen[j].index, &ref)) continue;
            if (ref.gen != seen[j].gen) {  // another wire took the entry meanwhile
                qx::WireRelease(rt, ref);
                continue;
            }
            if (CarryOnce(rt, handle, key, ref, 0, msg, buffer.size()) == Carried::Failed) {
                qx::ReportBroken(ts);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" {

QX_API int32_t thread_TCP_DATA_Read(void *arg) {
    st_info(kModule, "thread_TCP_DATA_Read start\n");
    TunnelSession *ts = static_cast<TunnelSession *>(arg);
    if (ts == nullptr) {
        st_info(kModule, "thread_TCP_DATA_Read Exit for arg is NULL\n");
        return 0;
    }
    const int32_t handle = qx::LoadShared(ts->Session);
    char key[20];
    std::memset(key, 0, sizeof key);
    std::memcpy(key, ts->AESKey, 16);
    qx::SessionRuntime &rt = qx::RuntimeOf(ts);
    const qx::TunnelPacing &pacing = qx::PacingOf(ts);
    const qx::ChannelWaitFn wait = pacing.ChannelWait();
    qxp::socket_t wakeFd = qxp::kNoSocket;
    if (wait != nullptr && pacing.PumpsOnReadiness()) {
        qx::SessionLock g(rt.mu);
        if (rt.wake.Open() == 0) wakeFd = rt.wake.Handle();
    }
    bool ok;
    if (wakeFd != qxp::kNoSocket) {
        ok = PumpOnReadiness(ts, rt, handle, key, wait, wakeFd);
        qx::SessionLock g(rt.mu);
        rt.wake.Close();
    } else {
        ok = PumpWalk(ts, rt, handle, key);
    }
    if (!ok) return 0;  // a failure ends the thread without its exit line
    st_info(kModule, "thread_TCP_DATA_Read exit\n");
    return 0;
}

}  // extern "C"

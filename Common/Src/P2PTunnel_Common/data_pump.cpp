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
// The session handle and the key are copied once at start; the run flag is
// read atomically before every entry.
#include <cstring>
#include <vector>

#include "P2PTunnelAgent/conn_runtime.h"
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
            if (!qx::WireAcquire(ts->WireMap, i, &ref)) {
                mSleep(1);
                continue;
            }
            uint32_t writeSize = 0, readSize = 0;
            int32_t r = P2P_Check_Buffer(handle, ref.channel, &writeSize, &readSize);
            if (r != 0) {
                qx::WireRelease(ts->WireMap, ref);
                st_info(kModule,
                        "thread_TCP_DATA_Read Exit for Check_Buffer Error! Channel= %d. ret= %d\n",
                        ref.channel, r);
                qx::ReportBroken(ts);
                return 0;
            }
            if (writeSize > kMaxBacklog) {
                qx::WireRelease(ts->WireMap, ref);
                if (heldBack < 0) heldBack = i;
                mSleep(2);
                continue;
            }
            std::memset(msg, 0, buffer.size());
            int32_t n = TCP_Read_Till_TimeOut(ref.mySkt, kQuietGapMs, msg + kDataOffset, kMaxData);
            if (n < 0) {
                // Still holding: the socket number cannot pass to a newer
                // wire before the close that names it is on its way. A wire
                // another thread already removed was closed by its remover.
                if (!qx::WireIsClosing(ts->WireMap, ref.index)) {
                    st_info(kModule, "Tunnel: socket closed by App server: %d", ref.mySkt);
                    Tunnel_Proto_SendWireClose(handle, ref.channel, key, ref.mySkt);
                }
                qx::WireRemoveHeld(ts->WireMap, ref);
                continue;
            }
            if (qx::WireRelease(ts->WireMap, ref) == qx::WireReleased::ClosedByOther) {
                // Closed by the other end (or a link break) while we read:
                // what we read has nowhere to go.
                continue;
            }
            if (n == 0) continue;
            qx::EncodeWireDataPrefix(reinterpret_cast<uint8_t *>(msg), ref.remoteSkt, n);
            r = P2P_Write(handle, ref.channel, msg, kDataOffset + n);
            if (r < 0) {
                st_info(kModule,
                        "thread_TCP_DATA_Read Exit for P2P_Write error: Session= %d. Channel= %d. "
                        "ret= %d\n",
                        handle, ref.channel, r);
                qx::ReportBroken(ts);
                return 0;
            }
        }
        start = heldBack < 0 ? 0 : heldBack;
        mSleep(1);
    }
    st_info(kModule, "thread_TCP_DATA_Read exit\n");
    return 0;
}

}  // extern "C"

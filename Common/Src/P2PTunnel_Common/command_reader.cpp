// DESIGN: the command reader, one thread per tunnel session and the only
// reader of its channels once the handshake is over.
//
// It reads the session handle and the run flag atomically at each pass; the
// channel count and the key are fixed while the session runs. Everything it
// does to the wire table goes through the table's lock (wire_table.cpp).
//
// Deliveries never wait on a local client. Data goes out with non-blocking
// sends; what a client's socket does not take at once is queued in the
// reader's backlog for that wire and sent at the top of later passes. While
// a wire's backlog holds kBacklogCap bytes or more, its channel is not read
// (the transport's flow control then holds the other end back on that
// channel only), so a slow client slows only the wires of its own mapping
// and memory stays bounded. A backlog that makes no progress for the wire's
// send bound (kSendStallMs, kept on the socket) fails like any delivery. The
// backlog lives in the session's runtime (session_runtime.h) and belongs to
// the reader thread alone. A queued wire is named by index and
// generation and held only while a send runs, so a removal by another thread
// meanwhile drops its bytes and never sends them to a newer wire that reuses
// the socket number. A failed delivery removes exactly the wire it was
// writing to. When the other end closes a wire whose bytes are still queued,
// the wire is set draining (wire_table_internal.h) and removed once they are
// out, so a close never cuts off the data sent before it.
//
// The peer is not trusted: a payload is checked against what its handler
// reads before anything is used; data is written only to a socket that is
// one of this session's own wires; a reply is acted on only for a socket this
// session announced on that channel and has not seen answered. A
// CMD_WIRE_OPEN is connected only when the wire-open policy allows its
// target (tunnel_hooks.h): the device program installs its allow-list; the
// agent library has none and takes the host's opt-in list
// (target_allow.h), empty unless the host sets one, so a device cannot make
// the client's machine connect anywhere.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/run_flag.h"
#include "P2PTunnel_Common/session_runtime.h"
#include "P2PTunnel_Common/target_allow.h"
#include "P2PTunnel_Common/tunnel_hooks.h"
#include "P2PTunnel_Common/tunnel_pacing.h"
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

namespace {
std::atomic<WireOpenFailed> gFailedHook{nullptr};
std::atomic<void *> gFailedUser{nullptr};

void TellOpenFailed(const TunnelSession *ts, const st_SockAddr_In &addr, int err) {
    WireOpenFailed h = gFailedHook.load(std::memory_order_acquire);
    if (h != nullptr) h(ts, addr, err, gFailedUser.load(std::memory_order_acquire));
}
}  // namespace

void SetWireOpenFailedHook(WireOpenFailed hook, void *user) {
    gFailedUser.store(user, std::memory_order_release);
    gFailedHook.store(hook, std::memory_order_release);
}

namespace {

// The installed policy's answer, or without one the host's opt-in list's
// (*byHost set then).
bool Decide(const TunnelSession *ts, const st_SockAddr_In &addr, bool *byHost) {
    WireOpenPolicy p = gPolicy.load(std::memory_order_acquire);
    *byHost = p == nullptr;
    if (p == nullptr) return TargetsAllow(DeviceOpenTargets(), addr);
    return p(ts, addr, gPolicyUser.load(std::memory_order_acquire));
}

}  // namespace

bool WireOpenAllowed(const TunnelSession *ts, const st_SockAddr_In &addr) {
    bool byHost = false;
    return Decide(ts, addr, &byHost);
}

}  // namespace qx

namespace {

constexpr const char *kModule = "P2PTunnel_Common";
constexpr uint32_t kConnectTimeoutMs = 10000;  // responder's connect to the application
constexpr uint32_t kSendStallMs = 30000;       // a local send with no progress fails after this
constexpr size_t kBacklogCap = 256 * 1024;     // per wire; at or past it the channel waits

// The bound is kept on the socket (SO_SNDTIMEO) and read back by the
// delivery, which measures it from the last byte the socket took: a blocking
// send that takes a few bytes and then waits out its time-out would start the
// bound anew on the next call.
void PrepareWireSocket(int32_t s) {
    qxp::SetSendTimeout(s, kSendStallMs);
}

using Queued = qx::QueuedDelivery;
using Backlog = qx::ReaderBacklog;

void LogWriteError(int ch, int r, int e) {
    qxp::ErrText t(e);
    st_info(kModule, "write to Application Socket Error! CH= %d. ret= %d. errno= %d. (%s)", ch, r,
            e, t.c_str());
}

enum class SendResult { Done, Partial, Failed };

// Sends as much of [*data, *data + *n) as the socket takes now. Partial: the
// socket is full and the wire's bound has not run out since lastProgress;
// Failed: an error, or no byte taken within the bound (logged; errno EAGAIN).
SendResult SendSome(int32_t skt, int ch, const uint8_t **data, size_t *n, uint64_t *lastProgress) {
    while (*n > 0) {
        int chunk = static_cast<int>(*n > (1u << 30) ? (1u << 30) : *n);
        int r = qxp::SendNoWait(skt, *data, chunk);
        if (r > 0) {
            *data += r;
            *n -= static_cast<size_t>(r);
            *lastProgress = qxp::NowMs();
            continue;
        }
        int e = r < 0 ? qxp::LastError() : EAGAIN;
        if (r < 0 && qxp::IsInterrupted(e)) continue;
        if (r == 0 || qxp::IsWouldBlock(e)) {
            uint32_t bound = qxp::GetSendTimeout(skt);
            if (bound == 0) bound = kSendStallMs;
            if (qxp::NowMs() - *lastProgress < bound) return SendResult::Partial;
            LogWriteError(ch, -1, EAGAIN);
            return SendResult::Failed;
        }
        LogWriteError(ch, r, e);
        return SendResult::Failed;
    }
    return SendResult::Done;
}

void HandleWireOpen(TunnelSession *ts, int32_t session, int ch, const char *key, uint8_t *p,
                    uint32_t len) {
    st_info(kModule, "Process_CMD - CMD_WIRE_OPEN  CH= %d", ch);
    const std::optional<qx::WireOpenPayload> m = qx::DecodeWireOpen(p, len);
    if (!m) {
        st_info(kModule, "Process_CMD - CMD_WIRE_OPEN too short, dropped: length= %u. CH= %d", len,
                ch);
        return;
    }
    const int32_t requester = m->requesterSkt;
    st_SockAddr_In addr = m->addr;
    const qx::TunnelPacing &pacing = qx::PacingOf(ts);
    if (pacing.ReclaimsStaleWires()) {
        qx::WireRemoveStale(qx::RuntimeOf(ts), ch, requester);
    }

    bool byHost = false;
    if (!qx::Decide(ts, addr, &byHost)) {
        char a[32];
        qxp::AddrText(addr.sin_addr, a, sizeof a);
        if (byHost) {
            st_info(kModule,
                    "CMD_WIRE_OPEN - the device asked for a connection to %s:%d, which this host "
                    "does not allow (%s), refused. CH= %d",
                    a, qxp::NetToHost16(addr.sin_port), qx::kDeviceOpenEnv, ch);
        } else {
            st_info(kModule, "CMD_WIRE_OPEN - target %s:%d not allowed, refused. CH= %d", a,
                    qxp::NetToHost16(addr.sin_port), ch);
        }
        addr.sin_family = qxp::kFamilyIPv4;
        std::fputc('\n', stdout);
        std::fflush(stdout);
        Tunnel_Proto_SendWireOpenResp(session, ch, key, -2, requester, &addr);
        return;
    }

    // Only opens that will hold a wire are paced: a refusal takes no room
    // in the other end's table.
    if (const uint32_t gap = pacing.WireOpenGapMs(); gap > 0) {
        uint64_t &last = qx::RuntimeOf(ts).backlog.lastWireOpenMs;
        const uint64_t now = qxp::NowMs();
        if (last != 0 && now - last < gap) pacing.Sleep(static_cast<uint32_t>(last + gap - now));
        last = qxp::NowMs();
    }
    qxp::socket_t s = qxp::TcpSocket();
    if (s < 0) {
        int e = qxp::LastError();
        qxp::ErrText t(e);
        st_debug(kModule, "CMD_WIRE_OPEN - socket create Failed!! CH= %d. errno= %d (%s)\n", ch, e,
                 t.c_str());
        qx::TellOpenFailed(ts, addr, e);
        Tunnel_Proto_SendWireOpenResp(session, ch, key, -1, requester, &addr);
        return;
    }
    addr.sin_family = qxp::kFamilyIPv4;
    st_debug(kModule, "CMD_WIRE_OPEN - connect to Application Server Port: %d",
             qxp::NetToHost16(addr.sin_port));
    int32_t status;
    int32_t inserted = -1;
    if (qxp::ConnectTimeout(s, addr, kConnectTimeoutMs) != 0) {
        int e = qxp::LastError();
        qxp::ErrText t(e);
        st_debug(kModule, "CMD_WIRE_OPEN - Connect Failed!! errno= %d (%s)\n", e, t.c_str());
        qxp::CloseSocket(s);
        qx::TellOpenFailed(ts, addr, e);
        status = -2;
    } else {
        st_debug(kModule, "CMD_WIRE_OPEN - Connect succeed!!  MySkt: %d\n", s);
        status = s;
    }
    if (status > 0) {
        PrepareWireSocket(s);
        // Held back from the pump until the answer is out: data read from
        // the application must not reach the requester before it.
        inserted = qx::WireInsertUnanswered(qx::RuntimeOf(ts), ch, s, requester, &addr);
        if (inserted < 0) {
            st_info(kModule,
                    "CMD_WIRE_OPEN - Add Socket to Local WireMap failed: Local WireMap is full! "
                    "close my socket: %d\n",
                    s);
            qxp::CloseSocket(s);
            qx::TellOpenFailed(ts, addr, 0);
            status = -3;
        } else {
            st_info(kModule, "CMD_WIRE_OPEN - Add Socket to Local WireMap successful!\n");
        }
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    Tunnel_Proto_SendWireOpenResp(session, ch, key, status, requester, &addr);
    if (inserted >= 0) qx::WireAnswered(qx::RuntimeOf(ts), inserted);
}

void HandleWireOpenResp(TunnelSession *ts, int ch, uint8_t *p, uint32_t len) {
    st_info(kModule, "Process_CMD - CMD_WIRE_OPEN_RESP  CH= %d", ch);
    const std::optional<qx::WireOpenRespPayload> m = qx::DecodeWireOpenResp(p, len);
    if (!m) {
        st_info(kModule, "Process_CMD - CMD_WIRE_OPEN_RESP too short, dropped: length= %u. CH= %d",
                len, ch);
        return;
    }
    const int32_t status = m->status;
    const int32_t mine = m->requesterSkt;
    st_SockAddr_In addr = m->addr;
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

void HandleWireClose(TunnelSession *ts, qx::SessionRuntime &rt, int ch, uint8_t *p, uint32_t len) {
    Backlog &bl = rt.backlog;
    st_info(kModule, "Process_CMD - CMD_WIRE_CLOSE  CH= %d", ch);
    const std::optional<qx::WireClosePayload> m = qx::DecodeWireClose(p, len);
    if (!m) {
        st_info(kModule, "Process_CMD - CMD_WIRE_CLOSE too short, dropped: length= %u. CH= %d", len,
                ch);
        return;
    }
    const int32_t remote = m->senderSkt;
    uint16_t port = WireInfo_GetAppServerPort(ts->WireMap, -1, remote);
    if (port != 0) st_debug(kModule, "CMD_WIRE_CLOSE - appServerPort= %d. CH= %d\n", port, ch);
    // The other end names its own socket, which it may already have given to
    // a newer wire on another channel (channels are read independently, so
    // that wire's CMD_WIRE_OPEN can be handled first): a wire on the channel
    // the close came on is the one it concerns.
    qx::WireRef ref;
    if (qx::WireFindByRemote(rt, ch, remote, &ref)) {
        Queued &q = bl.wire[ref.index];
        if (q.Size() > 0 && q.ref.gen == ref.gen && qx::WireSetDraining(rt, ref)) {
            q.peerClosed = true;  // removed once its queued bytes are out
            return;
        }
    }
    qx::WireRemoveByRemote(rt, ch, remote);
}

// Closes our wire `ref`, held by the caller, after a failed or refused
// delivery: tells the other end while the socket number is still ours, then
// removes exactly this wire and ends the hold.
// A wire the other end already closed gets no CMD_WIRE_CLOSE.
void CloseAfterFailedDelivery(qx::SessionRuntime &rt, int32_t session, int ch, const char *key,
                              const qx::WireRef &ref, bool peerClosed = false) {
    if (!peerClosed && !qx::WireIsClosing(rt, ref.index)) {
        Tunnel_Proto_SendWireClose(session, ch, key, ref.mySkt);
    }
    qx::WireRemoveHeld(rt, ref, peerClosed);
}

// Sends what is queued for wire slot q. Returns true when the queue is empty
// afterwards (sent, or dropped because the wire is gone or failed).
bool FlushQueued(qx::SessionRuntime &rt, int32_t session, const char *key, Queued &q) {
    if (q.Size() == 0) return true;
    qx::WireRef ref;
    if (!qx::WireAcquire(rt, q.ref.index, &ref, true)) {
        q.Clear();  // removed by another thread: its bytes have nowhere to go
        return true;
    }
    if (ref.gen != q.ref.gen) {
        qx::WireRelease(rt, ref);
        q.Clear();
        return true;
    }
    const uint8_t *data = q.buf.data() + q.head;
    size_t n = q.Size();
    SendResult r = SendSome(ref.mySkt, ref.channel, &data, &n, &q.lastProgress);
    q.head = q.buf.size() - n;
    if (r == SendResult::Failed) {
        CloseAfterFailedDelivery(rt, session, ref.channel, key, ref, q.peerClosed);
        q.Clear();
        return true;
    }
    if (r == SendResult::Done) {
        if (q.peerClosed) {
            qx::WireRemoveHeld(rt, ref, true);
        } else {
            qx::WireRelease(rt, ref);
        }
        q.Clear();
        return true;
    }
    qx::WireRelease(rt, ref);
    if (q.head >= q.buf.size() / 2) {  // keep the vector from growing without end
        q.buf.erase(q.buf.begin(), q.buf.begin() + static_cast<std::ptrdiff_t>(q.head));
        q.head = 0;
    }
    return false;
}

void HandleWireData(qx::SessionRuntime &rt, int32_t session, int ch, const char *key, uint8_t *p,
                    uint32_t len) {
    qx::WireData d;
    const qx::WireDataFit fit = qx::DecodeWireData(p, len, &d);
    if (fit == qx::WireDataFit::NoHeader) {
        st_info(kModule, "Process_CMD - CMD_WIRE_DATA too short, dropped: length= %u. CH= %d", len,
                ch);
        // It names one of our wires but cannot say what to deliver: that
        // wire's stream is broken, so close it as after a failed delivery.
        qx::WireRef ref;
        if (d.named && qx::WireAcquireBySocket(rt, d.receiverSkt, &ref)) {
            CloseAfterFailedDelivery(rt, session, ch, key, ref);
        }
        return;
    }
    const int32_t target = d.receiverSkt;
    const int32_t n = d.n;
    qx::WireRef ref;
    if (!qx::WireAcquireBySocket(rt, target, &ref)) {
        st_info(kModule,
                "Process_CMD - CMD_WIRE_DATA for socket %d that is no wire of ours, "
                "dropped. CH= %d",
                target, ch);
        return;
    }
    if (ref.channel != ch) {
        // Late data of a closed wire whose socket number went to a newer
        // wire on another channel: never the newer wire's bytes.
        qx::WireRelease(rt, ref);
        st_info(kModule,
                "Process_CMD - CMD_WIRE_DATA for socket %d that is no wire of ours on "
                "this channel, dropped. CH= %d",
                target, ch);
        return;
    }
    if (fit == qx::WireDataFit::CountMismatch) {
        st_info(kModule,
                "Process_CMD - CMD_WIRE_DATA length mismatch: n= %d, payload= %u. CH= %d, close "
                "socket: %d",
                n, len, ch, target);
        CloseAfterFailedDelivery(rt, session, ch, key, ref);
        return;
    }
    const uint8_t *data = d.data;
    size_t left = static_cast<size_t>(n);
    Queued &q = rt.backlog.wire[ref.index];
    if (q.Size() > 0 && q.ref.gen != ref.gen) q.Clear();  // an earlier wire's leftovers
    if (q.Size() == 0) {
        // Nothing queued: straight to the socket, the rest into the queue.
        q.ref = ref;
        q.lastProgress = qxp::NowMs();
        if (SendSome(target, ch, &data, &left, &q.lastProgress) == SendResult::Failed) {
            CloseAfterFailedDelivery(rt, session, ch, key, ref);
            q.Clear();
            return;
        }
    }
    q.buf.insert(q.buf.end(), data, data + left);
    qx::WireRelease(rt, ref);
}

// True when a wire of channel ch has kBacklogCap bytes or more queued.
bool ChannelBackedUp(const Backlog &bl, int ch) {
    for (const Queued &q : bl.wire) {
        if (q.ref.channel == ch && q.Size() >= kBacklogCap) return true;
    }
    return false;
}

// One pass of the reader: what Process_CMD does; *handled counts the
// messages it read.
int32_t ReaderPass(TunnelSession *ts, int *handled) {
    *handled = 0;
    if (ts == nullptr) return 0;
    int32_t session = qx::LoadShared(ts->Session);
    int count = static_cast<int8_t>(ts->ChannelNum);
    char key[17];
    std::memcpy(key, ts->AESKey, sizeof key);
    // The session's runtime, once for the pass.
    qx::SessionRuntime &rt = qx::RuntimeOf(ts);
    Backlog &bl = rt.backlog;
    if (bl.session != session) {  // filled under an earlier session: drop it
        for (Queued &q : bl.wire) q.Clear();
        bl.session = session;
    }
    for (Queued &q : bl.wire) FlushQueued(rt, session, key, q);

    for (int i = 0; i < count; ++i) {
        uint8_t ch = static_cast<uint8_t>(i & 0xFF);
        if (ChannelBackedUp(bl, i)) continue;  // its next message may be for that wire
        uint32_t readSize = 0;
        int32_t r = P2P_Check_Buffer(session, ch, nullptr, &readSize);
        if (r != 0) {
            st_info(kModule, "Process_CMD: P2P_Check_Buffer Error! channel= %d. ret= %d. \n", i, r);
            return -1;
        }
        if (readSize < qx::kCmdWordSize) continue;

        uint8_t word[qx::kCmdWordSize] = {0, 0, 0, 0};
        r = My_Read(session, ch, reinterpret_cast<char *>(word), sizeof word, -1);
        if (r != 0) {
            st_info(kModule, "Process_CMD: My_Read header Error! channel= %d. ret= %d. \n", i, r);
            return -2;
        }
        const qx::CommandHeader cmd = qx::DecodeCommandWord(word);
        const uint8_t code = cmd.code;
        if (!qx::IsKnownCommand(code)) {
            st_info(kModule, "Process_CMD: return for read Wrong Data format! channel= %d\n", i);
            return -3;
        }
        const uint32_t length = cmd.length;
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
        ++*handled;
        if (qx::IsEncryptedCommand(code)) AESDecodeDataIn(buf, length, key);

        switch (code) {
            case CMD_WIRE_OPEN:
                HandleWireOpen(ts, session, i, key, buf, length);
                break;
            case CMD_WIRE_OPEN_RESP:
                HandleWireOpenResp(ts, i, buf, length);
                break;
            case CMD_WIRE_CLOSE:
                HandleWireClose(ts, rt, i, buf, length);
                break;
            case CMD_WIRE_DATA:
                HandleWireData(rt, session, i, key, buf, length);
                break;
            default:  // CMD_AUTH, CMD_AUTH_RESP: accepted and dropped
                break;
        }
        std::free(buf);
    }
    return 0;
}

// The device profile's wait between passes: until a channel the reader
// would read has data (a channel whose wire backlog is full is not read, so
// not waited on), for at most 1 ms while bytes wait for a local client (they
// are retried at each pass, as in the library's pacing) and 50 ms otherwise
// (the run flag is read at each pass). True when it saw data.
bool WaitBetweenPasses(TunnelSession *ts, qx::ChannelWaitFn wait) {
    qx::SessionRuntime &rt = qx::RuntimeOf(ts);
    const Backlog &bl = rt.backlog;
    const int count = static_cast<int8_t>(ts->ChannelNum);
    bool queued = false;
    uint8_t mask = 0;
    for (const Queued &q : bl.wire) queued |= q.Size() > 0;
    for (int i = 0; i < count && i < 8; ++i) {
        if (!ChannelBackedUp(bl, i)) mask = static_cast<uint8_t>(mask | (1u << i));
    }
    if (mask == 0) {
        mSleep(1);
        return false;
    }
    uint16_t ready = 0;
    int32_t r = wait(qx::LoadShared(ts->Session), mask, 0, 0, queued ? 1 : 50, &ready);
    if (r != 0 && r != P2P_ERR_TIME_OUT) mSleep(1);  // ended: the next pass reports it
    return r == 0;
}

}  // namespace

extern "C" {

QX_API int32_t Process_CMD(TunnelSession *ts) {
    int handled = 0;
    return ReaderPass(ts, &handled);
}

QX_API int32_t thread_P2P_CMD_Read(void *arg) {
    st_info(kModule, "thread_P2P_CMD_Read start\n");
    TunnelSession *ts = static_cast<TunnelSession *>(arg);
    if (ts == nullptr) {
        st_info(kModule, "thread_P2P_CMD_Read Exit for arg is NULL\n");
        return 0;
    }
    // The device profile waits on the channels; the library's sleeps 1 ms.
    const qx::ChannelWaitFn wait = qx::PacingOf(ts).ChannelWait();
    bool sawData = false;
    while (qx::LoadRunFlag(ts) == RUN_FLAG_RUN) {
        int handled = 0;
        if (ReaderPass(ts, &handled) < 0) {
            qx::ReportBroken(ts);
            break;
        }
        if (wait == nullptr) {
            mSleep(1);
        } else if (sawData && handled == 0) {
            // The wait saw bytes but no whole message came of them yet: a
            // short sleep, so a message that arrives in pieces never spins.
            mSleep(1);
            sawData = false;
        } else {
            sawData = WaitBetweenPasses(ts, wait);
        }
    }
    qx::ReaderBacklogForget(ts);
    st_info(kModule, "thread_P2P_CMD_Read exit\n");
    return 0;
}

}  // extern "C"

void qx::ReaderBacklogForget(const TunnelSession *ts) {
    if (ts == nullptr) return;
    ReaderBacklog &bl = RuntimeOf(ts).backlog;
    for (QueuedDelivery &q : bl.wire) q.Clear();
    bl.session = 0;
    bl.lastWireOpenMs = 0;
}

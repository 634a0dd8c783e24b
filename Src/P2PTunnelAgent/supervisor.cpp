// DESIGN: the connection supervisor and how the four threads of a
// connection share its state.
//
// Threads: the supervisor (this file) runs the connection; after each
// handshake it starts the data pump, the command reader (both given the
// slot's TunnelSession) and the local port listener (given the slot). It
// keeps their handles and joins them before anything that would let a new
// set start or the slot be reused, so one session's threads never run beside
// the next one's, and never touch a reclaimed slot.
//
// Run flag: STOP is final (see conn_runtime.h). The supervisor moves the flag
// BROKEN -> RUN after a handshake and RUN -> BROKEN on a break, both by
// compare-and-swap; a stop stored by Disconnect at any moment wins, and a
// handshake that completes after a stop goes to End. A tunnel thread that
// fails stores RUN -> BROKEN; the watch pass takes that as a link break even
// while P2P_Check still passes, so the connection never reports an open
// session that forwards nothing.
//
// Ending a session (break or End), in this order: flag off RUN; close the
// P2P session (wakes a reader blocked in the transport); empty the wire table
// (closes idle wire sockets, shuts down the ones a tunnel thread is using so
// its blocked call returns, the thread closes them on release); join the
// three threads; close the sockets announced but never answered. End then
// wipes the password and the key and, last, marks the slot's threads ended
// so the slot may be claimed again.
//
// Pauses (the 1000 ms after a retried failure) are cut short by a stop.
// They and the watch tick run on the session's pacing (tunnel_pacing.h),
// the library's clock unless a test installs its own.
#include <cstring>
#include <thread>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/session_runtime.h"
#include "P2PTunnel_Common/tunnel_pacing.h"
#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

namespace {

constexpr const char *kModule = "P2PTunnelAgent";
constexpr int32_t kVersionTimeoutMs = 5000;
constexpr int32_t kAuthTimeoutMs = 10000;
constexpr uint32_t kWatchPauseMs = 50;
constexpr uint32_t kRetryPauseMs = 1000;
constexpr uint32_t kThreadStartGapMs = 10;

using qx::GetLe32;
using qx::PutLe32;

// Sleeps ms, returning early once the connection is told to stop.
void PauseUnlessStopped(TunnelSession *ts, uint32_t ms) {
    qx::PacingOf(ts).Pause(ts, ms);
}

struct TunnelThreads {
    std::thread pump, reader, listener;

    void JoinAll() {
        if (pump.joinable()) pump.join();
        if (reader.joinable()) reader.join();
        if (listener.joinable()) listener.join();
    }
};

// Ends the current session's tunnel threads and wire state. The session
// handle has been closed by the caller (or is about to be: see order above).
void TearDownWires(TunnelSession *ts, TunnelThreads &threads) {
    WireInfo_Clean(ts->WireMap);
    threads.JoinAll();
    // Threads are gone: whatever they left is ours alone now.
    WireInfo_Clean(ts->WireMap);
    qx::SessionRuntimeReset(ts);
}

void CloseSession(TunnelSession *ts, int32_t session, int32_t storeAfter) {
    P2P_Close(session);
    qx::StoreShared<int32_t>(ts->Session, storeAfter);
}

enum class Step { Next, Retry, End };

// One connect pass. Returns End when the supervisor must end.
Step ConnectPass(P2PConn *conn, TunnelSession *ts, uint16_t &attempt, TunnelThreads &threads) {
    attempt = static_cast<uint16_t>(attempt + 1);
    st_info(kModule, "P2P Connecting... %d\n", attempt);
    qx::StoreShared<int32_t>(conn->AgentState, AGENT_STATE_CONNECTING);

    int32_t session = P2P_Connect(conn->DID, 1, 0);
    qx::StoreShared<int32_t>(ts->Session, session);
    st_info(kModule, "P2P_Connect ret = %d\n", session);
    if (session < 0) {
        st_info(kModule, "P2P connect failed for: %d", session);
        qx::StoreShared<int32_t>(conn->AgentState, AGENT_STATE_FAILED);
        return Step::End;
    }
    // A stop stored while P2P_Connect blocked takes effect now: no handshake
    // on the new session (End closes it).
    if (qx::LoadRunFlag(ts) == RUN_FLAG_STOP) return Step::End;

    // Version word.
    st_info(kModule, "read the P2PTunnelServer Version...");
    uint8_t word[4] = {0, 0, 0, 0};
    int32_t size = 4;
    int32_t r = P2P_Read(session, 0, reinterpret_cast<char *>(word), &size, kVersionTimeoutMs);
    if (r < 0) {
        if (r == P2P_ERR_TIME_OUT) {
            st_info(kModule, "Read P2PTunnelServer Version failed - time out!! ret= %d\n", r);
        } else {
            st_info(kModule, "Read P2PTunnelServer Version failed - connection broken, ret= %d\n",
                    r);
        }
        if (r == P2P_ERR_FINAL) return Step::End;
    }
    uint32_t version = GetLe32(word);
    qx::StoreShared<uint32_t>(conn->ServerVersion, version);
    st_info(kModule, "P2PTunnelServer Version: %d.%d.%d.%d\n", static_cast<int>(version >> 24),
            static_cast<int>((version >> 16) & 0xFF), static_cast<int>((version >> 8) & 0xFF),
            static_cast<int>(version & 0xFF));

    // Credentials: the first 16 bytes of "user:password", zero-filled.
    st_info(kModule, "send Auth to P2PTunnelServer, UserName: %s", conn->UserName);
    uint8_t message[qx::kAuthMessageSize];
    qx::BuildAuthMessage(conn->UserName, conn->Password, ts->AESKey, message);
    r = P2P_Write(session, 0, reinterpret_cast<const char *>(message), sizeof message);
    if (r < 0) {
        st_info(kModule, "Failed to send Auth, ret= %d\n", r);
        CloseSession(ts, session, r);
        if (r == P2P_ERR_FINAL) return Step::End;
        return Step::Retry;
    }
    st_info(kModule, "send Auth ...");

    // Answer.
    st_info(kModule, "Wait for Auth Resp");
    uint8_t reply[8];
    std::memset(reply, 0, sizeof reply);
    r = My_Read(session, 0, reinterpret_cast<char *>(reply), sizeof reply, kAuthTimeoutMs);
    if (r != 0) {
        if (r == P2P_ERR_TIME_OUT) {
            st_info(kModule, "Auth response timeout!! ret= %d\n", r);
        } else {
            st_info(kModule, "Auth failed - connection failed, ret= %d\n", r);
        }
        if (r == P2P_ERR_FINAL) return Step::End;
        CloseSession(ts, session, r);
        return Step::Retry;
    }
    uint32_t respWord = GetLe32(reply);
    if ((respWord >> 24) != CMD_AUTH_RESP) {
        st_info(kModule, "Not Auth response!!\n");
        CloseSession(ts, session, 0);
        return Step::Retry;
    }
    if (respWord != qx::kWordAuthResp) {
        st_info(kModule, "Not correct Auth response, Size mismatch!!\n");
        CloseSession(ts, session, 0);
        return Step::Retry;
    }
    int8_t result = static_cast<int8_t>(reply[4]);
    st_info(kModule, "AuthResult = %d. (%s)\n", result,
            result == 0 ? "Auth Success" : "Auth Failed");
    if (result != 0) {
        st_info(kModule, "Auth is NOT OK!!\n");
        qx::StoreShared<int32_t>(conn->AgentState, AGENT_STATE_FAILED);
        return Step::End;
    }
    st_info(kModule, "Auth is OK!!\n");
    qx::StoreShared<int32_t>(conn->AgentState, AGENT_STATE_CONNECTED);

    // Port-map count.
    uint8_t count[4];
    PutLe32(count,
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(conn->PortMapNum))));
    r = P2P_Write(session, 0, reinterpret_cast<const char *>(count), sizeof count);
    if (r < 0) {
        st_info(kModule, "fail to send the portMap number to P2PTunnelServer! ret= %d \n", r);
        CloseSession(ts, session, r);
        return Step::Retry;
    }

    st_info(kModule, "P2P Connection Successful!! UserName & Password is OK!!\n");
    // RUN after the first handshake, BROKEN after a break: either way it
    // must not be STOP, and a stop stored now still wins.
    if (!qx::SwapRunFlag(ts, RUN_FLAG_BROKEN, RUN_FLAG_RUN) &&
        qx::LoadRunFlag(ts) != RUN_FLAG_RUN) {
        return Step::End;
    }

    int err = qxp::StartThread(threads.pump, [ts] { thread_TCP_DATA_Read(ts); });
    if (err != 0) {
        qxp::ErrText t(err);
        st_debug(kModule,
                 "Error: thread_P2P_Connect - create thread_TCP_DATA_Read failed! errno= %d (%s)\n",
                 err, t.c_str());
        return Step::End;
    }
    mSleep(kThreadStartGapMs);
    err = qxp::StartThread(threads.reader, [ts] { thread_P2P_CMD_Read(ts); });
    if (err != 0) {
        qxp::ErrText t(err);
        st_debug(kModule,
                 "Error: thread_P2P_Connect - create thread_P2P_CMD_Read failed! errno= %d (%s)\n",
                 err, t.c_str());
        return Step::End;
    }
    mSleep(kThreadStartGapMs);
    err = qxp::StartThread(threads.listener, [conn] { thread_LocalPort_Listen(conn); });
    if (err != 0) {
        qxp::ErrText t(err);
        st_debug(
            kModule,
            "Error: thread_P2P_Connect - create thread_LocalPort_Listen failed! errno= %d (%s)",
            err, t.c_str());
        return Step::End;
    }
    return Step::Next;
}

// One watch pass over an open session.
void WatchPass(P2PConn *conn, TunnelSession *ts, int32_t session, TunnelThreads &threads) {
    st_PeerLink_SessionInfo info;
    std::memset(&info, 0, sizeof info);
    int32_t r = P2P_Check(session, &info);
    uint8_t flag = qx::LoadRunFlag(ts);
    if (r == 0 && flag == RUN_FLAG_RUN) {
        qx::PacingOf(ts).Sleep(kWatchPauseMs);
        return;
    }
    if (r == 0 && flag == RUN_FLAG_STOP) return;  // End follows at the top of the loop

    st_info(kModule, "P2P connect broken!");
    qx::SwapRunFlag(ts, RUN_FLAG_RUN, RUN_FLAG_BROKEN);
    qx::StoreShared<int32_t>(conn->AgentState, AGENT_STATE_FAILED);
    P2P_Close(session);
    TearDownWires(ts, threads);
    // A tunnel thread's failure leaves the check's 0: no session is stored.
    qx::StoreShared<int32_t>(ts->Session, r);
    PauseUnlessStopped(ts, kRetryPauseMs);
}

}  // namespace

extern "C" QX_API int32_t thread_P2P_Connect(void *arg) {
    st_info(kModule, "thread_P2P_Connect start\n");
    P2PConn *conn = static_cast<P2PConn *>(arg);
    if (conn == nullptr) return 0;
    TunnelSession *ts = &conn->Tunnel;
    uint16_t attempt = 0;
    TunnelThreads threads;

    while (qx::LoadRunFlag(ts) != RUN_FLAG_STOP) {
        int32_t session = qx::LoadShared(ts->Session);
        if (session > 0) {
            WatchPass(conn, ts, session, threads);
            continue;
        }
        Step step = ConnectPass(conn, ts, attempt, threads);
        if (step == Step::End) break;
        if (step == Step::Retry) PauseUnlessStopped(ts, kRetryPauseMs);
    }

    // End.
    qx::StoreStop(ts);
    {
        qxp::MutexGuard g(&thread_mutex_P2PConn);
        qx::StoreShared<uint8_t>(conn->bUsed, 0);
    }
    int32_t session = qx::LoadShared(ts->Session);
    if (session > 0) {
        P2P_Connect_Break();
        P2P_Close(session);
        qx::StoreShared<int32_t>(ts->Session, 0);
    }
    TearDownWires(ts, threads);
    st_info(kModule, "thread_P2P_Connect exit");
    qx::WipeSecrets(conn);
    qx::MarkSlotThreadsEnded(conn);
    return 0;
}

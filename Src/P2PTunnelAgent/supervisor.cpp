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
// The handshake's bytes and order are the codec's (tunnel_handshake.h); this
// file maps its steps and outcomes to the log lines, AgentState, Session and
// what follows. Starting, watching and ending a session's tunnel threads is
// TunnelLifecycle's (tunnel_lifecycle.h, the same for the device program),
// in its order: flag off RUN; close the P2P session; empty the wire table;
// join the three threads; close the sockets announced but never answered.
// End then wipes the password and the key and, last, marks the slot's
// threads ended so the slot may be claimed again.
//
// Pauses (the 1000 ms after a retried failure) are cut short by a stop.
// They and the watch tick run on the session's pacing (tunnel_pacing.h),
// the library's clock unless a test installs its own.
#include <cstring>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/session_runtime.h"
#include "P2PTunnel_Common/tunnel_lifecycle.h"
#include "P2PTunnel_Common/tunnel_pacing.h"
#include "P2PTunnel_Proto/tunnel_handshake.h"
#include "P2PTunnel_Proto/version_text.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

namespace {

constexpr const char *kModule = "P2PTunnelAgent";
constexpr uint32_t kWatchPauseMs = 50;
constexpr uint32_t kRetryPauseMs = 1000;
constexpr uint32_t kThreadStartGapMs = 10;

// Sleeps ms, returning early once the connection is told to stop.
void PauseUnlessStopped(TunnelSession *ts, uint32_t ms) {
    qx::PacingOf(ts).Pause(ts, ms);
}

void CloseSession(TunnelSession *ts, int32_t session, int32_t storeAfter) {
    P2P_Close(session);
    qx::StoreShared<int32_t>(ts->Session, storeAfter);
}

// The handshake on channel 0 of the new session, with the supervisor's log
// lines and records at each step.
class HandshakeIo final : public qx::AgentHandshakeIo {
   public:
    HandshakeIo(P2PConn *conn, int32_t session) : conn_(conn), session_(session) {}

    int32_t Read(uint8_t *buf, int32_t *size, int32_t timeoutMs) override {
        return P2P_Read(session_, 0, reinterpret_cast<char *>(buf), size, timeoutMs);
    }
    int32_t ReadExact(uint8_t *buf, int32_t len, int32_t timeoutMs) override {
        return My_Read(session_, 0, reinterpret_cast<char *>(buf), len, timeoutMs);
    }
    int32_t Write(const uint8_t *data, int32_t len) override {
        return P2P_Write(session_, 0, reinterpret_cast<const char *>(data), len);
    }

    void Reached(qx::AgentStep step, const qx::AgentHandshake &h) override {
        switch (step) {
            case qx::AgentStep::ReadingVersion:
                st_info(kModule, "read the P2PTunnelServer Version...");
                break;
            case qx::AgentStep::VersionRead:
                if (h.r < 0) {
                    if (h.r == P2P_ERR_TIME_OUT) {
                        st_info(kModule,
                                "Read P2PTunnelServer Version failed - time out!! ret= %d\n", h.r);
                    } else {
                        st_info(
                            kModule,
                            "Read P2PTunnelServer Version failed - connection broken, ret= %d\n",
                            h.r);
                    }
                }
                if (h.r == P2P_ERR_FINAL) break;  // End follows
                qx::StoreShared<uint32_t>(conn_->ServerVersion, h.version);
                st_info(kModule, "P2PTunnelServer Version: %s\n", qx::VersionText(h.version).c_str());
                break;
            case qx::AgentStep::SendingAuth:
                st_info(kModule, "send Auth to P2PTunnelServer, UserName: %s", conn_->UserName);
                break;
            case qx::AgentStep::AuthSent:
                st_info(kModule, "send Auth ...");
                st_info(kModule, "Wait for Auth Resp");
                break;
            case qx::AgentStep::Answered:
                st_info(kModule, "AuthResult = %d. (%s)\n", h.authResult,
                        h.authResult == 0 ? "Auth Success" : "Auth Failed");
                if (h.authResult == 0) {
                    st_info(kModule, "Auth is OK!!\n");
                    qx::StoreShared<int32_t>(conn_->AgentState, AGENT_STATE_CONNECTED);
                }
                break;
        }
    }

   private:
    P2PConn *const conn_;
    const int32_t session_;
};

enum class Step { Next, Retry, End };

// What follows a handshake that did not complete (the log line of its
// outcome, the session closed or kept for End).
Step AfterFailedHandshake(P2PConn *conn, TunnelSession *ts, int32_t session,
                          qx::AgentOutcome outcome, const qx::AgentHandshake &h) {
    switch (outcome) {
        case qx::AgentOutcome::Done:
            return Step::Next;
        case qx::AgentOutcome::VersionFinal:
            return Step::End;  // End closes the session
        case qx::AgentOutcome::AuthWriteFailed:
            st_info(kModule, "Failed to send Auth, ret= %d\n", h.r);
            CloseSession(ts, session, h.r);
            return h.r == P2P_ERR_FINAL ? Step::End : Step::Retry;
        case qx::AgentOutcome::AnswerReadFailed:
            if (h.r == P2P_ERR_TIME_OUT) {
                st_info(kModule, "Auth response timeout!! ret= %d\n", h.r);
            } else {
                st_info(kModule, "Auth failed - connection failed, ret= %d\n", h.r);
            }
            if (h.r == P2P_ERR_FINAL) return Step::End;  // End closes the session
            CloseSession(ts, session, h.r);
            return Step::Retry;
        case qx::AgentOutcome::NotAuthResp:
            st_info(kModule, "Not Auth response!!\n");
            CloseSession(ts, session, 0);
            return Step::Retry;
        case qx::AgentOutcome::AnswerSizeMismatch:
            st_info(kModule, "Not correct Auth response, Size mismatch!!\n");
            CloseSession(ts, session, 0);
            return Step::Retry;
        case qx::AgentOutcome::Refused:
            st_info(kModule, "Auth is NOT OK!!\n");
            qx::StoreShared<int32_t>(conn->AgentState, AGENT_STATE_FAILED);
            return Step::End;  // refused credentials are never retried
        case qx::AgentOutcome::CountWriteFailed:
            // Retried even after P2P_ERR_FINAL; AgentState stays connected.
            st_info(kModule, "fail to send the portMap number to P2PTunnelServer! ret= %d \n", h.r);
            CloseSession(ts, session, h.r);
            return Step::Retry;
    }
    return Step::End;
}

// One connect pass. Returns End when the supervisor must end.
Step ConnectPass(P2PConn *conn, TunnelSession *ts, uint16_t &attempt, qx::TunnelLifecycle &life) {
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

    HandshakeIo io(conn, session);
    qx::AgentCredentials cred;
    cred.user = conn->UserName;
    cred.password = conn->Password;
    cred.key = ts->AESKey;
    cred.portMapNum = static_cast<int8_t>(conn->PortMapNum);
    qx::AgentHandshake h;
    const qx::AgentOutcome outcome = qx::RunAgentHandshake(io, cred, &h);
    if (outcome != qx::AgentOutcome::Done)
        return AfterFailedHandshake(conn, ts, session, outcome, h);

    st_info(kModule, "P2P Connection Successful!! UserName & Password is OK!!\n");
    // RUN after the first handshake, BROKEN after a break: either way it
    // must not be STOP, and a stop stored now still wins.
    if (!qx::SwapRunFlag(ts, RUN_FLAG_BROKEN, RUN_FLAG_RUN) &&
        qx::LoadRunFlag(ts) != RUN_FLAG_RUN) {
        return Step::End;
    }

    qx::TunnelLifecycle::StartError e;
    if (life.Start(kThreadStartGapMs, thread_LocalPort_Listen, conn, &e)) return Step::Next;
    qxp::ErrText t(e.err);
    switch (e.which) {
        case qx::TunnelLifecycle::Thread::Pump:
            st_debug(
                kModule,
                "Error: thread_P2P_Connect - create thread_TCP_DATA_Read failed! errno= %d (%s)\n",
                e.err, t.c_str());
            break;
        case qx::TunnelLifecycle::Thread::Reader:
            st_debug(
                kModule,
                "Error: thread_P2P_Connect - create thread_P2P_CMD_Read failed! errno= %d (%s)\n",
                e.err, t.c_str());
            break;
        case qx::TunnelLifecycle::Thread::Listener:
            st_debug(
                kModule,
                "Error: thread_P2P_Connect - create thread_LocalPort_Listen failed! errno= %d (%s)",
                e.err, t.c_str());
            break;
    }
    return Step::End;
}

// One watch pass over an open session.
void WatchPass(P2PConn *conn, TunnelSession *ts, int32_t session, qx::TunnelLifecycle &life) {
    int32_t r = 0;
    switch (life.Check(session, &r)) {
        case qx::TunnelLifecycle::Health::Healthy:
            qx::PacingOf(ts).Sleep(kWatchPauseMs);
            return;
        case qx::TunnelLifecycle::Health::Stopped:
            return;  // End follows at the top of the loop
        case qx::TunnelLifecycle::Health::LinkBroken:
        case qx::TunnelLifecycle::Health::ThreadFailed:
            break;
    }
    st_info(kModule, "P2P connect broken!");
    qx::StoreShared<int32_t>(conn->AgentState, AGENT_STATE_FAILED);
    // A tunnel thread's failure leaves the check's 0: no session is stored.
    life.TearDown(session, r);
    PauseUnlessStopped(ts, kRetryPauseMs);
}

}  // namespace

extern "C" QX_API int32_t thread_P2P_Connect(void *arg) {
    st_info(kModule, "thread_P2P_Connect start\n");
    P2PConn *conn = static_cast<P2PConn *>(arg);
    if (conn == nullptr) return 0;
    TunnelSession *ts = &conn->Tunnel;
    uint16_t attempt = 0;
    qx::TunnelLifecycle life(ts);

    while (qx::LoadRunFlag(ts) != RUN_FLAG_STOP) {
        int32_t session = qx::LoadShared(ts->Session);
        if (session > 0) {
            WatchPass(conn, ts, session, life);
            continue;
        }
        Step step = ConnectPass(conn, ts, attempt, life);
        if (step == Step::End) break;
        if (step == Step::Retry) PauseUnlessStopped(ts, kRetryPauseMs);
    }

    // End.
    qx::StoreStop(ts);
    {
        qxp::MutexGuard g(&thread_mutex_P2PConn);
        qx::StoreShared<uint8_t>(conn->bUsed, 0);
    }
    const int32_t session = qx::LoadShared(ts->Session);
    if (session > 0) P2P_Connect_Break();
    life.TearDown(session, 0);
    st_info(kModule, "thread_P2P_Connect exit");
    qx::WipeSecrets(conn);
    qx::MarkSlotThreadsEnded(conn);
    return 0;
}

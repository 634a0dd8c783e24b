// The connection supervisor over the scripted transport: every failure row
// of the handshake (its log lines, AgentState, Session and what follows),
// the attempt counter across link breaks, stops at each kind of moment, a
// tunnel thread's own failure, and what End leaves in the slot.
//
// Time-outs of the handshake reads are made to fire at once by injecting
// P2P_ERR_TIME_OUT into the next read; the supervisor runs on a test clock
// (test_clock.h): the 1000 ms pause after a retried failure and the watch
// tick take a millisecond, and each pause is recorded with its length.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <mutex>

#include "P2PTunnelAgent/conn_runtime.h"
#include "fake_peerlink.h"
#include "support/agent_fixture.h"
#include "tunnel/test_clock.h"

namespace {

using tt::Fmt;
using tt::HasLine;
using tt::Load;

using tt::kExit;
using tt::kKey;
using tt::kPassword;
using tt::kSuccess;
using tt::kVersion;

// The 20-byte CMD_AUTH the agent must send for user:password.
std::string ExpectedAuth(const char *user, const char *password) {
    uint8_t plain[16] = {};
    std::string text = std::string(user) + ":" + password;
    std::memcpy(plain, text.data(), std::min<size_t>(16, text.size()));
    uint8_t enc[16];
    AESEncodeDataInOut(plain, enc, 16, kKey);
    return tt::Word(0x01000010) + std::string(reinterpret_cast<char *>(enc), 16);
}

// The clock outlives TearDown, which waits for the supervisor's end.
class TunnelSupervisor : public agenttest::AgentFixture {
   protected:
    tt::ScopedTestClock clock_;
};

// ---- the failure rows of one connect pass -------------------------------------

enum class Next { End, Retry, CarryOn };

struct Row {
    const char *name;
    std::function<void()> script;  // before the connect; session 1 will be the handle
    std::vector<std::string> lines;
    Next next;
    int32_t session;     // Session after the row (End: at the end; Retry: when it reconnects)
    int32_t state;       // AgentState after the row (End: at the end; Retry: during the pause)
    bool closesSession;  // P2P_Close(1) called
    bool connectBreak;   // P2P_Connect_Break called (End with an open session)
};

// Injects `r` into the call of fn that follows the agent's CMD_AUTH write.
void AfterAuthWrite(const char *fn, int32_t r) {
    fakepl::SetWriteHook([fn, r](int32_t, uint8_t ch, const std::string &bytes) {
        if (ch == 0 && bytes.size() == 20 &&
            qx::Load<uint32_t>(reinterpret_cast<const uint8_t *>(bytes.data())) == qx::kWordAuth) {
            fakepl::Inject(fn, r);
        }
    });
}

void FeedAll() {
    fakepl::Feed(1, 0, tt::HandshakeReply(kVersion));
}
void FeedVersionOnly() {
    fakepl::Feed(1, 0, tt::Word(kVersion));
}
void FeedAnswerOnly(uint32_t word = qx::kWordAuthResp, uint32_t result = 0) {
    fakepl::Feed(1, 0, tt::Word(word) + tt::Word(result));
}

const std::vector<Row> &Rows() {
    static const std::vector<Row> rows = {
        {"ConnectFails",
         [] { fakepl::QueueConnectResult(-6); },
         {"P2P Connecting... 1\n", "P2P_Connect ret = -6\n", "P2P connect failed for: -6"},
         Next::End,
         -6,
         AGENT_STATE_FAILED,
         false,
         false},
        {"VersionTimesOut",
         [] {
             fakepl::Inject("PeerLink_Read", P2P_ERR_TIME_OUT);
             FeedAnswerOnly();
         },
         {"Read P2PTunnelServer Version failed - time out!! ret= -3\n",
          "P2PTunnelServer Version: 0.0.0.0\n", "send Auth ...", "Auth is OK!!\n"},
         Next::CarryOn,
         1,
         AGENT_STATE_CONNECTED,
         false,
         false},
        {"VersionFinal",
         [] { fakepl::Inject("PeerLink_Read", P2P_ERR_FINAL); },
         {"Read P2PTunnelServer Version failed - connection broken, ret= -12\n"},
         Next::End,
         0,
         AGENT_STATE_CONNECTING,
         true,
         true},
        {"VersionOtherFailure",
         [] {
             fakepl::Inject("PeerLink_Read", -5);
             FeedAnswerOnly();
         },
         {"Read P2PTunnelServer Version failed - connection broken, ret= -5\n",
          "P2PTunnelServer Version: 0.0.0.0\n", "send Auth ..."},
         Next::CarryOn,
         1,
         AGENT_STATE_CONNECTED,
         false,
         false},
        {"AuthWriteFinal",
         [] {
             FeedAll();
             fakepl::Inject("PeerLink_Write", P2P_ERR_FINAL);
         },
         {"P2PTunnelServer Version: 1.2.3.4\n", "Failed to send Auth, ret= -12\n"},
         Next::End,
         -12,
         AGENT_STATE_CONNECTING,
         true,
         false},
        {"AuthWriteOtherFailure",
         [] {
             FeedAll();
             fakepl::Inject("PeerLink_Write", -5);
         },
         {"Failed to send Auth, ret= -5\n"},
         Next::Retry,
         -5,
         AGENT_STATE_CONNECTING,
         true,
         false},
        {"AuthAnswerTimesOut",
         [] {
             FeedVersionOnly();
             AfterAuthWrite("PeerLink_Read", P2P_ERR_TIME_OUT);
         },
         {"send Auth ...", "Wait for Auth Resp", "Auth response timeout!! ret= -3\n"},
         Next::Retry,
         -3,
         AGENT_STATE_CONNECTING,
         true,
         false},
        {"AuthAnswerFinal",
         [] {
             FeedVersionOnly();
             AfterAuthWrite("PeerLink_Read", P2P_ERR_FINAL);
         },
         {"Auth failed - connection failed, ret= -12\n"},
         Next::End,
         0,
         AGENT_STATE_CONNECTING,
         true,
         true},
        {"AuthAnswerOtherFailure",
         [] {
             FeedVersionOnly();
             AfterAuthWrite("PeerLink_Read", -5);
         },
         {"Auth failed - connection failed, ret= -5\n"},
         Next::Retry,
         -5,
         AGENT_STATE_CONNECTING,
         true,
         false},
        {"AnswerWrongCode",
         [] { fakepl::Feed(1, 0, tt::HandshakeReply(kVersion, 0x03000004)); },
         {"Not Auth response!!\n"},
         Next::Retry,
         0,
         AGENT_STATE_CONNECTING,
         true,
         false},
        {"AnswerWrongLength",
         [] { fakepl::Feed(1, 0, tt::HandshakeReply(kVersion, 0x02000008)); },
         {"Not correct Auth response, Size mismatch!!\n"},
         Next::Retry,
         0,
         AGENT_STATE_CONNECTING,
         true,
         false},
        {"Refused",
         [] { fakepl::Feed(1, 0, tt::HandshakeReply(kVersion, qx::kWordAuthResp, 0xFF)); },
         {"AuthResult = -1. (Auth Failed)\n", "Auth is NOT OK!!\n"},
         Next::End,
         0,
         AGENT_STATE_FAILED,
         true,
         true},
        {"AcceptedWithHighBytesSet",
         [] { fakepl::Feed(1, 0, tt::HandshakeReply(kVersion, qx::kWordAuthResp, 0xFFFFFF00)); },
         {"P2PTunnelServer Version: 1.2.3.4\n", "AuthResult = 0. (Auth Success)\n",
          "Auth is OK!!\n"},
         Next::CarryOn,
         1,
         AGENT_STATE_CONNECTED,
         false,
         false},
        {"CountWriteFinalIsRetried",
         [] {
             FeedAll();
             AfterAuthWrite("PeerLink_Write", P2P_ERR_FINAL);
         },
         {"Auth is OK!!\n", "fail to send the portMap number to P2PTunnelServer! ret= -12 \n"},
         Next::Retry,
         -12,
         AGENT_STATE_CONNECTED,
         true,
         false},
    };
    return rows;
}

void PrintTo(const Row &r, std::ostream *os) {
    *os << r.name;
}

class TunnelSupervisorRow : public TunnelSupervisor, public ::testing::WithParamInterface<Row> {};

TEST_P(TunnelSupervisorRow, LogStateSessionAndWhatFollows) {
    const Row &row = GetParam();
    row.script();  // may queue its own first connect result
    fakepl::QueueConnectResult(fakepl::kNewSession);
    // A retried row reconnects: note Session as it stands then, and end there.
    std::promise<int32_t> sessionAtReconnect;
    std::once_flag once;
    // The state during the pause after the retried failure.
    std::atomic<int32_t> stateInPause{-100};
    tt::ScopedPauseHook hook(*clock_, [&](const TunnelSession *ts, uint32_t) {
        for (const P2PConn &c : gAllP2PConn) {
            if (&c.Tunnel != ts) continue;
            int32_t none = -100;
            stateInPause.compare_exchange_strong(none, Load(c.AgentState));
        }
    });
    fakepl::SetConnectHook([&](const std::string &, int8_t, uint16_t) {
        std::call_once(once, [&] { sessionAtReconnect.set_value(Load(Conn()->Tunnel.Session)); });
        return -6;
    });
    Start();

    for (const std::string &l : row.lines) {
        ASSERT_TRUE(tt::WaitLine(cap_, l, 3000)) << "missing: " << l << "\n" << cap_.Text();
    }
    // Nothing of the row's lines ever shows the password.
    EXPECT_FALSE(tt::HasText(cap_.Text(), kPassword));

    switch (row.next) {
        case Next::End:
            WaitEnd();
            EXPECT_FALSE(HasLine(cap_.Text(), "P2P Connecting... 2\n"));
            EXPECT_EQ(Session(), row.session);
            EXPECT_EQ(State(), row.state);
            EXPECT_EQ(Flag(), RUN_FLAG_STOP);
            break;
        case Next::Retry: {
            ASSERT_TRUE(tt::WaitLine(cap_, "P2P Connecting... 2\n", 3000)) << cap_.Text();
            // A pause of 1000 ms came first, and during it the state was the row's.
            ASSERT_FALSE(clock_->Pauses().empty());
            EXPECT_EQ(clock_->Pauses().front(), 1000u);
            EXPECT_EQ(stateInPause.load(), row.state);
            auto f = sessionAtReconnect.get_future();
            ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
            EXPECT_EQ(f.get(), row.session);
            WaitEnd();
            EXPECT_TRUE(HasLine(cap_.Text(), "P2P connect failed for: -6"));
            break;
        }
        case Next::CarryOn: {
            ASSERT_TRUE(tt::WaitLine(cap_, kSuccess, 3000)) << cap_.Text();
            ASSERT_TRUE(tt::WaitLine(cap_, "thread_LocalPort_Listen start ", 3000));
            EXPECT_EQ(Session(), row.session);
            EXPECT_EQ(State(), row.state);
            EXPECT_EQ(Flag(), RUN_FLAG_RUN);
            uint32_t v = 1234;
            EXPECT_EQ(QX_P2PTunnelAgent_GetP2PTunnelServer_Vession(did_.c_str(), &v),
                      Load(conn_->ServerVersion) != 0 ? 1 : 0);
            EXPECT_EQ(v, Load(conn_->ServerVersion));
            // The handshake's bytes: CMD_AUTH, then the count word 0.
            EXPECT_EQ(fakepl::Written(1, 0), ExpectedAuth("user", kPassword) + tt::Word(0));
            ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(did_.c_str()), 1);
            WaitEnd();
            EXPECT_EQ(Session(), 0);
            break;
        }
    }
    // End calls connect-break when it finds the session open (so after a
    // carried-on handshake too, on the disconnect).
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Connect_Break"),
              row.connectBreak || row.next == Next::CarryOn ? 1u : 0u);
    bool closed1 = false;
    for (const auto &c : fakepl::CallsOf("PeerLink_Close")) closed1 |= c.session == 1;
    EXPECT_EQ(closed1, row.closesSession || row.next == Next::CarryOn);

    // Whatever the way out, End leaves no secret behind and keeps the rest.
    EXPECT_EQ(std::string(conn_->Password, sizeof conn_->Password),
              std::string(sizeof conn_->Password, '\0'));
    EXPECT_EQ(std::string(conn_->Tunnel.AESKey, sizeof conn_->Tunnel.AESKey),
              std::string(sizeof conn_->Tunnel.AESKey, '\0'));
    EXPECT_STREQ(conn_->UserName, "user");
    EXPECT_EQ(did_, conn_->DID);
    int32_t out = 99;
    EXPECT_EQ(QX_P2PTunnelAgent_State(did_.c_str(), &out), 0);  // slot free
}

INSTANTIATE_TEST_SUITE_P(Handshake, TunnelSupervisorRow, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row> &i) {
                             return std::string(i.param.name);
                         });

// ---- across passes ----------------------------------------------------------------

// Two successful handshakes, each ended by a failed link check, then a third
// connect that fails. The counter is never reset, each break stores the
// check's result, and the old tunnel threads have ended before new ones start.
TEST_F(TunnelSupervisor, AttemptCounterRunsOnAcrossTwoBreaks) {
    for (int32_t h : {1, 2}) {
        fakepl::Feed(h, 0, tt::HandshakeReply(kVersion));
        fakepl::SetCheckResult(h, -12);
    }
    std::vector<int32_t> sessionAtConnect;
    std::mutex mu;
    fakepl::SetConnectHook([&](const std::string &, int8_t, uint16_t) {
        std::lock_guard<std::mutex> g(mu);
        sessionAtConnect.push_back(Load(Conn()->Tunnel.Session));
        return sessionAtConnect.size() <= 2 ? fakepl::kNewSession : -6;
    });
    Start();
    ASSERT_TRUE(tt::WaitLine(cap_, "P2P connect broken!", 3000));
    EXPECT_TRUE(WaitState(AGENT_STATE_FAILED));  // during the pause
    WaitEnd(8000);

    const std::string t = cap_.Text();
    size_t pos = 0;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        size_t c = tt::FindLine(t, Fmt("P2P Connecting... %d\n", attempt), 0, pos);
        ASSERT_NE(c, std::string::npos) << t;
        size_t ok = tt::FindLine(t, kSuccess, 0, c);
        size_t broken = tt::FindLine(t, "P2P connect broken!", 0, ok);
        size_t next = tt::FindLine(t, Fmt("P2P Connecting... %d\n", attempt + 1), 0, broken);
        ASSERT_NE(next, std::string::npos) << t;
        // This session's three tunnel threads ended before the next connect.
        for (const char *exitLine : {"thread_TCP_DATA_Read exit\n", "thread_P2P_CMD_Read exit\n",
                                     "thread_LocalPort_Listen - exit"}) {
            size_t e = tt::FindLine(t, exitLine, 0, broken);
            EXPECT_LT(e, next) << exitLine;
        }
        pos = next;
    }
    EXPECT_TRUE(HasLine(t, "P2P connect failed for: -6"));
    EXPECT_EQ(tt::CountLine(t, "thread_TCP_DATA_Read start\n"), 2);
    ASSERT_EQ(sessionAtConnect.size(), 3u);
    EXPECT_EQ(sessionAtConnect[1], -12);  // the failed check's result
    EXPECT_EQ(sessionAtConnect[2], -12);
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Close"), 2u);
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Connect_Break"), 0u);
}

// A disconnect while the supervisor watches: connect-break, close, Session 0
// and the exit line, promptly (the figure is printed; the bound is loose).
TEST_F(TunnelSupervisor, StopDuringWatch) {
    fakepl::Feed(1, 0, tt::HandshakeReply(kVersion));
    Start();
    ASSERT_TRUE(tt::WaitLine(cap_, kSuccess, 3000));
    ASSERT_TRUE(fakepl::WaitCalls("PeerLink_Check", 2, 3000));
    auto t0 = tt::Clock::now();
    ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(did_.c_str()), 1);
    ASSERT_TRUE(tt::WaitLine(cap_, kExit, 3000));
    const int64_t ms = tt::MsSince(t0);
    std::printf("[ figure ] disconnect to \"thread_P2P_Connect exit\": %lld ms\n",
                static_cast<long long>(ms));
    RecordProperty("stop_to_exit_ms", static_cast<int>(ms));
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(Session(), 0);
    auto calls = fakepl::Calls();
    int brk = -1, close = -1;
    for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        if (calls[i].fn == "PeerLink_Connect_Break" && brk < 0) brk = i;
        if (calls[i].fn == "PeerLink_Close" && calls[i].session == 1 && close < 0) close = i;
    }
    ASSERT_GE(brk, 0);
    EXPECT_GT(close, brk);
}

// A stop while the handshake waits for the answer is final: the answer that
// then arrives (accepted) leads to End, and no tunnel thread ever starts.
TEST_F(TunnelSupervisor, StopDuringBlockedHandshakeIsFinal) {
    fakepl::Feed(1, 0, tt::Word(kVersion));
    Start();
    ASSERT_TRUE(fakepl::WaitReaders(1, 0, 1, 3000));  // blocked in the answer's read
    ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(did_.c_str()), 1);
    EXPECT_NE(getP2PConnFreeIndex(), idx_);  // its supervisor still runs
    FeedAnswerOnly();
    WaitEnd();
    const std::string t = cap_.Text();
    EXPECT_FALSE(HasLine(t, "thread_TCP_DATA_Read start\n")) << t;
    EXPECT_FALSE(HasLine(t, "thread_P2P_CMD_Read start\n"));
    EXPECT_FALSE(HasLine(t, "thread_LocalPort_Listen start "));
    EXPECT_EQ(Flag(), RUN_FLAG_STOP);
    EXPECT_EQ(Session(), 0);
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Connect_Break"), 1u);
    EXPECT_FALSE(fakepl::IsOpen(1));
}

// A stop during P2P_Connect takes effect when the call returns: no handshake
// step runs on the session it gave. The slot is not claimable again until
// the supervisor has ended.
TEST_F(TunnelSupervisor, StopDuringConnectEndsWhenConnectReturns) {
    std::promise<void> entered, release;
    auto releasedF = release.get_future().share();
    fakepl::SetConnectHook([&entered, releasedF](const std::string &, int8_t, uint16_t) {
        entered.set_value();
        releasedF.wait_for(std::chrono::seconds(10));
        return fakepl::kNewSession;
    });
    Start();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
    ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(did_.c_str()), 1);
    int32_t st = 0;
    EXPECT_EQ(QX_P2PTunnelAgent_State(did_.c_str(), &st), 0);  // gone for lookups
    EXPECT_NE(getP2PConnFreeIndex(), idx_);                    // but not claimable yet
    release.set_value();
    // Well before the version read's 5 s time-out would end a handshake.
    WaitEnd(3000);
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Read"), 0u) << cap_.Text();
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Write"), 0u);
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Connect_Break"), 1u);
    EXPECT_FALSE(fakepl::IsOpen(1));
    EXPECT_EQ(Session(), 0);
    EXPECT_EQ(getP2PConnFreeIndex(), idx_);  // claimable now
}

// A tunnel thread that fails while the link check passes (the reader's
// buffer check fails) is a link break: reconnect, with Session 0 meanwhile.
TEST_F(TunnelSupervisor, TunnelThreadFailureLeadsToReconnect) {
    fakepl::Feed(1, 0, tt::HandshakeReply(kVersion));
    fakepl::QueueConnectResult(fakepl::kNewSession);
    std::promise<int32_t> sessionAtReconnect;
    std::once_flag once;
    // The state during the pause after the retried failure.
    std::atomic<int32_t> stateInPause{-100};
    tt::ScopedPauseHook hook(*clock_, [&](const TunnelSession *ts, uint32_t) {
        for (const P2PConn &c : gAllP2PConn) {
            if (&c.Tunnel != ts) continue;
            int32_t none = -100;
            stateInPause.compare_exchange_strong(none, Load(c.AgentState));
        }
    });
    fakepl::SetConnectHook([&](const std::string &, int8_t, uint16_t) {
        std::call_once(once, [&] { sessionAtReconnect.set_value(Load(Conn()->Tunnel.Session)); });
        return -6;
    });
    const uint16_t port = tt::FreePort();
    st_PortMap pm{port, 80};
    Start(1, &pm);
    ASSERT_TRUE(tt::WaitLine(cap_, Fmt("Listen local prot OK: %d", port), 3000)) << cap_.Text();
    fakepl::Inject("PeerLink_Check_Buffer", -5);
    ASSERT_TRUE(
        tt::WaitLine(cap_, "Process_CMD: P2P_Check_Buffer Error! channel= 0. ret= -5. \n", 3000));
    ASSERT_TRUE(tt::WaitLine(cap_, "P2P connect broken!", 3000)) << cap_.Text();
    EXPECT_TRUE(WaitState(AGENT_STATE_FAILED));
    ASSERT_TRUE(tt::WaitLine(cap_, "P2P Connecting... 2\n", 3000));
    auto f = sessionAtReconnect.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    WaitEnd();
    EXPECT_FALSE(fakepl::IsOpen(1));
    const std::string t = cap_.Text();
    EXPECT_LT(tt::FindLine(t, "thread_LocalPort_Listen - exit"),
              tt::FindLine(t, "P2P Connecting... 2\n"));
}

}  // namespace

// The fixture of the white-box agent tests (the static core over the fake
// transport): the foundation tests (connect requests, the slot table, first
// use) and the tunnel tests (one connection run by the supervisor).
//
// DESIGN: every successful connect request starts a real supervisor thread,
// whose first act is PeerLink_Connect. In a gated fixture ConnectGate holds
// each such call in the fake's connect hook until the test releases its DID,
// then makes it fail (-6), so the supervisor ends by itself within a few
// steps. A test that wants a connection to stay put connects and waits for
// its supervisor to arrive at the gate (after that the supervisor logs
// nothing and writes nothing until released), which also keeps its log
// lines out of the next capture. An ungated fixture leaves the connect to
// the fake (a test scripts it); each test gets a DID of its own and the log
// captured. SetUp makes the process's first connect request, so that no
// test's capture holds the initialisation. TearDown disconnects what is
// left, releases every gate, wakes anything blocked in the fake (Reset) and
// waits for every slot's threads to end, so no thread of one test runs into
// the next.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/pending_wires.h"
#include "QX_P2PTunnelAgent.h"
#include "fake_peerlink.h"
#include "qx_platform.h"
#include "support/capture.h"
#include "tunnel/tunnel_test_util.h"

namespace agenttest {

constexpr int kWaitMs = 10000;  // bound of every wait in these tests

class ConnectGate {
   public:
    // Makes the fake's PeerLink_Connect wait here (see DESIGN).
    void Install() {
        auto st = state_;
        fakepl::SetConnectHook([st](const std::string &did, int8_t, uint16_t) -> int32_t {
            std::unique_lock lk(st->mu);
            ++st->arrived[did];
            st->cv.notify_all();
            st->cv.wait_for(lk, std::chrono::milliseconds(kWaitMs),
                            [&] { return st->all || st->released.count(did) != 0; });
            return PEERLINK_ERR_UNKNOWN_DID;
        });
    }
    // Waits until `count` connect attempts for did have reached the gate.
    bool WaitArrived(const std::string &did, int count = 1) {
        std::unique_lock lk(state_->mu);
        return state_->cv.wait_for(lk, std::chrono::milliseconds(kWaitMs),
                                   [&] { return state_->arrived[did] >= count; });
    }
    int Arrived(const std::string &did) {
        std::lock_guard lk(state_->mu);
        return state_->arrived[did];
    }
    void Release(const std::string &did) {
        std::lock_guard lk(state_->mu);
        state_->released.insert(did);
        state_->cv.notify_all();
    }
    void ReleaseAll() {
        std::lock_guard lk(state_->mu);
        state_->all = true;
        state_->cv.notify_all();
    }
    // Forgets arrivals and releases. Only while no supervisor is at the gate.
    void Clear() {
        std::lock_guard lk(state_->mu);
        state_->arrived.clear();
        state_->released.clear();
        state_->all = false;
    }

   private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::map<std::string, int> arrived;
        std::set<std::string> released;
        bool all = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline uint8_t Used(int i) {
    return std::atomic_ref<uint8_t>(gAllP2PConn[i].bUsed).load();
}

inline const st_PortMap *TestPortMap() {
    static const st_PortMap pm[MAX_PORT_MAP + 1] = {{1001, 2001}, {1002, 2002}, {1003, 2003},
                                                    {1004, 2004}, {1005, 2005}, {1006, 2006},
                                                    {1007, 2007}, {1008, 2008}, {1009, 2009}};
    return pm;
}

// Disconnects every slot in use and waits until no thread of any slot runs.
inline void EndAllConnections(ConnectGate &gate) {
    std::vector<std::string> dids;
    qxp::MutexLock(&thread_mutex_P2PConn);
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        if (Used(i) == 1) dids.emplace_back(gAllP2PConn[i].DID);
    }
    qxp::MutexUnlock(&thread_mutex_P2PConn);
    for (const std::string &d : dids) QX_P2PTunnelAgent_Disconnect(d.c_str());
    gate.ReleaseAll();
    fakepl::Reset();  // wakes reads blocked in the fake
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        EXPECT_TRUE(qx::WaitSlotThreadsEnded(i, kWaitMs))
            << "threads of slot " << i << " still run";
    }
}

inline int SlotOfDid(const std::string &did) {
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        if (did == gAllP2PConn[i].DID) return i;
    }
    return -1;
}

class AgentFixture : public ::testing::Test {
   protected:
    explicit AgentFixture(bool gated = false) : gated_(gated) {}

    void SetUp() override {
        fakepl::Reset();
        if (gP2PInitialize == 0) {
            testsupport::StderrCapture quiet;
            fakepl::QueueConnectResult(PEERLINK_ERR_UNKNOWN_DID);
            ASSERT_EQ(1, QX_P2PTunnelAgent_Connect("u", "p", "warm-up", "", "", 0, nullptr));
            ASSERT_TRUE(qx::WaitSlotThreadsEnded(0, kWaitMs));
            ASSERT_EQ(1, gP2PInitialize);
            fakepl::Reset();
        }
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        did_ =
            tt::Fmt("T-%016llx", static_cast<unsigned long long>(std::hash<std::string>{}(name)));
        if (gated_) gate_.Install();
    }

    void TearDown() override {
        // A test's hooks may capture locals of its body, which has ended; the
        // gate's hook holds its own state and stays until every supervisor
        // has left it.
        if (!gated_) ClearHooks();
        EndAllConnections(gate_);
        ClearHooks();
        fakepl::Reset();
    }

    // Gated: a connect request with plain arguments whose supervisor is then
    // held at the gate. Returns the request's result.
    int ConnectHeld(const char *did, uint16_t portMapNum = 1, const char *user = "user") {
        const int before = gate_.Arrived(did);
        int r = QX_P2PTunnelAgent_Connect(user, "pass", did, "init", "0123456789abcdef", portMapNum,
                                          TestPortMap());
        if (r == 1) {
            EXPECT_TRUE(gate_.WaitArrived(did, before + 1)) << did;
        }
        return r;
    }

    // Ungated: connects this test's DID; the fake's script answers.
    void Start(uint16_t nmap = 0, const st_PortMap *pm = nullptr) {
        ASSERT_EQ(QX_P2PTunnelAgent_Connect("user", tt::kPassword, did_.c_str(), "init", tt::kKey,
                                            nmap, pm),
                  1);
        idx_ = SlotOfDid(did_);
        ASSERT_GE(idx_, 0);
        conn_ = &gAllP2PConn[idx_];
    }
    // Waits for the supervisor's own end (exit line, then the slot released).
    void WaitEnd(int timeoutMs = 5000) {
        ASSERT_TRUE(tt::WaitLine(cap_, tt::kExit, timeoutMs)) << cap_.Text();
        ASSERT_TRUE(qx::WaitSlotThreadsEnded(idx_, timeoutMs));
    }
    // The slot by its DID (set before the supervisor starts), for hooks that
    // may run before Start() has noted it.
    P2PConn *Conn() const { return &gAllP2PConn[SlotOfDid(did_)]; }
    int32_t Session() const { return tt::Load(conn_->Tunnel.Session); }
    int32_t State() const { return tt::Load(conn_->AgentState); }
    uint8_t Flag() const { return tt::Load(conn_->Tunnel.RunFlag); }

    // AgentState changes just after some log lines: a short bounded poll.
    bool WaitState(int32_t want, int timeoutMs = 500) const {
        auto t0 = tt::Clock::now();
        while (State() != want) {
            if (tt::MsSince(t0) > timeoutMs) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    ConnectGate gate_;
    testsupport::StderrCapture cap_;
    std::string did_;
    int idx_ = -1;
    P2PConn *conn_ = nullptr;

   private:
    static void ClearHooks() {
        fakepl::SetConnectHook(nullptr);
        fakepl::SetWriteHook(nullptr);
    }
    const bool gated_;
};

// The fixture with every supervisor's connect held at gate_.
class GatedAgentFixture : public AgentFixture {
   protected:
    GatedAgentFixture() : AgentFixture(true) {}
};

}  // namespace agenttest

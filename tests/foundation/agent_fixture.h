// Shared fixture of the white-box agent tests (linked to the static core and
// the fake transport).
//
// DESIGN: every successful connect request starts a real supervisor thread,
// whose first act is PeerLink_Connect. ConnectGate holds each such call in
// the fake's connect hook until the test releases its DID, then makes it
// fail (-6), so the supervisor ends by itself within a few steps. A test that
// wants a connection to stay put connects and waits for its supervisor to
// arrive at the gate (after that the supervisor logs nothing and writes
// nothing until released), which also keeps its log lines out of the next
// capture. TearDown disconnects what is left, releases every gate, wakes
// anything blocked in the fake (Reset) and waits for every slot's threads to
// end, so no thread of one test runs into the next.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "P2PTunnelAgent/conn_runtime.h"
#include "QX_P2PTunnelAgent.h"
#include "fake_peerlink.h"
#include "qx_platform.h"
#include "support/capture.h"

namespace foundation {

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

class AgentTest : public ::testing::Test {
   protected:
    void SetUp() override {
        fakepl::Reset();
        if (gP2PInitialize == 0) {
            // The process's first connect request initialises; do it here so
            // that the tests' log captures never hold the initialisation.
            testsupport::StderrCapture quiet;
            fakepl::QueueConnectResult(PEERLINK_ERR_UNKNOWN_DID);
            ASSERT_EQ(1, QX_P2PTunnelAgent_Connect("u", "p", "warm-up", "", "", 0, nullptr));
            ASSERT_TRUE(qx::WaitSlotThreadsEnded(0, kWaitMs));
            ASSERT_EQ(1, gP2PInitialize);
            fakepl::Reset();
        }
        gate_.Install();
    }

    void TearDown() override { EndAllConnections(gate_); }

    // A connect request with plain arguments whose supervisor is then held
    // at the gate. Returns the request's result.
    int ConnectHeld(const char *did, uint16_t portMapNum = 1, const char *user = "user") {
        const int before = gate_.Arrived(did);
        int r = QX_P2PTunnelAgent_Connect(user, "pass", did, "init", "0123456789abcdef", portMapNum,
                                          TestPortMap());
        if (r == 1) {
            EXPECT_TRUE(gate_.WaitArrived(did, before + 1)) << did;
        }
        return r;
    }

    ConnectGate gate_;
};

}  // namespace foundation

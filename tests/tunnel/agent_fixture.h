// A connection run by the library's supervisor over the scripted
// transport, for the supervisor and listener tests: a unique DID per test,
// the log captured, and a teardown that waits until the slot's threads have
// ended so no thread outlives its test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/pending_wires.h"
#include "fake_peerlink.h"
#include "tunnel/tunnel_test_util.h"

namespace tt {

constexpr const char *kKey = "0123456789abcdef";
constexpr const char *kPassword = "s3cr3tPw";
constexpr const char *kExit = "thread_P2P_Connect exit";
constexpr const char *kSuccess = "P2P Connection Successful!! UserName & Password is OK!!\n";
constexpr uint32_t kVersion = 0x01020304;  // fed as 04 03 02 01, shown 1.2.3.4

inline int SlotOfDid(const std::string &did) {
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        if (did == gAllP2PConn[i].DID) return i;
    }
    return -1;
}

class AgentFixture : public ::testing::Test {
   protected:
    void SetUp() override {
        fakepl::Reset();
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        did_ = Fmt("T-%016llx", static_cast<unsigned long long>(std::hash<std::string>{}(name)));
    }
    void TearDown() override {
        // Hooks may capture locals of a test body that has ended.
        fakepl::SetConnectHook(nullptr);
        fakepl::SetWriteHook(nullptr);
        QX_P2PTunnelAgent_Disconnect(did_.c_str());
        if (idx_ >= 0) {
            EXPECT_TRUE(qx::WaitSlotThreadsEnded(idx_, 15000));
        }
        fakepl::Reset();
    }

    void Start(uint16_t nmap = 0, const st_PortMap *pm = nullptr) {
        ASSERT_EQ(
            QX_P2PTunnelAgent_Connect("user", kPassword, did_.c_str(), "init", kKey, nmap, pm), 1);
        idx_ = SlotOfDid(did_);
        ASSERT_GE(idx_, 0);
        conn_ = &gAllP2PConn[idx_];
    }
    // Waits for the supervisor's own end (exit line, then the slot released).
    void WaitEnd(int timeoutMs = 5000) {
        ASSERT_TRUE(tt::WaitLine(cap_, kExit, timeoutMs)) << cap_.Text();
        ASSERT_TRUE(qx::WaitSlotThreadsEnded(idx_, timeoutMs));
    }
    // The slot by its DID (set before the supervisor starts), for hooks that
    // may run before Start() has noted it.
    P2PConn *Conn() const { return &gAllP2PConn[SlotOfDid(did_)]; }
    int32_t Session() const { return Load(conn_->Tunnel.Session); }
    int32_t State() const { return Load(conn_->AgentState); }
    uint8_t Flag() const { return Load(conn_->Tunnel.RunFlag); }

    // AgentState changes just after some log lines: a short bounded poll.
    bool WaitState(int32_t want, int timeoutMs = 500) const {
        auto t0 = Clock::now();
        while (State() != want) {
            if (MsSince(t0) > timeoutMs) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    testsupport::StderrCapture cap_;
    std::string did_;
    int idx_ = -1;
    P2PConn *conn_ = nullptr;
};

}  // namespace tt

// A command reader under test: a TunnelSession of the test's own on one fake
// session, with helpers to put wires and announced sockets in place, feed
// messages and run passes. Used by the reader's own tests and the hostile
// peer suite.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/tunnel_hooks.h"
#include "P2PTunnel_Common/wire_table_internal.h"
#include "fake_peerlink.h"
#include "tunnel/tunnel_test_util.h"

namespace tt {

inline const st_SockAddr_In kApp80 = Addr(2, 80, 0x7F000001);

class ReaderFixture : public ::testing::Test {
   protected:
    // Opens the fake session and the TunnelSession with `channels` channels.
    void Open(int channels, const char *key) {
        key_ = key;
        fakepl::Reset();
        s_ = fakepl::AddSession();
        InitSession(ts_, s_, channels, key);
    }
    void TearDown() override {
        qx::SetWireOpenPolicy(nullptr, nullptr);
        WireInfo_Clean(ts_.WireMap);
        qx::PendingCloseAll(&ts_);
        qx::ReaderBacklogForget(&ts_);
        qx::WireTableForget(ts_.WireMap);
        for (int fd : fds_) tsock::Close(fd);
        fakepl::Reset();
    }

    // A wire in the table: our end *mine (owned by the table) on channel ch,
    // the other end's socket `remote`. Returns the local client's end.
    int Wire(int ch, int32_t remote, int *mine = nullptr) {
        int a = -1, b = -1;
        EXPECT_TRUE(TcpPair(&a, &b));
        EXPECT_GE(WireInfo_Insert(ts_.WireMap, ch, a, remote, &kApp80), 0);
        fds_.push_back(b);
        if (mine != nullptr) *mine = a;
        return b;
    }
    // A socket announced on ch and not answered yet (owned by the pending
    // record). Returns the client's end.
    int Announced(int ch, int *mine) {
        int a = -1, b = -1;
        EXPECT_TRUE(TcpPair(&a, &b));
        EXPECT_TRUE(qx::PendingAdd(&ts_, a, ch));
        fds_.push_back(b);
        *mine = a;
        return b;
    }
    // The responder's role as the device program plays it: this session's
    // CMD_WIRE_OPEN connects to whatever it names (the library on its own
    // refuses them unless the host opts in). Undone at TearDown.
    void ActAsDevice() {
        qx::SetWireOpenPolicy(
            [](const TunnelSession *ts, const st_SockAddr_In &, void *mine) { return ts == mine; },
            &ts_);
    }
    void Feed(uint8_t ch, const std::string &m) { fakepl::Feed(s_, ch, m); }
    int32_t Pass() { return Process_CMD(&ts_); }

   public:
    int32_t RunPass() { return Pass(); }

   protected:
    bool IsWire(int32_t skt, int32_t *ch = nullptr) {
        return qx::WireIsOwnSocket(ts_.WireMap, skt, ch);
    }
    std::vector<Msg> Sent(uint8_t ch) { return Parse(fakepl::TakeWritten(s_, ch), key_); }

    testsupport::StderrCapture cap_;
    TunnelSession ts_;
    int32_t s_ = 0;
    std::vector<int> fds_;
    const char *key_ = nullptr;
};

}  // namespace tt

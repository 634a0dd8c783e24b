// The device profile (tunnel_pacing.h) on the responder's side of the whole
// tunnel in one process (pair_fixture.h), the agent on the library's: local
// clients on two mappings send distinct patterns to echo servers and get
// them back whole, half closing first and half waiting for the server's
// close; afterwards no wire is left on either end. Once with the readiness
// pump, once with the reader's wait alone. Plus the profile's own rules: a
// wire is not carried before its answer, a stale wire is reclaimed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "P2PTunnel_Common/session_runtime.h"
#include "P2PTunnel_Common/tunnel_pacing.h"
#include "P2PTunnel_Common/wire_table_internal.h"
#include "tunnel/pair_fixture.h"

namespace {

constexpr const char *kKey = "e2e-key-16-bytes";

// The echo server's header (length, mode: 'S' it closes after the echo,
// 'C' the client closes), then bytes from a generator seeded by the client.
std::string Pattern(int id, size_t size, char mode) {
    std::string p(size, '\0');
    std::mt19937 gen(static_cast<unsigned>(id) * 2654435761u + 7);
    for (size_t i = 9; i < size; ++i) p[i] = static_cast<char>(gen());
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
    p[8] = mode;
    return p;
}

// One client: sends its pattern from a second thread, reads it back, then
// closes (closeFirst) or waits for the far end's close. True when whole.
bool RunClient(uint16_t port, int id, size_t size, bool closeFirst) {
    const std::string data = Pattern(id, size, closeFirst ? 'C' : 'S');
    int c = tt::ConnectLoopback(port);
    if (c < 0) return false;
    std::thread writer([&] { tt::SendAll(c, data.data(), data.size()); });
    std::string back = tt::RecvN(c, data.size(), 60000);
    writer.join();
    bool ok = back == data;
    if (!closeFirst) ok = ok && tt::SeesEof(c, 10000);
    tsock::Close(c);
    return ok;
}

class DeviceProfile : public ::testing::TestWithParam<bool> {
   protected:
    // The library reads its allow list once per process, so both runs (in
    // one process when the binary runs whole) use the echo servers it names.
    static void SetUpTestSuite() {
        echo1_ = new tt::EchoServer;
        echo2_ = new tt::EchoServer;
        allowed_ = tt::AllowDeviceOpens({echo1_->port(), echo2_->port()});
    }
    static void TearDownTestSuite() {
        delete echo1_;
        delete echo2_;
        echo1_ = echo2_ = nullptr;
    }
    static inline tt::EchoServer *echo1_ = nullptr, *echo2_ = nullptr;
    static inline bool allowed_ = false;
};

TEST_P(DeviceProfile, PatternsComeBackWholeAndNothingIsLeftOpen) {
    const qx::DevicePacing pacing(&PeerLink_Wait, GetParam());
    const std::string did = GetParam() ? "DEV-READY" : "DEV-READER";
    fakepl::Reset();
    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;
    {
        ASSERT_TRUE(allowed_);
        tt::Responder responder;
        std::atomic<bool> authOk{false};
        const int32_t r = tt::ScriptPairedHandshake("user", "pw", kKey, &authOk);
        const uint16_t lp1 = tt::FreePort(), lp2 = tt::FreePort();
        const st_PortMap maps[2] = {{lp1, echo1_->port()}, {lp2, echo2_->port()}};
        ASSERT_EQ(QX_P2PTunnelAgent_Connect("user", "pw", did.c_str(), "init", kKey, 2, maps), 1);
        ASSERT_TRUE(tt::DrainHandshake(r, 5000));
        responder.StartOn(r, 2, kKey, [&] { qx::SetSessionPacing(&responder.ts(), &pacing); });
        ASSERT_TRUE(tt::WaitLine(err, tt::Fmt("Listen local prot OK: %d", lp2), 5000));
        P2PConn *conn = getP2PConnFromDID(did.c_str());
        ASSERT_NE(conn, nullptr);

        constexpr int kClients = 8;
        std::vector<int> ok(kClients, 0);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&ok, i, lp1, lp2] {
                ok[i] =
                    RunClient(i % 2 == 0 ? lp1 : lp2, i, 150 * 1024 + i * 977, (i / 2) % 2 == 0);
            });
        }
        for (auto &t : clients) t.join();
        for (int i = 0; i < kClients; ++i) EXPECT_TRUE(ok[i]) << "client " << i;
        EXPECT_TRUE(tt::WaitNoWires(conn->Tunnel.WireMap, responder.ts().WireMap, 10000));

        ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(did.c_str()), 1);
        EXPECT_TRUE(tt::WaitLine(err, "thread_P2P_Connect exit", 10000));
        responder.Stop();
        qx::SessionRuntimeForget(responder.ts().WireMap);
    }
    fakepl::Reset();
}

INSTANTIATE_TEST_SUITE_P(Pump, DeviceProfile, ::testing::Values(true, false),
                         [](const auto &p) { return p.param ? "Readiness" : "Walk"; });

// The profile's table rules, on a table of the test's own: an unanswered
// wire is passed by a plain acquire until answered; a CMD_WIRE_OPEN from a
// socket still paired on its channel reclaims that wire, logged as the other
// end's close, and leaves a wire on another channel alone.
TEST(DeviceProfileTable, UnansweredWiresWaitAndStaleWiresAreReclaimed) {
    testsupport::StderrCapture err;
    WireInfo table[MAX_WIRE] = {};
    qx::SessionRuntime &rt = qx::RuntimeOf(table);
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);

    const int i = qx::WireInsertUnanswered(rt, 1, a[0], 77, nullptr);
    ASSERT_EQ(i, 0);
    qx::WireRef ref;
    EXPECT_FALSE(qx::WireAcquire(rt, i, &ref));
    EXPECT_TRUE(qx::WireAcquireBySocket(rt, a[0], &ref));  // the reader may still deliver
    qx::WireRelease(rt, ref);
    qx::WireAnswered(rt, i);
    ASSERT_TRUE(qx::WireAcquire(rt, i, &ref));
    qx::WireRelease(rt, ref);

    ASSERT_EQ(WireInfo_Insert(table, 2, b[0], 77, nullptr), 1);
    EXPECT_EQ(qx::WireRemoveStale(rt, 3, 77), -1);  // no wire of 77 on channel 3
    EXPECT_EQ(qx::WireRemoveStale(rt, 1, 77), 0);
    EXPECT_TRUE(
        tt::HasLine(err.Text(), "Tunnel WireMap: 0. Myskt: -1 <--- Closed ---> Remote: 77\n"));
    EXPECT_TRUE(qx::WireAcquire(rt, 1, &ref));  // channel 2's wire stays
    qx::WireRelease(rt, ref);
    EXPECT_TRUE(tt::SeesEof(a[1], 1000));  // reclaimed: our socket is closed
    WireInfo_Clean(table);
    qx::SessionRuntimeForget(table);
    ::close(a[1]);
    ::close(b[1]);
}

}  // namespace

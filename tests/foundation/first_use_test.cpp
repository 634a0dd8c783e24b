// The library before and at its first connect request. Each test needs a
// process in which no connect request has initialised the transport yet;
// ctest runs every test in its own process (run by hand, only the first
// test of a run does real work, the others skip).
#include <string>

#include "support/agent_fixture.h"

namespace agenttest {
namespace {

using testsupport::Lines;
using testsupport::StderrCapture;

#define REQUIRE_FRESH_PROCESS()                                                        \
    do {                                                                               \
        if (gP2PInitialize != 0) GTEST_SKIP() << "needs a process with no connection"; \
    } while (0)

// Lookups, the dump, the version query and network detection all work on
// the all-zero table from load on (the lock is usable before initGlobalData),
// and none of them initialises the transport.
TEST(FirstUse, EverythingButConnectWorksBeforeInitialisation) {
    REQUIRE_FRESH_PROCESS();
    fakepl::Reset();
    fakepl::SetAPIVersion(0xFE01020A);
    {
        StderrCapture err;
        uint32_t out = 0;
        EXPECT_EQ(1, QX_P2PTunnelAgent_Version(&out));
        EXPECT_EQ(0x01010000u, out);
        EXPECT_EQ("PeerLink APIVersion: 254.1.2.10\n", err.Stop());
    }
    st_PeerLink_NetInfo net{};
    EXPECT_EQ(1, QX_P2PTunnelAgent_NetworkDetect("ignored", &net, 0x1234));
    auto nd = fakepl::CallsOf("PeerLink_NetworkDetect");
    ASSERT_EQ(1u, nd.size());
    EXPECT_EQ(0x1234, nd[0].b);
    fakepl::Inject("PeerLink_NetworkDetect", PEERLINK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(0, QX_P2PTunnelAgent_NetworkDetect(nullptr, &net, 1));

    int32_t state = -77;
    EXPECT_EQ(0, QX_P2PTunnelAgent_State("X", &state));
    EXPECT_EQ(-77, state);
    st_PeerLink_SessionInfo info{};
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check("X", &info));
    uint32_t w = 0, r = 0, v = 99;
    EXPECT_EQ(0, QX_P2PTunnelAgent_Check_Buffer("X", &w, &r));
    EXPECT_EQ(0, QX_P2PTunnelAgent_GetP2PTunnelServer_Vession("X", &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(-1, getP2PConnExistIndex("X"));
    EXPECT_EQ(0, getP2PConnFreeIndex());
    {
        StderrCapture err;
        EXPECT_EQ(0, QX_P2PTunnelAgent_Disconnect("X"));
        printAllP2PConn();
        EXPECT_EQ(
            "P2PTunnelAgent_Disconnect. sDID = X\n"
            "printAllP2PConn\n"
            "bUsed = 0, DID = \n"
            "bUsed = 0, DID = \n"
            "bUsed = 0, DID = \n"
            "bUsed = 0, DID = \n",
            err.Stop());
    }
    EXPECT_EQ(0u, fakepl::CountCalls("PeerLink_Initialize"));
    EXPECT_EQ(0, gP2PInitialize);
}

// A refused request does not initialise; a failed initialisation is retried
// by the next request, with that request's own init text; once initialised,
// later requests only store theirs.
TEST(FirstUse, FailedInitialisationIsRetriedByTheNextRequest) {
    REQUIRE_FRESH_PROCESS();
    fakepl::Reset();
    ConnectGate gate;
    gate.Install();

    EXPECT_EQ(0, QX_P2PTunnelAgent_Connect(nullptr, "p", "D1", "INIT-0", "", 0, nullptr));
    EXPECT_EQ(0u, fakepl::CountCalls("PeerLink_Initialize"));

    fakepl::Inject("PeerLink_Initialize", -1);
    {
        StderrCapture err;
        EXPECT_EQ(0, QX_P2PTunnelAgent_Connect("u", "p", "D1", "INIT-A", "", 0, nullptr));
        EXPECT_EQ(
            "P2PTunnelAgent_Connect. DID = D1\n"
            "initGlobalData\n"
            "P2P_Initialize\n"
            "PeerLink_Initialize failed\n",
            err.Stop());
    }
    EXPECT_EQ(0, gP2PInitialize);
    EXPECT_EQ(0, getP2PConnFreeIndex());
    EXPECT_EQ(0u, fakepl::CountCalls("PeerLink_Connect"));

    {
        StderrCapture err;
        ASSERT_EQ(1, QX_P2PTunnelAgent_Connect("u", "p", "D1", "INIT-B", "", 0, nullptr));
        ASSERT_TRUE(gate.WaitArrived("D1"));
        const std::string want =
            "P2PTunnelAgent_Connect. DID = D1\n"
            "initGlobalData\n"
            "P2P_Initialize\n"
            "startP2PConnect\n";
        EXPECT_EQ(want, err.Stop().substr(0, want.size()));
    }
    EXPECT_EQ(1, gP2PInitialize);
    {
        StderrCapture err;
        ASSERT_EQ(1, QX_P2PTunnelAgent_Connect("u", "p", "D2", "INIT-C", "", 0, nullptr));
        ASSERT_TRUE(gate.WaitArrived("D2"));
        EXPECT_EQ(0, err.Stop().rfind("P2PTunnelAgent_Connect. DID = D2\nstartP2PConnect\n", 0));
    }
    auto init = fakepl::CallsOf("PeerLink_Initialize");
    ASSERT_EQ(2u, init.size());
    EXPECT_EQ("INIT-A", init[0].text);
    EXPECT_EQ("INIT-B", init[1].text);
    EXPECT_STREQ("INIT-C", gAllP2PConn[1].InitString);

    EndAllConnections(gate);
}

}  // namespace
}  // namespace agenttest

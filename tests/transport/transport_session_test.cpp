// Session life: init text, connect and listen outcomes, liveness, handles,
// and the scope of PeerLink_Connect_Break.
#include <cstring>
#include <set>

#include "pl_test_util.h"

using namespace pltest;

// Drives a client and a device in one process through the PeerLink calls and checks their return
// codes and timing. Connect and Listen each block until the other end answers, so one of the two
// runs on another thread. A Proxy sits between the ends where the link must go silent or accepted
// connections must be counted. The library is initialised once per process: a second
// PeerLink_Initialize is refused until PeerLink_DeInitialize, so each test depends on the one
// before it having shut the library down.
TEST(TransportSession, InitTextIsCheckedWhole) {
    struct Case {
        std::string text;
        int32_t rc;
    };
    // The text may have 1024 characters: "dir=/" is 5, so 1019 more fit and 1020 do not. A
    // fingerprint is 43 characters of 6 bits, 258 bits for 32 bytes, so the last 2 bits must be
    // zero: E (000100) passes and B (000001) fails. The plus sign is not in the URL-safe alphabet.
    // The time-out must be longer than the keepalive, so 5 and 5 is refused.
    const Case cases[] = {
        {"", 0},
        {"peer=A1@127.0.0.1:5000;peer=B2@localhost:6000;keepalive=2;timeout=6;", 0},
        {"connect_timeout=3;max_sessions=2;window=64;listen=0.0.0.0:1", 0},
        {"dir=/" + std::string(1019, 'x'), 0},  // 1024 characters
        {"dir=/" + std::string(1020, 'x'), PEERLINK_ERR_INVALID_INIT},
        {"tls=off;peer=A1@h:1#" + std::string(43, 'A'), 0},
        {"tls=on;peer=A1@h:1#" + std::string(42, 'A') + "E", 0},  // last character: 2 bits free
        {"peer=A1@h:1#" + std::string(42, 'A') + "B", PEERLINK_ERR_INVALID_INIT},  // bits left over
        {"peer=A1@h:1#" + std::string(42, 'A'), PEERLINK_ERR_INVALID_INIT},
        {"peer=A1@h:1#" + std::string(42, 'A') + "+", PEERLINK_ERR_INVALID_INIT},
        {"peer=A1@h:1#", PEERLINK_ERR_INVALID_INIT},
        {"tls=no", PEERLINK_ERR_INVALID_INIT},
        {"identity=", PEERLINK_ERR_INVALID_INIT},
        {"bogus=1", PEERLINK_ERR_INVALID_INIT},
        {"timeout", PEERLINK_ERR_INVALID_INIT},
        {"keepalive=0", PEERLINK_ERR_INVALID_INIT},
        {"keepalive=5x", PEERLINK_ERR_INVALID_INIT},
        {"keepalive=5;timeout=5", PEERLINK_ERR_INVALID_INIT},
        {"peer=A1@127.0.0.1", PEERLINK_ERR_INVALID_INIT},
        {"peer=@127.0.0.1:1", PEERLINK_ERR_INVALID_INIT},
        {"peer=A1@127.0.0.1:70000", PEERLINK_ERR_INVALID_INIT},
        {"listen=127.0.0.1:0", PEERLINK_ERR_INVALID_INIT},
        {"window=1", PEERLINK_ERR_INVALID_INIT},
        {"dir=", PEERLINK_ERR_INVALID_INIT},
    };
    // These three calls come before the first Initialize and need a library that no earlier test
    // left initialised.
    EXPECT_EQ(PeerLink_Connect("A1", 1, 0), PEERLINK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(PeerLink_Listen("A1", 1, 0, 0, ""), PEERLINK_ERR_NOT_INITIALIZED);
    EXPECT_EQ(PeerLink_DeInitialize(), PEERLINK_ERR_NOT_INITIALIZED);
    for (const Case &c : cases) {
        EXPECT_EQ(PeerLink_Initialize(c.text.c_str()), c.rc) << c.text;
        // Only an accepted text is followed by DeInitialize. A refused one must leave the library
        // uninitialised, or the next row would get the already-initialised error instead of its
        // own result.
        if (c.rc == 0) {
            EXPECT_EQ(PeerLink_Initialize(""), PEERLINK_ERR_ALREADY_INITIALIZED);
            EXPECT_EQ(PeerLink_DeInitialize(), 0);
        }
    }
}

// A link that stops carrying bytes: both ends fail within timeout + 1 s and
// a Read blocked without limit wakes with the link time-out.
TEST(TransportSession, SilentLinkBreaksWithinTimeout) {
    Env env("keepalive=1;timeout=3");
    ASSERT_EQ(env.InitResult(), 0);
    Proxy proxy(env.Port());
    // Sends the client through the proxy, so that Blackhole can cut the link without closing it.
    env.SetDir({{"DEV1", proxy.Port()}});
    Pair p = env.Connect();
    char b = 'x';
    int32_t size = 1;
    // One byte passed end to end proves that the session carries data before the link goes silent.
    ASSERT_EQ(PeerLink_Write(p.client, 0, &b, 1), 1);
    ASSERT_EQ(PeerLink_Read(p.device, 0, &b, &size, 5000), 0);

    // Nothing is ever written to channel 1 and -1 sets no limit, so only the failing link can end
    // these Reads. The handle is captured by value because the parameter is gone by the time the
    // task runs.
    auto blockedRead = [](int32_t s) {
        return std::async(std::launch::async, [s] {
            char c;
            int32_t n = 1;
            return PeerLink_Read(s, 1, &c, &n, -1);
        });
    };
    auto clientRead = blockedRead(p.client);
    auto deviceRead = blockedRead(p.device);
    // Taken before the cut. Both waits share the one deadline of t0 + 4 s, the time-out of 3 s
    // plus 1 s, rather than getting 4 s each.
    auto t0 = Clock::now();
    proxy.Blackhole();
    ASSERT_EQ(clientRead.wait_until(t0 + 4s), std::future_status::ready);
    ASSERT_EQ(deviceRead.wait_until(t0 + 4s), std::future_status::ready);
    EXPECT_GE(Clock::now() - t0, 2s);  // not before the time-out (less the last ping's age)
    EXPECT_EQ(clientRead.get(), PEERLINK_ERR_LINK_TIMEOUT);
    EXPECT_EQ(deviceRead.get(), PEERLINK_ERR_LINK_TIMEOUT);
    // The failed session keeps its handle and its cause: Check still reports the link time-out
    // after Read has returned it.
    EXPECT_EQ(PeerLink_Check(p.client, nullptr), PEERLINK_ERR_LINK_TIMEOUT);
    EXPECT_EQ(PeerLink_Check(p.device, nullptr), PEERLINK_ERR_LINK_TIMEOUT);
}

// An idle but healthy session stays up past the time-out: pings keep it.
TEST(TransportSession, IdleSessionStaysUp) {
    Env env("keepalive=1;timeout=2");
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    char c;
    int32_t n = 1;
    // Waits 3.5 s against a link time-out of 2 s. PEERLINK_ERR_TIME_OUT is the Read's own limit
    // running out; a broken link would give PEERLINK_ERR_LINK_TIMEOUT.
    EXPECT_EQ(PeerLink_Read(p.client, 0, &c, &n, 3500), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(PeerLink_Check(p.client, nullptr), 0);
    EXPECT_EQ(PeerLink_Check(p.device, nullptr), 0);
}

TEST(TransportSession, ListenTimesOutAndBreaks) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(PeerLink_Listen("DEV1", 1, 0, 0, ""), PEERLINK_ERR_TIME_OUT);
    // The time-out is 1 s; the 100 ms of slack allow for timer rounding.
    EXPECT_GE(Clock::now() - t0, 900ms);

    // This Listen gets 0 as its time-out and has to go on waiting until it is broken.
    auto waiting =
        std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 0, 0, 0, ""); });
    // Bounds the loop, so that a Break without effect ends in a failed check instead of endless
    // repeats.
    auto until = Clock::now() + 5s;
    do {
        PeerLink_Listen_Break();  // the Listen may not be waiting yet: repeat until it returns
    } while (waiting.wait_for(20ms) != std::future_status::ready && Clock::now() < until);
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), PEERLINK_ERR_BREAK);

    // The listening socket outlives the calls: the next Listen still works.
    Pair p = env.Connect();
    EXPECT_GT(p.client, 0);
}

TEST(TransportSession, ConnectReportsEachCause) {
    Env env("keepalive=1;timeout=3;connect_timeout=2");
    ASSERT_EQ(env.InitResult(), 0);
    const uint16_t deadPort = FreePort();
    env.SetDir({{"DEV1", env.Port()}, {"DEV2", env.Port()}, {"DEAD", deadPort}});

    EXPECT_EQ(PeerLink_Connect(nullptr, 1, 0), PEERLINK_ERR_INVALID_ARG);
    EXPECT_EQ(PeerLink_Connect("", 1, 0), PEERLINK_ERR_INVALID_ARG);

    auto t0 = Clock::now();
    EXPECT_EQ(PeerLink_Connect("NOPE", 1, 0), PEERLINK_ERR_UNKNOWN_DID);
    EXPECT_LT(Clock::now() - t0, 1s);

    // Held, so that nothing else listens there meanwhile: connects to it
    // are refused.
    const int hold = tsock::HoldPort(deadPort);
    ASSERT_GE(hold, 0);
    t0 = Clock::now();
    EXPECT_EQ(PeerLink_Connect("DEAD", 1, 0), PEERLINK_ERR_REFUSED);
    EXPECT_GE(Clock::now() - t0, 1900ms) << "refused attempts are retried until the time-out";
    tsock::Close(hold);

    // DEV2's address leads to the device that answers to DEV1 only.
    auto device =
        std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 10, 0, 0, ""); });
    EXPECT_EQ(PeerLink_Connect("DEV2", 1, 0), PEERLINK_ERR_WRONG_DEVICE);
    int32_t client = PeerLink_Connect("DEV1", 1, 0);
    EXPECT_GT(client, 0) << "the refusal did not disturb the device";
    EXPECT_GT(device.get(), 0);
}

TEST(TransportSession, FullDeviceRefusesAsBusy) {
    Env env("keepalive=1;timeout=3;max_sessions=1");
    ASSERT_EQ(env.InitResult(), 0);
    // Fills the single session that max_sessions=1 allows.
    Pair first = env.Connect();
    auto device =
        std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 10, 0, 0, ""); });
    EXPECT_EQ(PeerLink_Connect("DEV1", 1, 0), PEERLINK_ERR_DEVICE_BUSY);
    // Only the device's end is closed. The client's handle stays open and must not count against
    // the limit, or the next Connect would be refused too. The Listen started above is still
    // waiting and takes it.
    ASSERT_EQ(PeerLink_Close(first.device), 0);
    EXPECT_GT(PeerLink_Connect("DEV1", 1, 0), 0) << "room again once the first session closed";
    EXPECT_GT(device.get(), 0);
}

// Clients whose hellos arrive together while one Listen runs at a time (as
// a device's accept loop does): each waits for a Listen of its own, none is
// turned away as if the device were another one.
TEST(TransportSession, HellosArrivingTogetherWaitForTheNextListen) {
    Env env("keepalive=1;timeout=5");
    ASSERT_EQ(env.InitResult(), 0);
    constexpr int kClients = 8;
    std::vector<std::future<int32_t>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(
            std::async(std::launch::async, [] { return PeerLink_Connect("DEV1", 1, 0); }));
    std::vector<int32_t> devices;
    for (int i = 0; i < kClients; ++i) {
        // Each Listen returns one session, so up to 7 other hellos may be waiting between two
        // calls. They must be held for a later Listen and not refused.
        int32_t d = PeerLink_Listen("DEV1", 10, 0, 0, "");
        ASSERT_GT(d, 0) << "Listen " << i;
        devices.push_back(d);
    }
    for (auto &c : clients) EXPECT_GT(c.get(), 0);
    for (int32_t d : devices) PeerLink_Close(d);
}

// Connect keeps trying while nothing listens and reaches a device that
// comes up three seconds later.
TEST(TransportSession, LateDeviceIsReached) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    // Nothing listens on the device's port for 3 s, yet no other test may
    // take it meanwhile (the client would reach that one instead).
    const int hold = tsock::HoldPort(env.Port());
    ASSERT_GE(hold, 0);
    auto client = std::async(std::launch::async, [] { return PeerLink_Connect("DEV1", 1, 0); });
    std::this_thread::sleep_for(3s);  // the scenario: the device starts late
    tsock::Close(hold);
    int32_t device = PeerLink_Listen("DEV1", 10, 0, 0, "");
    ASSERT_GT(device, 0);
    int32_t c = client.get();
    ASSERT_GT(c, 0);
    char b = 'q';
    int32_t n = 1;
    ASSERT_EQ(PeerLink_Write(device, 2, &b, 1), 1);
    ASSERT_EQ(PeerLink_Read(c, 2, &b, &n, 5000), 0);
    EXPECT_EQ(b, 'q');
}

TEST(TransportSession, ClosedHandleIsRefusedAndNotReused) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    // Collects every handle handed out, so that a repeated value shows up as a failed insert.
    std::set<int32_t> seen{p.client, p.device};

    // A Read blocked on a session that is closed under it wakes.
    auto blocked = std::async(std::launch::async, [&] {
        char c;
        int32_t n = 1;
        return PeerLink_Read(p.client, 0, &c, &n, -1);
    });
    std::this_thread::sleep_for(50ms);  // let the Read block (either order is fine)
    ASSERT_EQ(PeerLink_ForceClose(p.client), 0);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    int32_t rb = blocked.get();
    // A Read that was already blocked reports the local close; one that starts after ForceClose
    // finds no such session.
    EXPECT_TRUE(rb == PEERLINK_ERR_CLOSED_LOCALLY || rb == PEERLINK_ERR_INVALID_SESSION) << rb;
    ASSERT_EQ(PeerLink_Close(p.device), 0);

    char b[4] = {};
    int32_t size = 4;
    uint32_t w, r;
    st_PeerLink_SessionInfo info;
    // Covers the two closed handles and some values that name no session. Each call must refuse
    // them the same way, including a second Close of the same handle.
    for (int32_t h : {p.client, p.device, 0, -1, 1, 0x7fffffff}) {
        EXPECT_EQ(PeerLink_Check(h, &info), PEERLINK_ERR_INVALID_SESSION) << h;
        EXPECT_EQ(PeerLink_Write(h, 0, b, 4), PEERLINK_ERR_INVALID_SESSION) << h;
        EXPECT_EQ(PeerLink_Read(h, 0, b, &size, 0), PEERLINK_ERR_INVALID_SESSION) << h;
        EXPECT_EQ(PeerLink_Check_Buffer(h, 0, &w, &r), PEERLINK_ERR_INVALID_SESSION) << h;
        EXPECT_EQ(PeerLink_Close(h), PEERLINK_ERR_INVALID_SESSION) << h;
        EXPECT_EQ(PeerLink_ForceClose(h), PEERLINK_ERR_INVALID_SESSION) << h;
    }
    // With the first pair this makes 42 handles, all of which must differ. A reused number would
    // let a thread with a stale handle act on someone else's session.
    for (int i = 0; i < 20; ++i) {
        Pair q = env.Connect();
        EXPECT_TRUE(seen.insert(q.client).second) << "handle reused: " << q.client;
        EXPECT_TRUE(seen.insert(q.device).second) << "handle reused: " << q.device;
        PeerLink_Close(q.client);
        PeerLink_ForceClose(q.device);
    }
}

TEST(TransportSession, CheckFillsTheSessionRecord) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    // This DID has 34 characters, more than the session record can hold, so Connect must work with
    // the full name while the record shows a shortened one.
    const std::string longDid = "DEVICE-WITH-A-LONG-NAME-0123456789";
    env.SetDir({{longDid, env.Port()}});
    Pair p = env.Connect(longDid);
    st_PeerLink_SessionInfo ci, di;
    ASSERT_EQ(PeerLink_Check(p.client, &ci), 0);
    ASSERT_EQ(PeerLink_Check(p.device, &di), 0);
    EXPECT_GE(ci.Skt, 0);
    // 2 is AF_INET. Ports and addresses in the record are in network byte order, hence the
    // conversions; 0x7F000001 is 127.0.0.1.
    EXPECT_EQ(ci.RemoteAddr.sin_family, 2);
    EXPECT_EQ(ci.RemoteAddr.sin_port, tsock::HostToNet16(env.Port()));
    EXPECT_EQ(ci.RemoteAddr.sin_addr, tsock::HostToNet32(0x7F000001u));
    EXPECT_EQ(ci.MyLocalAddr.sin_addr, tsock::HostToNet32(0x7F000001u));
    // No proxy stands between the ends here, so the port the device sees is the client's own local
    // port.
    EXPECT_EQ(di.RemoteAddr.sin_port, ci.MyLocalAddr.sin_port);
    // The record keeps the first 23 characters, "DEVICE-WITH-A-LONG-NAME", and ends the string
    // after them.
    EXPECT_EQ(std::string(ci.DID), longDid.substr(0, 23));
    EXPECT_EQ(std::string(di.DID), longDid.substr(0, 23));
    // The flag tells the two ends apart: zero for the one that connected, nonzero for the one that
    // listened.
    EXPECT_EQ(ci.bCorD, 0);
    EXPECT_NE(di.bCorD, 0);
    EXPECT_EQ(ci.bMode, 0);
    EXPECT_LT(ci.ConnectTime, 5u);

    st_PeerLink_NetInfo net;
    // The port passed in comes back in the address entries, also in network byte order.
    ASSERT_EQ(PeerLink_NetworkDetect(&net, 4321), 0);
    ASSERT_GE(net.AddrCount, 1u);
    EXPECT_EQ(net.LanAddr[0].sin_family, 2);
    EXPECT_EQ(net.LanAddr[0].sin_port, tsock::HostToNet16(4321));
    EXPECT_EQ(PeerLink_NetworkDetect(nullptr, 0), PEERLINK_ERR_INVALID_ARG);
}

// Connection A ends (Connect_Break then Close, on its own thread) while
// connection B is inside Connect, to the same DID or to another one: B's
// Connect must still succeed.
class ConnectBreakScope : public ::testing::TestWithParam<const char *> {};

TEST_P(ConnectBreakScope, OneConnectionsEndSparesAnothersConnect) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Proxy proxy(env.Port());
    // Both DIDs lead through the same proxy to the same device, which answers to whichever name
    // the running Listen gives.
    env.SetDir({{"DEV1", proxy.Port()}, {"DEV2", proxy.Port()}});
    const std::string target = GetParam();

    // The promises fix the order: A reports its handle, waits until B is inside Connect, and only
    // then breaks and closes.
    std::promise<int32_t> aConnected;
    std::promise<void> aMayEnd;
    std::promise<int32_t> aEnded;
    auto aConnectedF = aConnected.get_future();
    auto aMayEndF = aMayEnd.get_future();
    auto aEndedF = aEnded.get_future();
    std::thread a([&] {  // connection A's own thread, as the agent's supervisor
        int32_t h = PeerLink_Connect("DEV1", 1, 0);
        aConnected.set_value(h);
        aMayEndF.wait();
        // Takes no handle, so nothing in the call itself says which Connect is meant. B's attempt,
        // running on another thread, must not be ended by it.
        PeerLink_Connect_Break();
        aEnded.set_value(PeerLink_Close(h));
    });
    int32_t devA = PeerLink_Listen("DEV1", 10, 0, 0, "");
    int32_t hA = aConnectedF.get();
    auto b = std::async(std::launch::async, [&] { return PeerLink_Connect(target.c_str(), 1, 0); });
    // B's TCP link is up: it now waits for the device's answer (no Listen runs).
    bool bInside = proxy.WaitAccepted(2);
    // A is released and joined before any ASSERT. A failed ASSERT returns from the test, and
    // destroying a std::thread that is still joinable ends the whole process. The proxy counts A's
    // connection first, so the second one accepted is B's.
    aMayEnd.set_value();
    a.join();
    ASSERT_GT(devA, 0);
    ASSERT_GT(hA, 0);
    ASSERT_TRUE(bInside);
    EXPECT_EQ(aEndedF.get(), 0);
    // Only now does a Listen run for B's target, so B's Connect succeeds only if it lived through
    // A's end.
    int32_t devB = PeerLink_Listen(target.c_str(), 10, 0, 0, "");
    EXPECT_GT(devB, 0);
    int32_t hB = b.get();
    ASSERT_GT(hB, 0) << PeerLink_ErrorText(hB);
    char c = 'z';
    int32_t n = 1;
    ASSERT_EQ(PeerLink_Write(devB, 1, &c, 1), 1);
    EXPECT_EQ(PeerLink_Read(hB, 1, &c, &n, 5000), 0);
}

// The same DID as A's connection, then another one: a break scoped by DID would pass the second
// case but fail the first.
INSTANTIATE_TEST_SUITE_P(Targets, ConnectBreakScope, ::testing::Values("DEV1", "DEV2"));

TEST(TransportSession, DeInitializeCancelsConnect) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    // With the port bound, the kernel accepts the client's TCP connection, so Connect waits for an
    // answer that never comes rather than retrying refused attempts.
    ASSERT_EQ(PeerLink_Listen("DEV1", 1, 0, 0, ""),
              PEERLINK_ERR_TIME_OUT);  // binds; nobody accepts now
    auto client = std::async(std::launch::async, [] { return PeerLink_Connect("DEV1", 1, 0); });
    std::this_thread::sleep_for(200ms);  // let it get inside (either order is fine)
    auto t0 = Clock::now();
    ASSERT_EQ(PeerLink_DeInitialize(), 0);
    ASSERT_EQ(client.wait_for(2s), std::future_status::ready);
    int32_t rc = client.get();
    // A Connect already inside is broken off; one that starts after DeInitialize finds the library
    // uninitialised.
    EXPECT_TRUE(rc == PEERLINK_ERR_BREAK || rc == PEERLINK_ERR_NOT_INITIALIZED) << rc;
    // The short limit shows that Connect was cancelled and did not simply run into its own
    // time-out.
    EXPECT_LT(Clock::now() - t0, 1s);
}

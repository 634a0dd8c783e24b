// The local port listener, run by the supervisor over the scripted
// transport: its log lines, loopback-only listening sockets, the bytes of
// each announcement, a busy port, a failed announcement, announced sockets
// left unanswered at a break or a stop, and taking the ports back after a
// reconnect while earlier connections sit in TIME_WAIT.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/agent_fixture.h"
#include "tunnel/test_clock.h"

namespace {

using tt::Fmt;
using tt::kKey;
using tt::kSuccess;

// State of the TCP sockets on 127.0.0.1 or 0.0.0.0 with local port `port`,
// from /proc/net/tcp: "0100007F:0A" style pairs (address:state).
std::vector<std::string> LocalSockets(uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::vector<std::string> out;
    std::getline(f, line);  // header
    const std::string suffix = Fmt(":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st;
        in >> sl >> local >> remote >> st;
        if (local.size() > suffix.size() && local.compare(local.size() - 5, 5, suffix) == 0) {
            out.push_back(local.substr(0, 8) + ":" + st);
        }
    }
    return out;
}

bool Has(const std::vector<std::string> &v, const std::string &x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

class TunnelListener : public agenttest::AgentFixture {
   protected:
    // The listener's pause before a busy port is tried again, and the
    // supervisor's, on a fast clock; it outlives TearDown (the threads' end).
    tt::ScopedTestClock clock_;

    // Session 1 answers the handshake; the connection listens on `maps`.
    void StartMapped(std::vector<st_PortMap> maps) {
        maps_ = std::move(maps);
        fakepl::Feed(1, 0, tt::HandshakeReply(tt::kVersion));
        Start(static_cast<uint16_t>(maps_.size()), maps_.data());
        ASSERT_TRUE(tt::WaitLine(cap_, kSuccess, 3000)) << cap_.Text();
        ASSERT_TRUE(fakepl::WaitWritten(1, 0, 24, 3000));
        fakepl::TakeWritten(1, 0);  // CMD_AUTH and the count word
    }
    void WaitListening(uint16_t port, int times = 1) {
        ASSERT_TRUE(tt::WaitLine(cap_, Fmt("Listen local prot OK: %d", port), 3000, times))
            << cap_.Text();
    }
    // The next CMD_WIRE_OPEN the agent writes on (session, ch), decrypted.
    tt::Msg NextAnnouncement(int32_t session, uint8_t ch) {
        EXPECT_TRUE(fakepl::WaitWritten(session, ch, 36, 3000));
        std::string bytes = fakepl::TakeWritten(session, ch);
        auto msgs = tt::Parse(bytes.substr(0, 36), kKey);
        EXPECT_EQ(msgs.size(), 1u);
        return msgs.empty() ? tt::Msg{} : msgs[0];
    }
    int Pending() { return qx::PendingCount(&conn_->Tunnel); }

    std::vector<st_PortMap> maps_;
};

TEST_F(TunnelListener, TwoMappingsLogTheirLinesAndListenOnLoopbackOnly) {
    const uint16_t p1 = tt::FreePort(), p2 = tt::FreePort();
    StartMapped({{p1, 80}, {p2, 443}});
    WaitListening(p2);
    const std::string t = cap_.Text();
    const std::vector<std::string> order = {
        Fmt("PortMap-01: %5d <---> 80 ", p1), Fmt("Listen local prot OK: %d", p1),
        "----------------------------\n",     Fmt("PortMap-02: %5d <---> 443 ", p2),
        Fmt("Listen local prot OK: %d", p2),  "----------------------------\n"};
    size_t pos = 0;
    int dashes = 0;
    for (const std::string &l : order) {
        size_t at = tt::FindLine(t, l, l[0] == '-' ? dashes++ : 0);
        ASSERT_NE(at, std::string::npos) << l << "\n" << t;
        EXPECT_GE(at, pos) << l;
        pos = at;
    }
    EXPECT_TRUE(Has(LocalSockets(p1), "0100007F:0A"));  // 127.0.0.1, LISTEN
    EXPECT_TRUE(Has(LocalSockets(p2), "0100007F:0A"));
    EXPECT_FALSE(Has(LocalSockets(p1), "00000000:0A"));

    ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(did_.c_str()), 1);
    WaitEnd();
    const std::string e = cap_.Text();
    size_t exitAt = tt::FindLine(e, "thread_LocalPort_Listen - exit");
    ASSERT_NE(exitAt, std::string::npos);
    EXPECT_GT(tt::FindLine(e, Fmt("\t\t LocalPort-01: %5d", p1)), exitAt);
    EXPECT_GT(tt::FindLine(e, Fmt("\t\t LocalPort-02: %5d", p2)), exitAt);
    EXPECT_EQ(tt::ConnectLoopback(p1), -1);  // closed with the thread
}

// Each accepted connection is announced on its mapping's channel, naming the
// accepted socket and 0:80 (or 443) on localhost. When the connection
// stops, its wires and the announced sockets nobody answered are closed.
TEST_F(TunnelListener, AnnouncementBytesAndEverySocketClosedAtStop) {
    const uint16_t p1 = tt::FreePort(), p2 = tt::FreePort();
    StartMapped({{p1, 80}, {p2, 443}});
    WaitListening(p2);

    int c1 = tt::ConnectLoopback(p1);
    ASSERT_GE(c1, 0);
    tt::Msg m = NextAnnouncement(1, 0);
    EXPECT_EQ(m.word, 0x11000020u);
    ASSERT_EQ(m.payload.size(), 32u);
    const std::string expectAddr("\x00\x00\x00\x50\x7F\x00\x00\x01\0\0\0\0\0\0\0\0", 16);
    EXPECT_EQ(m.payload.substr(4, 16), expectAddr);
    EXPECT_EQ(m.payload.substr(20), std::string(12, '\0'));
    const int32_t s1 = qx::Load<int32_t>(m.p());
    EXPECT_TRUE(tt::HasLine(cap_.Text(), Fmt("Accept local prot OK: %d.  MySkt:%d\n", p1, s1)));
    // The named socket is the accepted end of this client's connection.
    const uint16_t peerPort = tsock::PeerPortNet(s1);
    ASSERT_NE(peerPort, 0);
    EXPECT_EQ(peerPort, tsock::LocalPortNet(c1));

    // Mapping 2 announces on channel 2 with port 443 (01 BB); two clients at
    // once get one announcement each.
    int c2 = tt::ConnectLoopback(p2), c3 = tt::ConnectLoopback(p2);
    ASSERT_TRUE(fakepl::WaitWritten(1, 1, 72, 3000)) << cap_.Text();
    auto two = tt::Parse(fakepl::TakeWritten(1, 1), kKey);
    ASSERT_EQ(two.size(), 2u);
    for (const auto &a : two) EXPECT_EQ(a.payload.substr(4, 4), std::string("\x00\x00\x01\xBB", 4));
    EXPECT_NE(qx::Load<int32_t>(two[0].p()), qx::Load<int32_t>(two[1].p()));
    EXPECT_EQ(fakepl::Written(1, 0), "");
    EXPECT_EQ(Pending(), 3);

    // c1 becomes a wire; c2 and c3 stay unanswered. The stop closes all three.
    fakepl::Feed(1, 0, tt::WireOpenRespMsg(77, s1, tt::Addr(2, 80, 0x7F000001), kKey));
    ASSERT_TRUE(
        tt::WaitLine(cap_, "CMD_WIRE_OPEN_RESP - Add Socket to Local WireMap successful!\n", 3000));
    EXPECT_EQ(Pending(), 2);
    ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(did_.c_str()), 1);
    for (int c : {c1, c2, c3}) {
        EXPECT_TRUE(tt::SeesEof(c, 3000));
        tsock::Close(c);
    }
    WaitEnd();
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(tt::WiresInUse(conn_->Tunnel.WireMap), 0);
}

// A port held by someone else is retried on every pass, the other mapping
// listening meanwhile; the port is taken once it is free.
TEST_F(TunnelListener, BusyPortIsRetriedUntilFree) {
    uint16_t p1 = 0;
    int holder = tt::ListenLoopback(0, &p1);
    ASSERT_GE(holder, 0);
    const uint16_t p2 = tt::FreePort();
    StartMapped({{p1, 80}, {p2, 81}});
    ASSERT_TRUE(tt::WaitLine(cap_, Fmt("Setup_TCP_ListenPort failed: %d", p1), 3000))
        << cap_.Text();
    EXPECT_TRUE(tt::HasLine(cap_.Text(), "bind failed! errno = 98 (Address already in use)"));
    WaitListening(p2);
    ASSERT_TRUE(tt::WaitLine(cap_, Fmt("Setup_TCP_ListenPort failed: %d", p1), 3000, 2));
    // Mapping 2 serves between the pauses.
    int c = tt::ConnectLoopback(p2);
    tt::Msg m = NextAnnouncement(1, 1);
    EXPECT_EQ(m.word, 0x11000020u);
    tsock::Close(holder);
    WaitListening(p1);
    tsock::Close(c);
}

TEST_F(TunnelListener, FailedAnnouncementClosesTheClient) {
    const uint16_t p1 = tt::FreePort();
    StartMapped({{p1, 80}});
    WaitListening(p1);
    fakepl::Inject("PeerLink_Write", -5);
    int c = tt::ConnectLoopback(p1);
    ASSERT_TRUE(
        tt::WaitLine(cap_, "Tunnel_Proto_SendWireOpen failed(-2)!! (P2P write error)\n", 3000))
        << cap_.Text();
    EXPECT_TRUE(tt::SeesEof(c, 3000));
    EXPECT_EQ(Pending(), 0);
    tsock::Close(c);
    // The listener goes on: the next client is announced.
    int c2 = tt::ConnectLoopback(p1);
    EXPECT_EQ(NextAnnouncement(1, 0).word, 0x11000020u);
    tsock::Close(c2);
}

// An announced socket whose reply never came is closed at a link break.
TEST_F(TunnelListener, UnansweredSocketClosedAtBreak) {
    const uint16_t p1 = tt::FreePort();
    fakepl::QueueConnectResult(fakepl::kNewSession);
    fakepl::QueueConnectResult(-6);
    StartMapped({{p1, 80}});
    WaitListening(p1);
    int c = tt::ConnectLoopback(p1);
    NextAnnouncement(1, 0);
    EXPECT_EQ(Pending(), 1);
    fakepl::SetCheckResult(1, -12);
    ASSERT_TRUE(tt::WaitLine(cap_, "P2P connect broken!", 3000));
    EXPECT_TRUE(tt::SeesEof(c, 3000));
    tsock::Close(c);
    WaitEnd();
    EXPECT_EQ(Pending(), 0);
}

// A break while a wire is open, then a new handshake: the listener takes its
// port back at once although the old wire's connection is in TIME_WAIT.
TEST_F(TunnelListener, RebindsItsPortAfterABreakWithAWireOpen) {
    const uint16_t p1 = tt::FreePort();
    fakepl::QueueConnectResult(fakepl::kNewSession);
    fakepl::QueueConnectResult(fakepl::kNewSession);
    fakepl::Feed(2, 0, tt::HandshakeReply(tt::kVersion));
    StartMapped({{p1, 80}});
    WaitListening(p1);

    int c = tt::ConnectLoopback(p1);
    tt::Msg m = NextAnnouncement(1, 0);
    const int32_t s = qx::Load<int32_t>(m.p());
    fakepl::Feed(1, 0, tt::WireOpenRespMsg(77, s, tt::Addr(2, 80, 0x7F000001), kKey));
    ASSERT_TRUE(
        tt::WaitLine(cap_, "CMD_WIRE_OPEN_RESP - Add Socket to Local WireMap successful!\n", 3000));
    ASSERT_TRUE(tt::SendAll(c, "ping", 4));
    ASSERT_TRUE(fakepl::WaitWritten(1, 0, 16, 3000));
    EXPECT_EQ(fakepl::TakeWritten(1, 0), tt::WireDataMsg(77, "ping"));

    fakepl::SetCheckResult(1, -12);
    ASSERT_TRUE(tt::WaitLine(cap_, "P2P connect broken!", 3000));
    ASSERT_TRUE(tt::SeesEof(c, 3000));  // the wire table was emptied
    tsock::Close(c);
    // The agent's end closed first, so it is the one left in TIME_WAIT (06).
    auto t0 = tt::Clock::now();
    while (!Has(LocalSockets(p1), "0100007F:06") && tt::MsSince(t0) < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(Has(LocalSockets(p1), "0100007F:06"));

    ASSERT_TRUE(tt::WaitLine(cap_, kSuccess, 4000, 2)) << cap_.Text();
    auto handshake = tt::Clock::now();
    ASSERT_TRUE(fakepl::WaitWritten(2, 0, 24, 3000));
    fakepl::TakeWritten(2, 0);  // the second handshake
    WaitListening(p1, 2);
    const int64_t ms = tt::MsSince(handshake);
    std::printf("[ figure ] new handshake to port listening again: %lld ms\n",
                static_cast<long long>(ms));
    EXPECT_LT(ms, 2000);
    EXPECT_FALSE(tt::HasText(cap_.Text(), "bind failed!"));
    int c2 = tt::ConnectLoopback(p1);
    EXPECT_EQ(NextAnnouncement(2, 0).word, 0x11000020u);
    tsock::Close(c2);
}

}  // namespace

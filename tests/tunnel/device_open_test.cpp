// A device asking the agent to open a connection on the client's machine
// (CMD_WIRE_OPEN from the peer): without the host's opt-in nothing is
// connected, the answer is -2 with the request's fields echoed, and the
// session carries on. The opt-in list (QX_P2PTUNNEL_ALLOW_DEVICE_OPEN): its
// entries, the malformed ones logged and skipped, and which addresses its
// targets match, as the device program's allow-list matches them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "P2PTunnel_Common/target_allow.h"
#include "qx_platform.h"
#include "support/agent_fixture.h"

namespace {

using tt::Fmt;
using tt::kKey;

constexpr const char *kRefused =
    "CMD_WIRE_OPEN - the device asked for a connection to %s:%d, which this host does not allow "
    "(QX_P2PTUNNEL_ALLOW_DEVICE_OPEN), refused. CH= 0";

class DeviceOpen : public agenttest::AgentFixture {
   protected:
    // Session 1 answers the handshake; one mapping listens on localPort.
    void StartMapped(uint16_t localPort) {
        const st_PortMap map{localPort, 80};
        fakepl::Feed(1, 0, tt::HandshakeReply(tt::kVersion));
        Start(1, &map);
        ASSERT_TRUE(tt::WaitLine(cap_, tt::kSuccess, 3000)) << cap_.Text();
        ASSERT_TRUE(fakepl::WaitWritten(1, 0, 24, 3000));
        fakepl::TakeWritten(1, 0);  // CMD_AUTH and the count word
        ASSERT_TRUE(tt::WaitLine(cap_, Fmt("Listen local prot OK: %d", localPort), 3000))
            << cap_.Text();
    }
    // The one message the agent writes next on channel 0, decrypted.
    tt::Msg Next() {
        EXPECT_TRUE(fakepl::WaitWritten(1, 0, 36, 3000)) << cap_.Text();
        auto msgs = tt::Parse(fakepl::TakeWritten(1, 0), kKey);
        EXPECT_EQ(msgs.size(), 1u);
        return msgs.empty() ? tt::Msg{} : msgs[0];
    }
};

TEST_F(DeviceOpen, RefusedWithoutAConnectAndTheSessionCarriesOn) {
    uint16_t servicePort = 0;
    const int service = tt::ListenLoopback(0, &servicePort);  // a service of the client's machine
    ASSERT_GE(service, 0);
    const uint16_t localPort = tt::FreePort();
    StartMapped(localPort);

    struct Ask {
        const char *ip;
        uint32_t ipHost;
        int32_t requester;
    } asks[] = {{"127.0.0.1", 0x7F000001, 4321}, {"0.0.0.0", 0, 4322}};
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.ip);
        const st_SockAddr_In addr = tt::Addr(0, servicePort, a.ipHost);
        fakepl::Feed(1, 0, tt::WireOpenMsg(a.requester, addr, kKey));
        const tt::Msg reply = Next();
        EXPECT_EQ(reply.word, qx::kWordWireOpenResp);
        ASSERT_EQ(reply.payload.size(), qx::kWireOpenRespPayloadSize);
        const qx::WireOpenRespPayload r = qx::DecodeWireOpenResp(reply.p(), reply.payload.size()).value();
        EXPECT_EQ(r.status, -2);
        EXPECT_EQ(r.requesterSkt, a.requester);
        st_SockAddr_In echoed = addr;
        echoed.sin_family = qxp::kFamilyIPv4;
        EXPECT_EQ(std::memcmp(&r.addr, &echoed, sizeof echoed), 0);
        // The answer follows any connect, so a connection would be waiting
        // at the service by now.
        EXPECT_EQ(tsock::WaitReadable(service, 0), 0) << "the device reached the client's service";
        EXPECT_TRUE(tt::HasLine(cap_.Text(), Fmt(kRefused, a.ip, servicePort))) << cap_.Text();
    }
    EXPECT_FALSE(tt::HasText(cap_.Text(), "CMD_WIRE_OPEN - connect to Application Server Port"));
    EXPECT_EQ(tt::WiresInUse(conn_->Tunnel.WireMap), 0);
    EXPECT_EQ(Flag(), RUN_FLAG_RUN);
    EXPECT_EQ(Session(), 1);

    // The mapping still carries a local client's bytes both ways.
    const int client = tt::ConnectLoopback(localPort);
    ASSERT_GE(client, 0);
    const tt::Msg open = Next();
    ASSERT_EQ(open.word, qx::kWordWireOpen);
    const int32_t mine = qx::Load<int32_t>(open.p());
    fakepl::Feed(1, 0,
                 tt::WireOpenRespMsg(77, mine, tt::Addr(qxp::kFamilyIPv4, 80, 0x7F000001), kKey));
    ASSERT_TRUE(
        tt::WaitLine(cap_, "CMD_WIRE_OPEN_RESP - Add Socket to Local WireMap successful!\n", 3000));
    ASSERT_TRUE(tt::SendAll(client, "ping", 4));
    ASSERT_TRUE(fakepl::WaitWritten(1, 0, 16, 3000));
    EXPECT_EQ(fakepl::TakeWritten(1, 0), tt::WireDataMsg(77, "ping"));
    fakepl::Feed(1, 0, tt::WireDataMsg(mine, "pong"));
    EXPECT_EQ(tt::RecvN(client, 4, 3000), "pong");
    tsock::Close(client);
    tsock::Close(service);
}

std::string Malformed(const char *entry) {
    return Fmt(
        "QX_P2PTUNNEL_ALLOW_DEVICE_OPEN: entry '%s' is not HOST:PORT or PORT (or HOST does "
        "not resolve), ignored",
        entry);
}

std::string OffLoopback(const char *entry) {
    return Fmt("QX_P2PTUNNEL_ALLOW_DEVICE_OPEN: entry '%s' is not on loopback, ignored", entry);
}

// Comma- and space-separated entries; the good ones kept whatever the bad
// ones around them; a bare PORT is that port on any loopback address, a
// HOST:PORT only that address, and nothing off loopback is ever listed.
TEST(DeviceOpenList, EntriesAndMatchesAsTheDeviceProgramsAllowList) {
    testsupport::StderrCapture cap;
    const std::vector<qx::AllowTarget> list = qx::ParseDeviceOpenList(
        " 8080,127.0.0.1:22\tlocalhost:2222,,bogus 0 65536 :80 127.0.0.1:0 127.0.0.1:http "
        "127.0.0.1:99999 0.0.0.0:81 192.0.2.1:80 10.1.2.3:443\n");
    const std::string log = cap.Text();
    ASSERT_EQ(list.size(), 3u) << log;
    for (const char *e :
         {"bogus", "0", "65536", ":80", "127.0.0.1:0", "127.0.0.1:http", "127.0.0.1:99999"})
        EXPECT_TRUE(tt::HasLine(log, Malformed(e))) << e << "\n" << log;
    for (const char *e : {"0.0.0.0:81", "192.0.2.1:80", "10.1.2.3:443"})
        EXPECT_TRUE(tt::HasLine(log, OffLoopback(e))) << e << "\n" << log;
    EXPECT_TRUE(tt::HasLine(log,
                            "QX_P2PTUNNEL_ALLOW_DEVICE_OPEN: the device may open connections to "
                            "8080 127.0.0.1:22 localhost:2222"))
        << log;

    struct Row {
        const char *what;
        uint16_t family;
        uint32_t ipHost;
        uint16_t port;
        bool allowed;
    } rows[] = {
        {"bare port on 127.0.0.1", 0, 0x7F000001, 8080, true},
        {"bare port on another loopback address", 2, 0x7F000102, 8080, true},
        {"bare port on the wildcard address", 0, 0x00000000, 8080, false},
        {"bare port on broadcast", 0, 0xFFFFFFFF, 8080, false},
        {"bare port on a LAN host", 0, 0xC0A80001, 8080, false},
        {"bare port's neighbour", 0, 0x7F000001, 8081, false},
        {"listed address and port", 0, 0x7F000001, 22, true},
        {"listed port on another loopback address", 0, 0x7F000002, 22, false},
        {"listed port on the wildcard address", 0, 0x00000000, 22, false},
        {"listed address, other port", 0, 0x7F000001, 23, false},
        {"a name's address", 0, 0x7F000001, 2222, true},
        {"an unlisted port", 0, 0x7F000001, 3306, false},
        {"port 0", 0, 0x7F000001, 0, false},
        {"an ignored wildcard entry", 0, 0x00000000, 81, false},
        {"an ignored LAN entry", 0, 0xC0000201, 80, false},
        {"an ignored entry's port on loopback", 0, 0x7F000001, 443, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(qx::TargetsAllow(list, tt::Addr(r.family, r.port, r.ipHost)), r.allowed)
            << r.what;
    }
}

TEST(DeviceOpenList, UnsetOrEmptyRefusesEverything) {
    testsupport::StderrCapture cap;
    for (const char *text : {static_cast<const char *>(nullptr), "", " ,\t, \n"}) {
        const std::vector<qx::AllowTarget> list = qx::ParseDeviceOpenList(text);
        EXPECT_TRUE(list.empty());
        EXPECT_FALSE(qx::TargetsAllow(list, tt::Addr(0, 8080, 0x7F000001)));
    }
    EXPECT_EQ(cap.Text(), "");
}

}  // namespace

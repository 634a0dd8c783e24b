// The transport adapter, the exact-length reads, the session dump and the
// log functions, through the agent library's exports over the fake
// transport. None of these starts a thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QX_P2PTunnelAgent.h"
#include "fake_peerlink.h"
#include "support/capture.h"

namespace {

using testsupport::Lines;
using testsupport::StderrCapture;

// Checks the thin layer between the agent and the transport by calling the exported functions and
// comparing what comes back with what the fake recorded: session, channel, numeric arguments,
// written bytes and stderr text. Each fixture test starts from a reset fake holding one new
// session in s_, arranges input or a failure on it, makes the call and then reads the call list.
// The fake's state is shared by the whole process, so the version and network tests, which stand
// outside the fixture, call Reset themselves before arranging anything.
class AdapterTest : public ::testing::Test {
   protected:
    void SetUp() override {
        fakepl::Reset();
        s_ = fakepl::AddSession();
    }
    void TearDown() override { fakepl::Reset(); }

    // Every PeerLink_Read call must have asked for `size` with `timeout`.
    void ExpectReads(size_t count, int64_t size, int64_t timeout, int channel = 3) {
        auto reads = fakepl::CallsOf("PeerLink_Read");
        // Counts all reads since the last Reset, so call this before a test makes further ones. A
        // failing ASSERT here leaves only the helper; the calling test goes on.
        ASSERT_EQ(count, reads.size());
        for (const auto &c : reads) {
            EXPECT_EQ(s_, c.session);
            EXPECT_EQ(channel, c.channel);
            EXPECT_EQ(size, c.a);
            EXPECT_EQ(timeout, c.b);
        }
    }

    int32_t s_ = 0;
};

// ---- My_Read / My_Read_N ------------------------------------------------------

TEST_F(AdapterTest, MyReadStopsAtTheFirstFailureKeepingWhatItRead) {
    // The three queued bytes are delivered before the close code, so the failure falls in the
    // middle of the buffer.
    fakepl::Feed(s_, 3, "abc");
    fakepl::CloseRemote(s_, P2P_ERR_TIME_OUT);  // the 4th byte does not come
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(P2P_ERR_TIME_OUT, My_Read(s_, 3, buf, 8, 10000));
    // Eight bytes were asked for, but only four calls are made: three that deliver a byte and one
    // that fails. Bytes 3 to 7 keep their '#' filler.
    ExpectReads(4, 1, 10000);
    EXPECT_EQ("abc#####", std::string(buf, 8));
}

TEST_F(AdapterTest, MyReadTakesOneByteACall) {
    fakepl::Feed(s_, 3, "wxyz");
    char buf[4] = {};
    EXPECT_EQ(0, My_Read(s_, 3, buf, 4, -1));
    ExpectReads(4, 1, -1);
    EXPECT_EQ("wxyz", std::string(buf, 4));

    EXPECT_EQ(0, My_Read(s_, 3, buf, 0, -1));
    EXPECT_EQ(0, My_Read(s_, 3, buf, -5, -1));
    // The count is still the 4 of the first My_Read, so neither the zero nor the negative length
    // reached the transport.
    EXPECT_EQ(4u, fakepl::CountCalls("PeerLink_Read")) << "no call for length <= 0";
}

TEST_F(AdapterTest, MyReadNAsksForAllThatIsMissing) {
    // Partial mode lets a read succeed with fewer bytes than asked. The first read asks for 10 and
    // gets the 6 of the first feed, so the second must ask for 10 - 6 = 4.
    fakepl::SetPartial(s_, 3, true);
    fakepl::Feed(s_, 3, "012345");
    fakepl::Feed(s_, 3, "6789");
    char buf[10] = {};
    EXPECT_EQ(0, My_Read_N(s_, 3, buf, 10, -1));
    EXPECT_EQ("0123456789", std::string(buf, 10));
    auto reads = fakepl::CallsOf("PeerLink_Read");
    ASSERT_EQ(2u, reads.size());
    EXPECT_EQ(10, reads[0].a);
    EXPECT_EQ(4, reads[1].a);
    EXPECT_EQ(-1, reads[1].b);
}

TEST_F(AdapterTest, MyReadNStopsOnAFailureKeepingWhatItRead) {
    fakepl::SetPartial(s_, 3, true);
    fakepl::Feed(s_, 3, "012345");
    fakepl::CloseRemote(s_, P2P_ERR_FINAL);
    char buf[10];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(P2P_ERR_FINAL, My_Read_N(s_, 3, buf, 10, -1));
    EXPECT_EQ("012345####", std::string(buf, 10));
    // One read delivers the six bytes, and the next, asking for the other four, gets the close
    // code.
    EXPECT_EQ(2u, fakepl::CountCalls("PeerLink_Read"));
}

// ---- argument narrowing -----------------------------------------------------------

TEST_F(AdapterTest, ChannelsReachTheTransportAsTheirLowByte) {
    // 258 is 0x102, whose low byte is 2. The text is therefore found on channel 2, and input fed
    // to channel 2 satisfies a read on 258.
    EXPECT_GE(P2P_Write(s_, 258, "hi", 2), 0);
    EXPECT_EQ("hi", fakepl::Written(s_, 2));

    fakepl::Feed(s_, 2, "ok");
    char buf[2] = {};
    int32_t size = 2;
    EXPECT_EQ(0, P2P_Read(s_, 258, buf, &size, 0));
    EXPECT_EQ(2, size);
    fakepl::Feed(s_, 2, "z");
    EXPECT_EQ(0, My_Read(s_, 258, buf, 1, 0));

    uint32_t w = 0, r = 0;
    EXPECT_EQ(0, P2P_Check_Buffer(s_, 258, &w, &r));

    for (const auto &c : fakepl::Calls()) {
        // A negative channel marks a recorded call that has none.
        if (c.channel >= 0) {
            EXPECT_EQ(2, c.channel) << c.fn;
        }
    }
    // One write, one read, one My_Read of a single byte and one buffer check.
    EXPECT_EQ(4u, fakepl::Calls().size());
}

TEST_F(AdapterTest, FlagsAndPortsReachTheTransportAsTheirLowBits) {
    fakepl::QueueConnectResult(-6);
    // 0x181 keeps 0x81, which is 129 unsigned and 129 - 256 = -127 as a signed byte. 0x10050 loses
    // its top bit and leaves 0x50.
    EXPECT_EQ(-6, P2P_Connect("DEV", 0x181, 0x10050));
    st_PeerLink_NetInfo net{};
    EXPECT_EQ(0, P2P_NetworkDetect(&net, 0x2ABCD));
    auto connect = fakepl::CallsOf("PeerLink_Connect");
    ASSERT_EQ(1u, connect.size());
    EXPECT_EQ("DEV", connect[0].text);
    EXPECT_EQ(-127, connect[0].a) << "flag: low 8 bits, signed";
    EXPECT_EQ(0x50, connect[0].b) << "port: low 16 bits";
    EXPECT_EQ(0xABCD, fakepl::CallsOf("PeerLink_NetworkDetect").at(0).b);
}

TEST_F(AdapterTest, TransportResultsComeBackUnchanged) {
    // fn is the name under which the fake injects a result; call must reach exactly that transport
    // function, or the injected code would not come back.
    struct Row {
        const char *fn;
        int32_t (*call)(int32_t s);
    };
    const Row rows[] = {
        {"PeerLink_Check",
         [](int32_t s) {
             st_PeerLink_SessionInfo i{};
             return P2P_Check(s, &i);
         }},
        {"PeerLink_Close", [](int32_t s) { return P2P_Close(s); }},
        {"PeerLink_Write", [](int32_t s) { return P2P_Write(s, 1, "x", 1); }},
        {"PeerLink_Read",
         [](int32_t s) {
             char b;
             int32_t n = 1;
             return P2P_Read(s, 1, &b, &n, 0);
         }},
        {"PeerLink_Check_Buffer",
         [](int32_t s) {
             uint32_t w, r;
             return P2P_Check_Buffer(s, 1, &w, &r);
         }},
        {"PeerLink_Initialize", [](int32_t) { return P2P_Initialize("x"); }},
    };
    for (const Row &row : rows) {
        // -99 stands beside the named codes to show that values are passed on without being looked
        // up or mapped.
        for (int32_t code : {P2P_ERR_TIME_OUT, P2P_ERR_FINAL, -99}) {
            fakepl::Inject(row.fn, code);
            EXPECT_EQ(code, row.call(s_)) << row.fn;
        }
    }
}

// ---- DumpSessionInfo ------------------------------------------------------------------

TEST_F(AdapterTest, DumpSessionInfoOfABrokenSessionReturnsTheCodeSilently) {
    fakepl::SetCheckResult(s_, PEERLINK_ERR_LINK_TIMEOUT);
    StderrCapture err;
    EXPECT_EQ(PEERLINK_ERR_LINK_TIMEOUT, DumpSessionInfo(s_));
    // No session has this number, so the code comes from the failed lookup and not from
    // SetCheckResult.
    EXPECT_EQ(PEERLINK_ERR_INVALID_SESSION, DumpSessionInfo(s_ + 100));
    EXPECT_EQ("", err.Stop());
}

TEST_F(AdapterTest, DumpSessionInfoOfAnOpenSessionLogsTheRecord) {
    StderrCapture err;
    EXPECT_EQ(0, DumpSessionInfo(s_));
    const auto lines = Lines(err.Stop());
    // Ten messages, then one empty entry left by the extra newline of the closing row of stars.
    ASSERT_EQ(11u, lines.size());
    EXPECT_EQ("******* Session Information *******", lines[0]);
    EXPECT_EQ("Socket : " + std::to_string(100 + s_), lines[1]);
    EXPECT_EQ("Remote Addr : 127.0.0.1:32100", lines[2]);
    EXPECT_EQ("My Lan Addr : 127.0.0.1:32101", lines[3]);
    EXPECT_EQ("My Wan Addr : 127.0.0.1:32101", lines[4]);
    // The elapsed time varies from run to run, so only the text around it is compared. rfind with
    // position 0 is a starts-with test.
    EXPECT_EQ(0u, lines[5].rfind("Connection time : ", 0));
    EXPECT_NE(std::string::npos, lines[5].find(" second before"));
    EXPECT_EQ("DID : ", lines[6]);
    EXPECT_EQ("I am Client", lines[7]);
    EXPECT_EQ("Connection mode: P2P", lines[8]);
    EXPECT_EQ("***********************************", lines[9]);
    EXPECT_EQ("", lines[10]) << "the last message ends in a newline of its own";
}

// ---- log output -----------------------------------------------------------------

TEST(Log, WritesTheMessageAndOneNewlineAndNothingElse) {
    // Called through a plain pointer: the rows' formats are data here.
    using Writer = void (*)(const char *module, const char *fmt, ...);
    const std::string big(5000, 'x');
    struct Row {
        const char *what;
        const char *fmt;
        const char *arg;
        // The newline is added whatever the message ends in, so a format with its own newline
        // yields two.
        std::string expected;
    };
    const Row rows[] = {
        {"plain", "value %s", "7", "value 7\n"},
        {"null text", "[%s]", nullptr, "[(null)]\n"},
        {"format ending in a newline", "%s\n", "line", "line\n\n"},
        {"empty message", "%s", "", "\n"},
        {"longer than any line buffer", "%s", big.c_str(), big + "\n"},
    };
    for (Writer write : {Writer(&st_debug), Writer(&st_info)}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(write == Writer(&st_debug) ? "st_debug: " : "st_info: ") +
                         row.what);
            StderrCapture err;
            write("Module", row.fmt, row.arg);
            EXPECT_EQ(row.expected, err.Stop());
        }
    }
}

// ---- version and network detection -----------------------------------------------------

TEST(AgentVersion, ReportsItsOwnVersionAndLogsTheTransports) {
    fakepl::Reset();
    // The top two bytes are above 127, so a signed conversion would print negative numbers instead
    // of 128.255.
    fakepl::SetAPIVersion(0x80FF0102);
    uint32_t out = 0;
    StderrCapture err;
    EXPECT_EQ(1, QX_P2PTunnelAgent_Version(&out));
    EXPECT_EQ("PeerLink APIVersion: 128.255.1.2\n", err.Stop());
    EXPECT_EQ(0x01010000u, out);
}

TEST(AgentNetworkDetect, PassesItsArgumentsAndMapsTheResult) {
    fakepl::Reset();
    st_PeerLink_NetInfo net{};
    // A marker value: reading 0 afterwards proves that the record was passed on and filled.
    net.AddrCount = 77;
    EXPECT_EQ(1, QX_P2PTunnelAgent_NetworkDetect("anything", &net, 4321));
    EXPECT_EQ(0u, net.AddrCount) << "the record is the transport's to fill";
    EXPECT_EQ(4321, fakepl::CallsOf("PeerLink_NetworkDetect").at(0).b);
    fakepl::Inject("PeerLink_NetworkDetect", PEERLINK_ERR_NO_RESOURCES);
    EXPECT_EQ(0, QX_P2PTunnelAgent_NetworkDetect(nullptr, &net, 1));
}

}  // namespace

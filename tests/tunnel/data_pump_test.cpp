// The TCP data pump on a tunnel session of the test's own over the scripted
// transport: message framing and coalescing, the size cap, data-then-close
// order, back-pressure at the threshold, the transport failures that end
// it, and its close of a wire racing the other end's close.
#include <gtest/gtest.h>

#include <future>

#include "P2PTunnel_Common/wire_table_internal.h"
#include "fake_peerlink.h"
#include "qx_platform.h"
#include "tunnel/tunnel_test_util.h"

namespace {

using tt::Fmt;
using tt::HasLine;

constexpr const char *kKey = "0123456789abcdef";
const st_SockAddr_In kApp80 = tt::Addr(qxp::kFamilyIPv4, 80, 0x7F000001);

class TunnelPump : public ::testing::Test {
   protected:
    void SetUp() override {
        fakepl::Reset();
        s_ = fakepl::AddSession();
        tt::InitSession(ts_, s_, 1, kKey);
    }
    void TearDown() override {
        Stop();
        fakepl::SetWriteHook(nullptr);
        WireInfo_Clean(ts_.WireMap);
        qx::WireTableForget(ts_.WireMap);
        for (int fd : fds_) tsock::Close(fd);
        fakepl::Reset();
    }
    // A wire on channel 0 naming remote socket `remote`; returns the client end.
    int Wire(int32_t remote, int *mine = nullptr, int ch = 0) {
        int a = -1, b = -1;
        EXPECT_TRUE(tt::TcpPair(&a, &b));
        EXPECT_GE(WireInfo_Insert(ts_.WireMap, ch, a, remote, &kApp80), 0);
        fds_.push_back(b);
        if (mine != nullptr) *mine = a;
        return b;
    }
    void Run() {
        pump_ = std::async(std::launch::async, [this] { return thread_TCP_DATA_Read(&ts_); });
    }
    // Ends the pump (if it still runs); false if it does not end in time.
    bool Stop() {
        if (!pump_.valid()) return true;
        tt::Store<uint8_t>(ts_.RunFlag, RUN_FLAG_STOP);
        bool ended = pump_.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        if (ended) pump_.get();
        return ended;
    }
    bool Ended(int timeoutMs) {
        return pump_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    }
    std::vector<tt::Msg> Sent(uint8_t ch = 0) { return tt::Parse(fakepl::Written(s_, ch), kKey); }

    testsupport::StderrCapture cap_;
    TunnelSession ts_;
    int32_t s_ = 0;
    std::vector<int> fds_;
    std::future<int32_t> pump_;
};

TEST_F(TunnelPump, HundredBytesBecomeOneMessageOf112) {
    int client = Wire(4321);
    std::string data(100, '\0');
    for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i * 7 + 1);
    Run();
    ASSERT_TRUE(tt::SendAll(client, data.data(), data.size()));
    ASSERT_TRUE(fakepl::WaitWritten(s_, 0, 112, 3000));
    ASSERT_TRUE(Stop());
    const std::string out = fakepl::Written(s_, 0);
    ASSERT_EQ(out.size(), 112u);
    EXPECT_EQ(out.substr(0, 4), std::string("\x6C\x00\x00\x41", 4));  // 0x4100006C
    EXPECT_EQ(qx::Load<int32_t>(reinterpret_cast<const uint8_t *>(out.data() + 4)), 4321);
    EXPECT_EQ(qx::Load<int32_t>(reinterpret_cast<const uint8_t *>(out.data() + 8)), 100);
    EXPECT_EQ(out.substr(12), data);
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Write"), 1u);
    EXPECT_TRUE(HasLine(cap_.Text(), "thread_TCP_DATA_Read exit\n"));
}

// Bytes that are all there at once are cut at 65,528 per message: the first
// message is 65,540 bytes with the word 0x41010000, and the stream is whole.
TEST_F(TunnelPump, OneMessageCarriesAtMost65528Bytes) {
    int client = Wire(9);
    std::string data(65528 * 2 + 1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    tsock::SetSendBuffer(client, 1 << 20);
    ASSERT_TRUE(tt::SendAll(client, data.data(), data.size()));  // queued before the pump reads
    Run();
    ASSERT_TRUE(fakepl::WaitWritten(s_, 0, data.size() + 3 * 12, 5000));
    ASSERT_TRUE(Stop());
    auto msgs = Sent();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].word, 0x41010000u);
    EXPECT_EQ(msgs[0].payload.size() + 4, 65540u);
    std::string joined;
    for (const auto &m : msgs) {
        EXPECT_EQ(m.code(), CMD_WIRE_DATA);
        EXPECT_LE(m.payload.size(), 65536u);
        EXPECT_EQ(qx::Load<int32_t>(m.p() + 4), static_cast<int32_t>(m.payload.size() - 8));
        joined += m.payload.substr(8);
    }
    EXPECT_EQ(joined, data);
}

// Data, then the close: the data message goes first, then on a later pass
// the close line, one CMD_WIRE_CLOSE naming our socket, and the entry freed.
TEST_F(TunnelPump, DataThenCloseKeepsTheirOrder) {
    int a = -1;
    int client = Wire(555, &a);
    ASSERT_TRUE(tt::SendAll(client, "last words", 10));
    tsock::Close(client);
    fds_.clear();
    Run();
    ASSERT_TRUE(fakepl::WaitWritten(s_, 0, 22 + 20, 3000));
    ASSERT_TRUE(tt::WaitLine(
        cap_, "Tunnel WireMap: 0. Myskt: " + std::to_string(a) + " <--- Closed ---> Remote: -1\n",
        3000));
    auto msgs = Sent();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].word, qx::WireDataWord(10));
    EXPECT_EQ(msgs[0].payload.substr(8), "last words");
    EXPECT_EQ(msgs[1].word, qx::kWordWireClose);
    EXPECT_EQ(qx::Load<int32_t>(msgs[1].p()), a);
    EXPECT_EQ(msgs[1].payload.substr(4), std::string(12, '\0'));
    const std::string t = cap_.Text();
    size_t ret0 = t.find("TCP read return 0: skt= " + std::to_string(a) + ", readSizeCount= 10");
    size_t closedLine = tt::FindLine(t, Fmt("Tunnel: socket closed by App server: %d", a));
    ASSERT_NE(closedLine, std::string::npos);
    EXPECT_LT(ret0, closedLine);
    EXPECT_EQ(tt::Load(ts_.WireMap[0].bUsed), 0);
}

// A wire is read while the transport holds at most 65,536 unsent bytes on
// its channel; at 65,537 it is skipped pass after pass.
TEST_F(TunnelPump, BackPressureThresholdIs65536) {
    int client = Wire(7);
    fakepl::SetWriteBacklog(s_, 0, 65537);
    ASSERT_TRUE(tt::SendAll(client, "held", 4));
    Run();
    ASSERT_TRUE(fakepl::WaitCalls("PeerLink_Check_Buffer", 10, 3000));  // ten passes
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Write"), 0u);
    fakepl::SetWriteBacklog(s_, 0, 65536);
    ASSERT_TRUE(fakepl::WaitWritten(s_, 0, 16, 3000));
    auto msgs = Sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].payload.substr(8), "held");
}

// Wires of one mapping share the channel's backlog. With a transport that
// has not sent the last message yet when the next wire is checked, a fixed
// walk order would serve the first busy wire every pass and never the one
// after it; the pass after a held-back wire starts at that wire.
TEST_F(TunnelPump, WiresSharingABackloggedChannelTakeTurns) {
    int a = Wire(21), b = Wire(22);
    fakepl::SetWriteHook([this](int32_t s, uint8_t ch, const std::string &) {
        if (s == s_ && ch == 0) fakepl::SetWriteBacklogOnce(s_, 0, 65537);
    });
    std::string block(1 << 20, 'x');
    std::thread senders[2] = {std::thread([&] { tt::SendAll(a, block.data(), block.size()); }),
                              std::thread([&] { tt::SendAll(b, block.data(), block.size()); })};
    Run();
    ASSERT_TRUE(fakepl::WaitWritten(s_, 0, 6 * 65540, 10000));
    fakepl::SetWriteHook(nullptr);
    std::vector<tt::Msg> msgs = Sent();
    ASSERT_GE(msgs.size(), 6u);
    int served[2] = {0, 0};
    for (size_t i = 0; i < 6; ++i) {
        int32_t target = qx::Load<int32_t>(msgs[i].p());
        ASSERT_TRUE(target == 21 || target == 22) << target;
        ++served[target - 21];
    }
    EXPECT_GE(served[0], 2);
    EXPECT_GE(served[1], 2);
    ASSERT_TRUE(Stop());
    tsock::ShutdownBoth(a);
    tsock::ShutdownBoth(b);
    WireInfo_Clean(ts_.WireMap);
    for (auto &t : senders) t.join();
}

// A transport failure ends the pump at once with the flag at 255 and
// without its exit line.
struct FailRow {
    const char *name;
    const char *fn;
    const char *line;  // with Session/Channel filled by the test
};
void PrintTo(const FailRow &r, std::ostream *os) {
    *os << r.name;
}
class TunnelPumpFail : public TunnelPump, public ::testing::WithParamInterface<FailRow> {};

TEST_P(TunnelPumpFail, EndsTheThreadWithoutItsExitLine) {
    const FailRow &row = GetParam();
    int client = Wire(3);
    fakepl::Inject(row.fn, -12);
    Run();
    ASSERT_TRUE(tt::SendAll(client, "x", 1));
    ASSERT_TRUE(Ended(3000));
    EXPECT_EQ(tt::Load(ts_.RunFlag), RUN_FLAG_BROKEN);
    const std::string t = cap_.Text();
    EXPECT_TRUE(HasLine(t, std::string(row.line) == "write"
                               ? Fmt("thread_TCP_DATA_Read Exit for P2P_Write error: Session= %d. "
                                     "Channel= 0. ret= -12\n",
                                     s_)
                               : std::string("thread_TCP_DATA_Read Exit for Check_Buffer Error! "
                                             "Channel= 0. ret= -12\n")))
        << t;
    EXPECT_FALSE(HasLine(t, "thread_TCP_DATA_Read exit\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Transport, TunnelPumpFail,
    ::testing::Values(FailRow{"WriteFails", "PeerLink_Write", "write"},
                      FailRow{"CheckBufferFails", "PeerLink_Check_Buffer", "check"}),
    [](const ::testing::TestParamInfo<FailRow> &i) { return std::string(i.param.name); });

// The pump's own close names its socket while that number is still the
// wire's: if the other end's close is handled at that very moment (here,
// from inside the write of the pump's CMD_WIRE_CLOSE), the socket is not
// closed under the pump, so its number cannot pass to a newer wire before
// the message is out; the last one to let go closes it, once.
TEST_F(TunnelPump, OwnCloseRacingThePeersCloseKeepsTheSocketUntilSent) {
    int a = -1;
    int client = Wire(555, &a);
    std::promise<bool> openDuringSend;
    std::once_flag once;
    fakepl::SetWriteHook([&](int32_t, uint8_t, const std::string &bytes) {
        if (qx::Load<uint32_t>(reinterpret_cast<const uint8_t *>(bytes.data())) != qx::kWordWireClose)
            return;
        std::call_once(once, [&] {
            WireInfo_Remove(ts_.WireMap, -1, 555);  // the reader handling the peer's close
            openDuringSend.set_value(tt::FdOpen(a) && qx::WireIsClosing(ts_.WireMap, 0));
        });
    });
    tsock::Close(client);
    fds_.clear();
    Run();
    auto f = openDuringSend.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_TRUE(f.get());
    ASSERT_TRUE(Stop());
    EXPECT_EQ(tt::Load(ts_.WireMap[0].bUsed), 0);
    EXPECT_EQ(qx::WireHolds(ts_.WireMap, 0), 0);
    EXPECT_EQ(Sent().size(), 1u);
    // Removed once: one pair of removal lines.
    EXPECT_EQ(tt::CountLine(cap_.Text(),
                            Fmt("WireInfo_Remove: 0. Channel= 0, MySkt= %d, RemoteSkt= 555 ", a)),
              1);
}

}  // namespace

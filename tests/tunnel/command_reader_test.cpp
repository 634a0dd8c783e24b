// The command reader on a tunnel session of the test's own over the scripted
// transport: every message type, malformed payloads, a hostile peer naming
// sockets the tunnel never gave it, replies nobody asked for, a broken
// stream, partial command words, and a local client that stops reading.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <utility>
#include <thread>

#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/wire_table_internal.h"
#include "fake_peerlink.h"
#include "qx_platform.h"
#include "tunnel/reader_fixture.h"

namespace {

using tt::Fmt;
using tt::HasLine;
using tt::HasText;

constexpr const char *kKey = "0123456789abcdef";
using tt::kApp80;

int SendTimeoutMs(int s) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

class TunnelReader : public tt::ReaderFixture {
   protected:
    void SetUp() override { Open(3, kKey); }

    // A socket announced on channel 0 to a client that never reads, both
    // buffers small (answered later to become a wire the reader made).
    int StuckWire(int *a, int clientRcvbuf = 4096) {
        int client = Announced(0, a);
        int small = 4096;
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &clientRcvbuf, sizeof clientRcvbuf);
        ::setsockopt(*a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        return client;
    }
};

// ---- CMD_WIRE_OPEN: the responder's role --------------------------------------

TEST_F(TunnelReader, WireOpenConnectsToTheNamedServerAndAnswers) {
    ActAsDevice();
    uint16_t port = 0;
    int server = tt::ListenLoopback(0, &port);
    fds_.push_back(server);
    Feed(1, tt::WireOpenMsg(1234, tt::Addr(0, port, 0x7F000001), kKey));
    ASSERT_EQ(Pass(), 0);

    auto out = Sent(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].word, 0x12000020u);
    auto r = qx::DecodeWireOpenResp(out[0].p(), out[0].payload.size()).value();
    ASSERT_GT(r.status, 0);
    EXPECT_EQ(r.requesterSkt, 1234);
    EXPECT_EQ(r.addr.sin_family, qxp::kFamilyIPv4);  // set before connecting, echoed
    EXPECT_EQ(ntohs(r.addr.sin_port), port);
    EXPECT_EQ(ntohl(r.addr.sin_addr), 0x7F000001u);
    int32_t ch = -1;
    EXPECT_TRUE(IsWire(r.status, &ch));
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(SendTimeoutMs(r.status), 30000);  // a stuck application cannot freeze the reader
    int app = ::accept(server, nullptr, nullptr);
    fds_.push_back(app);
    EXPECT_GE(app, 0);
    const std::string t = cap_.Text();
    EXPECT_TRUE(HasLine(t, "Process_CMD - CMD_WIRE_OPEN  CH= 1"));
    EXPECT_TRUE(HasLine(t, Fmt("CMD_WIRE_OPEN - connect to Application Server Port: %d", port)));
    EXPECT_TRUE(HasLine(t, Fmt("CMD_WIRE_OPEN - Connect succeed!!  MySkt: %d\n", r.status)));
    EXPECT_TRUE(HasLine(t, "CMD_WIRE_OPEN - Add Socket to Local WireMap successful!\n"));
}

TEST_F(TunnelReader, WireOpenToAClosedPortAnswersMinusTwo) {
    ActAsDevice();
    const uint16_t port = tt::FreePort();
    Feed(0, tt::WireOpenMsg(99, tt::Addr(0, port, 0x7F000001), kKey));
    ASSERT_EQ(Pass(), 0);
    auto out = Sent(0);
    ASSERT_EQ(out.size(), 1u);
    auto r = qx::DecodeWireOpenResp(out[0].p(), out[0].payload.size()).value();
    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(r.requesterSkt, 99);
    EXPECT_EQ(r.addr.sin_family, qxp::kFamilyIPv4);
    EXPECT_TRUE(
        HasLine(cap_.Text(), "CMD_WIRE_OPEN - Connect Failed!! errno= 111 (Connection refused)\n"));
    for (int i = 0; i < MAX_WIRE; ++i) EXPECT_EQ(ts_.WireMap[i].bUsed, 0);
}

// ---- CMD_WIRE_OPEN_RESP -------------------------------------------------------------

struct RespRow {
    int32_t status;
    const char *line;  // the status's own line, or nullptr
};
void PrintTo(const RespRow &r, std::ostream *os) {
    *os << r.status;
}

class TunnelReaderResp : public TunnelReader, public ::testing::WithParamInterface<RespRow> {};

TEST_P(TunnelReaderResp, ReplyToAnAnnouncedSocket) {
    const RespRow row = GetParam();
    int a = -1;
    int client = Announced(0, &a);
    Feed(0, tt::WireOpenRespMsg(row.status, a, kApp80, kKey));
    ASSERT_EQ(Pass(), 0);
    const std::string t = cap_.Text();
    EXPECT_TRUE(HasLine(t, "Process_CMD - CMD_WIRE_OPEN_RESP  CH= 0"));
    EXPECT_EQ(qx::PendingCount(&ts_), 0);
    EXPECT_EQ(fakepl::Written(s_, 0), "");  // nothing goes back
    if (row.status > 0) {
        int32_t ch = -1;
        EXPECT_TRUE(IsWire(a, &ch));
        EXPECT_EQ(ch, 0);
        EXPECT_TRUE(tt::Quiet(client));
        EXPECT_EQ(SendTimeoutMs(a), 30000);
        EXPECT_TRUE(HasLine(
            t, "CMD_WIRE_OPEN_RESP - P2PTunnelServer connect to Application Server Port OK: 80\n"));
        EXPECT_TRUE(HasLine(t, "CMD_WIRE_OPEN_RESP - Add Socket to Local WireMap successful!\n"));
        return;
    }
    EXPECT_FALSE(IsWire(a));
    EXPECT_TRUE(tt::SeesEof(client, 2000));
    EXPECT_TRUE(HasLine(t, "CMD_WIRE_OPEN_RESP - appServerPort= 80. CH= 0"));
    if (row.line != nullptr) {
        EXPECT_TRUE(HasLine(t, Fmt("%s%d\n", row.line, a))) << t;
    } else {
        EXPECT_FALSE(HasText(t, "close my socket")) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, TunnelReaderResp,
    ::testing::Values(
        RespRow{77, nullptr}, RespRow{0, nullptr},
        RespRow{-1, "CMD_WIRE_OPEN_RESP - P2PTunnelServer create socket failed! close my socket: "},
        RespRow{-2,
                "CMD_WIRE_OPEN_RESP - P2PTunnelServer connect to Application failed! close my "
                "socket: "},
        RespRow{-3,
                "CMD_WIRE_OPEN_RESP - P2PTunnelServer Add Socket to Local WireMap failed: Local "
                "WireMap is full! close my socket: "}),
    [](const ::testing::TestParamInfo<RespRow> &i) {
        return i.param.status < 0 ? "Minus" + std::to_string(-i.param.status)
                                  : "Status" + std::to_string(i.param.status);
    });

// A reply acts only for a socket this session announced on that channel and
// has not seen answered: the peer cannot close or adopt any other socket.
TEST_F(TunnelReader, RepliesNobodyAskedForAreIgnored) {
    int a = -1;
    int client = Announced(0, &a);
    int canary[2];
    ASSERT_EQ(::pipe(canary), 0);
    fds_.push_back(canary[0]);
    fds_.push_back(canary[1]);

    Feed(1, tt::WireOpenRespMsg(0, a, kApp80, kKey));           // right socket, wrong channel
    Feed(0, tt::WireOpenRespMsg(0, canary[1], kApp80, kKey));   // never announced: close it?
    Feed(2, tt::WireOpenRespMsg(55, canary[0], kApp80, kKey));  // never announced: adopt it?
    ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(tt::Quiet(client));
    EXPECT_EQ(qx::PendingCount(&ts_), 1);
    EXPECT_TRUE(tt::FdOpen(canary[0]));
    EXPECT_TRUE(tt::FdOpen(canary[1]));
    EXPECT_FALSE(IsWire(canary[0]));
    EXPECT_EQ(
        tt::CountLine(cap_.Text(), Fmt("CMD_WIRE_OPEN_RESP - socket %d was not announced on this "
                                       "channel, ignored. CH= 1",
                                       a)),
        1);

    // Answered once: a second answer for the same socket changes nothing.
    Feed(0, tt::WireOpenRespMsg(77, a, kApp80, kKey));
    ASSERT_EQ(Pass(), 0);
    ASSERT_TRUE(IsWire(a));
    Feed(0, tt::WireOpenRespMsg(-2, a, kApp80, kKey));
    ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(IsWire(a));
    EXPECT_TRUE(tt::Quiet(client));
}

// ---- CMD_WIRE_CLOSE and CMD_WIRE_DATA ----------------------------------------------

TEST_F(TunnelReader, WireCloseRemovesTheWireWhoseRemoteSocketItNames) {
    int a = -1;
    int c555 = Wire(0, 555, &a);
    int c556 = Wire(1, 556);
    Feed(2, tt::WireCloseMsg(555, kKey));  // the channel plays no part
    ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(tt::SeesEof(c555, 2000));
    EXPECT_TRUE(tt::Quiet(c556));
    EXPECT_FALSE(IsWire(a));
    const std::string t = cap_.Text();
    EXPECT_TRUE(HasLine(t, "Process_CMD - CMD_WIRE_CLOSE  CH= 2"));
    EXPECT_TRUE(HasLine(t, "CMD_WIRE_CLOSE - appServerPort= 80. CH= 2\n"));
    for (uint8_t ch = 0; ch < 3; ++ch) EXPECT_EQ(fakepl::Written(s_, ch), "");

    Feed(0, tt::WireCloseMsg(999, kKey));  // no such wire
    ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(tt::Quiet(c556));
}

// One pass serves one message on each channel: data on 0 (delivered as
// sent, not decrypted), CMD_AUTH_RESP on 1 and CMD_AUTH on 2 (both dropped).
TEST_F(TunnelReader, DataIsDeliveredAndHandshakeMessagesAreDropped) {
    int a = -1;
    int client = Wire(0, 555, &a);
    Feed(0, tt::WireDataMsg(a, "hello"));
    Feed(0, tt::WireDataMsg(a, ""));  // n = 0: nothing to send
    Feed(1, tt::Word(qx::kWordAuthResp) + tt::Word(0));
    Feed(2, tt::Word(qx::kWordAuth) + std::string(16, 'x'));
    ASSERT_EQ(Pass(), 0);
    EXPECT_EQ(tt::RecvN(client, 5, 2000), "hello");
    uint32_t w = 0, r = 0;
    for (uint8_t ch = 1; ch < 3; ++ch) {
        ASSERT_EQ(P2P_Check_Buffer(s_, ch, &w, &r), 0);
        EXPECT_EQ(r, 0u) << int(ch);
    }
    ASSERT_EQ(Pass(), 0);
    ASSERT_EQ(P2P_Check_Buffer(s_, 0, &w, &r), 0);
    EXPECT_EQ(r, 0u);
    EXPECT_TRUE(tt::Quiet(client));
    EXPECT_TRUE(IsWire(a));
}

// Data naming a socket that is no wire of this session is dropped: not a
// descriptor of the process, not another session's wire.
TEST_F(TunnelReader, DataNamingAForeignSocketIsDropped) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    fds_.push_back(pipeFds[0]);
    fds_.push_back(pipeFds[1]);
    char path[] = "/tmp/qx_canary_XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    fds_.push_back(file);
    ASSERT_EQ(::write(file, "CANARY", 6), 6);
    TunnelSession other;
    std::memset(&other, 0, sizeof other);
    int theirs = -1, theirClient = -1;
    ASSERT_TRUE(tt::TcpPair(&theirs, &theirClient));
    fds_.push_back(theirClient);
    ASSERT_GE(WireInfo_Insert(other.WireMap, 0, theirs, 777, &kApp80), 0);
    Wire(0, 555);  // this session does have a wire

    Feed(0, tt::WireDataMsg(pipeFds[1], "EVIL"));
    Feed(1, tt::WireDataMsg(file, "EVIL"));
    Feed(2, tt::WireDataMsg(theirs, "EVIL"));
    ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(tt::Quiet(pipeFds[0]));
    char buf[16] = {};
    EXPECT_EQ(::pread(file, buf, sizeof buf, 0), 6);
    EXPECT_STREQ(buf, "CANARY");
    EXPECT_TRUE(tt::Quiet(theirClient));
    EXPECT_EQ(
        tt::CountLine(cap_.Text(), Fmt("Process_CMD - CMD_WIRE_DATA for socket %d that is no wire "
                                       "of ours, dropped. CH= 0",
                                       pipeFds[1])),
        1);
    for (uint8_t ch = 0; ch < 3; ++ch) EXPECT_EQ(fakepl::Written(s_, ch), "");
    WireInfo_Clean(other.WireMap);
    qx::WireTableForget(other.WireMap);
}

// ---- malformed payloads ---------------------------------------------------------------

struct BadRow {
    const char *name;
    // The malformed message for a wire whose socket is `a` (and a socket `pend`
    // announced on channel 0).
    std::function<std::string(int32_t a, int32_t pend)> msg;
    const char *logPart;
    bool closesWire;  // the wire `a` is closed as after a failed delivery
};
void PrintTo(const BadRow &r, std::ostream *os) {
    *os << r.name;
}

std::string Raw(uint32_t word, const std::string &payload) {
    return tt::Word(word) + payload;
}
std::string DataWithN(int32_t target, int32_t n, const std::string &data) {
    // The word's length is the data's; n is whatever the case needs.
    uint8_t prefix[qx::kWireDataPrefixSize];
    qx::EncodeWireDataPrefix(prefix, target, n);
    qx::Store<uint32_t>(prefix, qx::WireDataWord(static_cast<uint32_t>(data.size())));
    return std::string(reinterpret_cast<char *>(prefix), sizeof prefix) + data;
}
std::string Le(int32_t v) {
    return tt::Word(static_cast<uint32_t>(v));
}

class TunnelReaderBad : public TunnelReader, public ::testing::WithParamInterface<BadRow> {};

// A malformed message is logged and dropped whole: the channel stays in step
// (the next message is read right), nothing is read past the payload, and
// data that cannot be delivered as sent closes its wire instead.
TEST_P(TunnelReaderBad, DroppedAndTheChannelStaysInStep) {
    const BadRow &row = GetParam();
    int a = -1, w = -1, pend = -1;
    int client = Wire(0, 555, &a);
    int witness = Wire(0, 556, &w);
    int pendClient = Announced(0, &pend);
    Feed(0, row.msg(a, pend));
    Feed(0, tt::WireDataMsg(w, "ok"));
    ASSERT_EQ(Pass(), 0);
    ASSERT_EQ(Pass(), 0);
    EXPECT_EQ(tt::RecvN(witness, 2, 2000), "ok");
    EXPECT_TRUE(HasText(cap_.Text(), row.logPart)) << cap_.Text();
    EXPECT_TRUE(tt::Quiet(pendClient));
    EXPECT_EQ(qx::PendingCount(&ts_), 1);
    auto out = Sent(0);
    if (row.closesWire) {
        EXPECT_TRUE(tt::SeesEof(client, 2000));  // and nothing delivered before the end
        EXPECT_FALSE(IsWire(a));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].word, qx::kWordWireClose);
        EXPECT_EQ(qx::Load<int32_t>(out[0].p()), a);
    } else {
        EXPECT_TRUE(tt::Quiet(client));
        EXPECT_TRUE(IsWire(a));
        EXPECT_TRUE(out.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, TunnelReaderBad,
    ::testing::Values(
        BadRow{"OpenShort", [](int32_t, int32_t) { return Raw(0x11000010, std::string(16, '\0')); },
               "CMD_WIRE_OPEN too short", false},
        BadRow{"OpenRespShort",
               [](int32_t, int32_t pend) {
                   return Raw(0x12000010, Le(0) + Le(pend) + std::string(8, '\0'));
               },
               "CMD_WIRE_OPEN_RESP too short", false},
        BadRow{"CloseEmpty", [](int32_t, int32_t) { return Raw(0x21000000, ""); },
               "CMD_WIRE_CLOSE too short", false},
        BadRow{"DataWithoutTarget", [](int32_t, int32_t) { return Raw(0x41000002, "ab"); },
               "CMD_WIRE_DATA too short", false},
        BadRow{"DataWithoutCount", [](int32_t a, int32_t) { return Raw(0x41000006, Le(a) + "ab"); },
               "CMD_WIRE_DATA too short", true},
        BadRow{"DataNegativeCount", [](int32_t a, int32_t) { return DataWithN(a, -1, "hello"); },
               "CMD_WIRE_DATA length mismatch: n= -1", true},
        BadRow{"DataCountPastPayload",
               [](int32_t a, int32_t) { return DataWithN(a, 100, "hello"); },
               "CMD_WIRE_DATA length mismatch: n= 100", true}),
    [](const ::testing::TestParamInfo<BadRow> &i) { return std::string(i.param.name); });

// ---- the thread, partial words ----------------------------------------------------------

TEST_F(TunnelReader, UnknownCodeEndsTheThreadWithFlag255) {
    Feed(0, tt::Word(0x31000004) + "abcd");
    auto done = std::async(std::launch::async, [this] { return thread_P2P_CMD_Read(&ts_); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(tt::Load(ts_.RunFlag), RUN_FLAG_BROKEN);
    const std::string t = cap_.Text();
    EXPECT_TRUE(HasLine(t, "Process_CMD: return for read Wrong Data format! channel= 0\n"));
    EXPECT_TRUE(HasLine(t, "thread_P2P_CMD_Read exit\n"));
    // Nothing after the word was read.
    uint32_t w = 0, r = 0;
    ASSERT_EQ(P2P_Check_Buffer(s_, 0, &w, &r), 0);
    EXPECT_EQ(r, 4u);
}

TEST_F(TunnelReader, ChannelWithThreeBytesWaitingIsSkipped) {
    const std::string m = tt::WireCloseMsg(555, kKey);
    Feed(0, m.substr(0, 3));
    ASSERT_EQ(Pass(), 0);
    ASSERT_EQ(Pass(), 0);
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Read"), 0u);
    EXPECT_GE(fakepl::CountCalls("PeerLink_Check_Buffer"), 2u);
    Feed(0, m.substr(3));
    ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(HasLine(cap_.Text(), "Process_CMD - CMD_WIRE_CLOSE  CH= 0"));
}

// ---- a local client that stops reading ------------------------------------------------------

// Runs passes until `done` or timeoutMs; between passes the client side
// gets its turn (the reader's own thread pauses 1 ms between passes too).
template <class F>
bool PassUntil(tt::ReaderFixture &f, F done, int timeoutMs);

// The queued bytes of a client that makes no progress are bounded (30 s, set
// on every wire socket); when the bound runs out the delivery fails like any
// other: its line, CMD_WIRE_CLOSE, removal. The 30 s are shortened here to
// 300 ms on the socket so the test runs the library's failure path quickly.
TEST_F(TunnelReader, StuckClientDeliveryFailsAfterTheSendBound) {
    int a = -1;
    int client = StuckWire(&a);
    Feed(0, tt::WireOpenRespMsg(77, a, kApp80, kKey));
    ASSERT_EQ(Pass(), 0);
    ASSERT_TRUE(IsWire(a));
    EXPECT_EQ(SendTimeoutMs(a), 30000);
    timeval tv{0, 300 * 1000};
    ::setsockopt(a, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    Feed(0, tt::WireDataMsg(a, std::string(1 << 20, 'z')));
    auto t0 = tt::Clock::now();
    ASSERT_EQ(Pass(), 0);
    EXPECT_LT(tt::MsSince(t0), 200) << "a pass never waits on a local client";
    EXPECT_TRUE(IsWire(a));
    const std::string line = "write to Application Socket Error! CH= 0. ret= -1. errno= 11.";
    ASSERT_TRUE(PassUntil(
        *this, [&] { return HasText(cap_.Text(), line); }, 5000))
        << cap_.Text();
    std::printf("[ figure ] stuck delivery (300 ms bound) failed after %lld ms\n",
                static_cast<long long>(tt::MsSince(t0)));
    EXPECT_GE(tt::MsSince(t0), 300);
    auto out = Sent(0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].word, qx::kWordWireClose);
    EXPECT_EQ(qx::Load<int32_t>(out[0].p()), a);
    EXPECT_FALSE(IsWire(a));
    EXPECT_TRUE(tt::SeesEof(client, 3000));
}

template <class F>
bool PassUntil(tt::ReaderFixture &f, F done, int timeoutMs) {
    auto t0 = tt::Clock::now();
    while (!done()) {
        if (tt::MsSince(t0) > timeoutMs) return false;
        f.RunPass();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Everything the client's socket has now, without waiting.
std::string Available(int s) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t r = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) return got;
        got.append(buf, static_cast<size_t>(r));
    }
}

// n bytes of a pattern that differs per message, so order shows.
std::string Pattern(int k, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (k * 7 + i / 997) % 26);
    return s;
}

// A client that does not read holds back only its own channel: the wire on
// channel 1 gets its data at once; channel 0 is left unread once the slow
// wire has 256 KiB queued (the transport keeps the rest); when the client
// reads, every byte arrives in order.
TEST_F(TunnelReader, SlowClientHoldsBackOnlyItsOwnChannel) {
    int a = -1;
    int slow = StuckWire(&a, 65536);  // drains quickly once it reads
    Feed(0, tt::WireOpenRespMsg(77, a, kApp80, kKey));
    ASSERT_EQ(Pass(), 0);
    int b = -1;
    int fast = Wire(1, 88, &b);

    std::string sent;
    for (int k = 0; k < 8; ++k) {  // 8 x 64 KiB: twice the queue's bound
        std::string part = Pattern(k, 65528);
        Feed(0, tt::WireDataMsg(a, part));
        sent += part;
    }
    for (int k = 0; k < 8; ++k) ASSERT_EQ(Pass(), 0);
    uint32_t w = 0, left = 0;
    ASSERT_EQ(P2P_Check_Buffer(s_, 0, &w, &left), 0);
    EXPECT_GT(left, 0u) << "channel 0 read past the queue's bound";

    Feed(1, tt::WireDataMsg(b, "beside"));
    auto t0 = tt::Clock::now();
    ASSERT_EQ(Pass(), 0);
    EXPECT_LT(tt::MsSince(t0), 200);
    EXPECT_EQ(tt::RecvN(fast, 6, 2000), "beside");

    std::string got;
    ASSERT_TRUE(PassUntil(
        *this,
        [&] {
            got += Available(slow);
            return got.size() >= sent.size();
        },
        10000))
        << got.size();
    EXPECT_TRUE(got == sent) << "bytes lost, repeated or out of order";
    EXPECT_TRUE(IsWire(a));
    EXPECT_TRUE(Sent(0).empty());
    EXPECT_FALSE(HasText(cap_.Text(), "write to Application Socket Error!"));
}

// The peer closes a wire whose bytes are still queued: the wire stays until
// they are out, then is removed as the peer's close (our socket -1, theirs
// named), and we send no CMD_WIRE_CLOSE of our own. Meanwhile a close for
// the same remote number on another channel (a newer wire of the peer's)
// removes that wire, not the draining one.
TEST_F(TunnelReader, PeerCloseWaitsForTheQueuedBytes) {
    int a = -1;
    int slow = StuckWire(&a);
    Feed(0, tt::WireOpenRespMsg(77, a, kApp80, kKey));
    ASSERT_EQ(Pass(), 0);
    int other = Wire(1, 77);
    const std::string data = Pattern(3, 200 * 1024);
    Feed(0, tt::WireDataMsg(a, data));
    Feed(0, tt::WireCloseMsg(77, kKey));
    ASSERT_EQ(Pass(), 0);
    ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(IsWire(a)) << "closed with bytes still queued";
    const std::string removed = "Tunnel WireMap: 0. Myskt: -1 <--- Closed ---> Remote: 77\n";
    EXPECT_FALSE(HasLine(cap_.Text(), removed));

    Feed(1, tt::WireCloseMsg(77, kKey));
    ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(tt::SeesEof(other, 3000));
    EXPECT_TRUE(IsWire(a));

    std::string got;
    ASSERT_TRUE(PassUntil(
        *this,
        [&] {
            got += Available(slow);
            return got.size() >= data.size();
        },
        10000))
        << got.size();
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(PassUntil(
        *this, [&] { return !IsWire(a); }, 3000));
    EXPECT_TRUE(tt::SeesEof(slow, 3000));
    EXPECT_TRUE(HasLine(cap_.Text(), removed)) << cap_.Text();
    EXPECT_TRUE(Sent(0).empty());
    EXPECT_TRUE(Sent(1).empty());
}

// Another thread removes a wire whose bytes are queued (its client closed,
// or the link broke): the bytes are dropped, and never reach a newer wire
// that takes the same entry and the same socket number.
TEST_F(TunnelReader, QueuedBytesOfARemovedWireNeverReachItsSuccessor) {
    int a = -1;
    int slow = StuckWire(&a);
    Feed(0, tt::WireOpenRespMsg(77, a, kApp80, kKey));
    ASSERT_EQ(Pass(), 0);
    Feed(0, tt::WireDataMsg(a, std::string(200 * 1024, 'q')));
    ASSERT_EQ(Pass(), 0);
    int index = WireInfo_Remove(ts_.WireMap, a, -1);
    ASSERT_GE(index, 0);
    EXPECT_TRUE(tt::SeesEof(slow, 3000));

    int x = -1, y = -1;
    ASSERT_TRUE(tt::TcpPair(&x, &y));
    if (y == a) std::swap(x, y);  // the newer wire's end takes the old number
    if (x != a) {
        ASSERT_EQ(::dup2(x, a), a);
        ::close(x);
        x = a;
    }
    fds_.push_back(y);
    ASSERT_EQ(WireInfo_Insert(ts_.WireMap, 0, x, 78, &kApp80), index);
    for (int k = 0; k < 5; ++k) ASSERT_EQ(Pass(), 0);
    EXPECT_TRUE(tt::Quiet(y));
    EXPECT_TRUE(Sent(0).empty());
}

}  // namespace

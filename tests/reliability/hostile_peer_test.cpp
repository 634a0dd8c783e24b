// A hostile peer scripted over the fake transport, against the command
// reader of one tunnel session: it names sockets it was never given (in
// data, replies and closes), sends lengths that disagree with their
// payloads, floods CMD_WIRE_OPEN past the wire table and sends unknown
// codes. Throughout, two canaries - a file descriptor (content and offset)
// and a socket that is no wire - must stay untouched, every case must leave
// its log line, and the channel must stay in step (the next valid message
// is served). Run under ASan+UBSan, an over-read of any payload is a finding.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/wire_table_internal.h"
#include "fake_peerlink.h"
#include "support/capture.h"
#include "tunnel/reader_fixture.h"

namespace {

constexpr const char *kKey = "hostile-key-0123";
using tt::kApp80;
constexpr char kCanaryText[] = "CANARY: must never change";
constexpr off_t kCanaryOffset = 7;

class HostilePeer : public tt::ReaderFixture {
   protected:
    void SetUp() override {
        Open(8, kKey);
        char path[] = "/tmp/qx_canary_XXXXXX";
        canary_ = ::mkstemp(path);
        ASSERT_GE(canary_, 0);
        ::unlink(path);
        ASSERT_EQ(::write(canary_, kCanaryText, sizeof kCanaryText - 1),
                  static_cast<ssize_t>(sizeof kCanaryText - 1));
        ASSERT_EQ(::lseek(canary_, kCanaryOffset, SEEK_SET), kCanaryOffset);
        ASSERT_TRUE(tt::TcpPair(&canarySkt_, &canaryPeer_));
    }
    void TearDown() override {
        CanariesIntact();
        ReaderFixture::TearDown();
        for (int fd : {canary_, canarySkt_, canaryPeer_}) ::close(fd);
    }
    void CanariesIntact() {
        char buf[64] = {};
        ASSERT_NE(::fcntl(canary_, F_GETFD), -1) << "canary file descriptor closed";
        EXPECT_EQ(::lseek(canary_, 0, SEEK_CUR), kCanaryOffset) << "canary offset moved";
        EXPECT_EQ(::pread(canary_, buf, sizeof buf, 0),
                  static_cast<ssize_t>(sizeof kCanaryText - 1));
        EXPECT_STREQ(buf, kCanaryText) << "canary content changed";
        ASSERT_NE(::fcntl(canarySkt_, F_GETFD), -1) << "canary socket closed";
        EXPECT_TRUE(tt::Quiet(canaryPeer_)) << "bytes reached the canary socket";
        EXPECT_FALSE(IsWire(canary_));
        EXPECT_FALSE(IsWire(canarySkt_));
    }
    int canary_ = -1, canarySkt_ = -1, canaryPeer_ = -1;
};

// Sockets never given, named in data, replies and closes: dropped, logged,
// the canaries and our own wire untouched.
TEST_F(HostilePeer, ForeignSocketsInDataRepliesAndClosesAreRefused) {
    int mine = -1;
    int client = Wire(0, 500, &mine);
    struct Case {
        const char *what;
        uint8_t ch;
        std::string msg;
        const char *line;
    } cases[] = {
        {"data to the canary file", 0, tt::WireDataMsg(canary_, "overwrite"),
         "that is no wire of ours"},
        {"data to the canary socket", 1, tt::WireDataMsg(canarySkt_, "inject"),
         "that is no wire of ours"},
        {"data to stdin", 2, tt::WireDataMsg(0, "x"), "that is no wire of ours"},
        {"data to our wire on another channel", 3, tt::WireDataMsg(mine, "crossed"),
         "no wire of ours on this channel"},
        {"reply accepting the canary", 0, tt::WireOpenRespMsg(99, canary_, kApp80, kKey),
         "was not announced on this channel"},
        {"reply refusing the canary socket", 1, tt::WireOpenRespMsg(-2, canarySkt_, kApp80, kKey),
         "was not announced on this channel"},
        {"reply naming our own wire", 0, tt::WireOpenRespMsg(-1, mine, kApp80, kKey),
         "was not announced on this channel"},
        {"close of a socket never given", 0, tt::WireCloseMsg(canary_, kKey),
         "CMD_WIRE_CLOSE  CH= 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = cap_.Text().size();
        Feed(c.ch, c.msg);
        ASSERT_EQ(Pass(), 0);
        EXPECT_NE(cap_.Text().find(c.line, mark), std::string::npos) << cap_.Text().substr(mark);
        CanariesIntact();
        EXPECT_TRUE(IsWire(mine));
        EXPECT_TRUE(tt::Quiet(client));
    }
    // No reply was answered and nothing was sent for any of them.
    for (uint8_t ch = 0; ch < 4; ++ch) EXPECT_EQ(fakepl::Written(s_, ch), "") << int(ch);
}

// Lengths that disagree with payloads: each dropped with its line, the wire
// it names (if ours) closed so its client never gets a corrupt stream, and
// the next message on the channel served in step.
TEST_F(HostilePeer, LengthsThatDisagreeWithPayloadsAreDroppedInStep) {
    auto withN = [](int32_t skt, const std::string &data, int32_t n) {
        std::string m = tt::WireDataMsg(skt, data);
        qx::Store<uint32_t>(reinterpret_cast<uint8_t *>(m.data() + 8), static_cast<uint32_t>(n));
        return m;
    };
    auto shortMsg = [](uint32_t code, size_t len) {
        return tt::Word((code << 24) | static_cast<uint32_t>(len)) + std::string(len, '\x5a');
    };
    struct Row {
        const char *what;
        bool closesWire;
        std::string msg;
        const char *line;
    };
    for (int round = 0; round < 7; ++round) {
        int mine = -1;
        int client = Wire(0, 600 + round, &mine);
        std::vector<Row> rows = {
            {"n beyond the payload", true, withN(mine, "0123456789", 4000), "length mismatch"},
            {"n negative", true, withN(mine, "abc", -5), "length mismatch"},
            {"data payload of 6 bytes", true,
             tt::Word(0x41000006u) + std::string(reinterpret_cast<char *>(&mine), 4) + "zz",
             "CMD_WIRE_DATA too short"},
            {"wire open of 8 bytes", false, shortMsg(CMD_WIRE_OPEN, 8), "CMD_WIRE_OPEN too short"},
            {"reply of 16 bytes", false, shortMsg(CMD_WIRE_OPEN_RESP, 16),
             "CMD_WIRE_OPEN_RESP too short"},
            {"close of 2 bytes", false, shortMsg(CMD_WIRE_CLOSE, 2), "CMD_WIRE_CLOSE too short"},
            {"data of length 0", false, tt::Word(0x41000000u), "CMD_WIRE_DATA too short"},
        };
        const Row &r = rows[static_cast<size_t>(round)];
        SCOPED_TRACE(r.what);
        size_t mark = cap_.Text().size();
        // The bad message, then a valid one for another wire of the channel.
        int other = -1;
        int otherClient = Wire(0, 700 + round, &other);
        Feed(0, r.msg);
        Feed(0, tt::WireDataMsg(other, "in step"));
        ASSERT_EQ(Pass(), 0);
        ASSERT_EQ(Pass(), 0);
        EXPECT_NE(cap_.Text().find(r.line, mark), std::string::npos) << cap_.Text().substr(mark);
        EXPECT_EQ(tt::RecvN(otherClient, 7, 2000), "in step");
        if (r.closesWire) {
            EXPECT_FALSE(IsWire(mine));
            EXPECT_TRUE(tt::SeesEof(client, 2000)) << "the client must see a close, not silence";
            auto out = Sent(0);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].word, qx::kWordWireClose);
        } else {
            EXPECT_TRUE(IsWire(mine));
            EXPECT_TRUE(tt::Quiet(client));
            EXPECT_EQ(fakepl::Written(s_, 0), "");
        }
        WireInfo_Clean(ts_.WireMap);
        fakepl::TakeWritten(s_, 0);
        fakepl::TakeWritten(s_, 1);
    }
}

// CMD_WIRE_OPEN floods past the wire table: every one answered, those
// beyond the table with -3 and their socket closed; no descriptor leaks.
TEST_F(HostilePeer, WireOpenFloodPastTheTableIsAnsweredAndBounded) {
    ActAsDevice();
    uint16_t port = 0;
    int server = tt::ListenLoopback(0, &port);
    fds_.push_back(server);
    const int before = tt::CountFds();
    constexpr int kFlood = MAX_WIRE + 15;
    for (int i = 0; i < kFlood; ++i)
        Feed(static_cast<uint8_t>(i % 8),
             tt::WireOpenMsg(3000 + i, tt::Addr(2, port, 0x7F000001), kKey));
    for (int i = 0; i < kFlood / 8 + 1; ++i) ASSERT_EQ(Pass(), 0);
    int ok = 0, full = 0;
    for (uint8_t ch = 0; ch < 8; ++ch) {
        for (const tt::Msg &m : Sent(ch)) {
            ASSERT_EQ(m.word, qx::kWordWireOpenResp);
            int32_t st = qx::DecodeWireOpenResp(m.p(), m.payload.size()).value().status;
            if (st > 0) ++ok;
            if (st == -3) ++full;
        }
    }
    EXPECT_EQ(ok, MAX_WIRE);
    EXPECT_EQ(full, kFlood - MAX_WIRE);
    size_t n = 0, at = 0;  // the line carries the socket number: counted by its text
    const std::string t = cap_.Text();
    while ((at = t.find("Local WireMap is full! close my socket", at)) != std::string::npos)
        ++n, ++at;
    EXPECT_EQ(n, static_cast<size_t>(kFlood - MAX_WIRE));
    EXPECT_EQ(tt::WiresInUse(ts_.WireMap), MAX_WIRE);
    // Emptying the table leaves no descriptor of ours behind: the refused
    // sockets were closed at once (only the listener's backlog remains, and
    // the listener itself closes with it).
    WireInfo_Clean(ts_.WireMap);
    EXPECT_EQ(tt::CountFds(), before);
}

// An unknown code ends the reader's pass with its line; the thread reports
// the session broken. Nothing else is touched.
TEST_F(HostilePeer, UnknownCodesEndTheReaderWithItsLine) {
    for (uint32_t code : {0x00u, 0x31u, 0x42u, 0xFFu}) {
        SCOPED_TRACE(code);
        fakepl::Reset();
        s_ = fakepl::AddSession();
        ts_.Session = s_;
        ts_.RunFlag = RUN_FLAG_RUN;
        size_t mark = cap_.Text().size();
        Feed(2, tt::Word(code << 24 | 4) + "abcd");
        EXPECT_EQ(Pass(), -3);
        EXPECT_NE(
            cap_.Text().find("Process_CMD: return for read Wrong Data format! channel= 2", mark),
            std::string::npos);
        Feed(2, tt::Word(code << 24 | 4) + "abcd");
        thread_P2P_CMD_Read(&ts_);
        EXPECT_EQ(tt::Load(ts_.RunFlag), RUN_FLAG_BROKEN);
    }
}

// The other end reuses a socket number on another channel before its close
// of the old wire is read (channels are read independently): the close
// removes the wire on its own channel, not the newer one.
TEST_F(HostilePeer, CloseConcernsTheWireOnItsOwnChannel) {
    int oldMine = -1, newMine = -1;
    int oldClient = Wire(0, 800, &oldMine);
    int newClient = Wire(1, 800, &newMine);
    Feed(0, tt::WireCloseMsg(800, kKey));
    ASSERT_EQ(Pass(), 0);
    EXPECT_FALSE(IsWire(oldMine));
    EXPECT_TRUE(tt::SeesEof(oldClient, 2000));
    EXPECT_TRUE(IsWire(newMine));
    EXPECT_TRUE(tt::Quiet(newClient));
}

}  // namespace

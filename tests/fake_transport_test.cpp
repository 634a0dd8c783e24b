// Tests of the fake transport where its behaviour is not obvious from its
// code: segments in partial mode, time-outs that keep the bytes taken, remote
// close after draining, pairs, injection counts and whole writes under
// concurrency.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_peerlink.h"

namespace {

// The fake's state is shared by the whole process, so it is reset on both sides of each test.
// Handles then start at 1, which several tests rely on.
class FakeTransport : public ::testing::Test {
   protected:
    void SetUp() override { fakepl::Reset(); }
    void TearDown() override { fakepl::Reset(); }

    // One PeerLink_Read; returns its result and puts the bytes in *out.
    static int32_t Read(int32_t s, uint8_t ch, int32_t want, int32_t timeoutMs, std::string *out) {
        // At least one byte is allocated, so data() points at real storage even for a read of
        // nothing.
        std::string buf(static_cast<size_t>(want > 0 ? want : 1), '\0');
        int32_t size = want;
        const int32_t r = PeerLink_Read(s, ch, buf.data(), &size, timeoutMs);
        // Built from the returned size, so comparing the text also checks what PeerLink_Read
        // stored in *size.
        out->assign(buf.data(), static_cast<size_t>(size > 0 ? size : 0));
        return r;
    }
};

TEST_F(FakeTransport, PartialModeDeliversAtMostOneSegmentEachRead) {
    const int32_t s = fakepl::AddSession();
    fakepl::Feed(s, 1, "abc");
    fakepl::Feed(s, 1, "defg");
    fakepl::SetPartial(s, 1, true);
    std::string got;
    EXPECT_EQ(Read(s, 1, 10, 0, &got), 0);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(Read(s, 1, 2, 0, &got), 0);  // at most *size
    EXPECT_EQ(got, "de");
    EXPECT_EQ(Read(s, 1, 10, 0, &got), 0);  // the rest of the segment
    EXPECT_EQ(got, "fg");
    // Both segments are used up and the time-out is 0, so the read fails without waiting.
    EXPECT_EQ(Read(s, 1, 10, 0, &got), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(got, "");

    // Off: one read spans segments.
    fakepl::SetPartial(s, 1, false);
    fakepl::Feed(s, 1, "hi");
    fakepl::Feed(s, 1, "jk");
    EXPECT_EQ(Read(s, 1, 3, 0, &got), 0);
    // Takes all of "hi" and one byte of "jk"; the "k" stays queued.
    EXPECT_EQ(got, "hij");
}

TEST_F(FakeTransport, TimeOutReturnsTheBytesTakenAndConsumesThem) {
    const int32_t s = fakepl::AddSession();
    fakepl::Feed(s, 0, "ab");
    std::string got;
    EXPECT_EQ(Read(s, 0, 5, 20, &got), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(got, "ab");
    // Times out because the read before took "ab" off the queue although it failed.
    EXPECT_EQ(Read(s, 0, 1, 0, &got), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(got, "");
    // The endless time-out is deliberate: if a read of nothing waited, the test would hang here.
    EXPECT_EQ(Read(s, 0, 0, -1, &got), 0);  // nothing wanted: no wait

    const auto reads = fakepl::CallsOf("PeerLink_Read");
    // The read of nothing is recorded like the other two.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].a, 5);
    EXPECT_EQ(reads[0].b, 20);
    EXPECT_EQ(reads[0].result, PEERLINK_ERR_TIME_OUT);
}

TEST_F(FakeTransport, BlockedReadCollectsBytesAsTheyArrive) {
    const int32_t s = fakepl::AddSession();
    std::string got;
    int32_t r = 1;
    std::thread reader([&] { r = Read(s, 2, 6, -1, &got); });
    // Makes sure the reader is parked before anything is fed, so the bytes have to reach it
    // through a wake and not through its first pass.
    ASSERT_TRUE(fakepl::WaitReaders(s, 2, 1, 5000));
    fakepl::Feed(s, 2, "abc");
    fakepl::Feed(s, 2, "defXY");
    reader.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, "abcdef");
    uint32_t readSize = 0;
    EXPECT_EQ(PeerLink_Check_Buffer(s, 2, nullptr, &readSize), 0);
    // 3 + 5 bytes were fed and 6 taken, which leaves "XY".
    EXPECT_EQ(readSize, 2u);
}

TEST_F(FakeTransport, RemoteCloseDrainsThenFailsAndWakesReaders) {
    const int32_t s = fakepl::AddSession();
    fakepl::Feed(s, 0, "xy");
    fakepl::CloseRemote(s, PEERLINK_ERR_FINAL);
    // Writes and checks fail at once, while the two fed bytes are still waiting to be read.
    EXPECT_EQ(PeerLink_Write(s, 0, "z", 1), PEERLINK_ERR_FINAL);
    EXPECT_EQ(PeerLink_Check(s, nullptr), PEERLINK_ERR_FINAL);
    uint32_t readSize = 0;
    EXPECT_EQ(PeerLink_Check_Buffer(s, 0, nullptr, &readSize), PEERLINK_ERR_FINAL);
    EXPECT_EQ(readSize, 2u);
    std::string got;
    // Returns fewer bytes than wanted despite the endless time-out, because no more can arrive
    // after a remote close.
    EXPECT_EQ(Read(s, 0, 5, -1, &got), 0);  // what was fed still arrives
    EXPECT_EQ(got, "xy");
    EXPECT_EQ(Read(s, 0, 5, -1, &got), PEERLINK_ERR_FINAL);
    EXPECT_EQ(got, "");

    // Blocked reads wake with the code of the remote close, with -10 on a
    // local close and on Reset.
    struct Case {
        const char *name;
        int32_t expect;
        void (*act)(int32_t);
    };
    const Case cases[] = {
        {"remote", PEERLINK_ERR_LINK_RESET,
         [](int32_t h) { fakepl::CloseRemote(h, PEERLINK_ERR_LINK_RESET); }},
        {"close", PEERLINK_ERR_INVALID_SESSION, [](int32_t h) { PeerLink_Close(h); }},
        {"reset", PEERLINK_ERR_INVALID_SESSION, [](int32_t) { fakepl::Reset(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t h = fakepl::AddSession();
        int32_t r = 1;
        std::thread reader([&] { r = Read(h, 4, 1, -1, &got); });
        // Without this the action could run before the read began, and the case would no longer
        // test a wake-up.
        ASSERT_TRUE(fakepl::WaitReaders(h, 4, 1, 5000));
        c.act(h);
        // r and got are written by the reader thread, so they may be looked at only after the
        // join.
        reader.join();
        EXPECT_EQ(r, c.expect);
    }
}

TEST_F(FakeTransport, ClosedHandlesAreInvalidAndNeverReused) {
    const int32_t a = fakepl::AddSession();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(PeerLink_Close(a), 0);
    EXPECT_FALSE(fakepl::IsOpen(a));
    std::string got;
    EXPECT_EQ(Read(a, 0, 1, 0, &got), PEERLINK_ERR_INVALID_SESSION);
    EXPECT_EQ(PeerLink_Write(a, 0, "x", 1), PEERLINK_ERR_INVALID_SESSION);
    EXPECT_EQ(PeerLink_Check_Buffer(a, 0, nullptr, nullptr), PEERLINK_ERR_INVALID_SESSION);
    EXPECT_EQ(PeerLink_Check(a, nullptr), PEERLINK_ERR_INVALID_SESSION);
    EXPECT_EQ(PeerLink_Close(a), PEERLINK_ERR_INVALID_SESSION);
    // Handle 6 has never been given out; it fails with the same code as a closed one.
    EXPECT_EQ(PeerLink_Check(a + 5, nullptr), PEERLINK_ERR_INVALID_SESSION);
    // Closing handle 1 does not free its number.
    EXPECT_EQ(fakepl::AddSession(), 2);
}

TEST_F(FakeTransport, ConnectTakesQueuedResultsThenTheHookAndFillsCheck) {
    // A script for a handle not handed out yet waits for it.
    fakepl::Feed(2, 0, "v");
    fakepl::QueueConnectResult(PEERLINK_ERR_UNREACHABLE);
    fakepl::QueueConnectResult(fakepl::kNewSession);
    // An ordinary queued result is returned as it stands and opens no session, so the next connect
    // still gets handle 1.
    EXPECT_EQ(PeerLink_Connect("DEV-000001-ABCDE", 1, 0), PEERLINK_ERR_UNREACHABLE);
    EXPECT_EQ(PeerLink_Connect("DEV-000001-ABCDE", 1, 0), 1);
    // The hook can call AddSession, which takes the fake's lock, because PeerLink_Connect releases
    // it first. The hook is reached because both queued results have been used.
    fakepl::SetConnectHook(
        [](const std::string &, int8_t, uint16_t) { return fakepl::AddSession(); });
    const int32_t s = PeerLink_Connect("DEV-000002-ABCDE", 1, 7);
    EXPECT_EQ(s, 2);

    std::string got;
    EXPECT_EQ(Read(s, 0, 1, 0, &got), 0);
    EXPECT_EQ(got, "v");
    st_PeerLink_SessionInfo info{};
    EXPECT_EQ(PeerLink_Check(s, &info), 0);
    // AddSession gave the session no name; PeerLink_Connect stored its own argument after the hook
    // returned.
    EXPECT_STREQ(info.DID, "DEV-000002-ABCDE");
    EXPECT_EQ(info.bCorD, 0);
    fakepl::SetCheckResult(s, PEERLINK_ERR_LINK_TIMEOUT);
    EXPECT_EQ(PeerLink_Check(s, &info), PEERLINK_ERR_LINK_TIMEOUT);

    const auto connects = fakepl::CallsOf("PeerLink_Connect");
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects[2].text, "DEV-000002-ABCDE");
    EXPECT_EQ(connects[2].a, 1);
    EXPECT_EQ(connects[2].b, 7);
    // The record holds the handle that the hook produced.
    EXPECT_EQ(connects[2].result, 2);
}

TEST_F(FakeTransport, InjectionCountsDownAndIsRecorded) {
    const int32_t s = fakepl::AddSession();
    fakepl::Inject("PeerLink_Write", PEERLINK_ERR_QUEUE_FULL, 2);
    EXPECT_EQ(PeerLink_Write(s, 3, "aa", 2), PEERLINK_ERR_QUEUE_FULL);
    EXPECT_EQ(PeerLink_Write(s, 3, "bb", 2), PEERLINK_ERR_QUEUE_FULL);
    EXPECT_EQ(PeerLink_Write(s, 3, "cc", 2), 2);
    EXPECT_EQ(fakepl::Written(s, 3), "cc");  // injected calls did nothing

    fakepl::Feed(s, 0, "q");
    fakepl::Inject("PeerLink_Read", PEERLINK_ERR_TIME_OUT);
    std::string got;
    // The injected result comes before any waiting, so even an endless time-out returns
    // immediately, and "q" stays for the next read.
    EXPECT_EQ(Read(s, 0, 1, -1, &got), PEERLINK_ERR_TIME_OUT);  // at once, nothing taken
    EXPECT_EQ(got, "");
    EXPECT_EQ(Read(s, 0, 1, 0, &got), 0);
    EXPECT_EQ(got, "q");

    const auto writes = fakepl::CallsOf("PeerLink_Write");
    ASSERT_EQ(writes.size(), 3u);
    // Injected calls are recorded with their arguments and the injected result, in line with the
    // normal ones.
    EXPECT_EQ(writes[0].result, PEERLINK_ERR_QUEUE_FULL);
    EXPECT_EQ(writes[0].channel, 3);
    EXPECT_EQ(writes[0].a, 2);
    EXPECT_EQ(writes[2].result, 2);
}

TEST_F(FakeTransport, PairCarriesWritesToThePeerAndCloseReachesIt) {
    const int32_t a = fakepl::AddSession();
    const int32_t b = fakepl::AddSession();
    fakepl::Pair(a, b);
    EXPECT_EQ(PeerLink_Write(a, 5, "hello", 5), 5);
    // A paired write goes straight into the peer's inbound queue and leaves nothing in the
    // writer's outbound one.
    EXPECT_EQ(fakepl::Written(a, 5), "");
    std::string got;
    EXPECT_EQ(Read(b, 5, 5, 0, &got), 0);
    EXPECT_EQ(got, "hello");

    // A write hook runs without the lock: it may feed the writer back.
    fakepl::SetWriteHook([](int32_t s, uint8_t ch, const std::string &bytes) {
        fakepl::Feed(s, ch, "ack:" + bytes);
    });
    EXPECT_EQ(PeerLink_Write(b, 1, "x", 1), 1);
    EXPECT_EQ(Read(b, 1, 5, 0, &got), 0);
    EXPECT_EQ(got, "ack:x");
    EXPECT_EQ(Read(a, 1, 1, 0, &got), 0);
    EXPECT_EQ(got, "x");

    EXPECT_EQ(PeerLink_Write(b, 1, "last", 4), 4);
    EXPECT_EQ(PeerLink_Close(b), 0);
    // Asks for 10 bytes and gets the 4 queued ones, because the close of b counts as a remote
    // close for a. The hook's answer to this write went to b and does not show here.
    EXPECT_EQ(Read(a, 1, 10, -1, &got), 0);
    EXPECT_EQ(got, "last");
    EXPECT_EQ(Read(a, 1, 10, -1, &got), PEERLINK_ERR_FINAL);
    EXPECT_EQ(PeerLink_Write(a, 1, "y", 1), PEERLINK_ERR_FINAL);
}

TEST_F(FakeTransport, ConcurrentWritesNeverInterleave) {
    const int32_t s = fakepl::AddSession();
    constexpr int kThreads = 4, kWrites = 300;
    constexpr size_t kLen = 97;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([s, t] {
            for (int i = 0; i < kWrites; ++i) {
                const std::string msg(kLen, static_cast<char>('A' + t * 8 + i % 8));
                PeerLink_Write(s, 0, msg.data(), static_cast<int32_t>(msg.size()));
            }
        });
    // Waits for all 4 * 300 * 97 = 116400 bytes.
    ASSERT_TRUE(fakepl::WaitWritten(s, 0, kThreads * kWrites * kLen, 10000));
    for (auto &w : writers) w.join();
    const std::string all = fakepl::TakeWritten(s, 0);
    ASSERT_EQ(all.size(), kThreads * kWrites * kLen);
    // In each block of 97, the first character that differs from the block's own must stand
    // exactly where the next block begins; for the last block there must be none. A torn or mixed
    // write would move that position.
    for (size_t off = 0; off < all.size(); off += kLen)
        ASSERT_EQ(all.find_first_not_of(all[off], off),
                  off + kLen < all.size() ? off + kLen : std::string::npos)
            << "write interleaved at " << off;
    EXPECT_EQ(fakepl::CountCalls("PeerLink_Write"), size_t{kThreads * kWrites});
    // TakeWritten above emptied the queue as it returned the bytes.
    EXPECT_EQ(fakepl::Written(s, 0), "");
}

}  // namespace

// PeerLink_Wait on the TCP path: it wakes on bytes for a channel it waits
// on (and only those), on room to write, on the session's end, and times
// out; bad arguments are refused.
#include <chrono>
#include <future>

#include "pl_test_util.h"

using namespace pltest;
using namespace std::chrono_literals;

namespace {

int64_t MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

}  // namespace

TEST(PeerLinkWait, WakesForBytesOnAWatchedChannelOnly) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    // Bytes on channel 5 do not end a wait on channels 1 and 2.
    ASSERT_EQ(PeerLink_Write(p.client, 5, "x", 1), 1);
    uint16_t ready = 0xFFFF;
    EXPECT_EQ(PeerLink_Wait(p.device, 0x06, 0, 0, 200, &ready), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(ready, 0);
    // A write to channel 2 while the device waits ends the wait at once.
    auto waited = std::async(std::launch::async, [&] {
        uint16_t r = 0;
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = PeerLink_Wait(p.device, 0x06, 0, 0, 10000, &r);
        return std::make_tuple(rc, r, MsSince(t0));
    });
    std::this_thread::sleep_for(50ms);  // let it block first: the case is the wake-up
    ASSERT_EQ(PeerLink_Write(p.client, 2, "hello", 5), 5);
    auto [rc, r, ms] = waited.get();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r, 0x04);
    EXPECT_LT(ms, 5000);
    // Already there: no wait; channel 5 reported once it is watched.
    EXPECT_EQ(PeerLink_Wait(p.device, 0x24, 0, 0, 0, &ready), 0);
    EXPECT_EQ(ready, 0x24);
}

TEST(PeerLinkWait, RoomEndAndArguments) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    uint16_t ready = 0;
    // Nothing unsent: room at once, in the high byte.
    EXPECT_EQ(PeerLink_Wait(p.client, 0, 0x01, 0, 0, &ready), 0);
    EXPECT_EQ(ready, 0x0100);
    EXPECT_EQ(PeerLink_Wait(p.client, 0, 0, 0, 0, &ready), PEERLINK_ERR_INVALID_ARG);
    EXPECT_EQ(PeerLink_Wait(0x7ffffff0, 1, 0, 0, 0, &ready), PEERLINK_ERR_INVALID_SESSION);
    // The peer's close ends a wait that nothing else would end.
    auto waited = std::async(std::launch::async,
                             [&] { return PeerLink_Wait(p.device, 0xFF, 0, 0, 10000, nullptr); });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(PeerLink_Close(p.client), 0);
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waited.get(), PEERLINK_ERR_FINAL);
}

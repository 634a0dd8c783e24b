// Data paths of a session: channel isolation, flow control, write
// atomicity, end of stream and read time-outs.
#include <cstring>
#include <map>

#include "pl_test_util.h"

using namespace pltest;

namespace {
constexpr size_t kWindow = 256 * 1024;  // the default receive window per channel
}

// Eight channels in both directions at once, each with its own pattern, so
// a frame put on the wrong channel or bytes reordered show in a digest.
TEST(TransportData, EightChannelsBothWaysKeepTheirBytes) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    constexpr size_t kPerChannel = 3u << 20;
    std::vector<std::thread> threads;
    std::string sent[2][8], got[2][8];
    for (int dir = 0; dir < 2; ++dir) {
        int32_t from = dir ? p.device : p.client, to = dir ? p.client : p.device;
        for (uint8_t ch = 0; ch < 8; ++ch) {
            uint32_t seed = static_cast<uint32_t>(dir * 100 + ch + 1);
            threads.emplace_back([&, from, ch, seed, dir] {
                auto data = RandomBytes(kPerChannel, seed);
                sent[dir][ch] = Sha256(data);
                WriteAll(from, ch, data, seed);
            });
            threads.emplace_back([&, to, ch, seed, dir] {
                got[dir][ch] = Sha256(ReadAll(to, ch, kPerChannel, seed * 7));
            });
        }
    }
    for (auto &t : threads) t.join();
    for (int dir = 0; dir < 2; ++dir)
        for (int ch = 0; ch < 8; ++ch)
            EXPECT_EQ(sent[dir][ch], got[dir][ch]) << "dir " << dir << " channel " << ch;
    uint32_t w = 1, r = 1;
    EXPECT_EQ(PeerLink_Check_Buffer(p.client, 3, &w, &r), 0);
    EXPECT_EQ(r, 0u);
}

// Channel 1's reader does not read at all; channel 2 must still move many
// windows' worth, and channel 1 must hold at most one window on the device.
TEST(TransportData, StalledChannelDoesNotSlowAnother) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    auto stalled = RandomBytes(4 * kWindow, 11);
    WriteAll(p.client, 1, stalled, 1);
    auto flowing = RandomBytes(32 * kWindow, 12);
    auto reader =
        std::async(std::launch::async, [&] { return ReadAll(p.device, 2, flowing.size(), 3); });
    WriteAll(p.client, 2, flowing, 2);
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready)
        << "channel 2 stalled behind channel 1";
    EXPECT_EQ(reader.get(), flowing);

    uint32_t w = 0, r = 0;
    ASSERT_EQ(PeerLink_Check_Buffer(p.device, 1, nullptr, &r), 0);
    EXPECT_LE(r, kWindow);
    ASSERT_EQ(PeerLink_Check_Buffer(p.client, 1, &w, nullptr), 0);
    EXPECT_GE(w, stalled.size() - kWindow);  // beyond one window it waits for credit
    EXPECT_EQ(ReadAll(p.device, 1, stalled.size(), 4), stalled);
}

// One Read of four windows: it must consume as bytes arrive and grant
// credit back, or it would wait for ever.
TEST(TransportData, ReadLargerThanWindowCompletes) {
    Env env("keepalive=30;timeout=60");  // no keepalive wake-ups to hide a missing credit grant
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    auto data = RandomBytes(4 * kWindow + 5, 21);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(data.size());
        int32_t size = static_cast<int32_t>(buf.size());
        int32_t rc = PeerLink_Read(p.device, 5, reinterpret_cast<char *>(buf.data()), &size, 15000);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(size, static_cast<int32_t>(buf.size()));
        return buf;
    });
    WriteAll(p.client, 5, data, 22);
    EXPECT_EQ(reader.get(), data);
}

// Four threads write self-describing records on one channel; every record
// must arrive whole and each writer's records in order.
TEST(TransportData, ConcurrentWritesOnOneChannelNeverInterleave) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    constexpr int kWriters = 4, kRecords = 400;
    auto fillRecord = [](uint32_t writer, uint32_t seq, std::vector<uint8_t> &rec) {
        uint32_t len = 12 + (writer * 7919 + seq * 104729) % 65000;
        rec.resize(len);
        uint32_t hdr[3] = {len, writer, seq};
        std::memcpy(rec.data(), hdr, 12);
        for (uint32_t i = 12; i < len; ++i) rec[i] = static_cast<uint8_t>(writer * 31 + seq + i);
    };
    std::vector<std::thread> writers;
    size_t total = 0;
    for (uint32_t w = 0; w < kWriters; ++w)
        for (uint32_t s = 0; s < kRecords; ++s) total += 12 + (w * 7919 + s * 104729) % 65000;
    auto reader = std::async(std::launch::async, [&] { return ReadAll(p.device, 3, total, 5); });
    for (uint32_t w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            std::vector<uint8_t> rec;
            for (uint32_t s = 0; s < kRecords; ++s) {
                fillRecord(w, s, rec);
                int32_t r;
                while ((r = PeerLink_Write(p.client, 3, reinterpret_cast<char *>(rec.data()),
                                           static_cast<int32_t>(rec.size()))) ==
                       PEERLINK_ERR_QUEUE_FULL)
                    std::this_thread::sleep_for(1ms);
                ASSERT_EQ(r, static_cast<int32_t>(rec.size()));
            }
        });
    for (auto &t : writers) t.join();
    std::vector<uint8_t> stream = reader.get();
    uint32_t next[kWriters] = {};
    std::vector<uint8_t> expect;
    for (size_t off = 0; off < stream.size();) {
        uint32_t hdr[3];
        ASSERT_LE(off + 12, stream.size());
        std::memcpy(hdr, stream.data() + off, 12);
        ASSERT_LT(hdr[1], static_cast<uint32_t>(kWriters)) << "record boundary lost at " << off;
        ASSERT_EQ(hdr[2], next[hdr[1]]++) << "writer " << hdr[1];
        fillRecord(hdr[1], hdr[2], expect);
        ASSERT_EQ(hdr[0], expect.size());
        ASSERT_EQ(0, std::memcmp(stream.data() + off, expect.data(), expect.size()))
            << "record torn at " << off;
        off += expect.size();
    }
    for (uint32_t n : next) EXPECT_EQ(n, static_cast<uint32_t>(kRecords));
}

// The device writes and closes at once: the client still reads every byte
// (Close flushes), then gets the final code from Read, Write and Check.
TEST(TransportData, RemoteCloseGivesFinalAfterBufferedBytes) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    auto data = RandomBytes(3 * kWindow, 31);  // more than one window: Close must wait for credit
    auto closer = std::async(std::launch::async, [&] {
        WriteAll(p.device, 0, data, 32);
        return PeerLink_Close(p.device);
    });
    EXPECT_EQ(ReadAll(p.client, 0, data.size(), 33), data);
    EXPECT_EQ(closer.get(), 0);
    char b[4];
    int32_t size = 4;
    EXPECT_EQ(PeerLink_Read(p.client, 0, b, &size, 5000), PEERLINK_ERR_FINAL);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(PeerLink_Check(p.client, nullptr), PEERLINK_ERR_FINAL);
    EXPECT_EQ(PeerLink_Write(p.client, 0, b, 4), PEERLINK_ERR_FINAL);
    EXPECT_EQ(PeerLink_Check_Buffer(p.client, 0, nullptr, nullptr), PEERLINK_ERR_FINAL);
    EXPECT_EQ(PeerLink_Close(p.client), 0);
}

// Thousands of small messages back and forth, each waited for much less
// than the I/O thread's longest idle poll: a lost wake-up of the I/O thread
// makes one of them time out.
TEST(TransportData, SmallRoundTripsNeverStall) {
    Env env("keepalive=30;timeout=60");
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    constexpr int kRounds = 3000;
    auto echo = std::async(std::launch::async, [&] {
        char m[64];
        for (int i = 0; i < kRounds; ++i) {
            int32_t n = 64;
            int32_t r = PeerLink_Read(p.device, 0, m, &n, 500);
            if (r != 0) return r;
            if (PeerLink_Write(p.device, 0, m, 64) != 64) return -1;
        }
        return 0;
    });
    char m[64] = {};
    for (int i = 0; i < kRounds; ++i) {
        std::memcpy(m, &i, sizeof i);
        ASSERT_EQ(PeerLink_Write(p.client, 0, m, 64), 64);
        int32_t n = 64;
        ASSERT_EQ(PeerLink_Read(p.client, 0, m, &n, 500), 0) << "round " << i;
        int back;
        std::memcpy(&back, m, sizeof back);
        ASSERT_EQ(back, i);
    }
    EXPECT_EQ(echo.get(), 0);
}

// Partial reads on time-out keep what they took; 0 does not wait.
TEST(TransportData, ReadTimeOutReportsWhatItTook) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    char buf[8] = {};
    int32_t size = 8;
    EXPECT_EQ(PeerLink_Read(p.device, 4, buf, &size, 0), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(size, 0);
    ASSERT_EQ(PeerLink_Write(p.client, 4, "abc", 3), 3);
    uint32_t r = 0;
    auto until = Clock::now() + 5s;
    while (PeerLink_Check_Buffer(p.device, 4, nullptr, &r) == 0 && r < 3 && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(r, 3u);
    size = 8;
    auto t0 = Clock::now();
    EXPECT_EQ(PeerLink_Read(p.device, 4, buf, &size, 200), PEERLINK_ERR_TIME_OUT);
    EXPECT_GE(Clock::now() - t0, 190ms);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    ASSERT_EQ(PeerLink_Check_Buffer(p.device, 4, nullptr, &r), 0);
    EXPECT_EQ(r, 0u);
}

// Unsent bytes per channel are capped; the cap frees up as the peer reads.
TEST(TransportData, WriteQueueIsCapped) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    std::vector<char> chunk(65536, 'x');
    size_t accepted = 0;
    int32_t r = 0;
    for (int i = 0; i < 400; ++i) {
        r = PeerLink_Write(p.client, 6, chunk.data(), static_cast<int32_t>(chunk.size()));
        if (r < 0) break;
        accepted += static_cast<size_t>(r);
    }
    EXPECT_EQ(r, PEERLINK_ERR_QUEUE_FULL);
    EXPECT_GE(accepted, 16u << 20);
    EXPECT_LE(accepted, (16u << 20) + kWindow);
    EXPECT_EQ(PeerLink_Write(p.client, 7, chunk.data(), (16 << 20) + 1), PEERLINK_ERR_QUEUE_FULL);
    EXPECT_EQ(PeerLink_Write(p.client, 7, chunk.data(), 100), 100)
        << "another channel is not affected";
    std::vector<uint8_t> sink = ReadAll(p.device, 6, accepted, 1);
    EXPECT_EQ(sink.size(), accepted);
    EXPECT_EQ(PeerLink_Write(p.client, 6, chunk.data(), 1000), 1000);
}

// Arguments outside the contract are refused without harm.
TEST(TransportData, BadArgumentsAreRefused) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    Pair p = env.Connect();
    char b[4];
    int32_t size = 4;
    EXPECT_EQ(PeerLink_Write(p.client, 8, b, 4), PEERLINK_ERR_INVALID_CHANNEL);
    EXPECT_EQ(PeerLink_Read(p.client, 200, b, &size, 0), PEERLINK_ERR_INVALID_CHANNEL);
    EXPECT_EQ(PeerLink_Check_Buffer(p.client, 8, nullptr, nullptr), PEERLINK_ERR_INVALID_CHANNEL);
    EXPECT_EQ(PeerLink_Write(p.client, 0, nullptr, 4), PEERLINK_ERR_INVALID_ARG);
    EXPECT_EQ(PeerLink_Write(p.client, 0, b, -1), PEERLINK_ERR_INVALID_ARG);
    EXPECT_EQ(PeerLink_Read(p.client, 0, b, nullptr, 0), PEERLINK_ERR_INVALID_ARG);
    EXPECT_EQ(PeerLink_Write(p.client, 0, b, 0), 0);
}

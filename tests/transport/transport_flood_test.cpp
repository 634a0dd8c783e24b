// Floods from a peer that never reads what it is sent, or never grants
// credit: the session it floods must hold a bounded amount of memory (this
// process's resident set, read from /proc, may grow by less than 16 MiB;
// 32 MiB where the write queues' own 24 MiB cap is what holds) and a
// legitimate session of the same process keeps moving data meanwhile.
//
// The hostile peer is a raw socket speaking plain frames (tls=off); it plays
// the device against our client, or the client against our device.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>

#include "pl_test_util.h"

using namespace pltest;

namespace {

constexpr uint32_t kWindow = 256 * 1024;  // our receive window per channel (the default)
constexpr long kBoundKb = 16 * 1024;      // allowed growth of the resident set
constexpr long kGiveUpKb = 64 * 1024;     // a flood stops here: the fault is shown
constexpr uint32_t kReq = 36;             // a request, and its answer (as CMD_WIRE_OPEN's)

long RssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The peak resident set from construction to Stop, sampled every 2 ms.
class RssPeak {
   public:
    RssPeak() : base_(RssKb()), peak_(base_) {
        t_ = std::thread([this] {
            while (!stop_) {
                long now = RssKb();
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(2ms);  // sampling, not waiting
            }
        });
    }
    ~RssPeak() { Stop(); }
    void Stop() {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }
    long Growth() const { return peak_ - base_; }
    bool OverGiveUp() const { return peak_ - base_ > kGiveUpKb; }

   private:
    long base_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

void PutBe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void AppendFrame(std::vector<uint8_t> &out, uint8_t type, uint8_t ch, const void *payload,
                 uint32_t len) {
    size_t at = out.size();
    out.resize(at + 8 + len);
    out[at] = type;
    out[at + 1] = ch;
    PutBe32(&out[at + 4], len);
    if (len > 0) std::memcpy(&out[at + 8], payload, len);
}

std::vector<uint8_t> Hello(uint8_t type, uint32_t window, const std::string &did) {
    std::vector<uint8_t> body{'P', 'L', 'N', 'K', 0, 2, 0, 0, 0, 0, 0, 0};  // version 2
    PutBe32(&body[8], window);
    body.push_back(static_cast<uint8_t>(did.size()));
    body.insert(body.end(), did.begin(), did.end());
    std::vector<uint8_t> f;
    AppendFrame(f, type, 0, body.data(), static_cast<uint32_t>(body.size()));
    return f;
}

bool SendAll(int s, const std::vector<uint8_t> &b) {
    for (size_t off = 0; off < b.size();) {
        long n = tsock::Send(s, b.data() + off, b.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Which end the raw peer plays.
enum class Hostile { kDevice, kClient };

// A session of ours whose other end is the raw socket `raw`, which announces
// a receive window of 64 MiB (so our sends never wait for its credit) and
// reads nothing from here on.
struct RawSession {
    int32_t handle = 0;
    int raw = -1;
    ~RawSession() { tsock::Close(raw); }
};

RawSession OpenRaw(Env &env, Hostile side, uint32_t window = 64u << 20) {
    RawSession r;
    if (side == Hostile::kClient) {
        auto dev =
            std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 10, 0, 0, ""); });
        r.raw = tsock::ConnectLoopback(env.Port());
        EXPECT_TRUE(SendAll(r.raw, Hello(6, window, "DEV1")));
        r.handle = dev.get();
    } else {
        uint16_t port = 0;
        int l = tsock::ListenLoopback(0, &port);
        env.SetDir({{"DEV1", env.Port()}, {"EVIL", port}});
        auto cli = std::async(std::launch::async, [] { return PeerLink_Connect("EVIL", 1, 0); });
        r.raw = tsock::Accept(l);
        tsock::Close(l);
        EXPECT_TRUE(SendAll(r.raw, Hello(7, window, "EVIL")));
        r.handle = cli.get();
    }
    EXPECT_GT(r.handle, 0) << PeerLink_ErrorText(r.handle);
    return r;
}

// Moves data both ways over a legitimate pair until told to stop, checking
// every byte; Stop returns the bytes moved, or 0 after a fault. It returns
// from construction once each way has moved its first megabyte, so that its
// own buffers are part of a resident set measured after it.
class LegitTraffic {
   public:
    explicit LegitTraffic(Pair p) : p_(p) {
        for (int dir = 0; dir < 2; ++dir)
            t_.emplace_back([this, dir] {
                int32_t from = dir ? p_.device : p_.client, to = dir ? p_.client : p_.device;
                auto data = RandomBytes(1 << 20, 40u + static_cast<uint32_t>(dir));
                std::vector<uint8_t> got(data.size());
                bool counted = false;
                // A fault before the first megabyte still releases the constructor.
                struct Release {
                    std::latch &l;
                    bool &done;
                    ~Release() {
                        if (!done) l.count_down();
                    }
                } release{started_, counted};
                while (!stop_) {
                    if (PeerLink_Write(from, 2, reinterpret_cast<const char *>(data.data()),
                                       static_cast<int32_t>(data.size())) !=
                        static_cast<int32_t>(data.size())) {
                        failed_ = true;
                        return;
                    }
                    int32_t size = static_cast<int32_t>(got.size());
                    if (PeerLink_Read(to, 2, reinterpret_cast<char *>(got.data()), &size, 10000) !=
                            0 ||
                        got != data) {
                        failed_ = true;
                        return;
                    }
                    moved_ += data.size();
                    if (!counted) started_.count_down();
                    counted = true;
                }
            });
        started_.wait();
    }
    ~LegitTraffic() { Stop(); }
    uint64_t Stop() {
        stop_ = true;
        for (auto &t : t_)
            if (t.joinable()) t.join();
        return failed_ ? 0 : moved_.load();
    }

   private:
    Pair p_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<uint64_t> moved_{0};
    std::latch started_{2};
    std::vector<std::thread> t_;
};

class Flood : public ::testing::TestWithParam<Hostile> {};

// 256 MiB of pings, nothing read: the session answers the latest one and
// owes no more than that.
TEST_P(Flood, PingsNeverReadHoldOnePong) {
    Env env("tls=off;keepalive=1;timeout=5");
    ASSERT_EQ(env.InitResult(), 0);
    Pair legit = env.Connect();
    RawSession bad = OpenRaw(env, GetParam());
    ASSERT_GT(bad.handle, 0);

    std::vector<uint8_t> burst;  // 1 MiB of pings, each with a cookie of its own
    for (uint64_t i = 0; burst.size() < (1u << 20); ++i) {
        uint8_t cookie[8];
        PutBe32(cookie, static_cast<uint32_t>(i >> 32));
        PutBe32(cookie + 4, static_cast<uint32_t>(i));
        AppendFrame(burst, 3, 0, cookie, 8);
    }
    LegitTraffic traffic(legit);
    RssPeak rss;
    int sent = 0;
    for (; sent < 256 && !rss.OverGiveUp(); ++sent)
        if (!SendAll(bad.raw, burst)) break;
    int32_t code = PeerLink_Check(bad.handle, nullptr);
    rss.Stop();
    EXPECT_GT(traffic.Stop(), 0u) << "the legitimate session failed beside the flood";
    std::printf("resident set grew by %ld KiB over %d MiB of pings\n", rss.Growth(), sent);
    EXPECT_LT(rss.Growth(), kBoundKb) << "after " << sent << " MiB of pings";
    EXPECT_EQ(sent, 256) << "the flood was cut short: " << PeerLink_ErrorText(code);
    EXPECT_TRUE(code == 0 || code == PEERLINK_ERR_PROTOCOL) << PeerLink_ErrorText(code);
    EXPECT_EQ(PeerLink_Check(legit.client, nullptr), 0);
}

// The peer sends 36-byte requests on every channel and never reads; our
// application answers each with 36 bytes, as the tunnel's reader answers
// open requests it refuses. The peer knows exactly what we consumed and
// sends as far as the credit that consumption would return, which it never
// reads: that credit stays in our queue once the socket is full, so the
// peer soon sends past the credit it was sent, and the session ends with a
// protocol error instead of queueing answers without end.
TEST_P(Flood, RequestsNeverReadAreBoundedByCredit) {
    Env env("tls=off;keepalive=1;timeout=5");
    ASSERT_EQ(env.InitResult(), 0);
    Pair legit = env.Connect();
    RawSession bad = OpenRaw(env, GetParam());
    ASSERT_GT(bad.handle, 0);

    std::mutex mu;
    std::condition_variable cv;
    uint64_t consumed[8] = {};  // guarded by mu
    bool over = false;          // guarded by mu
    std::vector<std::thread> answerers;
    for (uint8_t ch = 0; ch < 8; ++ch)
        answerers.emplace_back([&, ch] {
            char req[kReq];
            for (;;) {
                int32_t size = kReq;
                if (PeerLink_Read(bad.handle, ch, req, &size, -1) != 0) break;
                PeerLink_Write(bad.handle, ch, req, kReq);  // QUEUE_FULL drops it, as the reader
                std::lock_guard lk(mu);
                consumed[ch] += kReq;
                cv.notify_all();
            }
            std::lock_guard lk(mu);
            over = true;
            cv.notify_all();
        });

    LegitTraffic traffic(legit);
    RssPeak rss;
    uint64_t sent[8] = {};
    uint64_t total = 0;
    const uint64_t kBudget = 64u << 20;  // far past what the socket can take
    bool sendFailed = false;
    std::vector<uint8_t> batch;
    while (total < kBudget && !rss.OverGiveUp() && !sendFailed) {
        uint64_t allow[8];
        {
            std::unique_lock lk(mu);
            // Credit a reader returns: the window, plus what it consumed
            // less half a window (grants come in quarter windows).
            auto allowance = [&](int c) {
                return kWindow + (consumed[c] > kWindow / 2 ? consumed[c] - kWindow / 2 : 0);
            };
            auto room = [&] {
                for (int c = 0; c < 8; ++c)
                    if (sent[c] + kReq <= allowance(c)) return true;
                return false;
            };
            if (!cv.wait_for(lk, 10s, [&] { return over || room(); }) || over) break;
            for (int c = 0; c < 8; ++c) allow[c] = allowance(c);
        }
        batch.clear();
        uint8_t req[kReq] = {};
        for (uint8_t c = 0; c < 8; ++c)
            for (int k = 0; k < 1024 && sent[c] + kReq <= allow[c]; ++k) {
                AppendFrame(batch, 1, c, req, kReq);
                sent[c] += kReq;
                total += kReq;
            }
        if (!batch.empty() && !SendAll(bad.raw, batch)) sendFailed = true;
    }
    int32_t code = 0;
    {
        // The session ends on the frame past its credit; the answerers see it.
        std::unique_lock lk(mu);
        cv.wait_for(lk, 10s, [&] { return over; });
        code = PeerLink_Check(bad.handle, nullptr);
    }
    rss.Stop();
    EXPECT_GT(traffic.Stop(), 0u) << "the legitimate session failed beside the flood";
    std::printf("resident set grew by %ld KiB over %llu KiB of requests\n", rss.Growth(),
                static_cast<unsigned long long>(total >> 10));
    EXPECT_LT(rss.Growth(), kBoundKb) << "after " << (total >> 10) << " KiB of requests";
    EXPECT_EQ(code, PEERLINK_ERR_PROTOCOL) << PeerLink_ErrorText(code);
    EXPECT_EQ(PeerLink_Check(legit.client, nullptr), 0);
    PeerLink_ForceClose(bad.handle);
    for (auto &t : answerers) t.join();
}

// The peer reads all we send and keeps to the credit it is sent, but grants
// none back beyond the smallest window: every answer of ours waits. The
// session's queues together stop at their cap (Write says QUEUE_FULL, the
// answer is dropped) while the session stays up.
TEST_P(Flood, CreditWithheldBoundsTheWriteQueue) {
    Env env("tls=off;keepalive=1;timeout=5");
    ASSERT_EQ(env.InitResult(), 0);
    Pair legit = env.Connect();
    RawSession bad = OpenRaw(env, GetParam(), 4096);
    ASSERT_GT(bad.handle, 0);

    std::mutex mu;
    std::condition_variable cv;
    uint64_t credit[8];  // guarded by mu: what the peer may send, per channel
    for (auto &c : credit) c = kWindow;
    bool closed = false;  // guarded by mu
    std::thread drain([&] {
        // Reads everything, keeping only the credit frames' increments.
        std::vector<uint8_t> in;
        uint8_t buf[65536];
        for (;;) {
            long n = tsock::Recv(bad.raw, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
            size_t at = 0;
            while (in.size() - at >= 8) {
                uint32_t len = (uint32_t{in[at + 4]} << 24) | (uint32_t{in[at + 5]} << 16) |
                               (uint32_t{in[at + 6]} << 8) | in[at + 7];
                if (in.size() - at < 8 + len) break;
                if (in[at] == 2 && len == 4) {
                    const uint8_t *q = &in[at + 8];
                    uint32_t inc = (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) |
                                   (uint32_t{q[2]} << 8) | q[3];
                    std::lock_guard lk(mu);
                    credit[in[at + 1] & 7] += inc;
                    cv.notify_all();
                }
                at += 8 + len;
            }
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        }
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
    });
    uint64_t answered = 0;  // guarded by mu
    std::atomic<uint64_t> full{0};
    std::vector<std::thread> answerers;
    for (uint8_t ch = 0; ch < 8; ++ch)
        answerers.emplace_back([&, ch] {
            char req[kReq];
            for (;;) {
                int32_t size = kReq;
                if (PeerLink_Read(bad.handle, ch, req, &size, -1) != 0) break;
                int32_t w = PeerLink_Write(bad.handle, ch, req, kReq);
                if (w == PEERLINK_ERR_QUEUE_FULL) ++full;
                std::lock_guard lk(mu);
                ++answered;
                cv.notify_all();
            }
        });

    LegitTraffic traffic(legit);
    RssPeak rss;
    uint64_t sent[8] = {};
    const uint64_t kRequests = 600000;  // answers worth some 50 MiB queued if nothing caps them
    uint64_t total = 0;
    std::vector<uint8_t> batch;
    uint8_t req[kReq] = {};
    while (total < kRequests && !rss.OverGiveUp()) {
        uint64_t allow[8];
        {
            std::unique_lock lk(mu);
            auto room = [&] {
                for (int c = 0; c < 8; ++c)
                    if (sent[c] + kReq <= credit[c]) return true;
                return false;
            };
            if (!cv.wait_for(lk, 10s, [&] { return closed || room(); }) || closed) break;
            std::copy(credit, credit + 8, allow);
        }
        batch.clear();
        for (uint8_t c = 0; c < 8; ++c)
            for (int k = 0; k < 1024 && sent[c] + kReq <= allow[c] && total < kRequests; ++k) {
                AppendFrame(batch, 1, c, req, kReq);
                sent[c] += kReq;
                ++total;
            }
        if (!SendAll(bad.raw, batch)) break;
    }
    {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 20s, [&] { return closed || answered == total; });
    }
    rss.Stop();
    std::printf("resident set grew by %ld KiB over %llu requests, %llu answers refused\n",
                rss.Growth(), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(full.load()));
    EXPECT_GT(traffic.Stop(), 0u) << "the legitimate session failed beside the flood";
    EXPECT_EQ(total, kRequests);
    EXPECT_LT(rss.Growth(), 32 * 1024) << "the session's queues passed their cap";
    EXPECT_GT(full.load(), 0u);
    EXPECT_EQ(PeerLink_Check(bad.handle, nullptr), 0) << "the peer kept to the protocol";
    EXPECT_EQ(PeerLink_Check(legit.client, nullptr), 0);
    PeerLink_ForceClose(bad.handle);
    tsock::ShutdownBoth(bad.raw);
    for (auto &t : answerers) t.join();
    drain.join();
}

INSTANTIATE_TEST_SUITE_P(Against, Flood, ::testing::Values(Hostile::kDevice, Hostile::kClient),
                         [](const auto &i) {
                             return i.param == Hostile::kDevice ? "HostileDevice" : "HostileClient";
                         });

}  // namespace

// Receive windows that follow the path: the growth rule alone on a clock of
// the test's own, then a session of ours against a raw peer (tls=off) that
// plays a long path: every frame it receives takes effect a fixed delay
// after it arrived (credit becomes usable, a ping is answered), so our
// session measures a round trip of about that delay. The peer sends as fast
// as the credit it has been given allows and tracks that credit, which is
// what our receive window lets it have outstanding.
#include <cstring>
#include <deque>

#include "pl_frame.h"
#include "pl_test_util.h"

using namespace pltest;

namespace {

constexpr uint32_t kStart = 256 * 1024;  // the default starting window
constexpr uint32_t kCap = pl::kGrowWindowCap;

// ---- the rule alone -----------------------------------------------------------

// Feeds grants of a quarter window, `usPerWindow` apart per window, and
// returns the window after `grants` of them.
uint32_t Drive(pl::WindowGrowth &g, uint32_t window, int64_t usPerWindow, int64_t rttUs, int grants,
               uint64_t *room) {
    int64_t now = 1000000;
    for (int i = 0; i < grants; ++i) {
        now += usPerWindow / 4;
        uint32_t more = g.OnGrant(window / 4, now, window, rttUs, *room);
        window += more;
        *room -= more;
    }
    return window;
}

TEST(TransportWindow, GrowthRuleDoublesOnlyWhenTheWindowIsTheLimit) {
    struct Case {
        const char *what;
        uint32_t window;
        int64_t usPerWindow, rttUs;
        uint64_t room;
        uint32_t expect;  // after 40 quarter-window grants
    } cases[] = {
        {"reader keeps up on a 100 ms path: doubles up to the cap", kStart, 100000, 100000,
         1u << 30, kCap},
        {"a window in just under two round trips still grows", kStart, 199000, 100000, 1u << 30,
         kCap},
        {"a slow reader (a window in two round trips or more) keeps its window", kStart, 200000,
         100000, 1u << 30, kStart},
        {"no round trip measured yet: no growth", kStart, 1000, 0, 1u << 30, kStart},
        {"the session's room stops it part way", kStart, 1000, 100000, 3u << 20,
         kStart + (3u << 20)},
        {"no room left: no growth", kStart, 1000, 100000, 0, kStart},
        {"a starting window at the cap stays", kCap, 1000, 100000, 1u << 30, kCap},
        {"a starting window above the cap stays", 2 * kCap, 1000, 100000, 1u << 30, 2 * kCap},
        {"6 MiB grows to the cap, not to 12", 6u << 20, 1000, 100000, 1u << 30, kCap},
    };
    for (const Case &c : cases) {
        pl::WindowGrowth g;
        uint64_t room = c.room;
        EXPECT_EQ(Drive(g, c.window, c.usPerWindow, c.rttUs, 40, &room), c.expect) << c.what;
    }
}

TEST(TransportWindow, GrowthRuleMeasuresFromTheFirstGrantAndDoublesOncePerWindow) {
    pl::WindowGrowth g;
    const int64_t rtt = 50000;
    // The first grant comes after an idle minute: it only starts the clock.
    EXPECT_EQ(g.OnGrant(kStart / 4, 60000000, kStart, rtt, 1u << 30), 0u);
    // Three more quarters: not yet a whole window since the start.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(g.OnGrant(kStart / 4, 60000000 + i * 1000, kStart, rtt, 1u << 30), 0u);
    // The fourth completes it, well within two round trips: doubles once.
    EXPECT_EQ(g.OnGrant(kStart / 4, 60005000, kStart, rtt, 1u << 30), kStart);
    // The next window is measured afresh, at the new size.
    EXPECT_EQ(g.OnGrant(kStart, 60006000, 2 * kStart, rtt, 1u << 30), 0u);
    EXPECT_EQ(g.OnGrant(kStart, 60007000, 2 * kStart, rtt, 1u << 30), 2 * kStart);
}

// ---- a session against a raw peer on an emulated long path ----------------------

void PutBe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::vector<uint8_t> Frame(uint8_t type, uint8_t ch, const void *payload, uint32_t len) {
    std::vector<uint8_t> f(8 + len);
    f[0] = type;
    f[1] = ch;
    PutBe32(&f[4], len);
    if (len > 0) std::memcpy(&f[8], payload, len);
    return f;
}

std::vector<uint8_t> Hello(uint8_t type, uint32_t window, const std::string &did) {
    std::vector<uint8_t> f;
    pl::AppendHello(f, type, pl::kProtocolVersion, window, did);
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

// The raw end. One thread (the test's) drives it.
class PathPeer {
   public:
    PathPeer(int raw, std::chrono::milliseconds delay) : raw_(raw), delay_(delay) {}
    ~PathPeer() { tsock::Close(raw_); }

    // Sends n bytes on ch as the credit allows, answering the session's
    // pings, with every received frame taking effect `delay` after it
    // came. false: the connection ended first.
    bool Send(uint8_t ch, uint64_t n) {
        static const std::vector<uint8_t> zeros(pl::kMaxDataPayload);
        uint64_t sent = 0;
        while (sent < n) {
            if (!Pump(0, false)) return false;
            if (credit_[ch] == 0) {
                if (!Pump(NextDueMs(), false)) return false;
                continue;
            }
            auto k = static_cast<uint32_t>(
                std::min<uint64_t>({credit_[ch], pl::kMaxDataPayload, n - sent}));
            if (!SendAll(raw_, Frame(1, ch, zeros.data(), k))) return false;
            credit_[ch] -= k;
            sent += k;
        }
        return true;
    }

    // Pings and takes in everything up to the pong at once (no delay): the
    // credit the session had granted before it saw the ping is then known.
    bool Sync() {
        uint8_t cookie[8] = {0, 0, 0, 0, 0, 0, 0x5e, 0x11};
        if (!SendAll(raw_, Frame(3, 0, cookie, 8))) return false;
        synced_ = false;
        while (!synced_)
            if (!Pump(1000, true)) return false;
        return true;
    }

    // The credit we have (what the window lets us have outstanding now) and
    // the most we ever had, per channel.
    uint64_t Credit(uint8_t ch) const { return credit_[ch]; }
    uint64_t MaxCredit(uint8_t ch) const { return maxCredit_[ch]; }
    void SetCredit(uint8_t ch, uint64_t c) { credit_[ch] = maxCredit_[ch] = c; }

    // Waits for the other end to close the connection (false: it did not).
    bool WaitClosed() {
        for (int i = 0; i < 100; ++i)
            if (!Pump(100, true)) return true;
        return false;
    }

    int Raw() const { return raw_; }

   private:
    struct Due {
        Clock::time_point at;
        std::vector<uint8_t> frame;
    };

    int NextDueMs() const {
        if (due_.empty()) return 100;
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(due_.front().at - Clock::now())
                .count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, 100));
    }

    // Waits up to waitMs for bytes, queues the frames they complete, and
    // applies those that are due (all of them when now is true).
    bool Pump(int waitMs, bool now) {
        if (tsock::WaitReadable(raw_, waitMs) > 0) {
            uint8_t buf[65536];
            long r = tsock::Recv(raw_, buf, sizeof buf);
            if (r <= 0) return false;
            in_.insert(in_.end(), buf, buf + r);
            size_t used = 0;
            pl::ParsedFrame f;
            while (pl::ParseFrame(in_.data() + used, in_.size() - used, &f) ==
                   pl::ParseStatus::kOk) {
                due_.push_back(
                    {Clock::now() + delay_,
                     std::vector<uint8_t>(in_.begin() + static_cast<long>(used),
                                          in_.begin() + static_cast<long>(used + f.total))});
                used += f.total;
            }
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(used));
        }
        while (!due_.empty() && (now || due_.front().at <= Clock::now())) {
            std::vector<uint8_t> fr = std::move(due_.front().frame);
            due_.pop_front();
            const uint8_t type = fr[0], ch = fr[1];
            if (type == pl::kCredit) {
                credit_[ch] += pl::LoadBe32(&fr[8]);
                maxCredit_[ch] = std::max(maxCredit_[ch], credit_[ch]);
            } else if (type == pl::kPing) {
                if (!SendAll(raw_, Frame(pl::kPong, 0, &fr[8], 8))) return false;
            } else if (type == pl::kPong) {
                synced_ = true;
            }
        }
        return true;
    }

    const int raw_;
    const std::chrono::milliseconds delay_;
    std::vector<uint8_t> in_;
    std::deque<Due> due_;
    uint64_t credit_[8] = {kStart, kStart, kStart, kStart, kStart, kStart, kStart, kStart};
    uint64_t maxCredit_[8] = {kStart, kStart, kStart, kStart, kStart, kStart, kStart, kStart};
    bool synced_ = false;
};

// A device session of ours whose client is a raw socket announcing kStart.
struct DeviceSide {
    int32_t device = 0;
    int raw = -1;
};

DeviceSide OpenDevice(Env &env) {
    DeviceSide d;
    auto dev = std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 10, 0, 0, ""); });
    // The device listens from its first Listen on: connect once it does.
    for (int i = 0; i < 500 && d.raw < 0; ++i) {
        d.raw = tsock::ConnectLoopback(env.Port());
        if (d.raw < 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(SendAll(d.raw, Hello(pl::kHello, kStart, "DEV1")));
    d.device = dev.get();
    EXPECT_GT(d.device, 0) << PeerLink_ErrorText(d.device);
    // Take in the accept (its window is not what this test looks at).
    std::vector<uint8_t> in;
    pl::ParsedFrame f;
    while (pl::ParseFrame(in.data(), in.size(), &f) != pl::ParseStatus::kOk) {
        uint8_t b[64];
        if (tsock::WaitReadable(d.raw, 5000) <= 0) break;
        long r = tsock::Recv(d.raw, b, 1);  // one byte at a time: nothing after it is taken
        if (r <= 0) break;
        in.insert(in.end(), b, b + r);
    }
    EXPECT_EQ(f.h.type, pl::kHelloAccept);
    return d;
}

// Reads n bytes from ch of the session; `pace` (if not zero) after each
// piece of `piece` bytes: the application's own speed.
std::thread Reader(int32_t h, uint8_t ch, uint64_t n, size_t piece, std::chrono::milliseconds pace,
                   std::atomic<uint64_t> *got) {
    return std::thread([=] {
        std::vector<char> buf(piece);
        while (got->load() < n) {
            auto want = static_cast<int32_t>(std::min<uint64_t>(piece, n - got->load()));
            int32_t size = want;
            int32_t r = PeerLink_Read(h, ch, buf.data(), &size, 10000);
            got->fetch_add(static_cast<uint64_t>(size));
            if (r != 0 && r != PEERLINK_ERR_TIME_OUT) return;
            if (pace.count() > 0) std::this_thread::sleep_for(pace);  // the reader is slow
        }
    });
}

constexpr auto kDelay = 20ms;

// A reader that keeps up on a 20 ms path: the window grows past its start
// and stays within the cap; the grown credit is honoured to its last byte,
// and a byte beyond it still ends the session.
TEST(TransportWindow, GrowsWhenTheReaderKeepsUpAndStillCutsOffBeyondIt) {
    Env env("tls=off;keepalive=1;timeout=5");
    ASSERT_EQ(env.InitResult(), 0);
    DeviceSide d = OpenDevice(env);
    ASSERT_GT(d.device, 0);
    PathPeer peer(d.raw, kDelay);
    constexpr uint64_t kBytes = 48u << 20;
    std::atomic<uint64_t> got{0};
    std::thread reader = Reader(d.device, 3, kBytes, 1 << 20, 0ms, &got);
    ASSERT_TRUE(peer.Send(3, kBytes));
    reader.join();
    ASSERT_EQ(got.load(), kBytes);
    ASSERT_TRUE(peer.Sync());
    const uint64_t grown = peer.Credit(3);  // nothing unread: about the whole window
    std::printf("window after %llu MiB: at least %llu KiB (largest credit %llu KiB)\n",
                static_cast<unsigned long long>(kBytes >> 20),
                static_cast<unsigned long long>(grown >> 10),
                static_cast<unsigned long long>(peer.MaxCredit(3) >> 10));
    EXPECT_GT(grown, uint64_t{kStart}) << "the window did not grow";
    EXPECT_LE(peer.MaxCredit(3), uint64_t{kCap}) << "the window passed its cap";
    EXPECT_EQ(peer.MaxCredit(5), uint64_t{kStart}) << "an idle channel's window grew";

    // Nobody reads now. All of the grown credit is accepted...
    ASSERT_TRUE(peer.Send(3, grown));
    ASSERT_TRUE(peer.Sync()) << "the session ended within its credit";
    EXPECT_EQ(PeerLink_Check(d.device, nullptr), 0);
    // ...and one byte past it ends the session.
    uint8_t one = 1;
    ASSERT_TRUE(SendAll(peer.Raw(), Frame(pl::kData, 3, &one, 1)));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(PeerLink_Check(d.device, nullptr), PEERLINK_ERR_PROTOCOL);
    PeerLink_ForceClose(d.device);
}

// A reader that takes 8 KiB every 5 ms (at most 1.6 MB/s: a window in 160
// ms, eight round trips) on the same path: the window stays as it started.
TEST(TransportWindow, SlowReaderKeepsTheStartingWindow) {
    Env env("tls=off;keepalive=1;timeout=5");
    ASSERT_EQ(env.InitResult(), 0);
    DeviceSide d = OpenDevice(env);
    ASSERT_GT(d.device, 0);
    PathPeer peer(d.raw, kDelay);
    constexpr uint64_t kBytes = 6 * kStart;
    std::atomic<uint64_t> got{0};
    std::thread reader = Reader(d.device, 3, kBytes, 8192, 5ms, &got);
    ASSERT_TRUE(peer.Send(3, kBytes));
    reader.join();
    ASSERT_EQ(got.load(), kBytes);
    ASSERT_TRUE(peer.Sync());
    EXPECT_LE(peer.MaxCredit(3), uint64_t{kStart}) << "a slow reader's window grew";
    EXPECT_EQ(PeerLink_Check(d.device, nullptr), 0);
    PeerLink_ForceClose(d.device);
}

// Several channels kept busy at once: each stays within the channel cap and
// all of them together within the session's.
TEST(TransportWindow, ChannelsTogetherStayWithinTheSessionCap) {
    Env env("tls=off;keepalive=1;timeout=5");
    ASSERT_EQ(env.InitResult(), 0);
    DeviceSide d = OpenDevice(env);
    ASSERT_GT(d.device, 0);
    PathPeer peer(d.raw, kDelay);
    constexpr uint64_t kBytes = 16u << 20;  // about what one channel needs to reach the cap
    std::atomic<uint64_t> got[8] = {};
    std::vector<std::thread> readers;
    for (uint8_t ch = 0; ch < 8; ++ch)
        readers.push_back(Reader(d.device, ch, kBytes, 1 << 20, 0ms, &got[ch]));
    // One channel after the other, each with a reader that keeps up.
    for (uint8_t ch = 0; ch < 8; ++ch) ASSERT_TRUE(peer.Send(ch, kBytes));
    for (auto &t : readers) t.join();
    ASSERT_TRUE(peer.Sync());
    uint64_t total = 0;
    for (uint8_t ch = 0; ch < 8; ++ch) {
        EXPECT_EQ(got[ch].load(), kBytes);
        EXPECT_LE(peer.MaxCredit(ch), uint64_t{kCap}) << "channel " << int(ch);
        total += peer.Credit(ch);
    }
    std::printf("credit of the eight channels together at the end: %llu KiB\n",
                static_cast<unsigned long long>(total >> 10));
    EXPECT_LE(total, pl::kSessionWindowCap);
    PeerLink_ForceClose(d.device);
}

// Our client as the sender: credit that lifts a channel to the cap is taken
// (the device's window grew), one byte of credit beyond it is a protocol
// error.
TEST(TransportWindow, CreditBeyondTheCapEndsTheSession) {
    Env env("tls=off;keepalive=1;timeout=5");
    ASSERT_EQ(env.InitResult(), 0);
    uint16_t port = 0;
    int l = tsock::ListenLoopback(0, &port);
    env.SetDir({{"DEV1", env.Port()}, {"EVIL", port}});
    auto cli = std::async(std::launch::async, [] { return PeerLink_Connect("EVIL", 1, 0); });
    int raw = tsock::Accept(l);
    tsock::Close(l);
    ASSERT_TRUE(SendAll(raw, Hello(pl::kHelloAccept, kStart, "EVIL")));
    int32_t client = cli.get();
    ASSERT_GT(client, 0) << PeerLink_ErrorText(client);
    PathPeer peer(raw, 0ms);
    std::vector<uint8_t> inc(4);
    PutBe32(inc.data(), kCap - kStart);
    ASSERT_TRUE(SendAll(raw, Frame(pl::kCredit, 0, inc.data(), 4)));
    ASSERT_TRUE(peer.Sync());
    EXPECT_EQ(PeerLink_Check(client, nullptr), 0) << "credit up to the cap was refused";
    PutBe32(inc.data(), 1);
    ASSERT_TRUE(SendAll(raw, Frame(pl::kCredit, 0, inc.data(), 4)));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(PeerLink_Check(client, nullptr), PEERLINK_ERR_PROTOCOL);
    PeerLink_ForceClose(client);
}

}  // namespace

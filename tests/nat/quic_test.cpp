// QUIC sessions over UdpPath on loopback: data integrity on every channel,
// the Write/Read/CheckBuffer/Close contract, the device's key pinned by the
// client, client keys and the device's policy, per-channel flow control,
// and a path that goes silent.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pl_quic.h"
#include "pl_udp.h"
#include "test_identity.h"

namespace {

using pl::nat::Datagram;
using pl::nat::DatagramPath;
using pl::nat::DatagramSink;
using pl::nat::PathInfo;
using pl::nat::QuicConfig;
using pl::nat::QuicResult;
using pl::nat::QuicSession;
using pl::nat::UdpPath;
using Clock = std::chrono::steady_clock;

constexpr const char *kDid = "QTEST-000001";

struct Identity {
    std::string pem, fingerprint;
};

Identity NewIdentity(const std::string &cn) {
    pltest::IdentityPem id = pltest::MakeIdentity(pltest::IdentityParams(cn));
    return {id.key + id.cert, id.fingerprint};
}

const Identity &DeviceId() {
    static const Identity id = NewIdentity(kDid);
    return id;
}

std::string Sha256(const std::vector<uint8_t> &v) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(v.data(), v.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(md), len);
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Passes everything through to a UdpPath until Blackhole(): from then on
// nothing is sent or delivered either way, as when a NAT drops the mapping.
class HolePath final : public DatagramPath, DatagramSink {
   public:
    explicit HolePath(std::unique_ptr<UdpPath> inner) : inner_(std::move(inner)) {}
    ~HolePath() override { inner_->SetSink(nullptr); }
    void Blackhole() { hole_.store(true); }
    // From now on Info() says the path is relayed (ICE moved to another pair).
    void NowRelayed() { relayed_.store(true); }
    size_t Send(const Datagram *d, size_t n) override {
        return hole_.load() ? n : inner_->Send(d, n);
    }
    void SetSink(DatagramSink *s) override {
        {
            std::lock_guard lk(mu_);
            sink_ = s;
        }
        inner_->SetSink(s ? this : nullptr);
    }
    size_t MaxDatagram() const override { return inner_->MaxDatagram(); }
    PathInfo Info() const override {
        PathInfo i = inner_->Info();
        if (relayed_.load()) i.relayed = true;
        return i;
    }
    void OnDatagrams(const Datagram *d, size_t n) override {
        std::lock_guard lk(mu_);
        if (!hole_.load() && sink_) sink_->OnDatagrams(d, n);
    }
    void OnPathDown(int32_t reason) override {
        std::lock_guard lk(mu_);
        if (sink_) sink_->OnPathDown(reason);
    }
    UdpPath *Inner() { return inner_.get(); }
    // Hands d to the session as if it had arrived.
    void Inject(const Datagram *d, size_t n) { OnDatagrams(d, n); }

   private:
    std::unique_ptr<UdpPath> inner_;
    std::atomic<bool> hole_{false}, relayed_{false};
    std::mutex mu_;
    DatagramSink *sink_ = nullptr;
};

QuicConfig DeviceConfig() {
    QuicConfig c;
    c.device = true;
    c.did = kDid;
    c.identityPem = DeviceId().pem;
    c.handshakeTimeoutMs = 5000;
    return c;
}

QuicConfig ClientConfig() {
    QuicConfig c;
    c.did = kDid;
    c.pin = DeviceId().fingerprint;
    c.handshakeTimeoutMs = 5000;
    return c;
}

// A device and a client over two UdpPaths on loopback.
struct Pair {
    std::unique_ptr<HolePath> devPath, cliPath;
    std::unique_ptr<QuicSession> dev, cli;
    QuicResult devResult = QuicResult::kOk, cliResult = QuicResult::kOk;

    bool Open(QuicConfig devCfg, QuicConfig cliCfg) {
        int32_t err = 0;
        UdpPath::Options d;
        auto dp = UdpPath::Open(d, &err);
        if (!dp) return false;
        UdpPath::Options c;
        c.peerHost = "127.0.0.1";
        c.peerPort = dp->LocalPort();
        auto cp = UdpPath::Open(c, &err);
        if (!cp) return false;
        devPath = std::make_unique<HolePath>(std::move(dp));
        cliPath = std::make_unique<HolePath>(std::move(cp));
        auto devOpen = std::async(std::launch::async, [&] {
            return QuicSession::Open(devPath.get(), devCfg, &devResult);
        });
        cli = QuicSession::Open(cliPath.get(), cliCfg, &cliResult);
        dev = devOpen.get();
        return dev && cli;
    }
    ~Pair() {
        // Sessions first: they leave their paths' sinks before the paths go.
        dev.reset();
        cli.reset();
    }
};

// Reads exactly n bytes of ch (or fails), with one overall time limit.
int32_t ReadAll(QuicSession &s, uint8_t ch, std::vector<uint8_t> &out, size_t n, int ms) {
    out.resize(n);
    size_t got = 0;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (got < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) return PEERLINK_ERR_TIME_OUT;
        int32_t size = static_cast<int32_t>(std::min<size_t>(n - got, 1 << 20));
        int32_t rc = s.Read(ch, reinterpret_cast<char *>(out.data() + got), &size, left);
        got += static_cast<size_t>(size);
        if (rc != 0 && rc != PEERLINK_ERR_TIME_OUT) {
            out.resize(got);
            return rc;
        }
    }
    return 0;
}

// Writes v in pieces of up to 256 KiB (never near the 16 MiB cap).
void WriteAll(QuicSession &s, uint8_t ch, const std::vector<uint8_t> &v) {
    for (size_t off = 0; off < v.size();) {
        size_t k = std::min<size_t>(v.size() - off, 256 << 10);
        ASSERT_EQ(
            s.Write(ch, reinterpret_cast<const char *>(v.data() + off), static_cast<int32_t>(k)),
            static_cast<int32_t>(k));
        off += k;
    }
}

TEST(QuicSession, EightChannelsBothWaysArriveIntact) {
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()))
        << QuicResultText(p.devResult) << " / " << QuicResultText(p.cliResult);
    EXPECT_EQ(p.cli->PeerFingerprint(), DeviceId().fingerprint);
    EXPECT_EQ(p.dev->PeerFingerprint(), "");  // this client has no key of its own
    constexpr size_t kBytes = 3u << 20;       // per channel and direction
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (uint8_t ch = 0; ch < 8; ++ch) {
        for (int dir = 0; dir < 2; ++dir) {
            QuicSession *from = dir == 0 ? p.cli.get() : p.dev.get();
            QuicSession *to = dir == 0 ? p.dev.get() : p.cli.get();
            threads.emplace_back([from, ch, dir] {
                WriteAll(*from, ch, Pattern(kBytes, ch * 2u + static_cast<uint32_t>(dir)));
            });
            threads.emplace_back([to, ch, dir, &bad] {
                std::vector<uint8_t> got;
                int32_t rc = ReadAll(*to, ch, got, kBytes, 60000);
                if (rc != 0 ||
                    Sha256(got) != Sha256(Pattern(kBytes, ch * 2u + static_cast<uint32_t>(dir)))) {
                    ADD_FAILURE() << "channel " << int(ch) << " dir " << dir << " rc " << rc
                                  << " bytes " << got.size();
                    bad.fetch_add(1);
                }
            });
        }
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(p.cli->Check(nullptr), 0);
    EXPECT_EQ(p.dev->Check(nullptr), 0);
}

// The session record follows the path: when ICE moves to a relayed pair
// after the session began, Check says so.
TEST(QuicSession, CheckReportsThePathAsItIsNow) {
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()));
    st_PeerLink_SessionInfo info{};
    ASSERT_EQ(p.cli->Check(&info), 0);
    EXPECT_EQ(info.bMode, 0);
    EXPECT_EQ(info.RemoteAddr.sin_port, p.cliPath->Info().remote.sin_port);
    p.cliPath->NowRelayed();
    ASSERT_EQ(p.cli->Check(&info), 0);
    EXPECT_EQ(info.bMode, 1);
    ASSERT_EQ(p.dev->Check(&info), 0);
    EXPECT_EQ(info.bMode, 0) << "the device's path did not change";
}

TEST(QuicSession, WriteReadCheckBufferContract) {
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()));
    QuicSession &c = *p.cli;
    QuicSession &d = *p.dev;
    char buf[256] = {};
    int32_t size = 0;
    uint32_t w = 99, r = 99;

    struct Case {
        const char *what;
        int32_t got, want;
    };
    size = 10;
    int32_t readNull = c.Read(0, nullptr, &size, 0);
    size = -1;
    int32_t readNeg = c.Read(0, buf, &size, 0);
    size = 10;
    int32_t readCh = c.Read(8, buf, &size, 0);
    Case cases[] = {
        {"Write len 0", c.Write(0, buf, 0), 0},
        {"Write len -1", c.Write(0, buf, -1), PEERLINK_ERR_INVALID_ARG},
        {"Write null", c.Write(0, nullptr, 5), PEERLINK_ERR_INVALID_ARG},
        {"Write channel 8", c.Write(8, buf, 5), PEERLINK_ERR_INVALID_CHANNEL},
        {"Write 16 MiB + 1", c.Write(0, buf, (16 << 20) + 1), PEERLINK_ERR_QUEUE_FULL},
        {"Read null", readNull, PEERLINK_ERR_INVALID_ARG},
        {"Read size -1", readNeg, PEERLINK_ERR_INVALID_ARG},
        {"Read channel 8", readCh, PEERLINK_ERR_INVALID_CHANNEL},
        {"CheckBuffer channel 8", c.CheckBuffer(8, &w, &r), PEERLINK_ERR_INVALID_CHANNEL},
        {"CheckBuffer nulls", c.CheckBuffer(0, nullptr, nullptr), 0},
    };
    // (The 16 MiB + 1 Write is refused before its bytes are looked at.)
    for (const auto &k : cases) EXPECT_EQ(k.got, k.want) << k.what;

    // Read with no wait, nothing there: time-out, nothing placed.
    size = 10;
    EXPECT_EQ(c.Read(1, buf, &size, 0), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(size, 0);

    // A partial read: 100 bytes there, 200 asked: time-out with 100 placed.
    std::vector<uint8_t> hundred = Pattern(100, 7);
    ASSERT_EQ(d.Write(2, reinterpret_cast<const char *>(hundred.data()), 100), 100);
    size = 200;
    EXPECT_EQ(c.Read(2, buf, &size, 500), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(std::memcmp(buf, hundred.data(), 100), 0);

    // readSize counts what waits for Read.
    ASSERT_EQ(d.Write(3, "abcdef", 6), 6);
    size = 2;
    ASSERT_EQ(c.Read(3, buf, &size, 5000), 0);
    ASSERT_EQ(c.CheckBuffer(3, &w, &r), 0);
    // The other 4 bytes came in the same packet as the first 2.
    EXPECT_EQ(r, 4u);
    EXPECT_EQ(w, 0u);

    // The unsent count and the 16 MiB cap: the device does not read channel
    // 4, so after its window nothing more leaves the client.
    std::vector<char> big(10u << 20, 'x');
    ASSERT_EQ(c.Write(4, big.data(), static_cast<int32_t>(big.size())),
              static_cast<int32_t>(big.size()));
    EXPECT_EQ(c.Write(4, big.data(), 7 << 20), PEERLINK_ERR_QUEUE_FULL);
    ASSERT_EQ(c.CheckBuffer(4, &w, &r), 0);
    EXPECT_GT(w, (10u << 20) - (1u << 20));
    EXPECT_LE(w, 10u << 20);
    EXPECT_EQ(c.Write(5, big.data(), 6 << 20), 6 << 20) << "the cap is per channel";
    // Once the device reads channel 4, it all arrives.
    std::vector<uint8_t> got;
    ASSERT_EQ(ReadAll(d, 4, got, big.size(), 30000), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(big.size(), 'x'));
}

TEST(QuicSession, CloseFlushesAndThePeerSeesFinalAfterItsBytes) {
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()));
    std::vector<uint8_t> data = Pattern(3u << 20, 11);
    WriteAll(*p.cli, 6, data);
    // The device reads while the client closes: most of the bytes are
    // still queued when Close starts, and wait for the device's credit.
    std::vector<uint8_t> got;
    auto reader =
        std::async(std::launch::async, [&] { return ReadAll(*p.dev, 6, got, data.size(), 10000); });
    p.cli->Close();  // returns once all is acknowledged (or after 2 s)
    EXPECT_EQ(p.cli->Check(nullptr), PEERLINK_ERR_CLOSED_LOCALLY);
    EXPECT_EQ(p.cli->Write(6, "x", 1), PEERLINK_ERR_CLOSED_LOCALLY);
    ASSERT_EQ(reader.get(), 0);
    EXPECT_EQ(Sha256(got), Sha256(data));
    char b[8];
    int32_t size = sizeof b;
    EXPECT_EQ(p.dev->Read(6, b, &size, 5000), PEERLINK_ERR_FINAL);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(p.dev->CheckBuffer(6, nullptr, nullptr), PEERLINK_ERR_FINAL);
    EXPECT_EQ(p.dev->Check(nullptr), PEERLINK_ERR_FINAL);
}

TEST(QuicSession, ForceCloseEndsAtOnceAndThePeerSeesFinal) {
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()));
    std::vector<char> big(8u << 20, 'y');
    ASSERT_EQ(p.dev->Write(0, big.data(), static_cast<int32_t>(big.size())),
              static_cast<int32_t>(big.size()));  // the client never reads it
    auto t0 = Clock::now();
    p.dev->ForceClose();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    char b[8];
    int32_t size = sizeof b;
    EXPECT_EQ(p.cli->Read(1, b, &size, 5000), PEERLINK_ERR_FINAL);
    st_PeerLink_SessionInfo info;
    EXPECT_EQ(p.cli->Check(&info), PEERLINK_ERR_FINAL);
    EXPECT_EQ(info.bCorD, 0);
    EXPECT_STREQ(info.DID, kDid);
    EXPECT_EQ(p.dev->Check(&info), PEERLINK_ERR_CLOSED_LOCALLY);
    EXPECT_EQ(info.bCorD, 1);
}

// The client accepts the device only by its pinned key and its name; a
// failure is final. The device sees the handshake fail.
TEST(QuicSession, DeviceKeyIsPinned) {
    struct Case {
        const char *what;
        std::string devicePem, pin;
        QuicResult want;
    };
    Identity other = NewIdentity(kDid);
    Identity misnamed = NewIdentity("QTEST-OTHER");
    Case cases[] = {
        {"another key", DeviceId().pem, other.fingerprint, QuicResult::kKeyMismatch},
        {"a device whose key is another", other.pem, DeviceId().fingerprint,
         QuicResult::kKeyMismatch},
        {"the pinned key, the certificate names another device", misnamed.pem, misnamed.fingerprint,
         QuicResult::kKeyMismatch},
    };
    for (const auto &k : cases) {
        Pair p;
        QuicConfig dc = DeviceConfig();
        dc.identityPem = k.devicePem;
        QuicConfig cc = ClientConfig();
        cc.pin = k.pin;
        EXPECT_FALSE(p.Open(dc, cc)) << k.what;
        EXPECT_EQ(p.cliResult, k.want) << k.what << ": " << QuicResultText(p.cliResult);
        EXPECT_NE(p.devResult, QuicResult::kOk) << k.what;
    }
}

TEST(QuicSession, BadConfigurationIsRefusedBeforeAnyPacket) {
    int32_t err = 0;
    UdpPath::Options o;
    o.peerHost = "127.0.0.1";
    o.peerPort = 9;
    auto path = UdpPath::Open(o, &err);
    ASSERT_TRUE(path);
    struct Case {
        const char *what;
        QuicConfig cfg;
        QuicResult want;
    };
    QuicConfig shortPin = ClientConfig();
    shortPin.pin.pop_back();
    QuicConfig badChar = ClientConfig();
    badChar.pin[5] = '+';
    QuicConfig noIdentity = DeviceConfig();
    noIdentity.identityPem.clear();
    QuicConfig junkIdentity = DeviceConfig();
    junkIdentity.identityPem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    Case cases[] = {
        {"pin of 42 characters", shortPin, QuicResult::kInvalidArg},
        {"pin with a '+'", badChar, QuicResult::kInvalidArg},
        {"device without identity", noIdentity, QuicResult::kNoIdentity},
        {"device with a broken identity", junkIdentity, QuicResult::kNoIdentity},
    };
    for (const auto &k : cases) {
        QuicResult r = QuicResult::kOk;
        EXPECT_FALSE(QuicSession::Open(path.get(), k.cfg, &r)) << k.what;
        EXPECT_EQ(r, k.want) << k.what;
    }
    EXPECT_FALSE(QuicSession::Open(nullptr, ClientConfig(), nullptr));
}

TEST(QuicSession, NoDeviceThereTimesOut) {
    int32_t err = 0;
    UdpPath::Options silent;  // bound, never answers
    auto quiet = UdpPath::Open(silent, &err);
    ASSERT_TRUE(quiet);
    UdpPath::Options o;
    o.peerHost = "127.0.0.1";
    o.peerPort = quiet->LocalPort();
    auto path = UdpPath::Open(o, &err);
    ASSERT_TRUE(path);
    QuicConfig cc = ClientConfig();
    cc.handshakeTimeoutMs = 700;
    QuicResult r = QuicResult::kOk;
    auto t0 = Clock::now();
    EXPECT_FALSE(QuicSession::Open(path.get(), cc, &r));
    EXPECT_EQ(r, QuicResult::kTimeout);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

// Client keys: the device's policy sees the client's fingerprint ("" for a
// client without a key) and may refuse; a refusal reaches the client.
TEST(QuicSession, ClientKeyReachesThePolicy) {
    Identity client = NewIdentity("client-a");
    struct Case {
        const char *what;
        bool withKey, accept;
    };
    Case cases[] = {
        {"key, accepted", true, true},
        {"key, refused", true, false},
        {"no key, refused", false, false},
        {"no key, accepted", false, true},
    };
    for (const auto &k : cases) {
        std::string seen = "unset";
        QuicConfig dc = DeviceConfig();
        dc.clientPolicy = [&seen, accept = k.accept](const std::string &fp) {
            seen = fp;
            return accept;
        };
        QuicConfig cc = ClientConfig();
        if (k.withKey) cc.identityPem = client.pem;
        Pair p;
        bool ok = p.Open(dc, cc);
        EXPECT_EQ(ok, k.accept) << k.what;
        EXPECT_EQ(seen, k.withKey ? client.fingerprint : "") << k.what;
        if (k.accept) {
            EXPECT_EQ(p.dev->PeerFingerprint(), k.withKey ? client.fingerprint : "") << k.what;
        } else {
            EXPECT_EQ(p.cliResult, QuicResult::kRefused) << k.what;
            EXPECT_EQ(p.devResult, QuicResult::kRefused) << k.what;
        }
    }
}

// A channel nobody reads holds only its own window: the others go on, and
// the receiver holds a bounded number of its bytes.
TEST(QuicSession, UnreadChannelDoesNotStallTheOthers) {
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()));
    std::vector<char> stuck(12u << 20, 's');
    ASSERT_EQ(p.cli->Write(0, stuck.data(), static_cast<int32_t>(stuck.size())),
              static_cast<int32_t>(stuck.size()));
    std::vector<uint8_t> data = Pattern(24u << 20, 5);
    std::thread writer([&] {
        for (size_t off = 0; off < data.size(); off += 8u << 20)
            while (p.cli->Write(1, reinterpret_cast<const char *>(data.data() + off), 8 << 20) ==
                   PEERLINK_ERR_QUEUE_FULL)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // back-pressure
    });
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadAll(*p.dev, 1, got, data.size(), 60000), 0);
    writer.join();
    EXPECT_EQ(Sha256(got), Sha256(data));
    uint32_t w = 0, r = 0;
    ASSERT_EQ(p.cli->CheckBuffer(0, &w, nullptr), 0);
    EXPECT_GT(w, 10u << 20) << "channel 0 still waits for credit";
    ASSERT_EQ(p.dev->CheckBuffer(0, nullptr, &r), 0);
    EXPECT_GT(r, 0u);
    EXPECT_LE(r, 8u << 20) << "what the device holds for an unread channel is bounded";
}

// Waiting on several channels: it wakes for bytes on a watched channel
// only, for room once the peer reads, and at the session's end; while
// nothing changes the waiting thread sleeps (a few context switches in
// 300 ms, not one per millisecond).
TEST(QuicSession, WaitSleepsUntilBytesRoomOrTheEnd) {
    using namespace std::chrono_literals;
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()));
    ASSERT_EQ(p.cli->Write(5, "x", 1), 1);
    uint16_t ready = 0xFFFF;
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    EXPECT_EQ(p.dev->Wait(0x06, 0, 0, 300, &ready), PEERLINK_ERR_TIME_OUT);
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_EQ(ready, 0xFFFF) << "untouched on a time-out";
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 30) << "the wait polled";

    auto bytes = std::async(std::launch::async, [&] {
        uint16_t r = 0;
        int32_t rc = p.dev->Wait(0x06, 0, 0, 20000, &r);
        return std::make_pair(rc, r);
    });
    std::this_thread::sleep_for(50ms);  // most likely asleep by now: the case is the wake-up
    ASSERT_EQ(p.cli->Write(2, "hello", 5), 5);
    EXPECT_EQ(bytes.get(), std::make_pair(0, uint16_t{0x04}));
    EXPECT_EQ(p.dev->Wait(0x24, 0, 0, 0, &ready), 0) << "already there: no wait";
    EXPECT_EQ(ready, 0x24);

    // Room: 12 MiB is more than the peer's window, so it stays unsent
    // until the device reads.
    std::vector<char> big(12u << 20, 'b');
    ASSERT_EQ(p.cli->Write(0, big.data(), static_cast<int32_t>(big.size())),
              static_cast<int32_t>(big.size()));
    EXPECT_EQ(p.cli->Wait(0, 0x01, 0, 200, &ready), PEERLINK_ERR_TIME_OUT);
    std::thread reader([&] {
        std::vector<uint8_t> got;
        EXPECT_EQ(ReadAll(*p.dev, 0, got, big.size(), 60000), 0);
    });
    EXPECT_EQ(p.cli->Wait(0, 0x01, 0, 60000, &ready), 0);
    EXPECT_EQ(ready, 0x0100);
    reader.join();

    // The end: the client's close ends a wait nothing else would end (on
    // the channels with nothing unread: all but 2 and 5).
    auto end = std::async(std::launch::async,
                          [&] { return p.dev->Wait(0xDB, 0, 0, 20000, nullptr); });
    std::this_thread::sleep_for(50ms);
    p.cli->Close();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end.get(), PEERLINK_ERR_FINAL);
}

// A path that goes silent ends the session on both sides with the link
// time-out, within the idle time-out and a little more.
TEST(QuicSession, BlackholedPathEndsWithLinkTimeout) {
    QuicConfig dc = DeviceConfig();
    QuicConfig cc = ClientConfig();
    dc.keepaliveMs = cc.keepaliveMs = 200;
    dc.timeoutMs = cc.timeoutMs = 1000;
    Pair p;
    ASSERT_TRUE(p.Open(dc, cc));
    std::vector<uint8_t> got;
    ASSERT_EQ(p.cli->Write(0, "ping", 4), 4);
    ASSERT_EQ(ReadAll(*p.dev, 0, got, 4, 5000), 0);
    p.cliPath->Blackhole();
    p.devPath->Blackhole();
    auto t0 = Clock::now();
    char b[4];
    int32_t size = sizeof b;
    EXPECT_EQ(p.cli->Read(0, b, &size, 10000), PEERLINK_ERR_LINK_TIMEOUT);
    size = sizeof b;
    EXPECT_EQ(p.dev->Read(0, b, &size, 10000), PEERLINK_ERR_LINK_TIMEOUT);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4000));
    EXPECT_EQ(p.cli->Check(nullptr), PEERLINK_ERR_LINK_TIMEOUT);
    EXPECT_EQ(p.cli->Write(0, "x", 1), PEERLINK_ERR_LINK_TIMEOUT);
}

}  // namespace

namespace {

// A path that reports itself down ends the session with the path's code at
// once (ICE failed, consent lost), not after the idle time-out.
TEST(QuicSession, PathDownEndsTheSessionWithItsCode) {
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()));
    auto t0 = Clock::now();
    p.cliPath->Inner()->Down(PEERLINK_ERR_UNREACHABLE);
    char b[4];
    int32_t size = sizeof b;
    EXPECT_EQ(p.cli->Read(0, b, &size, 10000), PEERLINK_ERR_UNREACHABLE);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(p.cli->Write(0, "x", 1), PEERLINK_ERR_UNREACHABLE);
    EXPECT_EQ(p.cliPath->Inner()->Send(nullptr, 0), 0u);
}

}  // namespace

namespace {

// Datagrams that are not the peer's packets (random bytes, a real packet
// cut short or with bits flipped) are dropped; the session goes on intact.
TEST(QuicSession, ForgedDatagramsAreDropped) {
    Pair p;
    ASSERT_TRUE(p.Open(DeviceConfig(), ClientConfig()));
    std::vector<uint8_t> data = Pattern(2u << 20, 21);
    std::atomic<bool> done{false};
    std::thread junk([&] {
        std::mt19937 rng(3);
        std::vector<uint8_t> b(1500);
        for (int i = 0; i < 3000 && !done.load(); ++i) {
            size_t n = 1 + rng() % b.size();
            for (auto &x : b) x = static_cast<uint8_t>(rng());
            if (i % 3 == 0) b[0] = 0x40 | (b[0] & 0x3f);  // a short header, as 1-RTT packets have
            if (i % 3 == 1) b[0] = 0xc0 | (b[0] & 0x3f);  // a long header
            Datagram d{b.data(), n};
            p.devPath->Inject(&d, 1);
            p.cliPath->Inject(&d, 1);
        }
    });
    WriteAll(*p.cli, 1, data);
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadAll(*p.dev, 1, got, data.size(), 20000), 0);
    done.store(true);
    junk.join();
    EXPECT_EQ(Sha256(got), Sha256(data));
    EXPECT_EQ(p.dev->Check(nullptr), 0);
    EXPECT_EQ(p.cli->Check(nullptr), 0);
}

}  // namespace

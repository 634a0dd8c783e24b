// ICE agents in one process on loopback: the host pair, datagrams through
// the IceDatagramPath both ways and in bulk, the checks on a remote
// description, the time-out and failure results, and the path going down
// when the peer vanishes (consent freshness).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pl_ice.h"

using namespace pl::nat;
using namespace std::chrono_literals;

namespace {

// No STUN or TURN server is listed, so the agents have only the loopback address to gather from
// and pairs come out as host to host.
IceConfig LoopbackConfig() {
    IceConfig c;
    c.local_addresses = {"127.0.0.1"};
    return c;
}

// Collects what a path delivers; waits on it without sleeping.
class Collector : public DatagramSink {
   public:
    // The bytes are copied into got, so a test can compare them after this callback has returned,
    // without relying on d staying valid.
    void OnDatagrams(const Datagram *d, size_t n) override {
        std::lock_guard<std::mutex> lk(mu);
        for (size_t i = 0; i < n; ++i) {
            got.emplace_back(d[i].data, d[i].data + d[i].len);
            bytes += d[i].len;
        }
        cv.notify_all();
    }
    // Counts the calls instead of setting a flag, so a test can check that a path reports its end
    // exactly once.
    void OnPathDown(int32_t reason) override {
        std::lock_guard<std::mutex> lk(mu);
        ++downs;
        down_reason = reason;
        cv.notify_all();
    }
    // n is the total since the collector was made, not the number of new arrivals. Datagrams that
    // came before the call count too, because the predicate is checked before the first sleep.
    // Returns false if t runs out first.
    bool WaitCount(size_t n, std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, t, [&] { return got.size() >= n; });
    }
    // Returns at once if the path is already down, so it cannot miss a callback that ran before
    // the wait began.
    bool WaitDown(std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, t, [&] { return downs > 0; });
    }
    // Taken by both callbacks and both waits. The fields below are written under it for as long as
    // a path has this sink.
    std::mutex mu;
    std::condition_variable cv;
    // One entry per datagram, in order of arrival. The tests index it by position, so order
    // matters.
    std::vector<std::vector<uint8_t>> got;
    size_t bytes = 0;
    int downs = 0;
    int32_t down_reason = 0;
};

// Each test gets a fresh loop, shared by its agents. Connect serves the tests that need a working
// pair; the others call Make and drive an agent step by step.
class IceTest : public ::testing::Test {
   protected:
    void SetUp() override { loop = std::make_shared<IceLoop>(); }
    // The agents go first, while the loop they were created on is still there, and only then is it
    // stopped. Tests that already reset them leave null pointers, on which reset does nothing.
    void TearDown() override {
        client.reset();
        device.reset();
        loop->Stop();
    }

    // Returns an agent that has already gathered, which it must have done before LocalDescription
    // or SetRemote is accepted. Failures are recorded with EXPECT because ASSERT cannot be used in
    // a function that returns a value; callers may therefore get null.
    std::unique_ptr<IceAgent> Make(IceAgent::Role role, const IceConfig &cfg = LoopbackConfig()) {
        IceResult r;
        auto a = IceAgent::Create(loop, role, cfg, &r);
        EXPECT_EQ(r, IceResult::kOk) << IceResultName(r);
        if (a) {
            EXPECT_EQ(a->Gather(), IceResult::kOk);
        }
        return a;
    }

    IceDescription Describe(IceAgent &a) {
        IceDescription d;
        EXPECT_EQ(a.LocalDescription(&d), IceResult::kOk);
        return d;
    }

    // Client and device exchange descriptions and connect; returns the time
    // from the exchange to both sides READY.
    std::chrono::microseconds Connect() {
        client = Make(IceAgent::Role::kControlling);
        device = Make(IceAgent::Role::kControlled);
        IceDescription cd = Describe(*client), dd = Describe(*device);
        // The clock starts after both agents have gathered, so the result leaves gathering time
        // out.
        auto t0 = std::chrono::steady_clock::now();
        std::string why;
        EXPECT_EQ(device->SetRemote(cd, &why), IceResult::kOk) << why;
        EXPECT_EQ(client->SetRemote(dd, &why), IceResult::kOk) << why;
        // The waits run one after the other, each with its own 10 s limit, so the time measured
        // ends when the later side is ready. They also fill cpair and dpair for the tests to
        // inspect.
        EXPECT_EQ(client->WaitConnected(10s, &cpair), IceResult::kOk);
        EXPECT_EQ(device->WaitConnected(10s, &dpair), IceResult::kOk);
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - t0);
    }

    std::shared_ptr<IceLoop> loop;
    std::unique_ptr<IceAgent> client, device;
    IcePair cpair, dpair;
};

// Xor then multiply, modulo 2^32. Passing the last result back in as h chains datagrams together,
// so the sum depends on their order as well as their bytes.
uint32_t Mix(uint32_t h, const std::vector<uint8_t> &b) {
    for (uint8_t x : b) h = (h ^ x) * 16777619u;
    return h;
}

// Datagram number seq of a bulk run: its number, then bytes from it.
std::vector<uint8_t> Numbered(uint32_t seq, size_t len) {
    std::vector<uint8_t> b(len);
    // The number is stored in host byte order, which suffices because sender and receiver share
    // one process. len must be at least 4, since this copy writes four bytes whatever len is.
    std::memcpy(b.data(), &seq, sizeof seq);
    // The filler depends on both number and position, so swapped or shifted bytes show up. For seq
    // 7, byte 4 is 7 * 31 + 4 = 221, and byte 39 is 256, which wraps to 0.
    for (size_t i = sizeof seq; i < len; ++i) b[i] = static_cast<uint8_t>(seq * 31 + i);
    return b;
}

TEST_F(IceTest, HostPairOnLoopbackConnectsDirect) {
    auto took = Connect();
    std::printf("connect (descriptions exchanged to a nominated pair), host pair: %.2f ms\n",
                took.count() / 1000.0);
    EXPECT_EQ(cpair.local_type, "host");
    EXPECT_EQ(cpair.remote_type, "host");
    EXPECT_FALSE(cpair.path.relayed);
    EXPECT_FALSE(dpair.path.relayed);
    // Each end's remote is the other's local socket.
    EXPECT_EQ(cpair.remote_text, dpair.local_text);
    EXPECT_EQ(dpair.remote_text, cpair.local_text);
    EXPECT_EQ(cpair.path.local.sin_family, 2);
    // The address is a plain integer in network byte order, hence htonl on the expected value.
    EXPECT_EQ(cpair.path.local.sin_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(cpair.path.remote.sin_port, dpair.path.local.sin_port);
    // No STUN server: no WAN address.
    EXPECT_EQ(cpair.path.wan.sin_family, 0);
    EXPECT_TRUE(cpair.wan_text.empty());

    auto path = client->OpenPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(client->OpenPath(), nullptr);  // one receiving end per stream
    EXPECT_EQ(path->MaxDatagram(), kIceMaxDatagramV4);
    // The path's own view must agree with the pair that WaitConnected reported.
    PathInfo info = path->Info();
    EXPECT_EQ(info.remote.sin_port, cpair.path.remote.sin_port);
    EXPECT_FALSE(info.relayed);
}

TEST_F(IceTest, DatagramsBothWaysIntactAndInBulk) {
    Connect();
    auto cpath = client->OpenPath(), dpath = device->OpenPath();
    ASSERT_TRUE(cpath && dpath);
    // The paths hold these by address, and being declared later they are destroyed before the
    // paths. That is why both are detached once the traffic is done.
    Collector cgot, dgot;
    cpath->SetSink(&cgot);
    dpath->SetSink(&dgot);

    // One each way, sizes from 1 byte to the path's largest.
    std::vector<uint8_t> small{0x42}, large = Numbered(7, cpath->MaxDatagram());
    // A Datagram is only a pointer and a length, so the vectors must outlive the Send calls.
    Datagram d1{small.data(), small.size()}, d2{large.data(), large.size()};
    ASSERT_EQ(cpath->Send(&d1, 1), 1u);
    ASSERT_EQ(dpath->Send(&d2, 1), 1u);
    ASSERT_TRUE(dgot.WaitCount(1, 5s));
    ASSERT_TRUE(cgot.WaitCount(1, 5s));
    EXPECT_EQ(dgot.got[0], small);
    EXPECT_EQ(cgot.got[0], large);

    // In bulk, client to device, in batches, in windows the receiver has
    // taken before the next is sent (loopback drops what overflows the
    // socket buffer, and this checks the path, not the buffer).
    constexpr uint32_t kCount = 20000, kWindow = 64;
    constexpr size_t kLen = 1200;
    uint32_t want = 0;
    std::vector<std::vector<uint8_t>> window;
    for (uint32_t seq = 0; seq < kCount; seq += kWindow) {
        window.clear();
        std::vector<Datagram> ds;
        // The second condition cuts the last window short: 20000 is 312 windows of 64 plus one of
        // 32.
        for (uint32_t i = seq; i < seq + kWindow && i < kCount; ++i) {
            window.push_back(Numbered(i, kLen));
            // Summed in sending order; the loop at the end sums in order of arrival, so the two
            // agree only if content and order both survived.
            want = Mix(want, window.back());
        }
        // b has to be a reference: a copy would be freed at the end of each pass and leave ds
        // pointing at dead memory.
        for (auto &b : window) ds.push_back({b.data(), b.size()});
        // Send may take fewer datagrams than offered, so the loop carries on from the first one
        // not taken.
        size_t sent = 0;
        while (sent < ds.size()) sent += cpath->Send(ds.data() + sent, ds.size() - sent);
        // The extra 1 is the small datagram sent earlier. The first window waits for 1 + 0 + 64 =
        // 65 in total, the last for 1 + 19968 + 32 = 20001.
        ASSERT_TRUE(dgot.WaitCount(1 + seq + ds.size(), 10s))
            << "device short of " << seq + ds.size() << " datagrams";
    }
    // Past SetSink(nullptr) the sinks are never called again: read freely.
    cpath->SetSink(nullptr);
    dpath->SetSink(nullptr);
    // WaitCount only proves "at least"; the exact size also rules out duplicates.
    ASSERT_EQ(dgot.got.size(), 1u + kCount);
    uint32_t have = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
        uint32_t seq;
        std::memcpy(&seq, dgot.got[1 + i].data(), sizeof seq);
        ASSERT_EQ(seq, i) << "out of order";
        have = Mix(have, dgot.got[1 + i]);
    }
    EXPECT_EQ(have, want);
    EXPECT_EQ(dgot.downs, 0);
}

// The peer exists only to supply a valid description. Each case spoils one thing in it, so the
// reason given can be tied to that change.
TEST_F(IceTest, MalformedRemoteDescriptionsAreRefused) {
    auto peer = Make(IceAgent::Role::kControlled);
    auto agent = Make(IceAgent::Role::kControlling);
    const IceDescription good = Describe(*peer);
    ASSERT_FALSE(good.candidates.empty());
    const std::string line =
        good.candidates[0];  // "a=candidate:1 1 UDP <prio> 127.0.0.1 <port> typ host"
    auto with_line = [&](std::string l) {
        IceDescription d = good;
        d.candidates = {std::move(l)};
        return d;
    };
    // Edits the first match only. A missing match fails the test, so a change in the candidate
    // format cannot leave a case running on an unedited line.
    auto replace = [&](const std::string &from, const std::string &to) {
        std::string l = line;
        size_t at = l.find(from);
        EXPECT_NE(at, std::string::npos) << line;
        return at == std::string::npos ? l : l.replace(at, from.size(), to);
    };
    std::string port = line.substr(0, line.find(" typ"));
    port = port.substr(port.rfind(' ') + 1);

    struct Case {
        const char *name;
        IceDescription d;
        const char *why;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, IceDescription d, const char *why) {
        cases.push_back({name, std::move(d), why});
    };
    // add takes its description by value, so d keeps its last edit and must be reset from good
    // before the next case.
    IceDescription d = good;
    d.ufrag = "abc";
    add("ufrag too short", d, "ufrag length");
    d = good;
    d.ufrag = std::string(kIceMaxUfrag + 1, 'a');
    add("ufrag too long", d, "ufrag length");
    d = good;
    // ICE joins the two ufrags with a colon to form the STUN user name, so a ufrag must not
    // contain one.
    d.ufrag = "ab:cd";
    add("ufrag separator", d, "ufrag holds");
    d = good;
    d.pwd = "short";
    add("pwd too short", d, "pwd length");
    d = good;
    // Long enough to pass the length check, so that the newline is what gets refused.
    d.pwd = std::string(30, 'p') + "\n";
    add("pwd newline", d, "pwd holds");
    d = good;
    d.candidates.clear();
    add("no candidates", d, "no candidate");
    d = good;
    // Every entry is the same valid line, leaving the count as the only thing to object to.
    d.candidates.assign(kIceMaxCandidates + 1, line);
    add("too many candidates", d, "candidates, at most");
    // The padding alone is as long as the limit, so the line exceeds it whatever its own length.
    add("line too long", with_line(line + std::string(kIceMaxCandidateLine, ' ')), "longer than");
    add("control byte", with_line(replace(" typ", "\r typ")), "control");
    add("not a candidate", with_line("a=rtcp:9 IN IP4 0.0.0.0"), "not a candidate line");
    add("garbage", with_line("hello"), "not a candidate line");
    add("component 2", with_line(replace(" 1 UDP", " 2 UDP")), "component 2");
    add("TCP", with_line(replace(" UDP ", " TCP ") + " tcptype passive"), "not UDP");
    add("wildcard address", with_line(replace("127.0.0.1", "0.0.0.0")), "unusable address");
    add("multicast address", with_line(replace("127.0.0.1", "224.0.0.1")), "unusable address");
    add("broadcast address", with_line(replace("127.0.0.1", "255.255.255.255")),
        "unusable address");
    // The spaces around the port keep the match from landing on the same digits inside another
    // field, such as the priority.
    add("port 0", with_line(replace(" " + port + " typ", " 0 typ")), "unusable address");
    add("bad address", with_line(replace("127.0.0.1", "127.0.0.300")), "");
    d = good;
    d.candidates.push_back("hello");
    // The index in the message counts from 0, so "candidate 1" is the second entry. This relies on
    // the loopback agent having gathered exactly one candidate.
    add("one bad among good", d, "candidate 1: not a candidate line");

    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(agent->SetRemote(c.d, &why), IceResult::kBadDescription) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
    // A refused description leaves the agent as it was: a good one is taken,
    // and only once.
    std::string why;
    EXPECT_EQ(agent->SetRemote(good, &why), IceResult::kOk) << why;
    EXPECT_EQ(agent->SetRemote(good, &why), IceResult::kWrongState);
}

TEST_F(IceTest, CallsOutOfOrderAndBadConfigurations) {
    IceResult r;
    auto a = IceAgent::Create(loop, IceAgent::Role::kControlling, LoopbackConfig(), &r);
    ASSERT_TRUE(a);
    IceDescription d;
    IcePair p;
    EXPECT_EQ(a->LocalDescription(&d), IceResult::kWrongState);
    // d is still empty here, yet the result is kWrongState and not kBadDescription: the state is
    // checked before the content.
    EXPECT_EQ(a->SetRemote(d), IceResult::kWrongState);
    EXPECT_EQ(a->WaitConnected(10ms, &p), IceResult::kWrongState);
    EXPECT_EQ(a->OpenPath(), nullptr);
    ASSERT_EQ(a->Gather(), IceResult::kOk);
    EXPECT_EQ(a->Gather(), IceResult::kWrongState);
    // Gathering alone is not enough; waiting needs a remote description first.
    EXPECT_EQ(a->WaitConnected(10ms, &p), IceResult::kWrongState);

    // Builds a configuration that is valid apart from the host or port passed in.
    auto stun = [](std::string host, uint16_t port) {
        IceConfig c = LoopbackConfig();
        c.stun.push_back({std::move(host), port, IceServer::Transport::kUdp, "", ""});
        return c;
    };
    struct Case {
        const char *name;
        IceConfig c;
    };
    std::vector<Case> bad = {{"stun host name", stun("stun.example.org", 3478)},
                             {"stun port 0", stun("127.0.0.1", 0)},
                             {"stun host empty", stun("", 3478)}};
    // Starts from a numeric host and a usable port, so the transport is the only fault.
    IceConfig c = stun("127.0.0.1", 3478);
    c.stun[0].transport = IceServer::Transport::kTcp;
    bad.push_back({"stun over TCP", c});
    c = LoopbackConfig();
    c.turn.push_back({"127.0.0.1", 3478, IceServer::Transport::kUdp, "", ""});
    bad.push_back({"turn without credentials", c});
    c = LoopbackConfig();
    c.turn.push_back({"127.0.0.1", 5349, IceServer::Transport::kTls, "u", "p"});
    bad.push_back({"turn over TLS (libnice would send it as plain TCP)", c});
    c = LoopbackConfig();
    c.local_addresses = {"lo"};
    bad.push_back({"local address by name", c});
    c = LoopbackConfig();
    c.min_port = 5000;
    c.max_port = 4000;
    bad.push_back({"port range reversed", c});
    c = LoopbackConfig();
    c.gather_timeout = 0ms;
    bad.push_back({"no gather time", c});
    c = LoopbackConfig();
    c.force_relay = true;
    bad.push_back({"relay only without TURN", c});
    for (const auto &b : bad) {
        EXPECT_EQ(IceAgent::Create(loop, IceAgent::Role::kControlled, b.c, &r), nullptr) << b.name;
        EXPECT_EQ(r, IceResult::kBadConfig) << b.name;
    }
}

// A remote whose candidate is a socket that never answers.
TEST_F(IceTest, SilentRemoteTimesOutThenFails) {
    // The socket stays open for the whole test. With nothing bound to the port, the kernel could
    // answer the checks with "port unreachable", and the remote would not be silent.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    // The port was left at 0 for the kernel to choose; this reads back the one it picked for the
    // candidate line.
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len), 0);

    client = Make(IceAgent::Role::kControlling);
    IceDescription silent;
    // Invented credentials, which only have to pass the checks on length and characters because
    // nobody ever answers with them.
    silent.ufrag = "silentpeer";
    silent.pwd = std::string(24, 'x');
    silent.candidates = {"a=candidate:1 1 UDP 2013266431 127.0.0.1 " +
                         std::to_string(ntohs(sa.sin_port)) + " typ host"};
    std::string why;
    ASSERT_EQ(client->SetRemote(silent, &why), IceResult::kOk) << why;
    IcePair p;
    // A time-out ends only this wait, not the attempt: the agent goes on checking, and the second
    // wait below picks up the final result.
    EXPECT_EQ(client->WaitConnected(300ms, &p), IceResult::kTimedOut);
    EXPECT_EQ(client->OpenPath(), nullptr);
    // Libnice gives up once its checks and idle time-out have run out.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client->WaitConnected(60s, &p), IceResult::kFailed);
    std::printf("checks against a silent peer failed after %.1f s more\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ::close(s);
}

// The device vanishes without a word: consent freshness takes the
// client's path down; Send takes nothing afterwards.
TEST_F(IceTest, PathGoesDownWhenPeerVanishes) {
    Connect();
    auto cpath = client->OpenPath();
    ASSERT_TRUE(cpath);
    Collector cgot;
    cpath->SetSink(&cgot);
    device.reset();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(cgot.WaitDown(90s));
    std::printf("path down %.1f s after the peer vanished\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(cgot.downs, 1);
    EXPECT_EQ(cgot.down_reason, PEERLINK_ERR_LINK_TIMEOUT);
    std::vector<uint8_t> b(100, 1);
    Datagram d{b.data(), b.size()};
    // Send reports the dead path only by taking nothing; the reason comes through the sink's
    // OnPathDown.
    EXPECT_EQ(cpath->Send(&d, 1), 0u);
    IcePair p;
    // The earlier success is not remembered: once the path is lost, waiting again returns kFailed
    // at once instead of the old pair.
    EXPECT_EQ(client->WaitConnected(10ms, &p), IceResult::kFailed);
}

// The loop outlives a Stop: agents made after a restart work, and an agent
// left over when the loop stops is torn down without it.
TEST_F(IceTest, LoopStopsAndRestarts) {
    Connect();
    client.reset();
    device.reset();
    loop->Stop();
    // A stopped loop refuses work and returns false; Run does not restart it, whereas making an
    // agent does.
    EXPECT_FALSE(loop->Run([] {}));
    auto left = Make(IceAgent::Role::kControlling);  // restarts the loop
    ASSERT_TRUE(left);
    loop->Stop();
    IceDescription d;
    // The agent has gathered, so this call would otherwise succeed; the stopped loop is what makes
    // it fail.
    EXPECT_EQ(left->LocalDescription(&d), IceResult::kLoopDown);
    left.reset();  // torn down on this thread
    // Make restarts the loop a second time, and a full connection shows that it still works after
    // the leftover agent was torn down.
    Connect();
}

}  // namespace

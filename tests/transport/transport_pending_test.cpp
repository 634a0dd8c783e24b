// Connections the device's listener holds before their hello: bounded per
// source address and in all (a newcomer over a bound is closed at once, or
// replaces the oldest of the crowd once that one has waited a while), in
// time (the handshake deadline) and in the bytes they may send. Stalled
// clients are raw sockets from 127.0.0.x; the real client shows the device
// still takes sessions past them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "pl_test_util.h"

using namespace pltest;

namespace {

// The start of a ClientHello whose record never completes: the device's
// TLS waits for the rest.
const std::string kStalledHello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);

// A connection from 127.0.0.<host> to the device's port, sending first.
// Connected means accepted by the kernel (the listener may take it later).
int ConnectFrom(uint8_t host, uint16_t port, const std::string &first = kStalledHello) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000000u | host);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(port);
    timeval tv{5, 0};  // a connect the kernel does not queue fails instead of hanging
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0 ||
        send(fd, first.data(), first.size(), MSG_NOSIGNAL) != ssize_t(first.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the device ends fd (end of stream or reset) within ms; what it
// sends before is discarded.
bool EndsWithin(int fd, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left < 0 || poll(&p, 1, left) != 1) return false;
        char buf[4096];
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
}

// Whether the device still holds fd open (what it sent is discarded).
bool StillOpen(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void CloseAll(const std::vector<int> &fds) {
    for (int fd : fds) close(fd);
}

// The lines of the listener's note about dropped pending connections.
std::vector<std::string> DropNotes(const std::string &log) {
    std::vector<std::string> out;
    for (size_t at = 0;
         (at = log.find("PeerLink: pending connections dropped:", at)) != std::string::npos;) {
        size_t end = log.find('\n', at);
        out.push_back(log.substr(at, end - at));
        at = end;
    }
    return out;
}

// The test process holds both ends of a few hundred connections.
void EnoughDescriptors() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < 2048) {
        r.rlim_cur = std::min<rlim_t>(2048, r.rlim_max);
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// The connections are made while nobody listens, so they wait in the kernel
// queue and the listener takes them all at once when the Listen starts: the
// crowd is the same age, and only then may a newcomer replace one of it.
class PendingBounds : public ::testing::Test {
   protected:
    void SetUp() override {
        EnoughDescriptors();
        ASSERT_EQ(env_.InitResult(), 0);
        ASSERT_EQ(PeerLink_Listen("DEV1", 1, 0, 0, ""), PEERLINK_ERR_TIME_OUT);  // binds
        testing::internal::CaptureStderr();
    }
    // The Listen that takes the crowd, and the real client after it.
    void ListenThenConnect() {
        auto dev =
            std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 20, 0, 0, ""); });
        ASSERT_TRUE(EndsWithin(newcomer_, 5000)) << "the newcomer over the bound was kept";
        for (int fd : crowd_) EXPECT_TRUE(StillOpen(fd));
        // The real client gets in once the crowd is old enough to give way.
        auto t0 = Clock::now();
        int32_t c = PeerLink_Connect("DEV1", 1, 0);
        EXPECT_GT(c, 0) << PeerLink_ErrorText(c);
        EXPECT_LT(Clock::now() - t0, 2s);
        EXPECT_GT(dev.get(), 0);
    }
    // Closes the clients and stops the listener, whose note of the drops
    // not yet reported comes then; log_ is what it wrote.
    void Finish() {
        if (finished_) return;
        finished_ = true;
        CloseAll(crowd_);
        close(newcomer_);
        PeerLink_DeInitialize();
        log_ = testing::internal::GetCapturedStderr();
    }
    void TearDown() override { Finish(); }

    Env env_;
    bool finished_ = false;
    std::vector<int> crowd_;
    int newcomer_ = -1;
    std::string log_;
};

TEST_F(PendingBounds, PerSourceNewcomerClosedThenOldestReplaced) {
    for (int i = 0; i < 8; ++i) crowd_.push_back(ConnectFrom(1, env_.Port()));
    newcomer_ = ConnectFrom(1, env_.Port());
    ASSERT_GE(newcomer_, 0);
    for (int fd : crowd_) ASSERT_GE(fd, 0);
    ListenThenConnect();
    EXPECT_TRUE(EndsWithin(crowd_[0], 1000)) << "the oldest was not the one replaced";
    for (int i = 1; i < 8; ++i) EXPECT_TRUE(StillOpen(crowd_[i])) << i;
    Finish();
    // One line at once for the first drop; the next ones are counted and
    // reported later (here: when the listener stops).
    auto notes = DropNotes(log_);
    ASSERT_EQ(notes.size(), 2u) << log_;
    EXPECT_EQ(notes[0],
              "PeerLink: pending connections dropped: 1 over the bounds (8 per source, 256 in "
              "all, 32 KiB before the hello), 0 without a hello after 10 s; the last from "
              "127.0.0.1");
    // The one replaced, and the client's first try if it came too soon.
    EXPECT_TRUE(notes[1].find(": 1 over the bounds") != std::string::npos ||
                notes[1].find(": 2 over the bounds") != std::string::npos)
        << notes[1];
}

// 2 from 127.0.0.2 (the oldest), 8 from each of 127.0.0.3..33, 6 from
// 127.0.0.34: 256 in all. The one to give way is the oldest of a source
// holding the most, 127.0.0.3's first, not the oldest of all.
TEST_F(PendingBounds, TotalNewcomerClosedThenBusiestSourceGivesWay) {
    auto add = [&](uint8_t host, int n) {
        for (int i = 0; i < n; ++i) {
            int fd = ConnectFrom(host, env_.Port());
            if (fd < 0) return false;  // the kernel queue is full: no room for the crowd
            crowd_.push_back(fd);
        }
        return true;
    };
    ASSERT_TRUE(add(2, 2));
    for (uint8_t h = 3; h <= 33; ++h) ASSERT_TRUE(add(h, 8));
    ASSERT_TRUE(add(34, 6));
    ASSERT_EQ(crowd_.size(), 256u);
    newcomer_ = ConnectFrom(40, env_.Port());
    ASSERT_GE(newcomer_, 0);
    ListenThenConnect();
    EXPECT_TRUE(EndsWithin(crowd_[2], 1000)) << "127.0.0.3's oldest was not replaced";
    for (size_t i = 0; i < crowd_.size(); ++i) {
        if (i == 2) continue;
        EXPECT_TRUE(StillOpen(crowd_[i])) << i;
    }
}

// Neither a silent connection nor a stalled ClientHello outlives the
// handshake deadline, 10 s from accept; the device takes sessions after.
TEST(PendingDeadline, StalledConnectionsDroppedAtTenSeconds) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    ASSERT_EQ(PeerLink_Listen("DEV1", 1, 0, 0, ""), PEERLINK_ERR_TIME_OUT);  // binds
    testing::internal::CaptureStderr();
    auto dev = std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 30, 0, 0, ""); });
    auto t0 = Clock::now();
    int silent = ConnectFrom(1, env.Port(), "");
    int stalled = ConnectFrom(2, env.Port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(stalled, 0);
    for (int fd : {silent, stalled}) {
        EXPECT_TRUE(EndsWithin(fd, 15000));
        auto after = Clock::now() - t0;
        EXPECT_GE(after, 9900ms);
        EXPECT_LE(after, 12s);
        close(fd);
    }
    int32_t c = PeerLink_Connect("DEV1", 1, 0);
    EXPECT_GT(c, 0) << PeerLink_ErrorText(c);
    EXPECT_GT(dev.get(), 0);
    PeerLink_DeInitialize();
    std::string log = testing::internal::GetCapturedStderr();
    auto notes = DropNotes(log);
    ASSERT_FALSE(notes.empty()) << log;
    EXPECT_NE(notes[0].find("without a hello after 10 s"), std::string::npos) << notes[0];
}

// A pending connection may send 32 KiB before its hello: a ClientHello
// that claims 100000 bytes and keeps coming is dropped past that, long
// before the deadline; one record of it (16 KiB) is kept waiting.
TEST(PendingInput, ClientHelloPastTheInputBoundDropped) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    ASSERT_EQ(PeerLink_Listen("DEV1", 1, 0, 0, ""), PEERLINK_ERR_TIME_OUT);  // binds
    auto dev = std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 2, 0, 0, ""); });
    auto records = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            std::string body(16384, 'x');
            if (i == 0) body.replace(0, 4, std::string("\x01\x01\x86\xa0", 4));  // 100000 bytes
            out += std::string("\x16\x03\x01\x40\x00", 5) + body;
        }
        return out;
    };
    int one = ConnectFrom(1, env.Port(), records(1));
    int three = ConnectFrom(2, env.Port(), records(3));
    ASSERT_GE(one, 0);
    ASSERT_GE(three, 0);
    EXPECT_TRUE(EndsWithin(three, 3000));
    EXPECT_TRUE(StillOpen(one));
    close(one);
    close(three);
    EXPECT_EQ(dev.get(), PEERLINK_ERR_TIME_OUT);
}

}  // namespace

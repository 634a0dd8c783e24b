// Connections the device's listener holds before their hello: bounded per
// source address and in all (a newcomer over a bound displaces the oldest
// of its address, or of the address holding the most), in time (the
// handshake deadline) and in the bytes they may send. Stalled clients are
// raw sockets from 127.0.0.x; the real client shows the device still takes
// sessions past them.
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

// The crowd connects while nobody listens, so it waits in the kernel queue
// and the listener takes it in order when the Listen starts; its last one
// is the newcomer over a bound.
class PendingBounds : public ::testing::Test {
   protected:
    void SetUp() override {
        EnoughDescriptors();
        ASSERT_EQ(env_.InitResult(), 0);
        ASSERT_EQ(PeerLink_Listen("DEV1", 1, 0, 0, ""), PEERLINK_ERR_TIME_OUT);  // binds
        testing::internal::CaptureStderr();
    }
    // n connections from 127.0.0.<host>; false when the kernel would not
    // queue one more.
    bool Add(uint8_t host, int n) {
        for (int i = 0; i < n; ++i) {
            int fd = ConnectFrom(host, env_.Port());
            if (fd < 0) return false;
            crowd_.push_back(fd);
        }
        return true;
    }
    // The Listen takes the crowd: crowd_[first] gives way to the newcomer.
    // Then the real client (from 127.0.0.1) gets in: crowd_[second] gives
    // way to it. Every other connection is still held.
    void ListenThenConnect(size_t first, size_t second) {
        auto dev =
            std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 20, 0, 0, ""); });
        EXPECT_TRUE(EndsWithin(crowd_[first], 5000)) << first << " did not give way";
        int32_t c = PeerLink_Connect("DEV1", 1, 0);
        EXPECT_GT(c, 0) << PeerLink_ErrorText(c);
        EXPECT_GT(dev.get(), 0);
        EXPECT_TRUE(EndsWithin(crowd_[second], 1000)) << second << " did not give way";
        for (size_t i = 0; i < crowd_.size(); ++i) {
            if (i == first || i == second) continue;
            EXPECT_TRUE(StillOpen(crowd_[i])) << i;
        }
    }
    // Closes the crowd and stops the listener, whose note of the drops not
    // yet reported comes then; log_ is what it wrote.
    void Finish() {
        if (finished_) return;
        finished_ = true;
        CloseAll(crowd_);
        PeerLink_DeInitialize();
        log_ = testing::internal::GetCapturedStderr();
    }
    void TearDown() override { Finish(); }

    Env env_;
    bool finished_ = false;
    std::vector<int> crowd_;
    std::string log_;
};

// 9 from 127.0.0.1: the first gives way to the ninth, the second to the
// real client from the same address.
TEST_F(PendingBounds, PerSourceOldestGivesWay) {
    ASSERT_TRUE(Add(1, 9));
    ListenThenConnect(0, 1);
    Finish();
    // One line at once for the first drop; the next ones are counted and
    // reported later (here: when the listener stops).
    const std::string line =
        "PeerLink: pending connections dropped: 1 over the bounds (8 per source, 256 in all, "
        "32 KiB before the hello), 0 without a hello after 10 s; the last from 127.0.0.1";
    EXPECT_EQ(DropNotes(log_), std::vector<std::string>({line, line})) << log_;
}

// 2 from 127.0.0.2 (the oldest), 8 from each of 127.0.0.3..33, 6 from
// 127.0.0.34: 256 in all, and one more from 127.0.0.40. Each arrival
// displaces the oldest of a source holding the most, never the oldest of
// all: 127.0.0.3's first, then (127.0.0.3 holding 7) 127.0.0.4's first.
TEST_F(PendingBounds, TotalBusiestSourceGivesWay) {
    ASSERT_TRUE(Add(2, 2));
    for (uint8_t h = 3; h <= 33; ++h) ASSERT_TRUE(Add(h, 8));
    ASSERT_TRUE(Add(34, 6));
    ASSERT_TRUE(Add(40, 1));
    ListenThenConnect(2, 10);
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

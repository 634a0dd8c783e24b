// The agent library over the real transport, on loopback, in one process:
// the agent's connection (supervisor, listener, reader, pump) on one side; on
// the other a device role made of the transport's Listen, a scripted
// handshake and the library's own command reader and data pump on a
// TunnelSession of the test's own, in front of an echo server.
//
//   client --TCP--> agent ==PeerLink session over TCP== device --TCP--> echo
//
// It checks the whole path end to end, then a break of the link (the device
// closes its session) and the agent's reconnect, then a clean disconnect.
// The session runs over TLS: the device has an identity, and the directory
// file pins its key for the agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cstdio>
#include <fstream>

#include "QX_P2PTunnelAgent.h"
#include "test_identity.h"
#include "tunnel/tunnel_test_util.h"

namespace {

constexpr const char *kDid = "QXT-TRANSPORT-01";
constexpr const char *kUser = "tester";
constexpr const char *kPassword = "pw-over-transport";
constexpr const char *kKey = "transport-key-16";

// Echoes every accepted connection until the client closes it.
class Echo {
   public:
    Echo() {
        listen_ = tt::ListenLoopback(0, &port_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (tsock::WaitReadable(listen_, 20) <= 0) continue;
                int c = tsock::Accept(listen_);
                if (c < 0) continue;
                std::lock_guard<std::mutex> g(mu_);
                conns_.emplace_back([this, c] {
                    char buf[65536];
                    while (!stop_.load()) {
                        if (tsock::WaitReadable(c, 20) <= 0) continue;
                        long n = tsock::Recv(c, buf, sizeof buf);
                        if (n <= 0 || !tt::SendAll(c, buf, static_cast<size_t>(n))) break;
                    }
                    tsock::Close(c);
                });
            }
        });
    }
    ~Echo() {
        stop_.store(true);
        thread_.join();
        for (auto &t : conns_) t.join();
        tsock::Close(listen_);
    }
    uint16_t port() const { return port_; }

   private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
};

bool ReadExact(int32_t s, char *buf, int32_t n, int32_t timeoutMs) {
    int32_t got = 0;
    while (got < n) {
        int32_t size = n - got;
        if (PeerLink_Read(s, 0, buf + got, &size, timeoutMs) != 0 && size == 0) return false;
        got += size;
    }
    return true;
}

// One device session: Listen, the handshake, then the library's reader and
// pump until Stop().
class Device {
   public:
    // Waits for the agent's session and answers its handshake.
    bool Accept() {
        session_ = PeerLink_Listen(kDid, 15, 0, 0, nullptr);
        if (session_ <= 0) return false;
        const std::string version = tt::Word(0x01020304);
        if (PeerLink_Write(session_, 0, version.data(), 4) != 4) return false;
        char auth[20];
        if (!ReadExact(session_, auth, 20, 5000)) return false;
        uint8_t block[16];
        std::memcpy(block, auth + 4, 16);
        AESDecodeDataIn(block, 16, kKey);
        uint8_t expect[16] = {};
        const std::string text = std::string(kUser) + ":" + kPassword;
        std::memcpy(expect, text.data(), std::min<size_t>(16, text.size()));
        const bool ok = qx::Load<uint32_t>(reinterpret_cast<uint8_t *>(auth)) == qx::kWordAuth &&
                        std::memcmp(block, expect, 16) == 0;
        const std::string answer = tt::Word(qx::kWordAuthResp) + tt::Word(ok ? 0 : 1);
        if (PeerLink_Write(session_, 0, answer.data(), 8) != 8 || !ok) return false;
        char count[4];
        if (!ReadExact(session_, count, 4, 5000)) return false;
        tt::InitSession(ts_, session_,
                        static_cast<int>(qx::Load<uint32_t>(reinterpret_cast<uint8_t *>(count))), kKey);
        pump_ = std::thread([this] { thread_TCP_DATA_Read(&ts_); });
        reader_ = std::thread([this] { thread_P2P_CMD_Read(&ts_); });
        return true;
    }
    // Ends the session as a device program does after a break or at its end.
    void Stop() {
        if (!pump_.joinable()) return;
        tt::Store<uint8_t>(ts_.RunFlag, RUN_FLAG_STOP);
        PeerLink_Close(session_);
        WireInfo_Clean(ts_.WireMap);
        pump_.join();
        reader_.join();
        WireInfo_Clean(ts_.WireMap);
    }
    ~Device() { Stop(); }

   private:
    int32_t session_ = 0;
    TunnelSession ts_{};
    std::thread pump_, reader_;
};

// Connects to the agent's local port once it listens (bounded).
int ConnectWhenListening(uint16_t port, int timeoutMs) {
    const auto t0 = tt::Clock::now();
    while (tt::MsSince(t0) < timeoutMs) {
        int s = tt::ConnectLoopback(port);
        if (s >= 0) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Sends a distinct pattern on each of n clients at once and checks every
// byte comes back; shows the log on failure.
void EchoThroughTunnel(uint16_t localPort, int n, size_t bytes, testsupport::Capture &log) {
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < n; ++c) {
        clients.emplace_back([&, c] {
            int s = ConnectWhenListening(localPort, 5000);
            if (s < 0) return;
            std::string pattern(bytes, '\0');
            for (size_t i = 0; i < bytes; ++i)
                pattern[i] = static_cast<char>((i * 131 + c * 7) & 0xFF);
            std::thread writer([&] { tt::SendAll(s, pattern.data(), pattern.size()); });
            std::string back = tt::RecvN(s, bytes, 20000);
            writer.join();
            tsock::Close(s);
            if (back == pattern) good.fetch_add(1);
        });
    }
    for (auto &t : clients) t.join();
    EXPECT_EQ(good.load(), n) << log.Text();
}

TEST(AgentOverTransport, CarriesWiresReconnectsAfterABreakAndDisconnects) {
    testsupport::StderrCapture cap;
    auto echo = std::make_unique<Echo>();
    const uint16_t p2pPort = tt::FreePort();
    const uint16_t localPort = tt::FreePort();
    std::string dir;
    for (std::random_device rd;;) {  // a directory of this test's own
        // A short name: the directory's path goes into the 128 characters of
        // the agent's init text (Windows' temporary folder is long).
        auto d = std::filesystem::temp_directory_path() / ("a" + std::to_string(rd() % 100000));
        std::error_code ec;
        if (std::filesystem::create_directory(d, ec)) {
            dir = d.generic_string();
            break;
        }
    }
    const std::string fp = pltest::WriteIdentity(dir + "/id", {kDid});
    ASSERT_EQ(fp.size(), 43u);
    // The agent's client key, named by the directory; the device accepts
    // only that key.
    const std::string clientFp = pltest::WriteIdentity(dir + "/k", {"agent over transport"});
    std::ofstream(dir + "/c") << clientFp << " the agent\n";
    std::ofstream(dir + "/d") << "identity " << dir << "/k\n"
                              << kDid << " 127.0.0.1:" << p2pPort << " " << fp << "\n";
    // Within the 128 characters the agent accepts for the transport's text;
    // the device's list where the temporary folder's name leaves room for
    // it (everywhere but Windows' long one).
    std::string init = tt::Fmt("dir=%s/d;listen=127.0.0.1:%u;keepalive=1;timeout=3;identity=%s/id",
                               dir.c_str(), p2pPort, dir.c_str());
    const std::string list = ";authorized_clients=" + dir + "/c";
    if (init.size() + list.size() <= 128u) init += list;
    ASSERT_LE(init.size(), 128u);
    st_PortMap map{localPort, echo->port()};
    ASSERT_TRUE(tt::AllowDeviceOpens({echo->port()}));
    const int fdsBefore = tt::CountFds();

    ASSERT_EQ(QX_P2PTunnelAgent_Connect(kUser, kPassword, kDid, init.c_str(), kKey, 1, &map), 1);
    {
        Device device;
        ASSERT_TRUE(device.Accept()) << cap.Text();
        EchoThroughTunnel(localPort, 4, 256 * 1024, cap);
        device.Stop();  // the link breaks: the agent must notice and reconnect
        ASSERT_TRUE(tt::WaitLine(cap, "P2P connect broken!", 10000)) << cap.Text();
    }
    {
        Device device;
        ASSERT_TRUE(device.Accept()) << cap.Text();
        EXPECT_GE(tt::CountLine(cap.Text(), "P2P Connecting... 2\n"), 1) << cap.Text();
        EchoThroughTunnel(localPort, 2, 64 * 1024, cap);
        uint32_t version = 0;
        EXPECT_EQ(QX_P2PTunnelAgent_GetP2PTunnelServer_Vession(kDid, &version), 1);
        EXPECT_EQ(version, 0x01020304u);
        ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(kDid), 1);
        ASSERT_TRUE(tt::WaitLine(cap, "thread_P2P_Connect exit", 10000)) << cap.Text();
    }
    int32_t state = 0;
    EXPECT_EQ(QX_P2PTunnelAgent_State(kDid, &state), 0);
    // The slot is claimable again once the supervisor has ended.
    const auto t0 = tt::Clock::now();
    while (getP2PConnFreeIndex() != 0 && tt::MsSince(t0) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(getP2PConnFreeIndex(), 0);
    echo.reset();  // its connections close on their own threads
    // The transport's listening socket and its listener's wake-up descriptor
    // stay for the next Listen; nothing of the sessions or wires does.
    EXPECT_LE(tt::CountFds(), fdsBefore + 2);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

// Fixtures for the transport tests: one process plays both client and
// device over loopback, with a directory file the test writes and a device
// identity whose key every directory line pins, plus a TCP relay that can be
// told to stop passing bytes (a black hole), to flip one byte of the stream,
// or to record what it passes.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PeerLink_API.h"
#include "test_identity.h"
#include "support/test_sockets.h"

namespace pltest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port that was free a moment ago, picked at random below the
// kernel's ephemeral range (32768 and up): no outgoing connection, of this
// test or of another running beside it, can take it before the test binds
// it, and parallel test processes rarely pick the same one.
inline uint16_t FreePort() {
    return tsock::FreePort();
}

inline std::string Sha256(const std::vector<uint8_t> &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(md), len);
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Writes all of data on a channel in pieces of random size (1..65540).
inline void WriteAll(int32_t s, uint8_t ch, const std::vector<uint8_t> &data, uint32_t seed) {
    std::mt19937 rng(seed);
    size_t off = 0;
    while (off < data.size()) {
        size_t n = std::min<size_t>(data.size() - off, 1 + rng() % 65540);
        int32_t r = PeerLink_Write(s, ch, reinterpret_cast<const char *>(data.data() + off),
                                   static_cast<int32_t>(n));
        if (r == PEERLINK_ERR_QUEUE_FULL) {
            uint32_t w = 0;
            while (PeerLink_Check_Buffer(s, ch, &w, nullptr) == 0 && w > (8u << 20))
                std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_EQ(r, static_cast<int32_t>(n));
        off += n;
    }
}

// Reads exactly n bytes in pieces of random size, waiting without limit.
inline std::vector<uint8_t> ReadAll(int32_t s, uint8_t ch, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    size_t off = 0;
    while (off < n) {
        int32_t want = static_cast<int32_t>(std::min<size_t>(n - off, 1 + rng() % 200000));
        int32_t size = want;
        int32_t r = PeerLink_Read(s, ch, reinterpret_cast<char *>(v.data() + off), &size, -1);
        EXPECT_EQ(r, 0);
        if (r != 0) break;
        EXPECT_EQ(size, want);
        off += static_cast<size_t>(size);
    }
    return v;
}

struct Pair {
    int32_t client = 0;
    int32_t device = 0;
};

// The DIDs the fixture's device identity names (CN the first, DNS all).
inline const std::vector<std::string> &EnvDids() {
    static const std::vector<std::string> dids{"DEV1", "DEV2", "DEAD",
                                               "DEVICE-WITH-A-LONG-NAME-0123456789"};
    return dids;
}

// Initialises the transport for one test: a private directory file, a
// listening address on a free loopback port, the device identity (unless
// extra says tls=off), and extra init keys. With TLS, client keys too
// (unless clientKeys is false): the directory names a client identity of
// its own and the device accepts only that key (authorized_clients).
class Env {
   public:
    explicit Env(const std::string &extra = "keepalive=1;timeout=3",
                 const IdentityParams &id = {EnvDids()[0], EnvDids(), 0600},
                 bool clientKeys = true) {
        namespace fs = std::filesystem;
        std::random_device rd;
        for (;;) {  // a directory of this test's own
            fs::path d = fs::temp_directory_path() / ("pltest-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(d, ec)) {
                dir_ = d.generic_string();
                break;
            }
        }
        port_ = FreePort();
        fp_ = WriteIdentity(dir_ + "/id.pem", id);
        std::string init = "dir=" + dir_ + "/d;listen=127.0.0.1:" + std::to_string(port_);
        const bool tls = extra.find("tls=off") == std::string::npos;
        if (tls) init += ";identity=" + dir_ + "/id.pem";
        if (tls && clientKeys) {
            clientIdentity_ = dir_ + "/client.pem";
            clientFp_ = WriteIdentity(clientIdentity_, {"test client"});
            SetAuthorized(clientFp_ + " test client\n");
            init += ";authorized_clients=" + AuthorizedPath();
        }
        if (!extra.empty()) init += ";" + extra;
        SetDir({{"DEV1", port_}});
        rc_ = PeerLink_Initialize(init.c_str());
    }
    ~Env() {
        PeerLink_DeInitialize();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int32_t InitResult() const { return rc_; }
    uint16_t Port() const { return port_; }
    const std::string &Fingerprint() const { return fp_; }
    const std::string &Dir() const { return dir_; }
    // The client key the device accepts (empty without client keys).
    const std::string &ClientFingerprint() const { return clientFp_; }
    std::string AuthorizedPath() const { return dir_ + "/clients"; }

    // Replaces the authorized clients file in one step.
    void SetAuthorized(const std::string &text) { Replace("clients", text); }
    // The client identity the directory names from now on ("" none).
    void SetClientIdentity(const std::string &path) {
        clientIdentity_ = path;
        Replace("d", dirLines_);
    }

    // Directory lines "DID 127.0.0.1:port FINGERPRINT"; pin (when given)
    // replaces the device's fingerprint, "-" leaves the column out.
    void SetDir(const std::vector<std::pair<std::string, uint16_t>> &entries,
                const std::string &pin = "") {
        const std::string fp = pin.empty() ? fp_ : pin == "-" ? "" : pin;
        dirLines_.clear();
        for (auto &[did, port] : entries)
            dirLines_ += did + " 127.0.0.1:" + std::to_string(port) + " " + fp + "\n";
        Replace("d", dirLines_);
    }

    // Connects a client session to a device session listening for did.
    Pair Connect(const std::string &did = "DEV1") {
        auto dev = std::async(std::launch::async,
                              [did] { return PeerLink_Listen(did.c_str(), 10, 0, 0, ""); });
        Pair p;
        p.client = PeerLink_Connect(did.c_str(), 1, 0);
        p.device = dev.get();
        EXPECT_GT(p.client, 0) << PeerLink_ErrorText(p.client);
        EXPECT_GT(p.device, 0) << PeerLink_ErrorText(p.device);
        return p;
    }

   private:
    // Writes dir_/name anew in one step (std::rename would not replace a
    // file on Windows); the directory file gets the identity line first.
    void Replace(const std::string &name, const std::string &text) {
        std::ofstream f(dir_ + "/" + name + ".tmp");
        if (name == "d" && !clientIdentity_.empty()) f << "identity " << clientIdentity_ << "\n";
        f << text;
        f.close();
        std::error_code ec;
        std::filesystem::rename(dir_ + "/" + name + ".tmp", dir_ + "/" + name, ec);
    }

    std::string dir_;
    uint16_t port_ = 0;
    std::string fp_;
    std::string clientIdentity_, clientFp_, dirLines_;
    int32_t rc_ = 0;
};

// A TCP relay from a port of its own to target; Blackhole() makes it stop
// moving bytes while keeping both connections open.
class Proxy {
   public:
    explicit Proxy(uint16_t target) : target_(target) {
        lfd_ = tsock::ListenLoopback(0, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Proxy() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) tsock::Close(fd);
        tsock::Close(lfd_);
    }
    uint16_t Port() const { return port_; }
    void Blackhole() { blackhole_ = true; }
    // Every link gets byte `offset` of one direction flipped (call before
    // the links are made).
    void Flip(bool towardTarget, uint64_t offset) {
        flipUp_ = towardTarget;
        flipAt_ = offset;
    }
    // Everything relayed so far, both directions, in the order relayed.
    std::string Recorded() {
        std::lock_guard lk(mu_);
        return recorded_;
    }
    // Waits until n client connections have been relayed to the target.
    bool WaitAccepted(int n, std::chrono::seconds limit = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return accepted_ >= n; });
    }

   private:
    void Run() {
        std::vector<std::pair<int, int>> links;
        std::vector<std::pair<uint64_t, uint64_t>> moved;  // per link: bytes up, down
        while (!stop_) {
            std::vector<tsock::PollIn> p{{lfd_, false}};
            if (!blackhole_)
                for (auto [a, b] : links) {
                    p.push_back({a, false});
                    p.push_back({b, false});
                }
            tsock::PollReadable(p.data(), p.size(), 20);
            if (p[0].ready) {
                int c = tsock::Accept(lfd_);
                int t = tsock::ConnectLoopback(target_);
                if (t < 0) {
                    tsock::Close(c);  // upstream refused: so is the client, as without the relay
                    continue;
                }
                links.push_back({c, t});
                moved.push_back({0, 0});
                fds_.push_back(c);
                fds_.push_back(t);
                std::lock_guard lk(mu_);
                ++accepted_;
                cv_.notify_all();
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!p[i].ready) continue;
                auto &link = links[(i - 1) / 2];
                const bool up = i % 2;
                int &from = up ? link.first : link.second;
                int to = up ? link.second : link.first;
                char buf[65536];
                // Readable: the receive does not wait.
                long n = tsock::Recv(from, buf, sizeof buf);
                if (n > 0) {
                    uint64_t &count = up ? moved[(i - 1) / 2].first : moved[(i - 1) / 2].second;
                    const uint64_t at = flipAt_;
                    if (up == flipUp_ && at >= count && at < count + uint64_t(n))
                        buf[at - count] ^= 0x20;
                    count += static_cast<uint64_t>(n);
                    {
                        std::lock_guard lk(mu_);
                        recorded_.append(buf, static_cast<size_t>(n));
                    }
                    // Blocking send: the relay keeps the stream whole.
                    for (long off = 0; off < n;) {
                        long w = tsock::Send(to, buf + off, static_cast<size_t>(n - off));
                        if (w <= 0) break;
                        off += w;
                    }
                }
                if (n == 0) {
                    tsock::ShutdownWrite(to);
                    from = -1;  // the wait skips it from now on; fds_ still closes it
                }
            }
        }
    }

    uint16_t target_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> blackhole_{false};
    std::vector<int> fds_;  // proxy thread only until it is joined
    std::mutex mu_;
    std::condition_variable cv_;
    int accepted_ = 0;      // guarded by mu_
    std::string recorded_;  // guarded by mu_
    std::atomic<bool> flipUp_{false};
    std::atomic<uint64_t> flipAt_{~uint64_t{0}};
    std::thread thread_;
};

}  // namespace pltest

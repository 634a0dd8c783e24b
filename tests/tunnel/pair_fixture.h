// The whole tunnel in one process: the agent's connection on one fake
// session, paired back to back with a responder session that runs the
// library's own command reader and data pump (the device side's role), and
// echo servers on loopback behind the responder.
//
//   client --TCP--> agent listener/pump/reader == fake pair == responder
//   reader/pump --TCP--> echo server
//
// The handshake on channel 0 is answered by a write hook: the version word
// is queued for the agent before it connects, and the agent's CMD_AUTH is
// checked and answered from inside its write. The responder drains the
// credentials and the count word before its reader starts.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_peerlink.h"
#include "tunnel/tunnel_test_util.h"

namespace tt {

// Echoes every connection's bytes. A connection starts with a 9-byte header
// (total length L, 8 bytes little-endian, then a mode byte) that is echoed
// too; in mode 'S' the server closes once it has echoed L bytes, otherwise
// it closes when the client does.
class EchoServer {
   public:
    EchoServer() {
        listen_ = ListenLoopback(0, &port_);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~EchoServer() {
        stop_.store(true);
        acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> g(mu_);
            conns.swap(conns_);
        }
        for (auto &t : conns) t.join();
        tsock::Close(listen_);
    }
    uint16_t port() const { return port_; }

   private:
    void AcceptLoop() {
        while (!stop_.load()) {
            if (tsock::WaitReadable(listen_, 20) <= 0) continue;
            int c = tsock::Accept(listen_);
            if (c < 0) continue;
            std::lock_guard<std::mutex> g(mu_);
            conns_.emplace_back([this, c] { Serve(c); });
        }
    }
    void Serve(int c) {
        std::vector<char> buf(65536);
        std::string header;
        uint64_t total = 0, want = UINT64_MAX;
        char mode = 0;
        while (!stop_.load()) {
            if (tsock::WaitReadable(c, 20) <= 0) continue;
            long n = tsock::Recv(c, buf.data(), buf.size());
            if (n <= 0) break;
            if (header.size() < 9) {
                header.append(buf.data(),
                              std::min<size_t>(9 - header.size(), static_cast<size_t>(n)));
                if (header.size() == 9) {
                    want = 0;
                    for (int i = 7; i >= 0; --i)
                        want = (want << 8) | static_cast<uint8_t>(header[i]);
                    mode = header[8];
                }
            }
            if (!SendAll(c, buf.data(), static_cast<size_t>(n))) break;
            total += static_cast<uint64_t>(n);
            if (mode == 'S' && total >= want) break;
        }
        tsock::Close(c);
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> conns_;  // guarded by mu_
};

// The device side's tunnel: the library's reader and pump on a session of
// the test's own.
class Responder {
   public:
    Responder() { std::memset(&ts_, 0, sizeof ts_); }
    ~Responder() { Stop(); }
    void Start(int32_t session, int channels, const char *key) {
        StartOn(session, channels, key, [] {});
    }
    // As Start, calling beforeThreads (e.g. to give the session its pacing)
    // once the record is filled and before the tunnel threads start.
    template <typename F>
    void StartOn(int32_t session, int channels, const char *key, F beforeThreads) {
        ts_.Session = session;
        ts_.ChannelNum = static_cast<uint8_t>(channels);
        std::memcpy(ts_.AESKey, key, 16);
        Store<uint8_t>(ts_.RunFlag, RUN_FLAG_RUN);
        beforeThreads();
        pump_ = std::thread([this] { thread_TCP_DATA_Read(&ts_); });
        reader_ = std::thread([this] { thread_P2P_CMD_Read(&ts_); });
    }
    void Stop() {
        if (!pump_.joinable()) return;
        Store<uint8_t>(ts_.RunFlag, RUN_FLAG_STOP);
        pump_.join();
        reader_.join();
        WireInfo_Clean(ts_.WireMap);
    }
    TunnelSession &ts() { return ts_; }

   private:
    TunnelSession ts_;
    std::thread pump_, reader_;
};

// Waits until neither table has a wire in use; false after timeoutMs.
inline bool WaitNoWires(const WireInfo *a, const WireInfo *b, int timeoutMs) {
    auto t0 = Clock::now();
    while (WiresInUse(a) + WiresInUse(b) > 0) {
        if (MsSince(t0) > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Scripts the pair before the agent connects: the responder's session is
// handle 1, the agent's will be handle 2. Returns the responder's handle.
inline int32_t ScriptPairedHandshake(const char *user, const char *password, const char *key,
                                     std::atomic<bool> *authOk) {
    const int32_t responder = fakepl::AddSession();
    const int32_t agent = responder + 1;
    fakepl::Pair(agent, responder);
    const std::string version = Word(0x01020304);
    PeerLink_Write(responder, 0, version.data(), 4);
    std::string expect(16, '\0');
    std::string text = std::string(user) + ":" + password;
    std::memcpy(expect.data(), text.data(), std::min<size_t>(16, text.size()));
    std::string keyCopy(key, 16);
    fakepl::SetWriteHook([=](int32_t s, uint8_t ch, const std::string &bytes) {
        if (s != agent || ch != 0 || bytes.size() != 20) return;
        if (qx::Load<uint32_t>(reinterpret_cast<const uint8_t *>(bytes.data())) != qx::kWordAuth) return;
        std::string block = bytes.substr(4);
        AESDecodeDataIn(block.data(), 16, keyCopy.data());
        const bool ok = block == expect;
        authOk->store(ok);
        const std::string answer = Word(qx::kWordAuthResp) + Word(ok ? 0 : 0xFF);
        PeerLink_Write(responder, 0, answer.data(), 8);
    });
    return responder;
}

// Reads the agent's credentials and count word off the responder's channel 0.
inline bool DrainHandshake(int32_t responder, int timeoutMs) {
    char buf[24];
    int32_t size = 24;
    return PeerLink_Read(responder, 0, buf, &size, timeoutMs) == 0 && size == 24;
}

}  // namespace tt

// One PeerLink session: a TCP link carrying eight channels.
//
// DESIGN
// - The session's I/O thread is the only one that touches the socket. It
//   moves queued write bytes into data frames (as far as the peer's credit
//   allows), sends and receives, answers pings, grants credit back as Read
//   consumes, and watches for silence.
// - API threads (Write, Read, Check_Buffer, Check, Close) only touch the
//   channel queues under mu_ and wait on the channel's condition variable;
//   none holds mu_ across a system call. A Read of buffered bytes costs a
//   lock and a memcpy; it makes a system call only when enough consumed
//   bytes have gathered to grant credit back (once per quarter window).
// - Wake-ups of the I/O thread go through waker_; wakePending_ keeps
//   repeated Writes from making a system call each.
// - Receive memory is bounded by credit: the peer may have at most `window`
//   bytes outstanding per channel, so each channel's ring holds at most that;
//   a frame beyond the credit ends the session with PEERLINK_ERR_PROTOCOL.
//   Send memory is bounded by kTxCap per channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerLink_API.h"
#include "pl_frame.h"
#include "pl_os.h"

namespace pl {

using Clock = std::chrono::steady_clock;

constexpr size_t kTxCap = 16u << 20;  // unsent bytes a channel may hold

struct SessionParams {
    os::socket_t sock = os::kNoSocket;
    bool isDevice = false;
    std::string did;
    uint32_t ownWindow = 0;   // what we let the peer send per channel
    uint32_t peerWindow = 0;  // what the peer lets us send per channel
    int keepaliveMs = 5000;
    int timeoutMs = 15000;
    std::vector<uint8_t> initialOut;  // frames to send first (the device's accept)
    std::vector<uint8_t> initialIn;   // bytes that came after the handshake frame
};

class Session : private InboundDecoder::Sink {
public:
    explicit Session(SessionParams p);
    ~Session() override;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool Start();  // false when the I/O thread cannot be made

    int32_t Write(uint8_t ch, const char *buf, int32_t len);
    int32_t Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs);
    int32_t CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize);
    int32_t Check(st_PeerLink_SessionInfo *info);
    // Ends the session and waits for the I/O thread. Graceful: queued bytes
    // are flushed for up to kCloseFlush, then a close frame is sent.
    void Close(bool graceful);

    bool IsDevice() const { return isDevice_; }

private:
    struct Ring {
        std::unique_ptr<uint8_t[]> buf;
        size_t cap = 0, head = 0, count = 0;
        void Push(const uint8_t *p, size_t n);
        size_t Pop(uint8_t *dst, size_t n);
    };
    struct Chunk {
        std::unique_ptr<char[]> data;
        size_t len = 0;
    };
    struct Channel {
        // Guarded by mu_.
        Ring rx;
        uint32_t unreturned = 0;  // consumed by Read, not yet granted back
        std::deque<Chunk> txq;
        size_t txFrontOff = 0;  // bytes of txq.front() already framed
        size_t txBytes = 0;     // bytes in txq not yet framed
        int readersWaiting = 0;
        std::condition_variable cv;
        // I/O thread only.
        uint32_t txCredit = 0;
    };

    void Wake();
    void IoMain();
    void FillOutLocked();
    void NotifyAllLocked();

    // InboundDecoder::Sink, called on the I/O thread.
    bool OnData(uint8_t channel, const uint8_t *p, size_t n) override;
    bool OnCredit(uint8_t channel, uint32_t increment) override;
    void OnPing(uint64_t cookie) override;
    void OnPong(uint64_t cookie) override;
    void OnClose(uint32_t reason) override;

    // Fixed at construction.
    const os::socket_t sock_;
    const bool isDevice_;
    const std::string did_;
    const uint32_t ownWindow_;
    const uint32_t peerWindow_;
    const uint32_t grantThreshold_;
    const int keepaliveMs_;
    const int timeoutMs_;
    const Clock::time_point created_;
    int sockNumber_ = -1;
    os::Endpoint local_{}, remote_{};

    std::mutex mu_;
    int32_t endCode_ = 0;                // guarded: 0 while the session is usable
    int closeMode_ = 0;                  // guarded: 0 open, 1 graceful close, 2 forced
    Clock::time_point closeDeadline_{};  // guarded
    Channel ch_[kChannels];

    std::atomic<bool> wakePending_{false};
    os::Waker waker_;
    std::mutex joinMu_;  // serialises joining io_
    std::thread io_;
    bool started_ = false;  // set by Start before any other thread sees the session

    // I/O thread only.
    InboundDecoder decoder_;
    std::vector<uint8_t> out_;
    size_t outOff_ = 0;
    std::vector<uint8_t> in_;
    size_t inLen_ = 0;
    int rr_ = 0;
    bool remoteClosed_ = false;
    bool protocolError_ = false;
    std::vector<uint64_t> pongsOwed_;
};

}  // namespace pl

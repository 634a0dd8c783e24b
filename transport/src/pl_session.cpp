// DESIGN: see pl_session.h. Lock rule: mu_ guards every Channel field
// except txCredit, plus endCode_/closeMode_/closeDeadline_; the I/O thread
// takes mu_ only to move bytes between the queues and its own buffers
// (out_, in_), never across Poll/Send/Recv.
#include "pl_session.h"

#include <algorithm>
#include <cstring>

#include "pl_log.h"

namespace pl {

namespace {
constexpr size_t kOutTarget = 256 * 1024;  // framed bytes the I/O thread keeps ready
constexpr size_t kInSize = 512 * 1024;
constexpr auto kCloseFlush = std::chrono::seconds(2);
constexpr auto kCloseGrace = std::chrono::milliseconds(500);

int MsUntil(Clock::time_point now, Clock::time_point t) {
    if (t <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1000));
}

void FillAddr(st_PeerLink_SockAddr *a, const os::Endpoint &ep) {
    std::memset(a, 0, sizeof *a);
    if (ep.addr == 0 && ep.port == 0) return;
    a->sin_family = 2;
    a->sin_port = ep.port;
    a->sin_addr = ep.addr;
}
}  // namespace

void Session::Ring::Push(const uint8_t *p, size_t n) {
    size_t tail = (head + count) % cap;
    size_t first = std::min(n, cap - tail);
    std::memcpy(buf.get() + tail, p, first);
    std::memcpy(buf.get(), p + first, n - first);
    count += n;
}

size_t Session::Ring::Pop(uint8_t *dst, size_t n) {
    n = std::min(n, count);
    if (n == 0) return 0;  // also keeps an unallocated ring (cap 0) away from the modulo
    size_t first = std::min(n, cap - head);
    std::memcpy(dst, buf.get() + head, first);
    std::memcpy(dst + first, buf.get(), n - first);
    head = (head + n) % cap;
    count -= n;
    return n;
}

Session::Session(SessionParams p)
    : sock_(p.sock),
      isDevice_(p.isDevice),
      did_(std::move(p.did)),
      ownWindow_(p.ownWindow),
      peerWindow_(p.peerWindow),
      grantThreshold_(std::max<uint32_t>(p.ownWindow / 4, 1)),
      keepaliveMs_(p.keepaliveMs),
      timeoutMs_(p.timeoutMs),
      created_(Clock::now()),
      decoder_(p.ownWindow) {
    sockNumber_ = os::SocketNumber(sock_);
    os::LocalEndpoint(sock_, &local_);
    os::PeerEndpoint(sock_, &remote_);
    for (auto &c : ch_) c.txCredit = peerWindow_;
    out_ = std::move(p.initialOut);
    out_.reserve(kOutTarget + kMaxDataPayload + 4096);
    in_.resize(kInSize);
    inLen_ = std::min(p.initialIn.size(), in_.size());
    if (inLen_ > 0) std::memcpy(in_.data(), p.initialIn.data(), inLen_);
}

Session::~Session() {
    Close(false);
    if (!started_) os::Close(sock_);  // the I/O thread never ran, so the socket is still ours
}

bool Session::Start() {
    if (!waker_.Ok()) return false;
    try {
        io_ = std::thread([this] { IoMain(); });
        started_ = true;
    } catch (...) {
        return false;
    }
    return true;
}

void Session::Wake() {
    if (!wakePending_.exchange(true)) waker_.Signal();
}

void Session::NotifyAllLocked() {
    for (auto &c : ch_)
        if (c.readersWaiting) c.cv.notify_all();
}

int32_t Session::Write(uint8_t ch, const char *buf, int32_t len) {
    if (len < 0 || (len > 0 && buf == nullptr)) return PEERLINK_ERR_INVALID_ARG;
    Chunk c;
    if (len > 0 && static_cast<size_t>(len) <= kTxCap) {
        c.data.reset(new (std::nothrow) char[static_cast<size_t>(len)]);
        if (!c.data) return PEERLINK_ERR_NO_RESOURCES;
        std::memcpy(c.data.get(), buf, static_cast<size_t>(len));
        c.len = static_cast<size_t>(len);
    }
    {
        std::lock_guard lk(mu_);
        if (endCode_ != 0) return endCode_;
        if (len == 0) return 0;
        Channel &chan = ch_[ch];
        if (chan.txBytes + static_cast<size_t>(len) > kTxCap) return PEERLINK_ERR_QUEUE_FULL;
        chan.txq.push_back(std::move(c));
        chan.txBytes += static_cast<size_t>(len);
    }
    Wake();
    return len;
}

int32_t Session::Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs) {
    if (size == nullptr || *size < 0 || (*size > 0 && buf == nullptr)) return PEERLINK_ERR_INVALID_ARG;
    const size_t want = static_cast<size_t>(*size);
    size_t got = 0;
    bool grant = false;
    int32_t rc = 0;
    const bool forever = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    {
        std::unique_lock lk(mu_);
        Channel &c = ch_[ch];
        for (;;) {
            size_t n = c.rx.Pop(reinterpret_cast<uint8_t *>(buf) + got, want - got);
            if (n > 0) {
                got += n;
                c.unreturned += static_cast<uint32_t>(n);
                if (c.unreturned >= grantThreshold_) grant = true;
            }
            if (got == want) break;
            if (endCode_ != 0) {
                rc = endCode_;
                break;
            }
            if (timeoutMs == 0) {
                rc = PEERLINK_ERR_TIME_OUT;
                break;
            }
            if (grant) {
                // The rest of this read may need the credit we owe: hand it
                // to the I/O thread before waiting.
                grant = false;
                lk.unlock();
                Wake();
                lk.lock();
                continue;
            }
            ++c.readersWaiting;
            if (forever) {
                c.cv.wait(lk);
            } else if (c.cv.wait_until(lk, deadline) == std::cv_status::timeout && c.rx.count == 0) {
                --c.readersWaiting;
                rc = endCode_ != 0 ? endCode_ : PEERLINK_ERR_TIME_OUT;
                break;
            }
            --c.readersWaiting;
        }
    }
    if (grant) Wake();
    *size = static_cast<int32_t>(got);
    return rc;
}

int32_t Session::CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize) {
    std::lock_guard lk(mu_);
    const Channel &c = ch_[ch];
    if (endCode_ != 0 && c.rx.count == 0) return endCode_;
    if (writeSize) *writeSize = static_cast<uint32_t>(c.txBytes);
    if (readSize) *readSize = static_cast<uint32_t>(c.rx.count);
    return 0;
}

int32_t Session::Check(st_PeerLink_SessionInfo *info) {
    std::lock_guard lk(mu_);
    if (info != nullptr) {
        std::memset(info, 0, sizeof *info);
        info->Skt = sockNumber_;
        FillAddr(&info->RemoteAddr, remote_);
        FillAddr(&info->MyLocalAddr, local_);
        info->ConnectTime = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - created_).count());
        std::strncpy(info->DID, did_.c_str(), sizeof info->DID - 1);
        info->bCorD = isDevice_ ? 1 : 0;
        info->bMode = 0;
    }
    return endCode_;
}

void Session::Close(bool graceful) {
    {
        std::lock_guard lk(mu_);
        if (endCode_ == 0) endCode_ = PEERLINK_ERR_CLOSED_LOCALLY;
        int mode = graceful ? 1 : 2;
        if (mode > closeMode_) {
            if (closeMode_ == 0) closeDeadline_ = Clock::now() + kCloseFlush;
            closeMode_ = mode;
        }
        NotifyAllLocked();
    }
    Wake();
    std::lock_guard jl(joinMu_);
    if (io_.joinable() && io_.get_id() != std::this_thread::get_id()) io_.join();
}

// ---- I/O thread -------------------------------------------------------------

void Session::FillOutLocked() {
    if (outOff_ > 0) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outOff_));
        outOff_ = 0;
    }
    for (int i = 0; i < kChannels; ++i) {
        Channel &c = ch_[i];
        if (c.unreturned >= grantThreshold_) {
            AppendCredit(out_, static_cast<uint8_t>(i), c.unreturned);
            decoder_.Grant(static_cast<uint8_t>(i), c.unreturned);
            c.unreturned = 0;
        }
    }
    while (out_.size() < kOutTarget) {
        bool any = false;
        for (int k = 0; k < kChannels && out_.size() < kOutTarget; ++k) {
            int i = (rr_ + k) % kChannels;
            Channel &c = ch_[i];
            if (c.txBytes == 0 || c.txCredit == 0) continue;
            size_t n = std::min<size_t>({c.txBytes, c.txCredit, kMaxDataPayload});
            AppendHeader(out_, kData, static_cast<uint8_t>(i), static_cast<uint32_t>(n));
            size_t left = n;
            while (left > 0) {
                Chunk &front = c.txq.front();
                size_t take = std::min(left, front.len - c.txFrontOff);
                const char *src = front.data.get() + c.txFrontOff;
                out_.insert(out_.end(), src, src + take);
                c.txFrontOff += take;
                left -= take;
                if (c.txFrontOff == front.len) {
                    c.txq.pop_front();
                    c.txFrontOff = 0;
                }
            }
            c.txBytes -= n;
            c.txCredit -= static_cast<uint32_t>(n);
            any = true;
        }
        rr_ = (rr_ + 1) % kChannels;
        if (!any) break;
    }
}

bool Session::OnData(uint8_t channel, const uint8_t *p, size_t n) {
    std::lock_guard lk(mu_);
    Channel &c = ch_[channel];
    if (!c.rx.buf) {
        c.rx.buf.reset(new (std::nothrow) uint8_t[ownWindow_]);
        if (!c.rx.buf) return false;
        c.rx.cap = ownWindow_;
    }
    // The decoder has checked the credit, and credit + ring + unreturned
    // never exceeds the window, so the ring has room.
    c.rx.Push(p, n);
    if (c.readersWaiting) c.cv.notify_all();
    return true;
}

bool Session::OnCredit(uint8_t channel, uint32_t increment) {
    Channel &c = ch_[channel];
    if (uint64_t{c.txCredit} + increment > peerWindow_) return false;  // more than it ever got
    c.txCredit += increment;
    return true;
}

void Session::OnPing(uint64_t cookie) { pongsOwed_.push_back(cookie); }

void Session::OnPong(uint64_t) {}

void Session::OnClose(uint32_t) { remoteClosed_ = true; }

void Session::IoMain() {
    enum Phase { kRun, kFlushing, kDraining } phase = kRun;
    int32_t linkErr = 0;
    Clock::time_point lastRx = Clock::now();
    Clock::time_point lastPing = lastRx;
    Clock::time_point phaseDeadline{};
    bool forced = false;

    auto feed = [&]() -> bool {
        bool err = false;
        size_t used = decoder_.Feed(in_.data(), inLen_, *this, &err);
        if (err) {
            linkErr = PEERLINK_ERR_PROTOCOL;
            return false;
        }
        std::memmove(in_.data(), in_.data() + used, inLen_ - used);
        inLen_ -= used;
        return !remoteClosed_;
    };
    if (inLen_ > 0 && !feed()) goto done;

    for (;;) {
        auto now = Clock::now();
        if (phase == kRun) {
            std::lock_guard lk(mu_);
            if (closeMode_ != 2) FillOutLocked();
            bool queued = false;
            for (auto &c : ch_) queued = queued || c.txBytes > 0;
            if (closeMode_ == 2 || (closeMode_ == 1 && (!queued || now >= closeDeadline_))) {
                forced = closeMode_ == 2;
                for (auto &c : ch_) {
                    c.txq.clear();
                    c.txBytes = 0;
                }
                AppendClose(out_, 0);
                phase = kFlushing;
                phaseDeadline = forced ? now : std::max(now, closeDeadline_) + kCloseGrace;
            }
        }
        if (phase == kRun) {
            if (now - lastRx >= std::chrono::milliseconds(timeoutMs_)) {
                linkErr = PEERLINK_ERR_LINK_TIMEOUT;
                break;
            }
            for (uint64_t c : pongsOwed_) AppendPing(out_, kPong, c);
            pongsOwed_.clear();
            if (now - lastRx >= std::chrono::milliseconds(keepaliveMs_) &&
                now - lastPing >= std::chrono::milliseconds(keepaliveMs_)) {
                AppendPing(out_, kPing, static_cast<uint64_t>(now.time_since_epoch().count()));
                lastPing = now;
            }
        }

        int timeout;
        if (phase == kRun) {
            auto next = std::min(lastRx + std::chrono::milliseconds(timeoutMs_),
                                 std::max(lastRx, lastPing) + std::chrono::milliseconds(keepaliveMs_));
            timeout = MsUntil(now, next);
        } else {
            timeout = MsUntil(now, phaseDeadline);
        }
        const bool outPending = outOff_ < out_.size();
        os::PollItem items[2] = {
            {sock_, static_cast<short>(os::kIn | (outPending ? os::kOut : 0)), 0},
            {waker_.Handle(), os::kIn, 0},
        };
        if (os::Poll(items, 2, timeout) < 0) {
            linkErr = PEERLINK_ERR_NO_RESOURCES;
            break;
        }
        if (items[1].revents & os::kIn) {
            wakePending_.store(false);
            waker_.Drain();
        }
        if (items[0].revents & (os::kIn | os::kErr)) {
            if (inLen_ == in_.size()) {
                linkErr = PEERLINK_ERR_PROTOCOL;  // cannot happen: frames are smaller
                break;
            }
            long r = os::Recv(sock_, in_.data() + inLen_, in_.size() - inLen_);
            if (r == 0 || r == os::kIoError) {
                if (phase == kRun) linkErr = PEERLINK_ERR_LINK_RESET;
                break;
            }
            if (r > 0) {
                lastRx = Clock::now();
                if (phase == kDraining) {
                    inLen_ = 0;
                } else {
                    inLen_ += static_cast<size_t>(r);
                    if (!feed()) break;
                }
            }
        }
        if (outOff_ < out_.size() && (items[0].revents & (os::kOut | os::kErr))) {
            while (outOff_ < out_.size()) {
                long r = os::Send(sock_, out_.data() + outOff_, out_.size() - outOff_);
                if (r == os::kWouldBlock) break;
                if (r < 0) {
                    if (phase == kRun) linkErr = PEERLINK_ERR_LINK_RESET;
                    goto done;
                }
                outOff_ += static_cast<size_t>(r);
            }
            if (outOff_ == out_.size()) {
                out_.clear();
                outOff_ = 0;
            }
        }
        now = Clock::now();
        if (phase == kFlushing && outOff_ == out_.size()) {
            os::ShutdownWrite(sock_);
            if (forced) break;
            phase = kDraining;
            phaseDeadline = now + kCloseGrace;
        } else if (phase != kRun && now >= phaseDeadline) {
            break;
        }
    }
done:
    {
        std::lock_guard lk(mu_);
        if (endCode_ == 0)
            endCode_ = linkErr != 0 ? linkErr : (remoteClosed_ ? PEERLINK_ERR_FINAL : PEERLINK_ERR_LINK_RESET);
        for (auto &c : ch_) {
            c.txq.clear();
            c.txBytes = 0;
        }
        NotifyAllLocked();
    }
    if (linkErr != 0) PL_DEBUG("session ended: %s", PeerLink_ErrorText(linkErr));
    os::Close(sock_);
}

}  // namespace pl

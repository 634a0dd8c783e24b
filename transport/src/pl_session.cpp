// DESIGN: see pl_session.h. Lock rule: a Channel's mutex guards its queues
// and counters (txCredit aside, which only the I/O thread touches);
// closeMu_ guards the close request. The I/O thread takes a channel mutex
// only to move bytes or counters, never across Poll/SendV/Recv.
#include "pl_session.h"

#include <algorithm>
#include <cstring>

#include "pl_log.h"

namespace pl {

namespace {
constexpr size_t kOutTarget = 256 * 1024;  // framed, unsent bytes the I/O thread keeps ready
constexpr size_t kInSize = 512 * 1024;
constexpr size_t kRecord = 16 * 1024;       // TLS plaintext per record
constexpr size_t kCipherRecv = 256 * 1024;  // ciphertext taken from the socket per Recv
// Ciphertext encrypted ahead of the socket. Small, so the socket (and the
// peer's decryption) starts on the first records while later ones are
// still being encrypted.
constexpr size_t kCipherAhead = 32 * 1024;
constexpr auto kCloseFlush = std::chrono::seconds(2);
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
constexpr auto kSpin = std::chrono::microseconds(100);  // bounded busy wait before sleeping

int MsUntil(Clock::time_point now, Clock::time_point t) {
    if (t <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1000));
}

void FillAddr(st_PeerLink_SockAddr *a, const os::Endpoint &ep) {
    std::memset(a, 0, sizeof *a);
    if (ep.addr == 0 && ep.port == 0) return;
    a->sin_family = os::kFamilyIPv4;
    a->sin_port = ep.port;
    a->sin_addr = ep.addr;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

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
      growWindows_(p.growWindows),
      peerCreditMax_(p.growWindows ? std::max(p.peerWindow, kGrowWindowCap) : p.peerWindow),
      keepaliveMs_(p.keepaliveMs),
      timeoutMs_(p.timeoutMs),
      created_(Clock::now()),
      tls_(std::move(p.tls)),
      decoder_(p.ownWindow) {
    if (tls_) stage_.reset(new uint8_t[kRecord]);
    sockNumber_ = os::SocketNumber(sock_);
    os::LocalEndpoint(sock_, &local_);
    os::PeerEndpoint(sock_, &remote_);
    for (auto &c : ch_) {
        c.txCredit = peerWindow_;
        c.rxWindow = ownWindow_;
        c.grantStep = std::max<uint32_t>(ownWindow_ / 4, 1);
    }
    rxWindowTotal_ = uint64_t{ownWindow_} * kChannels;
    AddBytes(p.initialOut);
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

void Session::SetEnd(int32_t code) {
    int32_t zero = 0;
    endCode_.compare_exchange_strong(zero, code);
    for (auto &c : ch_) {
        qx::MutexLock lk(&c.mu);
        if (c.readersWaiting) c.cv.NotifyAll();
    }
    wait_.Notify();
}

int32_t Session::Wait(uint8_t readMask, uint8_t writeMask, uint32_t writeLimit, int32_t timeoutMs,
                      uint16_t *ready) {
    return wait_.Wait(timeoutMs, ready, [&](int32_t *end) {
        uint16_t got = 0;
        for (int i = 0; i < kChannels; ++i) {
            const unsigned bit = 1u << i;
            if (!((readMask | writeMask) & bit)) continue;
            Channel &c = ch_[i];
            qx::MutexLock lk(&c.mu);
            if ((readMask & bit) && c.rx.count > 0) got = static_cast<uint16_t>(got | bit);
            if ((writeMask & bit) && c.txBytes + c.framedUnsent.load() <= writeLimit)
                got = static_cast<uint16_t>(got | (bit << 8));
        }
        *end = endCode_.load();
        return got;
    });
}

int32_t Session::Write(uint8_t ch, const char *buf, int32_t len) {
    if (len < 0 || (len > 0 && buf == nullptr)) return PEERLINK_ERR_INVALID_ARG;
    Chunk chunk;
    if (len > 0 && static_cast<size_t>(len) <= kTxCap) {
        chunk.data.reset(new (std::nothrow) char[static_cast<size_t>(len)]);
        if (!chunk.data) return PEERLINK_ERR_NO_RESOURCES;
        std::memcpy(chunk.data.get(), buf, static_cast<size_t>(len));
        chunk.len = static_cast<size_t>(len);
    }
    {
        Channel &c = ch_[ch];
        qx::MutexLock lk(&c.mu);
        if (int32_t e = endCode_.load()) return e;
        if (len == 0) return 0;
        if (c.txBytes + static_cast<size_t>(len) > kTxCap) return PEERLINK_ERR_QUEUE_FULL;
        const size_t cost = static_cast<size_t>(len) + kChunkCost;
        size_t held = txCharged_.load(std::memory_order_relaxed);
        do {
            if (held + cost > kSessionTxCap) return PEERLINK_ERR_QUEUE_FULL;
        } while (!txCharged_.compare_exchange_weak(held, held + cost, std::memory_order_relaxed));
        c.txq.push_back(std::move(chunk));
        c.txBytes += static_cast<size_t>(len);
        c.txWaiting.store(true, std::memory_order_relaxed);
    }
    Wake();
    return len;
}

int32_t Session::Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs) {
    if (size == nullptr || *size < 0 || (*size > 0 && buf == nullptr))
        return PEERLINK_ERR_INVALID_ARG;
    const size_t want = static_cast<size_t>(*size);
    size_t got = 0;
    bool grant = false;
    bool spun = false;
    int32_t rc = 0;
    const bool forever = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    Channel &c = ch_[ch];
    qx::MutexLock lk(&c.mu);
    for (;;) {
        size_t n = c.rx.Pop(reinterpret_cast<uint8_t *>(buf) + got, want - got);
        if (n > 0) {
            got += n;
            c.rxAvail.store(c.rx.count, std::memory_order_relaxed);
            c.unreturned += static_cast<uint32_t>(n);
            if (c.unreturned >= c.grantStep) {
                c.grantDue.store(true, std::memory_order_relaxed);
                grant = true;
            }
        }
        if (got == want) break;
        if (int32_t e = endCode_.load()) {
            rc = e;
            break;
        }
        if (timeoutMs == 0) {
            rc = PEERLINK_ERR_TIME_OUT;
            break;
        }
        if (grant || !spun) {
            // Hand over the credit the rest of this read may need, then spin
            // a little: on a busy link the bytes come sooner than a wake-up.
            lk.Unlock();
            if (grant) Wake();
            grant = false;
            if (!spun) {
                spun = true;
                auto until = Clock::now() + kSpin;
                while (c.rxAvail.load(std::memory_order_relaxed) == 0 && endCode_.load() == 0 &&
                       Clock::now() < until)
                    CpuRelax();
            }
            lk.Lock();
            continue;
        }
        ++c.readersWaiting;
        if (forever) {
            c.cv.Wait(c.mu);
        } else if (!c.cv.WaitUntil(c.mu, deadline) && c.rx.count == 0) {
            --c.readersWaiting;
            int32_t e = endCode_.load();
            rc = e != 0 ? e : PEERLINK_ERR_TIME_OUT;
            break;
        }
        --c.readersWaiting;
    }
    lk.Unlock();
    if (grant) Wake();
    *size = static_cast<int32_t>(got);
    return rc;
}

int32_t Session::CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize) {
    Channel &c = ch_[ch];
    qx::MutexLock lk(&c.mu);
    int32_t e = endCode_.load();
    if (e != 0 && c.rx.count == 0) return e;
    if (writeSize)
        *writeSize =
            static_cast<uint32_t>(c.txBytes + c.framedUnsent.load(std::memory_order_relaxed));
    if (readSize) *readSize = static_cast<uint32_t>(c.rx.count);
    return 0;
}

int32_t Session::Check(st_PeerLink_SessionInfo *info) {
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
    return endCode_.load();
}

void Session::Close(bool graceful) {
    // The end is recorded before the I/O thread can see the close: once it
    // sees it, it ends and would record a reset of its own.
    SetEnd(PEERLINK_ERR_CLOSED_LOCALLY);
    {
        qx::MutexLock lk(&closeMu_);
        int mode = graceful ? 1 : 2;
        if (mode > closeMode_) {
            if (closeMode_ == 0) closeDeadline_ = Clock::now() + kCloseFlush;
            closeMode_ = mode;
        }
    }
    Wake();
    qx::MutexLock jl(&joinMu_);
    if (io_.joinable() && io_.get_id() != std::this_thread::get_id()) io_.join();
}

// ---- I/O thread -------------------------------------------------------------

Session::Slice *Session::AddBytes(const uint8_t *p, size_t n) {
    if (n == 0) return nullptr;
    Slice &s = out_.emplace_back();  // deque: existing slices never move
    if (n <= sizeof s.inl) {
        std::memcpy(s.inl, p, n);
        s.p = s.inl;
    } else {
        s.owner.data.reset(new char[n]);
        s.owner.len = n;
        std::memcpy(s.owner.data.get(), p, n);
        s.p = reinterpret_cast<const uint8_t *>(s.owner.data.get());
    }
    s.len = n;
    outBytes_ += n;
    return &s;
}

void Session::SliceDone(const Slice &s) {
    if (s.channel >= 0) {
        // seq_cst, as the waiter's load (pl_channel_wait.h): a waiter that
        // misses this decrement is counted when Notify looks.
        ch_[s.channel].framedUnsent.fetch_sub(s.len);
        wait_.Notify();  // room on that channel
    }
    if (s.creditFor >= 0) {
        // Only now can the peer see this credit, so only now may it use it.
        decoder_.Grant(static_cast<uint8_t>(s.creditFor), LoadBe32(s.inl + kHeaderSize));
        creditSlice_[s.creditFor] = nullptr;
    }
    if (s.isPong) pongSlice_ = nullptr;
}

// Answers the latest ping: a pong not yet started takes its cookie; else a
// new pong once the one going out has gone.
void Session::QueuePong() {
    if (!pongOwed_) return;
    if (pongSlice_ == nullptr) {
        std::vector<uint8_t> f;
        AppendPing(f, kPong, pongCookie_);
        pongSlice_ = AddBytes(f);
        pongSlice_->isPong = true;
    } else if (Untouched(pongSlice_)) {
        StoreBe64(pongSlice_->inl + kHeaderSize, pongCookie_);
    } else {
        return;
    }
    pongOwed_ = false;
}

uint32_t Session::GrowOnGrant(Channel &c, uint32_t g, Clock::time_point now) {
    if (!growWindows_) return g;
    const int64_t nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const uint64_t room =
        rxWindowTotal_ < kSessionWindowCap ? kSessionWindowCap - rxWindowTotal_ : 0;
    uint32_t more = c.growth.OnGrant(g, nowUs, c.rxWindow, rttUs_, room);
    if (more == 0) return g;
    const size_t cap = size_t{c.rxWindow} + more;
    qx::MutexLock lk(&c.mu);
    if (c.rx.buf) {
        // Same thread as OnData, so no receive is half done; readers wait
        // on the mutex while the bytes move to the start of the new ring.
        std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[cap]);
        if (!bigger) return g;  // no memory: the window stays
        const size_t n = c.rx.count;
        c.rx.Pop(bigger.get(), n);
        c.rx.buf = std::move(bigger);
        c.rx.cap = cap;
        c.rx.head = 0;
        c.rx.count = n;
    }
    c.rxWindow = static_cast<uint32_t>(cap);
    c.grantStep = c.rxWindow / 4;
    rxWindowTotal_ += more;
    return g + more;
}

void Session::FillOut() {
    std::vector<uint8_t> ctl;
    const auto now = Clock::now();
    for (int i = 0; i < kChannels; ++i) {
        Channel &c = ch_[i];
        if (!c.grantDue.load(std::memory_order_relaxed)) continue;
        Slice *q = creditSlice_[i];
        if (q != nullptr && !Untouched(q)) continue;  // grantDue stays set until it has gone
        uint32_t g = 0;
        {
            qx::MutexLock lk(&c.mu);
            if (c.unreturned >= c.grantStep) {
                g = c.unreturned;
                c.unreturned = 0;
            }
            c.grantDue.store(false, std::memory_order_relaxed);
        }
        if (g == 0) continue;
        g = GrowOnGrant(c, g, now);
        if (q != nullptr) {
            // Never overflows: credit queued but not granted is part of the
            // window (decoder credit + ring + unreturned + queued = window).
            StoreBe32(q->inl + kHeaderSize, LoadBe32(q->inl + kHeaderSize) + g);
        } else {
            ctl.clear();
            AppendCredit(ctl, static_cast<uint8_t>(i), g);
            q = AddBytes(ctl);
            q->creditFor = i;
            creditSlice_[i] = q;
        }
    }
    while (outBytes_ < kOutTarget) {
        bool any = false;
        for (int k = 0; k < kChannels && outBytes_ < kOutTarget; ++k) {
            int i = (rr_ + k) % kChannels;
            Channel &c = ch_[i];
            if (c.txCredit == 0 || !c.txWaiting.load(std::memory_order_relaxed)) continue;
            qx::MutexLock lk(&c.mu);
            if (c.txBytes == 0) {
                c.txWaiting.store(false, std::memory_order_relaxed);
                continue;
            }
            size_t n = std::min<size_t>({c.txBytes, c.txCredit, kMaxDataPayload});
            ctl.clear();
            AppendHeader(ctl, kData, static_cast<uint8_t>(i), static_cast<uint32_t>(n));
            AddBytes(ctl);
            size_t left = n;
            size_t released = n;
            while (left > 0) {
                Chunk &front = c.txq.front();
                size_t take = std::min(left, front.len - c.txFrontOff);
                Slice &s = out_.emplace_back();
                s.p = reinterpret_cast<const uint8_t *>(front.data.get()) + c.txFrontOff;
                s.len = take;
                s.channel = i;
                c.txFrontOff += take;
                left -= take;
                if (c.txFrontOff == front.len) {
                    s.owner = std::move(front);  // the buffer itself does not move
                    c.txq.pop_front();
                    c.txFrontOff = 0;
                    released += kChunkCost;
                }
            }
            outBytes_ += n;
            txCharged_.fetch_sub(released, std::memory_order_relaxed);
            c.framedUnsent.fetch_add(n, std::memory_order_relaxed);
            c.txBytes -= n;
            if (c.txBytes == 0) c.txWaiting.store(false, std::memory_order_relaxed);
            c.txCredit -= static_cast<uint32_t>(n);
            any = true;
        }
        rr_ = (rr_ + 1) % kChannels;
        if (!any) break;
    }
}

bool Session::FramingDue() const {
    if (outBytes_ >= kOutTarget) return false;
    for (const auto &c : ch_)
        if (c.txCredit > 0 && c.txWaiting.load(std::memory_order_relaxed)) return true;
    return false;
}

// Drops every unframed byte. A partly framed chunk is still referenced by
// out_, so it is kept in pinned_ until the I/O thread ends.
void Session::DropQueues() {
    for (auto &c : ch_) {
        qx::MutexLock lk(&c.mu);
        txCharged_.fetch_sub(c.txBytes + c.txq.size() * kChunkCost, std::memory_order_relaxed);
        if (c.txFrontOff > 0) {
            pinned_.push_back(std::move(c.txq.front()));
            c.txFrontOff = 0;
        }
        c.txq.clear();
        c.txBytes = 0;
        c.txWaiting.store(false, std::memory_order_relaxed);
    }
}

// Encrypts framed bytes from the front of out_ while less than kCipherAhead
// bytes of ciphertext wait. Leaves stageLen_ > 0 only while outBytes_ > 0.
bool Session::EncryptOut() {
    while (outBytes_ > 0 && tls_->OutPending() < kCipherAhead) {
        const Slice &s = out_.front();
        const uint8_t *p = s.p + outHeadOff_;
        size_t rest = s.len - outHeadOff_;
        size_t take;
        if (stageLen_ == 0 && rest >= kRecord) {
            take = rest - rest % kRecord;  // whole records, no copy
            if (!tls_->Write(p, take)) return false;
        } else {
            take = std::min(rest, kRecord - stageLen_);
            std::memcpy(stage_.get() + stageLen_, p, take);
            stageLen_ += take;
        }
        outBytes_ -= take;
        outHeadOff_ += take;
        if (outHeadOff_ == s.len) {
            SliceDone(s);
            out_.pop_front();
            outHeadOff_ = 0;
        }
        if (stageLen_ == kRecord || (outBytes_ == 0 && stageLen_ > 0)) {
            if (!tls_->Write(stage_.get(), stageLen_)) return false;
            stageLen_ = 0;
        }
    }
    return true;
}

bool Session::SendSome(int32_t *linkErr) {
    while (tls_) {
        if (!EncryptOut()) {
            NoticeLine("session with device %s: TLS failed: %s", did_.c_str(),
                       tls_->FailureText().c_str());
            *linkErr = PEERLINK_ERR_PROTOCOL;
            return false;
        }
        size_t n = tls_->OutPending();
        if (n == 0) return true;
        long r = os::Send(sock_, tls_->OutData(), n);
        if (r == os::kWouldBlock) return true;
        if (r < 0) {
            *linkErr = PEERLINK_ERR_LINK_RESET;
            return false;
        }
        tls_->OutConsume(static_cast<size_t>(r));
    }
    while (outBytes_ > 0) {
        os::IoSlice v[os::kMaxSlices];
        size_t n = 0;
        size_t off = outHeadOff_;
        for (auto it = out_.begin(); it != out_.end() && n < os::kMaxSlices; ++it, off = 0)
            v[n++] = {it->p + off, it->len - off};
        long r = os::SendV(sock_, v, n);
        if (r == os::kWouldBlock) return true;
        if (r < 0) {
            *linkErr = PEERLINK_ERR_LINK_RESET;
            return false;
        }
        size_t sent = static_cast<size_t>(r);
        outBytes_ -= sent;
        while (sent > 0) {
            size_t rest = out_.front().len - outHeadOff_;
            if (sent < rest) {
                outHeadOff_ += sent;
                break;
            }
            sent -= rest;
            outHeadOff_ = 0;
            SliceDone(out_.front());
            out_.pop_front();
        }
    }
    return true;
}

bool Session::OnData(uint8_t channel, const uint8_t *p, size_t n) {
    Channel &c = ch_[channel];
    size_t tail, cap;
    uint8_t *ring;
    {
        qx::MutexLock lk(&c.mu);
        if (!c.rx.buf) {
            c.rx.buf.reset(new (std::nothrow) uint8_t[c.rxWindow]);
            if (!c.rx.buf) return false;
            c.rx.cap = c.rxWindow;
        }
        // An empty ring starts over at its first byte: a channel whose
        // reader keeps up then stays in the ring's first pages instead of
        // walking the head through (and making resident) the whole window.
        if (c.rx.count == 0) c.rx.head = 0;
        cap = c.rx.cap;
        tail = (c.rx.head + c.rx.count) % cap;
        ring = c.rx.buf.get();
    }
    // The decoder has checked the credit, and credit + ring + unreturned
    // never exceeds the window, so the ring has room; bytes past the tail
    // are not readers' until published below.
    size_t first = std::min(n, cap - tail);
    std::memcpy(ring + tail, p, first);
    std::memcpy(ring, p + first, n - first);
    {
        qx::MutexLock lk(&c.mu);
        c.rx.count += n;
        c.rxAvail.store(c.rx.count, std::memory_order_relaxed);
        if (c.readersWaiting) c.cv.NotifyAll();
    }
    wait_.Notify();
    return true;
}

bool Session::OnCredit(uint8_t channel, uint32_t increment) {
    Channel &c = ch_[channel];
    if (uint64_t{c.txCredit} + increment > peerCreditMax_) return false;  // past any window
    c.txCredit += increment;
    return true;
}

void Session::OnPing(uint64_t cookie) {
    pongOwed_ = true;  // older cookies are dropped: see QueuePong
    pongCookie_ = cookie;
}

void Session::OnPong(uint64_t cookie) {
    if (cookie == 0 || cookie != pingCookie_) return;  // not our latest ping: no round trip
    pingCookie_ = 0;
    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(
                   Clock::now() - Clock::time_point(Clock::duration(cookie)))
                   .count();
    rtt = std::max<int64_t>(rtt, 1);
    if (rttUs_ == 0 || rtt < rttUs_) rttUs_ = rtt;
}

void Session::OnClose(uint32_t) {
    remoteClosed_ = true;
}

void Session::IoMain() {
    enum Phase { kRun, kFlushing, kDraining } phase = kRun;
    int32_t linkErr = 0;
    Clock::time_point lastRx = Clock::now();
    Clock::time_point lastPing = lastRx;
    Clock::time_point lastWork = lastRx;
    bool spinPays = true;  // see the idle wait below
    Clock::time_point phaseDeadline{};
    bool forced = false;
    bool notifySent = false;
    bool firstPass = true;
    std::vector<uint8_t> ctl;

    auto feed = [&]() -> bool {
        bool err = false;
        size_t used = decoder_.Feed(in_.data(), inLen_, *this, &err);
        if (err) {
            PL_DEBUG("session with device %s: the peer sent %s (channel %d)", did_.c_str(),
                     decoder_.FaultText(), decoder_.FaultChannel());
            linkErr = PEERLINK_ERR_PROTOCOL;
            return false;
        }
        std::memmove(in_.data(), in_.data() + used, inLen_ - used);
        inLen_ -= used;
        return !remoteClosed_;
    };
    // Decrypts what TLS can give now and decodes it. false: the session ends.
    auto decrypt = [&]() -> bool {
        for (;;) {
            long n = tls_->Read(in_.data() + inLen_, in_.size() - inLen_);
            if (n == 0) return true;
            if (n == TlsConn::kPeerClosed) {
                linkErr = PEERLINK_ERR_LINK_RESET;  // TLS ended without a close frame
                return false;
            }
            if (n < 0) {
                NoticeLine(
                    "session with device %s: a TLS record was rejected (%s): session "
                    "ended",
                    did_.c_str(), tls_->FailureText().c_str());
                linkErr = PEERLINK_ERR_PROTOCOL;
                return false;
            }
            inLen_ += static_cast<size_t>(n);
            if (!feed()) return false;
        }
    };
    if (inLen_ > 0 && !feed()) goto done;
    if (tls_ && !decrypt()) goto done;  // records that came with the handshake

    for (;;) {
        auto now = Clock::now();
        if (phase == kRun) {
            int mode;
            Clock::time_point closeBy;
            {
                qx::MutexLock lk(&closeMu_);
                mode = closeMode_;
                closeBy = closeDeadline_;
            }
            if (mode != 2) FillOut();
            bool queued = false;
            for (auto &c : ch_) queued = queued || c.txWaiting.load(std::memory_order_relaxed);
            if (mode == 2 || (mode == 1 && (!queued || now >= closeBy))) {
                forced = mode == 2;
                DropQueues();
                ctl.clear();
                AppendClose(ctl, 0);
                AddBytes(ctl);
                phase = kFlushing;
                phaseDeadline = forced ? now : std::max(now, closeBy) + kCloseGrace;
            }
        }
        if (phase == kRun) {
            if (now - lastRx >= std::chrono::milliseconds(timeoutMs_)) {
                linkErr = PEERLINK_ERR_LINK_TIMEOUT;
                break;
            }
            QueuePong();
            // The first pass pings to measure the round trip (window growth
            // needs it); later ones after keepalive of silence.
            if (firstPass || (now - lastRx >= std::chrono::milliseconds(keepaliveMs_) &&
                              now - lastPing >= std::chrono::milliseconds(keepaliveMs_))) {
                ctl.clear();
                pingCookie_ = static_cast<uint64_t>(now.time_since_epoch().count());
                AppendPing(ctl, kPing, pingCookie_);
                AddBytes(ctl);
                lastPing = now;
                firstPass = false;
            }
        }
        if (Unsent() > 0 && !SendSome(&linkErr)) break;

        // FillOut stops at kOutTarget. When the socket has taken all of that,
        // the rest of a channel's queue waits on no event: the Writes that
        // queued it have been seen, no POLLOUT is asked for with nothing
        // unsent, and the peer returns credit only as its reader consumes
        // what we send. So this pass does not sleep; the next one frames more.
        int timeout;
        if (phase == kRun && FramingDue()) {
            timeout = 0;
        } else if (phase == kRun) {
            auto next =
                std::min(lastRx + std::chrono::milliseconds(timeoutMs_),
                         std::max(lastRx, lastPing) + std::chrono::milliseconds(keepaliveMs_));
            timeout = MsUntil(now, next);
        } else {
            timeout = MsUntil(now, phaseDeadline);
        }
        os::PollItem items[2] = {
            {sock_, static_cast<short>(os::kIn | (Unsent() > 0 ? os::kOut : 0)), 0},
            {waker_.Handle(), os::kIn, 0},
        };
        int ready = os::Poll(items, 2, 0);
        if (ready == 0 && timeout > 0) {
            // Idle now. Right after work, spin a little before sleeping, but
            // only while spinning pays: the last spin found work, or the last
            // sleep was shorter than a spin. A peer that sends every
            // millisecond or so would otherwise cost a spin of poll calls
            // per message and gain nothing.
            if (spinPays) {
                while (ready == 0 && Clock::now() - lastWork < kSpin && !wakePending_.load()) {
                    CpuRelax();
                    ready = os::Poll(items, 2, 0);
                }
            }
            if (ready == 0 && wakePending_.load()) ready = os::Poll(items, 2, 0);
            if (ready == 0) {
                auto slept = Clock::now();
                ready = os::Poll(items, 2, timeout);
                spinPays = Clock::now() - slept < kSpin;
            } else {
                spinPays = true;
            }
        }
        if (ready < 0) {
            linkErr = PEERLINK_ERR_NO_RESOURCES;
            break;
        }
        if (ready > 0) lastWork = Clock::now();
        if (items[1].revents & os::kIn) {
            // Drain first: a Signal consumed here must not leave the flag set,
            // or later Wakes would make no signal. Queues are read after this.
            waker_.Drain();
            wakePending_.exchange(false);  // acquire: pairs with Wake's exchange
        }
        if (tls_ && (items[0].revents & (os::kIn | os::kErr))) {
            uint8_t *dst = tls_->InSpace(kCipherRecv);
            long r = dst ? os::Recv(sock_, dst, kCipherRecv) : os::kIoError;
            if (r == 0 || r == os::kIoError) {
                if (phase == kRun) linkErr = PEERLINK_ERR_LINK_RESET;
                break;
            }
            if (r > 0) {
                lastRx = Clock::now();
                if (phase != kDraining) {  // while draining, received bytes are dropped
                    tls_->InCommit(static_cast<size_t>(r));
                    if (!decrypt()) break;
                }
            }
        } else if (items[0].revents & (os::kIn | os::kErr)) {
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
        if (Unsent() > 0 && (items[0].revents & (os::kOut | os::kErr)) && !SendSome(&linkErr))
            break;
        if (phase == kFlushing && Unsent() == 0 && tls_ && !notifySent) {
            tls_->Shutdown();  // close_notify after the close frame
            notifySent = true;
            if (!SendSome(&linkErr)) break;
        }
        now = Clock::now();
        if (phase == kFlushing && Unsent() == 0) {
            os::ShutdownWrite(sock_);
            if (forced) break;
            phase = kDraining;
            phaseDeadline = now + kCloseGrace;
        } else if (phase != kRun && now >= phaseDeadline) {
            break;
        }
    }
done:
    if (linkErr == PEERLINK_ERR_LINK_RESET && phase != kRun) linkErr = 0;
    SetEnd(linkErr != 0 ? linkErr : (remoteClosed_ ? PEERLINK_ERR_FINAL : PEERLINK_ERR_LINK_RESET));
    DropQueues();
    out_.clear();
    pongSlice_ = nullptr;
    for (Slice *&q : creditSlice_) q = nullptr;
    outBytes_ = 0;
    stageLen_ = 0;
    for (auto &c : ch_) c.framedUnsent.store(0, std::memory_order_relaxed);
    pinned_.clear();
    if (linkErr != 0) PL_DEBUG("session ended: %s", PeerLink_ErrorText(linkErr));
    os::Close(sock_);
}

}  // namespace pl

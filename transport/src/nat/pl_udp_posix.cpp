// UdpPath over a POSIX UDP socket (Linux: sendmmsg, recvmmsg, UDP GSO/GRO).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "pl_udp.h"

#ifndef UDP_SEGMENT
// For C library headers that do not define these options; the numbers are Linux's own. Whether the
// running kernel knows them is found out in Open.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace pl::nat {

namespace {

constexpr size_t kGsoMaxSegments = 64;
constexpr size_t kGsoMaxBytes = 65000;  // below the 64 KiB an IPv4 datagram may hold
constexpr size_t kSendBatch = 64;       // messages per sendmmsg
constexpr size_t kRecvBatch = 32;       // messages per recvmmsg
constexpr size_t kRecvBuf = 65536;      // one message (a GRO run) at most
constexpr int kSockBuf = 4 << 20;

bool Resolve(const std::string &host, uint16_t port, sockaddr_in *out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// Port and address stay in network byte order; LocalPort converts when it reads the port back.
st_PeerLink_SockAddr ToPl(const sockaddr_in &a) {
    st_PeerLink_SockAddr s{};
    s.sin_family = AF_INET;
    s.sin_port = a.sin_port;
    s.sin_addr = a.sin_addr.s_addr;
    return s;
}

void BigBuffers(int fd) {
    int v = kSockBuf;
    // As root the FORCE variants pass the system's cap; otherwise the plain
    // ones get what the cap allows.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
}

}  // namespace

// Checks the options before it creates anything, then makes the descriptors, binds, connects,
// probes for GSO/GRO and starts the receive thread last. Any early return destroys p, whose
// destructor copes with a half-opened path. A null err is allowed and points to a dummy, so the
// code below can write it freely. peer is filled only when peerHost is given, and must be read
// only then.
std::unique_ptr<UdpPath> UdpPath::Open(const Options &o, int32_t *err) {
    int32_t dummy;
    if (err == nullptr) err = &dummy;
    sockaddr_in local, peer;
    if (!Resolve(o.bindHost, o.bindPort, &local) ||
        (!o.peerHost.empty() && !Resolve(o.peerHost, o.peerPort, &peer)) || o.maxDatagram < 1200 ||
        o.maxDatagram > 65000) {
        *err = PEERLINK_ERR_INVALID_ARG;
        return nullptr;
    }
    std::unique_ptr<UdpPath> p(new (std::nothrow) UdpPath());
    if (!p) {
        *err = PEERLINK_ERR_NO_RESOURCES;
        return nullptr;
    }
    p->maxDatagram_ = o.maxDatagram;
    p->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    p->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->fd_ < 0 || p->stopFd_ < 0) {
        *err = PEERLINK_ERR_NO_RESOURCES;
        return nullptr;
    }
    BigBuffers(p->fd_);
    if (bind(p->fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        *err = PEERLINK_ERR_LISTEN_FAILED;
        return nullptr;
    }
    if (!o.peerHost.empty()) {
        if (connect(p->fd_, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
            *err = PEERLINK_ERR_UNREACHABLE;
            return nullptr;
        }
        p->connected_.store(true);
        qx::MutexLock lk(&p->infoMu_);  // no other thread sees p yet: for the rule's sake
        p->info_.remote = ToPl(peer);
    }
    // Reads the address back from the kernel: with bindPort 0 the port is chosen in bind, and
    // LocalPort must report that one.
    socklen_t len = sizeof local;
    getsockname(p->fd_, reinterpret_cast<sockaddr *>(&local), &len);
    {
        qx::MutexLock lk(&p->infoMu_);
        p->info_.local = ToPl(local);
    }
    if (o.gso) {
        int v = 0;
        socklen_t vl = sizeof v;
        // Reading the option changes nothing; success only shows that the kernel knows
        // UDP_SEGMENT. Send sets the segment size per message instead. GRO has to be switched on
        // for the socket.
        p->gso_ = getsockopt(p->fd_, IPPROTO_UDP, UDP_SEGMENT, &v, &vl) == 0;
        int on = 1;
        p->gro_ = setsockopt(p->fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    }
    try {
        // Started last, so RecvMain finds the fields above already set. The raw pointer stays
        // valid because the destructor joins the thread before the members go.
        p->rx_ = std::thread([raw = p.get()] { raw->RecvMain(); });
    } catch (...) {
        *err = PEERLINK_ERR_NO_RESOURCES;
        return nullptr;
    }
    *err = 0;
    return p;
}

// stop_ must be set before Poke, or the thread could wake, see no stop and sleep again. The
// descriptors are closed only after the join, since RecvMain still polls them until then. rx_ is
// not joinable when Open failed early, so no poke goes to a missing stopFd_.
UdpPath::~UdpPath() {
    if (rx_.joinable()) {
        stop_.store(true);
        Poke();
        rx_.join();
    }
    if (fd_ >= 0) close(fd_);
    if (stopFd_ >= 0) close(stopFd_);
}

uint16_t UdpPath::LocalPort() const {
    qx::MutexLock lk(&infoMu_);
    return ntohs(info_.local.sin_port);
}

// Returns a copy under the lock, because RecvMain fills in remote later on a path opened without a
// peer.
PathInfo UdpPath::Info() const {
    qx::MutexLock lk(&infoMu_);
    return info_;
}

// Adds one to the eventfd counter. Several pokes before the thread wakes merge into one, so the
// thread rereads stop_ and hasSink_ instead of counting wakes.
void UdpPath::Poke() {
    uint64_t one = 1;
    ssize_t r = write(stopFd_, &one, sizeof one);
    (void)r;
}

void UdpPath::SetSink(DatagramSink *sink) {
    {
        qx::MutexLock lk(&sinkMu_);
        sink_ = sink;
        // Set before Poke, so the woken thread sees the new value. RecvMain holds sinkMu_ during
        // its calls into the sink, so taking it here waits for a running call to end.
        hasSink_.store(sink != nullptr);
    }
    Poke();  // the receive thread reads the socket only while there is a sink
}

// The exchange lets only the first call report; later ones return at once and their reason is
// dropped.
void UdpPath::Down(int32_t reason) {
    if (down_.exchange(true)) return;
    qx::MutexLock lk(&sinkMu_);
    if (sink_ != nullptr) sink_->OnPathDown(reason);
}

// Returns how many datagrams from the front of d were taken, which can be fewer than n; the caller
// keeps the rest. Each round packs up to kSendBatch messages starting at d[taken], and segs
// remembers how many datagrams each message carries, because the kernel counts messages, not
// datagrams. Without a known peer it takes nothing.
size_t UdpPath::Send(const Datagram *d, size_t n) {
    if (down_.load(std::memory_order_relaxed) || !connected_.load(std::memory_order_acquire))
        return 0;
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    size_t segs[kSendBatch];  // datagrams in each message
    alignas(cmsghdr) char ctl[kSendBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t taken = 0;
    while (taken < n) {
        size_t m = 0, i = taken;
        while (i < n && m < kSendBatch) {
            // A run: back to back in memory, one length, the last may be
            // shorter.
            size_t k = 1, bytes = d[i].len;
            if (gso_) {
                // Comparing the previous length with the first ends the run after a shorter
                // datagram: lengths 1200, 1200, 500, 500 give one message of three (2900 bytes),
                // and the last 500 starts the next. At 1452 bytes each the byte limit ends a run
                // at 44 datagrams (63888 bytes), before the segment limit.
                while (i + k < n && k < kGsoMaxSegments && d[i + k - 1].len == d[i].len &&
                       d[i + k].data == d[i + k - 1].data + d[i + k - 1].len &&
                       d[i + k].len <= d[i].len && bytes + d[i + k].len <= kGsoMaxBytes) {
                    bytes += d[i + k].len;
                    ++k;
                }
            }
            std::memset(&msgs[m], 0, sizeof msgs[m]);
            iov[m].iov_base = const_cast<uint8_t *>(d[i].data);
            iov[m].iov_len = bytes;
            msgs[m].msg_hdr.msg_iov = &iov[m];
            msgs[m].msg_hdr.msg_iovlen = 1;
            if (k > 1) {
                msgs[m].msg_hdr.msg_control = ctl[m];
                msgs[m].msg_hdr.msg_controllen = sizeof ctl[m];
                cmsghdr *c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
                c->cmsg_level = IPPROTO_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                // The kernel cuts the message into pieces of this size. It fits 16 bits, since a
                // run of two or more holds at most kGsoMaxBytes.
                uint16_t seg = static_cast<uint16_t>(d[i].len);
                std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
            }
            segs[m] = k;
            i += k;
            ++m;
        }
        int r = sendmmsg(fd_, msgs, static_cast<unsigned>(m), MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR)
                return taken;
            if (errno == EIO && gso_) {
                // Nothing was taken, so the next round rebuilds the same datagrams as single
                // messages.
                gso_ = false;  // the device cannot segment: send one by one from now on
                continue;
            }
            // Refused or unreachable: the first message is lost, as UDP may.
            taken += segs[0];
            continue;
        }
        for (int j = 0; j < r; ++j) taken += segs[j];
        if (static_cast<size_t>(r) < m) {
            // The kernel stopped early: the next message failed or would block.
            continue;
        }
    }
    return taken;
}

// Body of the receive thread: sleeps in poll, then drains the socket in batches, splits GRO runs
// and hands the datagrams to the sink. It ends on stop_ or when poll fails for good.
void UdpPath::RecvMain() {
    std::vector<uint8_t> buf(kRecvBatch * kRecvBuf);
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    sockaddr_in from[kRecvBatch];
    alignas(cmsghdr) char ctl[kRecvBatch][CMSG_SPACE(sizeof(int))];
    std::vector<Datagram> out;
    out.reserve(kRecvBatch * 8);
    for (;;) {
        // Without a sink, datagrams wait in the socket's buffer (the
        // first ones of a handshake would be lost otherwise).
        bool reading = hasSink_.load();
        pollfd p[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // The socket is polled only while there is a sink; otherwise waiting datagrams would make
        // poll return at once, over and over. A sink set after the load above is not missed,
        // because its poke ends this poll.
        int pr = poll(p, reading ? 2 : 1, -1);
        if (pr < 0) {
            if (errno == EINTR) continue;
            Down(PEERLINK_ERR_NO_RESOURCES);
            return;
        }
        if (p[0].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(stopFd_, &v, sizeof v);
            (void)r;
            if (stop_.load()) return;
            continue;
        }
        // POLLERR goes on to recvmmsg too, as that call picks up the pending socket error; left
        // there, it would keep waking poll.
        if (!reading || !(p[1].revents & (POLLIN | POLLERR))) continue;
        for (;;) {
            for (size_t i = 0; i < kRecvBatch; ++i) {
                // Rebuilt for each call, because the kernel overwrites the name and control
                // lengths with what it returned.
                std::memset(&msgs[i], 0, sizeof msgs[i]);
                iov[i].iov_base = buf.data() + i * kRecvBuf;
                iov[i].iov_len = kRecvBuf;
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_control = ctl[i];
                msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
            }
            int r = recvmmsg(fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                // ECONNREFUSED and the like report an earlier send's ICMP
                // error: nothing to read, the path itself is still there.
                break;
            }
            if (r == 0) break;
            if (!connected_.load(std::memory_order_relaxed)) {
                // The first datagram names our peer.
                if (connect(fd_, reinterpret_cast<sockaddr *>(&from[0]), sizeof from[0]) == 0) {
                    {
                        qx::MutexLock lk(&infoMu_);
                        // Stored before connected_, so the remote address is in place once Send
                        // starts taking datagrams. If connect fails, the next batch tries again.
                        info_.remote = ToPl(from[0]);
                    }
                    connected_.store(true, std::memory_order_release);
                }
            }
            out.clear();
            for (int i = 0; i < r; ++i) {
                size_t len = msgs[i].msg_len;
                const uint8_t *base = buf.data() + static_cast<size_t>(i) * kRecvBuf;
                size_t seg = len;
                for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                        int v = 0;
                        std::memcpy(&v, CMSG_DATA(c), sizeof v);
                        // Zero is ignored, as the loop below would never advance with it.
                        if (v > 0) seg = static_cast<size_t>(v);
                    }
                }
                // A 3000-byte message with seg 1200 gives 1200, 1200 and 600. An empty datagram
                // adds no entry, so out can end up empty.
                for (size_t off = 0; off < len; off += seg)
                    out.push_back(Datagram{base + off, std::min(seg, len - off)});
            }
            {
                qx::MutexLock lk(&sinkMu_);
                // Checked again under the lock, since the sink may have gone since hasSink_ was
                // read; the batch is then dropped. The datagrams point into buf, which the next
                // recvmmsg overwrites, so the sink must copy what it keeps.
                if (sink_ != nullptr && !out.empty()) sink_->OnDatagrams(out.data(), out.size());
            }
            // A short batch means the socket was drained, so back to poll; a full one may have
            // more behind it.
            if (static_cast<size_t>(r) < kRecvBatch) break;
        }
    }
}

}  // namespace pl::nat

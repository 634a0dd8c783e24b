// POSIX half of the transport's operating-system layer (see pl_os.h).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "pl_os.h"

// Wraps POSIX sockets, readiness polling, an eventfd wake-up and a few file and environment
// queries for the transport. An Endpoint holds address and port in network byte order, so both
// pass to and from sockaddr_in unchanged. Stream sockets made here are non-blocking: a caller that
// gets kWouldBlock waits in Poll and tries again, and a ConnectStart that gives 1 is settled by
// ConnectResult once Poll reports the socket writable. Interrupted transfers are retried inside,
// so callers see only a byte count, kWouldBlock or kIoError.
static_assert(pl::os::kFamilyIPv4 == AF_INET, "the family number is the system's");

namespace pl::os {

static int Fd(socket_t s) {
    return static_cast<int>(s);
}

bool Startup() {
    // A peer that vanishes must show up as an error, not kill the process;
    // MSG_NOSIGNAL covers send, so nothing to do here.
    return true;
}

bool ResolveIpv4(const std::string &host, uint16_t portHost, Endpoint *out) {
    in_addr a{};
    // A numeric address skips the resolver, which may block; port 80 is stored as the bytes 00 50.
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        out->addr = a.s_addr;
        out->port = htons(portHost);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    // The hints admit only AF_INET, which makes this cast valid. The first result is used, and it
    // must be copied before freeaddrinfo.
    const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    out->addr = sin->sin_addr.s_addr;
    out->port = htons(portHost);
    freeaddrinfo(res);
    return true;
}

static sockaddr_in ToSockaddr(const Endpoint &ep) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = ep.port;
    sa.sin_addr.s_addr = ep.addr;
    return sa;
}

socket_t TcpSocket() {
    // Setting both flags in the call itself leaves no moment when another thread's fork and exec
    // could inherit the descriptor.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNoSocket : fd;
}

void SetNoDelay(socket_t s) {
    int one = 1;
    setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Gives 0 when connected at once, 1 while the handshake is under way, and -1 on failure; *err is
// written only for -1.
int ConnectStart(socket_t s, const Endpoint &ep, int *err) {
    sockaddr_in sa = ToSockaddr(ep);
    for (;;) {
        if (connect(Fd(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) return 1;
        if (err != nullptr) *err = errno;
        return -1;
    }
}

bool IsConnectionRefused(int err) {
    return err == ECONNREFUSED;
}

// Reading SO_ERROR also clears it, so the outcome must be kept from the first call. An attempt
// still in progress reads as 0 too, hence the wait for writability first.
int ConnectResult(socket_t s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

socket_t ListenTcp(const Endpoint &ep, int backlog, std::string *why) {
    socket_t s = TcpSocket();
    if (s == kNoSocket) {
        if (why != nullptr) *why = "no socket: error " + std::to_string(errno);
        return kNoSocket;
    }
    int one = 1;
    // Must come before bind: it lets a restarted process take the port while old connections
    // linger in TIME_WAIT.
    setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = ToSockaddr(ep);
    if (bind(Fd(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(Fd(s), backlog) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        close(Fd(s));
        if (why != nullptr) {
            *why = e == EADDRINUSE      ? "address in use"
                   : e == EADDRNOTAVAIL ? "not an address of this machine"
                                        : "error " + std::to_string(e);
        }
        return kNoSocket;
    }
    return s;
}

socket_t Accept(socket_t listener) {
    for (;;) {
        int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // A connection that died in the queue is skipped so that those behind it are still
        // accepted. kNoSocket therefore means an empty queue or a real failure.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return kNoSocket;
    }
}

long Send(socket_t s, const void *p, size_t n) {
    for (;;) {
        ssize_t r = send(Fd(s), p, n, MSG_NOSIGNAL);
        // The count may be less than n; the caller sends the rest.
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kIoError;
    }
}

long SendV(socket_t s, const IoSlice *slices, size_t count) {
    // The caller keeps count within kMaxSlices, the size of this array.
    iovec iov[kMaxSlices];
    for (size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void *>(slices[i].p);
        iov[i].iov_len = slices[i].n;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    for (;;) {
        ssize_t r = sendmsg(Fd(s), &m, MSG_NOSIGNAL);
        // The count runs across slices: with lengths 14 and 100, a result of 50 means the first
        // went whole and 36 bytes of the second.
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kIoError;
    }
}

long Recv(socket_t s, void *p, size_t n) {
    for (;;) {
        ssize_t r = recv(Fd(s), p, n, 0);
        // For a non-zero n, 0 means the peer has finished sending, which is distinct from
        // kWouldBlock.
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kIoError;
    }
}

void ShutdownWrite(socket_t s) {
    shutdown(Fd(s), SHUT_WR);
}

void Close(socket_t s) {
    if (s != kNoSocket) close(Fd(s));
}

bool LocalEndpoint(socket_t s, Endpoint *out) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(Fd(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return false;
    out->addr = sa.sin_addr.s_addr;
    out->port = sa.sin_port;
    return true;
}

bool PeerEndpoint(socket_t s, Endpoint *out) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(Fd(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return false;
    out->addr = sa.sin_addr.s_addr;
    out->port = sa.sin_port;
    return true;
}

int SocketNumber(socket_t s) {
    return Fd(s);
}

int Poll(PollItem *items, size_t n, int timeoutMs) {
    // Up to eight items need no heap allocation.
    pollfd fds[8];
    std::vector<pollfd> big;
    pollfd *p = fds;
    if (n > 8) {
        big.resize(n);
        p = big.data();
    }
    for (size_t i = 0; i < n; ++i) {
        p[i].fd = Fd(items[i].s);
        p[i].events = static_cast<short>(((items[i].events & kIn) ? POLLIN : 0) |
                                         ((items[i].events & kOut) ? POLLOUT : 0));
        p[i].revents = 0;
    }
    int r = poll(p, static_cast<nfds_t>(n), timeoutMs);
    // An interrupted wait looks like a timeout. Here, as on failure, the items' revents are not
    // updated.
    if (r < 0) return errno == EINTR ? 0 : -1;
    for (size_t i = 0; i < n; ++i) {
        short rv = 0;
        if (p[i].revents & POLLIN) rv |= kIn;
        if (p[i].revents & POLLOUT) rv |= kOut;
        // These conditions are reported without being requested. kErr can accompany kIn, with
        // bytes still left to read.
        if (p[i].revents & (POLLERR | POLLHUP | POLLNVAL)) rv |= kErr;
        items[i].revents = rv;
    }
    return r;
}

Waker::Waker() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // One descriptor serves both ends, so the destructor closes it once.
    if (fd >= 0) rd_ = wr_ = fd;
}

Waker::~Waker() {
    if (rd_ != kNoSocket) close(Fd(rd_));
}

void Waker::Signal() {
    uint64_t one = 1;
    // Each write adds 1 to the eventfd counter, so signals sent before a Drain merge. A full
    // counter fails with EAGAIN and ends the loop, but is still readable, so the wake-up stands.
    while (write(Fd(wr_), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Waker::Drain() {
    uint64_t v;
    // One read takes the whole count and resets it: after three Signals v is 3 and the descriptor
    // is quiet again. With nothing pending, EAGAIN ends the loop.
    while (read(Fd(rd_), &v, sizeof v) < 0 && errno == EINTR) {
    }
}

std::vector<uint32_t> Ipv4Interfaces() {
    std::vector<uint32_t> lan, loop;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return lan;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // Interfaces without an address have a null ifa_addr.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        uint32_t a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        ((i->ifa_flags & IFF_LOOPBACK) ? loop : lan).push_back(a);
    }
    freeifaddrs(list);
    // Loopback addresses are returned only when no other interface is up with an IPv4 address.
    return lan.empty() ? loop : lan;
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
    malloc_trim(0);  // every arena, free pages in the middle of the heap too
#endif
}

int FileOwnerOnly(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Any group or other permission bit gives 0: mode 0600 yields 1, while 0640 leaves 040 and
    // yields 0.
    return (st.st_mode & 077) == 0 ? 1 : 0;
}

bool StampOf(const std::string &path, FileStamp *out) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    // Widened before multiplying, so a 32-bit time_t cannot overflow.
    out->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->size = static_cast<uint64_t>(st.st_size);
    // A file renamed over the path brings its own inode, so id can change even when size and time
    // match. Device 1 with inode 5 gives 2^40 + 5.
    out->id = static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) << 40);
    return true;
}

bool GetEnv(const char *name, std::string *out) {
    const char *v = std::getenv(name);
    // A variable set to an empty value still counts as present.
    if (v == nullptr) return false;
    *out = v;
    return true;
}

}  // namespace pl::os

// POSIX half of the platform layer (Linux).
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>

#include "qx_platform.h"

static_assert(sizeof(st_SockAddr_In) == sizeof(sockaddr_in), "sockaddr_in layout");
static_assert(offsetof(st_SockAddr_In, sin_port) == offsetof(sockaddr_in, sin_port), "port");
static_assert(offsetof(st_SockAddr_In, sin_addr) == offsetof(sockaddr_in, sin_addr), "addr");
static_assert(qxp::kFamilyIPv4 == AF_INET, "the family number is the system's");

namespace qxp {

int LastError() {
    return errno;
}
void SetLastError(int e) {
    errno = e;
}

namespace {
// strerror_r has two signatures; these overloads pick the right one.
[[maybe_unused]] const char *PickText(int rc, char *buf, int e) {
    if (rc != 0) std::snprintf(buf, 128, "Unknown error %d", e);
    return buf;
}
[[maybe_unused]] const char *PickText(const char *msg, char *, int) {
    return msg;
}
}  // namespace

const char *ErrorText(int e, char *buf, size_t len) {
    if (len == 0) return "";
    buf[0] = '\0';
    const char *msg = PickText(strerror_r(e, buf, len), buf, e);
    // The GNU strerror_r may return a pointer to its own constant text and leave buf untouched, so
    // that text is copied. The other form has already written into buf.
    if (msg != buf) {
        std::snprintf(buf, len, "%s", msg);
    }
    return buf;
}

bool IsInterrupted(int e) {
    return e == EINTR;
}
bool IsWouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS;
}
bool IsRefused(int e) {
    return e == ECONNREFUSED;
}

int SocketStartup() {
    return 0;
}
void SocketCleanup() {}

static inline const sockaddr *SA(const st_SockAddr_In &a) {
    return reinterpret_cast<const sockaddr *>(&a);
}

socket_t TcpSocket() {
    // SOCK_CLOEXEC is set in the same call that creates the socket, so a program started by
    // another thread at that moment cannot inherit it.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? kNoSocket : s;
}

int CloseSocket(socket_t s) {
    return s < 0 ? -1 : ::close(s);
}
int ShutdownBoth(socket_t s) {
    return ::shutdown(s, SHUT_RDWR);
}

int Bind(socket_t s, const st_SockAddr_In &addr) {
    st_SockAddr_In a = addr;
    // Works on a copy because addr is const; the caller's family value is overridden here, whereas
    // Connect passes it on as given.
    a.sin_family = AF_INET;
    return ::bind(s, SA(a), sizeof(sockaddr_in));
}

int Listen(socket_t s, int backlog) {
    return ::listen(s, backlog);
}

socket_t Accept(socket_t s) {
    int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    return c < 0 ? kNoSocket : c;
}

int Connect(socket_t s, const st_SockAddr_In &addr) {
    return ::connect(s, SA(addr), sizeof(sockaddr_in));
}

// Starts the connection in non-blocking mode, waits for the socket to become writable, then asks
// for the outcome. An immediate success or an error other than EINPROGRESS skips the wait.
int ConnectTimeout(socket_t s, const st_SockAddr_In &addr, uint32_t timeoutMs) {
    if (SetNonBlocking(s, true) != 0) return -1;
    int rc = ::connect(s, SA(addr), sizeof(sockaddr_in));
    if (rc != 0 && errno == EINPROGRESS) {
        int w = WaitWritable(s, static_cast<int32_t>(timeoutMs));
        if (w == 0) {
            errno = ETIMEDOUT;
            rc = -1;
        } else if (w < 0) {
            rc = -1;
        } else {
            int err = 0;
            socklen_t len = sizeof err;
            // Writable only means the attempt has ended, not that it succeeded. SO_ERROR holds the
            // real outcome, for example ECONNREFUSED, and 0 means connected.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err != 0) {
                errno = err;
                rc = -1;
            } else {
                rc = 0;
            }
        }
    }
    // Restoring blocking mode makes further system calls that may overwrite errno, so the cause of
    // a failed connect is kept across them.
    int saved = errno;
    SetNonBlocking(s, false);
    errno = saved;
    return rc;
}

int Send(socket_t s, const void *buf, int len) {
    // With MSG_NOSIGNAL, writing to a closed connection returns -1 with EPIPE instead of raising a
    // signal that would end the process by default.
    return static_cast<int>(::send(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int Recv(socket_t s, void *buf, int len) {
    return static_cast<int>(::recv(s, buf, static_cast<size_t>(len), 0));
}

int SetReuseAddr(socket_t s) {
    int on = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int SetNoDelay(socket_t s) {
    int on = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int SetNonBlocking(socket_t s, bool on) {
    int fl = ::fcntl(s, F_GETFL, 0);
    if (fl < 0) return -1;
    // Changes only the O_NONBLOCK bit, so the other status flags read above survive.
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, fl);
}

int SetSendTimeout(socket_t s, uint32_t ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // tv_usec must stay below one million, so whole seconds are split off first: 2500 ms becomes 2
    // s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

uint32_t GetSendTimeout(socket_t s) {
    timeval tv{};
    socklen_t len = sizeof tv;
    // A failed query also gives 0, which a caller cannot tell from "no time-out".
    if (::getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return 0;
    return static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>(tv.tv_usec / 1000);
}

int SendNoWait(socket_t s, const void *buf, int len) {
    return static_cast<int>(::send(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT));
}

int GetSockName(socket_t s, st_SockAddr_In *addr) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The address goes into a local first, so the caller's struct is left unchanged on failure.
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    std::memcpy(addr, &a, sizeof *addr);
    return 0;
}

int GetPeerName(socket_t s, st_SockAddr_In *addr) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    std::memcpy(addr, &a, sizeof *addr);
    return 0;
}

static int WaitFor(socket_t s, short events, int32_t timeoutMs) {
    // poll ignores negative descriptors, so without this check a wait without limit on kNoSocket
    // would not end by itself.
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{};
    p.fd = s;
    p.events = events;
    int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    // poll reports a descriptor that is not open as an event, not as a failure; it is turned into
    // -1 with EBADF here.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;  // readable, writable, hang-up or error: the next call tells which
}

int WaitReadable(socket_t s, int32_t timeoutMs) {
    return WaitFor(s, POLLIN, timeoutMs);
}
int WaitWritable(socket_t s, int32_t timeoutMs) {
    return WaitFor(s, POLLOUT, timeoutMs);
}

int WaitAnyReadable(const socket_t *s, bool *ready, int n, int32_t timeoutMs) {
    if (n < 0 || (n > 0 && (s == nullptr || ready == nullptr))) {
        errno = EINVAL;
        return -1;
    }
    pollfd small[24];
    std::unique_ptr<pollfd[]> big;
    pollfd *p = small;
    if (n > static_cast<int>(sizeof small / sizeof small[0])) {
        big.reset(new pollfd[static_cast<size_t>(n)]);
        p = big.get();
    }
    for (int i = 0; i < n; ++i) {
        p[i].fd = s[i];
        p[i].events = POLLIN;
        p[i].revents = 0;
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0) return -1;
    for (int i = 0; i < n; ++i) ready[i] = p[i].revents != 0;
    return rc;
}

int WakeFd::Open() {
    if (read_ != kNoSocket) return 0;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    read_ = fds[0];
    write_ = fds[1];
    return 0;
}

void WakeFd::Close() {
    if (read_ != kNoSocket) ::close(read_);
    if (write_ != kNoSocket) ::close(write_);
    read_ = write_ = kNoSocket;
}

void WakeFd::Signal() {
    if (write_ == kNoSocket) return;
    const char b = 1;
    // A full pipe already holds a wake-up: nothing is lost.
    ssize_t r = ::write(write_, &b, 1);
    (void)r;
}

void WakeFd::Drain() {
    if (read_ == kNoSocket) return;
    char buf[64];
    while (::read(read_, buf, sizeof buf) > 0) {
    }
}

int ResolveIPv4(const char *name, uint32_t *addrNet) {
    if (name == nullptr) return -1;
    addrinfo hints{};
    // Restricts the lookup to IPv4; the loop then takes the first usable entry. addrNet is written
    // only when 0 is returned.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
    int rc = -1;
    for (addrinfo *p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
            *addrNet = reinterpret_cast<sockaddr_in *>(p->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    ::freeaddrinfo(res);
    return rc;
}

void AddrText(uint32_t addrNet, char *buf, size_t len) {
    in_addr a{};
    a.s_addr = addrNet;
    if (::inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(len)) == nullptr && len > 0) {
        buf[0] = '\0';
    }
}

uint16_t HostToNet16(uint16_t v) {
    return htons(v);
}
uint16_t NetToHost16(uint16_t v) {
    return ntohs(v);
}
uint32_t HostToNet32(uint32_t v) {
    return htonl(v);
}
uint32_t NetToHost32(uint32_t v) {
    return ntohl(v);
}

void SleepMs(uint32_t ms) {
    // The tunnel threads pace themselves with 1 ms sleeps; the default 50 us
    // timer slack adds up to 5% to each. Ask for 1 ns once per thread.
    static thread_local const bool precise = ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
    (void)precise;
    timespec req{};
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // clock_nanosleep with TIMER_ABSTIME sleeps the whole span across EINTR.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec until{now.tv_sec + req.tv_sec, now.tv_nsec + req.tv_nsec};
    // Both nanosecond parts are below one second, so one carry is enough: 10 s 800000000 ns plus
    // 300 ms gives 11 s 100000000 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // clock_nanosleep returns its error number instead of setting errno. The deadline is absolute,
    // so repeating the call after a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

uint64_t NowMs() {
    return NowUs() / 1000;
}

uint64_t NowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Nanoseconds are rounded down: 5 s and 250000999 ns give 5250000 us.
    return static_cast<uint64_t>(t.tv_sec) * 1000000ULL + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

int StartThread(std::thread &t, std::function<void()> fn) {
    try {
        // t must not already hold a running or unjoined thread, because assigning over one ends
        // the program through std::terminate.
        t = std::thread(std::move(fn));
        return 0;
    } catch (const std::system_error &e) {
        // 0 means success to the caller, so an exception carrying code 0 is reported as EAGAIN.
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (...) {
        return ENOMEM;
    }
}

// The lock itself: what the analysis checks is built on these two.
void MutexLock(QX_Mutex *m) NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_lock(m);
}
void MutexUnlock(QX_Mutex *m) NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_unlock(m);
}

}  // namespace qxp

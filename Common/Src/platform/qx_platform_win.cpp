// Windows half of the platform layer (Winsock 2.2, Win32).
//
// DESIGN: stateless but for two things. Each thread keeps one
// high-resolution waitable timer for SleepMs (in a fiber-local slot, closed
// by the slot's callback when the thread ends); the fallback timer
// resolution (timeBeginPeriod(1)) is asked for once per process under
// std::call_once and kept for its life.
// Sockets: Winsock hands out SOCKET (UINT_PTR) values; the tunnel messages
// and the records carry int32 socket numbers. Winsock socket values are
// small multiples of 4 in practice, far below INT32_MAX; every socket that
// enters the library here (TcpSocket, Accept) is checked, and one that would
// not fit is closed and reported as WSAEMFILE, so the casts back to SOCKET
// below are exact.
// Error numbers: LastError() is WSAGetLastError(); ErrorText gives the
// system's own message for Winsock/Win32 codes and the C runtime's text for
// the small errno values (EAGAIN) that callers set themselves.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "qx_platform.h"

static_assert(sizeof(st_SockAddr_In) == sizeof(sockaddr_in), "sockaddr_in layout");
static_assert(offsetof(st_SockAddr_In, sin_port) == offsetof(sockaddr_in, sin_port), "port");
static_assert(offsetof(st_SockAddr_In, sin_addr) == offsetof(sockaddr_in, sin_addr), "addr");
static_assert(qxp::kFamilyIPv4 == AF_INET, "the family number is the system's");
static_assert(sizeof(QX_Mutex) == sizeof(SRWLOCK), "QX_Mutex holds an SRWLOCK");

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace qxp {

namespace {
SOCKET S(socket_t s) {
    return static_cast<SOCKET>(static_cast<uint32_t>(s));
}

// A new socket as the library's number, or kNoSocket (closing it) when its
// value would not fit.
socket_t Adopt(SOCKET s) {
    if (s == INVALID_SOCKET) return kNoSocket;
    if (s > static_cast<SOCKET>(INT32_MAX)) {
        ::closesocket(s);
        ::WSASetLastError(WSAEMFILE);
        return kNoSocket;
    }
    return static_cast<socket_t>(s);
}

const sockaddr *SA(const st_SockAddr_In &a) {
    return reinterpret_cast<const sockaddr *>(&a);
}
}  // namespace

int LastError() {
    return ::WSAGetLastError();
}
void SetLastError(int e) {
    ::WSASetLastError(e);
}

const char *ErrorText(int e, char *buf, size_t len) {
    if (len == 0) return "";
    buf[0] = '\0';
    if (e > 0 && e < 200) {
        // An errno value of the C runtime (set by the library itself).
        if (::strerror_s(buf, len, e) != 0) std::snprintf(buf, len, "Unknown error %d", e);
        return buf;
    }
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(e), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                               buf, static_cast<DWORD>(len), nullptr);
    // The system's messages end in ".\r\n"; the log lines add their own end.
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' '))
        buf[--n] = '\0';
    if (n == 0) std::snprintf(buf, len, "Unknown error %d", e);
    return buf;
}

bool IsInterrupted(int e) {
    return e == WSAEINTR || e == EINTR;
}
bool IsWouldBlock(int e) {
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == EAGAIN;
}
bool IsRefused(int e) {
    return e == WSAECONNREFUSED || e == ECONNREFUSED;
}

int SocketStartup() {
    WSADATA d;
    int rc = ::WSAStartup(MAKEWORD(2, 2), &d);
    if (rc != 0) {
        // WSAStartup reports its failure in its result, not in WSAGetLastError.
        ::WSASetLastError(rc);
        return -1;
    }
    return 0;
}
void SocketCleanup() {
    ::WSACleanup();
}

socket_t TcpSocket() {
    // Not inherited by child processes: the counterpart of SOCK_CLOEXEC.
    return Adopt(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int CloseSocket(socket_t s) {
    return s < 0 ? -1 : (::closesocket(S(s)) == 0 ? 0 : -1);
}
int ShutdownBoth(socket_t s) {
    return ::shutdown(S(s), SD_BOTH) == 0 ? 0 : -1;
}

int Bind(socket_t s, const st_SockAddr_In &addr) {
    st_SockAddr_In a = addr;
    a.sin_family = AF_INET;
    return ::bind(S(s), SA(a), sizeof(sockaddr_in)) == 0 ? 0 : -1;
}

int Listen(socket_t s, int backlog) {
    return ::listen(S(s), backlog) == 0 ? 0 : -1;
}

socket_t Accept(socket_t s) {
    SOCKET c = ::accept(S(s), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    }
    return Adopt(c);
}

int Connect(socket_t s, const st_SockAddr_In &addr) {
    return ::connect(S(s), SA(addr), sizeof(sockaddr_in)) == 0 ? 0 : -1;
}

int ConnectTimeout(socket_t s, const st_SockAddr_In &addr, uint32_t timeoutMs) {
    if (SetNonBlocking(s, true) != 0) return -1;
    int rc = ::connect(S(s), SA(addr), sizeof(sockaddr_in)) == 0 ? 0 : -1;
    int err = rc == 0 ? 0 : ::WSAGetLastError();
    if (rc != 0 && err == WSAEWOULDBLOCK) {
        // select, not WSAPoll: only select reports a refused connect (in the
        // except set) on every Windows version. Winsock's fd_set is a list
        // of handles, so any socket value fits.
        fd_set wr, ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(S(s), &wr);
        FD_SET(S(s), &ex);
        timeval tv{};
        tv.tv_sec = static_cast<long>(timeoutMs / 1000);
        tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
        int w = ::select(0, nullptr, &wr, &ex, &tv);
        if (w == 0) {
            err = WSAETIMEDOUT;
        } else if (w == SOCKET_ERROR) {
            err = ::WSAGetLastError();
        } else {
            int soErr = 0;
            int len = sizeof soErr;
            if (::getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soErr), &len) !=
                0) {
                soErr = ::WSAGetLastError();
            }
            if (soErr == 0 && FD_ISSET(S(s), &ex)) soErr = WSAECONNREFUSED;
            err = soErr;
            if (err == 0) rc = 0;
        }
    }
    SetNonBlocking(s, false);
    if (rc != 0 || err != 0) {
        ::WSASetLastError(err);
        return -1;
    }
    return 0;
}

int Send(socket_t s, const void *buf, int len) {
    int r = ::send(S(s), static_cast<const char *>(buf), len, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

int Recv(socket_t s, void *buf, int len) {
    int r = ::recv(S(s), static_cast<char *>(buf), len, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

int SetReuseAddr(socket_t s) {
    // Windows' SO_REUSEADDR lets another socket bind the same port and take
    // its connections, even one that is listening; it is not the POSIX
    // "rebind past TIME_WAIT". SO_EXCLUSIVEADDRUSE is the protection asked
    // for here: no other socket may bind the port while this one holds it.
    // The price: a new bind of the port can fail while connections of the
    // old socket are still open or lingering; the listener retries its bind
    // on every pass, so the port comes back once they are gone.
    BOOL on = TRUE;
    return ::setsockopt(S(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on),
                        sizeof on) == 0
               ? 0
               : -1;
}

int SetNoDelay(socket_t s) {
    BOOL on = TRUE;
    return ::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                        sizeof on) == 0
               ? 0
               : -1;
}

int SetNonBlocking(socket_t s, bool on) {
    u_long v = on ? 1 : 0;
    return ::ioctlsocket(S(s), FIONBIO, &v) == 0 ? 0 : -1;
}

int SetSendTimeout(socket_t s, uint32_t ms) {
    DWORD v = ms;
    return ::setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&v),
                        sizeof v) == 0
               ? 0
               : -1;
}

uint32_t GetSendTimeout(socket_t s) {
    DWORD v = 0;
    int len = sizeof v;
    if (::getsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char *>(&v), &len) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(v);
}

int SendNoWait(socket_t s, const void *buf, int len) {
    // Winsock has no per-call MSG_DONTWAIT: the socket is non-blocking for
    // this one send. The only other user of a wire socket, the data pump,
    // receives only after a readiness wait has reported it readable, so a
    // receive that falls into this window gets what it would have got.
    if (SetNonBlocking(s, true) != 0) return -1;
    int r = ::send(S(s), static_cast<const char *>(buf), len, 0);
    int err = r == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    SetNonBlocking(s, false);
    if (r == SOCKET_ERROR) {
        ::WSASetLastError(err);
        return -1;
    }
    return r;
}

int GetSockName(socket_t s, st_SockAddr_In *addr) {
    sockaddr_in a{};
    int len = sizeof a;
    if (::getsockname(S(s), reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    std::memcpy(addr, &a, sizeof *addr);
    return 0;
}

int GetPeerName(socket_t s, st_SockAddr_In *addr) {
    sockaddr_in a{};
    int len = sizeof a;
    if (::getpeername(S(s), reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    std::memcpy(addr, &a, sizeof *addr);
    return 0;
}

static int WaitFor(socket_t s, SHORT events, int32_t timeoutMs) {
    if (s < 0) {
        ::WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    WSAPOLLFD p{};
    p.fd = S(s);
    p.events = events;
    int rc = ::WSAPoll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc == SOCKET_ERROR) return -1;
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) {
        ::WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    return 1;  // readable, writable, hang-up or error: the next call tells which
}

int WaitReadable(socket_t s, int32_t timeoutMs) {
    return WaitFor(s, POLLRDNORM, timeoutMs);
}
int WaitWritable(socket_t s, int32_t timeoutMs) {
    return WaitFor(s, POLLWRNORM, timeoutMs);
}

int WaitAnyReadable(const socket_t *s, bool *ready, int n, int32_t timeoutMs) {
    if (n < 0 || (n > 0 && (s == nullptr || ready == nullptr))) {
        ::WSASetLastError(WSAEINVAL);
        return -1;
    }
    std::unique_ptr<WSAPOLLFD[]> p(new WSAPOLLFD[static_cast<size_t>(n > 0 ? n : 1)]);
    for (int i = 0; i < n; ++i) {
        p[i].fd = S(s[i]);
        p[i].events = POLLRDNORM;
        p[i].revents = 0;
    }
    if (n == 0) {  // WSAPoll refuses an empty set
        ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    int rc = ::WSAPoll(p.get(), static_cast<ULONG>(n), timeoutMs < 0 ? -1 : timeoutMs);
    if (rc == SOCKET_ERROR) return -1;
    for (int i = 0; i < n; ++i) ready[i] = p[i].revents != 0;
    return rc;
}

// Windows has no pipe WSAPoll can wait on: a UDP socket on loopback,
// connected to its own address, that sends itself one byte per signal.
int WakeFd::Open() {
    if (read_ != kNoSocket) return 0;
    SOCKET u = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (u == INVALID_SOCKET) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long on = 1;
    if (::bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(u, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        ::connect(u, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::ioctlsocket(u, FIONBIO, &on) != 0 || u > static_cast<SOCKET>(0x7FFFFFFF)) {
        int e = ::WSAGetLastError();
        ::closesocket(u);
        ::WSASetLastError(e);
        return -1;
    }
    read_ = write_ = static_cast<socket_t>(u);
    return 0;
}

void WakeFd::Close() {
    if (read_ != kNoSocket) ::closesocket(S(read_));
    read_ = write_ = kNoSocket;
}

void WakeFd::Signal() {
    if (write_ == kNoSocket) return;
    const char b = 1;
    ::send(S(write_), &b, 1, 0);
}

void WakeFd::Drain() {
    if (read_ == kNoSocket) return;
    char buf[64];
    while (::recv(S(read_), buf, sizeof buf, 0) > 0) {
    }
}

int ResolveIPv4(const char *name, uint32_t *addrNet) {
    if (name == nullptr) return -1;
    // A program may resolve its configuration before anything else started
    // Winsock; the reference taken here is held for the process's life.
    static const bool ready = SocketStartup() == 0;
    if (!ready) return -1;
    addrinfo hints{};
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
    if (::inet_ntop(AF_INET, &a, buf, len) == nullptr && len > 0) buf[0] = '\0';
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

namespace {
// One high-resolution waitable timer per thread, kept in a fiber-local slot
// whose callback closes it when the thread ends. Not a thread_local object
// with a destructor: in a DLL those run under the loader lock at exit and
// can deadlock it. kNoTimer marks a thread for which the system has no such
// timer (before Windows 10 1803); it sleeps with Sleep at 1 ms resolution.
const HANDLE kNoTimer = INVALID_HANDLE_VALUE;

VOID NTAPI CloseThreadTimer(PVOID p) {
    if (p != nullptr && p != kNoTimer) ::CloseHandle(static_cast<HANDLE>(p));
}

HANDLE ThreadTimer() {
    static const DWORD slot = ::FlsAlloc(CloseThreadTimer);
    if (slot == FLS_OUT_OF_INDEXES) return kNoTimer;
    HANDLE h = static_cast<HANDLE>(::FlsGetValue(slot));
    if (h == nullptr) {
        h = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                     TIMER_ALL_ACCESS);
        if (h == nullptr) h = kNoTimer;
        if (!::FlsSetValue(slot, h)) {
            CloseThreadTimer(h);
            h = kNoTimer;
        }
    }
    return h;
}

void CoarseSleep(uint32_t ms) {
    static std::once_flag once;
    std::call_once(once, [] { ::timeBeginPeriod(1); });
    ::Sleep(ms);
}
}  // namespace

void SleepMs(uint32_t ms) {
    const HANDLE timer = ThreadTimer();
    const uint64_t until = NowUs() + static_cast<uint64_t>(ms) * 1000u;
    // Both waits may end a little before the counter says: wait again for
    // what is left, so the sleep is at least ms.
    for (uint64_t now = NowUs(); now < until; now = NowUs()) {
        const uint64_t left = until - now;
        if (timer != kNoTimer) {
            LARGE_INTEGER due;
            due.QuadPart = -static_cast<LONGLONG>(left * 10u);  // relative, 100 ns units
            if (::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
                ::WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
                continue;
            }
        }
        CoarseSleep(static_cast<uint32_t>((left + 999u) / 1000u));
    }
}

uint64_t NowMs() {
    return NowUs() / 1000;
}

uint64_t NowUs() {
    static const uint64_t freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    const uint64_t t = static_cast<uint64_t>(c.QuadPart);
    return (t / freq) * 1000000u + (t % freq) * 1000000u / freq;
}

int StartThread(std::thread &t, std::function<void()> fn) {
    try {
        t = std::thread(std::move(fn));
        return 0;
    } catch (const std::system_error &e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (...) {
        return ENOMEM;
    }
}

// The lock itself: what the analysis checks is built on these two.
void MutexLock(QX_Mutex *m) NO_THREAD_SAFETY_ANALYSIS {
    ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(m));
}
void MutexUnlock(QX_Mutex *m) NO_THREAD_SAFETY_ANALYSIS {
    ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(m));
}

}  // namespace qxp

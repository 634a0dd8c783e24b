// Windows half of the tests' loopback sockets (see test_sockets.h).
// Winsock is started once, on first use, and never cleaned up. Socket
// values fit in int (checked by the library's platform layer too).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "test_sockets.h"

namespace tsock {

namespace {
// The static's initialiser runs once even when threads race for it, and its result is kept, so a
// failed start is not retried. The callers ignore the result: without Winsock running, socket()
// returns INVALID_SOCKET, and they handle that.
bool Ready() {
    static const bool ok = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    return ok;
}

// Going through unsigned widens without sign extension. On 64-bit Windows -1 thus becomes
// 0xFFFFFFFF, which is not INVALID_SOCKET, so code that lets -1 mean none must test the int before
// converting, as Close() and PollReadable() do.
SOCKET Sk(int s) {
    return static_cast<SOCKET>(static_cast<unsigned>(s));
}

int Num(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP socket bound to 127.0.0.1:port (0: any), not listening;
// INVALID_SOCKET when the port is taken. Exclusive, as the library's
// listeners bind: a port someone else holds in any way is not free.
SOCKET BoundLoopback(uint16_t port) {
    Ready();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return s;
    BOOL on = TRUE;
    // The option takes effect at bind(), so it has to be set before it.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in a = Loopback(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}
}  // namespace

bool PortBindable(uint16_t port) {
    SOCKET s = BoundLoopback(port);
    if (s == INVALID_SOCKET) return false;
    closesocket(s);
    return true;
}

int HoldPort(uint16_t port) {
    return Num(BoundLoopback(port));
}

int ListenLoopback(uint16_t port, uint16_t *portOut) {
    SOCKET s = BoundLoopback(port);
    if (s == INVALID_SOCKET) return -1;
    if (listen(s, 64) != 0) {
        closesocket(s);
        return -1;
    }
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    if (portOut != nullptr) *portOut = ntohs(a.sin_port);
    return Num(s);
}

int ConnectLoopback(uint16_t port) {
    Ready();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in a = Loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        closesocket(s);
        return -1;
    }
    return Num(s);
}

int Accept(int listener) {
    return Num(accept(Sk(listener), nullptr, nullptr));
}

void Close(int s) {
    if (s >= 0) closesocket(Sk(s));
}

bool IsOpen(int s) {
    // SO_TYPE can be read whether or not the socket is connected, so the call's success is the
    // answer and the type itself is not used.
    int type = 0;
    int len = sizeof type;
    return getsockopt(Sk(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == 0;
}

int WaitReadable(int s, int timeoutMs) {
    WSAPOLLFD p{};
    p.fd = Sk(s);
    p.events = POLLRDNORM;
    return WSAPoll(&p, 1, timeoutMs);
}

long Recv(int s, void *p, size_t n) {
    // Winsock takes the length as int: 0x80000000 bytes would turn negative in a plain cast.
    // Capping it just makes a shorter read, which recv() callers must expect anyway.
    int len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    int r = recv(Sk(s), static_cast<char *>(p), len, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

long Send(int s, const void *p, size_t n) {
    int len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    int r = send(Sk(s), static_cast<const char *>(p), len, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

void ShutdownWrite(int s) {
    shutdown(Sk(s), SD_SEND);
}

void ShutdownBoth(int s) {
    shutdown(Sk(s), SD_BOTH);
}

bool SetSendBuffer(int s, int bytes) {
    return setsockopt(Sk(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes),
                      sizeof bytes) == 0;
}

uint16_t LocalPortNet(int s) {
    sockaddr_in a{};
    int len = sizeof a;
    return getsockname(Sk(s), reinterpret_cast<sockaddr *>(&a), &len) == 0 ? a.sin_port : 0;
}

uint16_t PeerPortNet(int s) {
    sockaddr_in a{};
    int len = sizeof a;
    return getpeername(Sk(s), reinterpret_cast<sockaddr *>(&a), &len) == 0 ? a.sin_port : 0;
}

int PollReadable(PollIn *items, size_t n, int timeoutMs) {
    std::vector<WSAPOLLFD> p(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        // A negative fd is skipped, as poll() does.
        p[i].fd = items[i].s < 0 ? INVALID_SOCKET : Sk(items[i].s);
        p[i].events = POLLRDNORM;
        p[i].revents = 0;
        any = any || items[i].s >= 0;
    }
    int r = 0;
    // WSAPoll() fails when it has no valid socket to watch, whereas poll() would sit out the
    // timeout, so Sleep() does that and r stays 0. The test for a positive timeout also keeps -1
    // from reaching Sleep() as INFINITE.
    if (any) {
        r = WSAPoll(p.data(), static_cast<ULONG>(n), timeoutMs);
    } else if (timeoutMs > 0) {
        Sleep(static_cast<DWORD>(timeoutMs));
    }
    for (size_t i = 0; i < n; ++i) {
        items[i].ready =
            r > 0 && items[i].s >= 0 && (p[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    }
    return r;
}

// Counts kernel handles of many kinds, such as files, threads and events, so a single value means
// little; compare two taken around the code under test.
int CountHandles() {
    DWORD n = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
    return static_cast<int>(n);
}

// An empty value removes the variable here, while setenv() in the POSIX half keeps it with an
// empty value.
bool SetEnv(const char *name, const char *value) {
    return _putenv_s(name, value) == 0;
}

}  // namespace tsock

// POSIX half of the tests' loopback sockets (see test_sockets.h).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "test_sockets.h"

namespace tsock {

namespace {
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

// No SO_REUSEADDR here, so a port with connections still in TIME_WAIT can count as taken. A socket
// closed without ever being connected leaves no such state, so the port can be bound again at
// once.
bool PortBindable(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a = Loopback(port);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

int HoldPort(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a = Loopback(port);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int ListenLoopback(uint16_t port, uint16_t *portOut) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(port);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
        ::close(s);
        return -1;
    }
    // getsockname() overwrites a with the bound address, so that a request for port 0 reports the
    // port the kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    if (portOut != nullptr) *portOut = ntohs(a.sin_port);
    return s;
}

int ConnectLoopback(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int Accept(int listener) {
    return ::accept(listener, nullptr, nullptr);
}

void Close(int s) {
    if (s >= 0) ::close(s);
}

bool IsOpen(int s) {
    return ::fcntl(s, F_GETFD) != -1;
}

int WaitReadable(int s, int timeoutMs) {
    // POLLHUP and POLLERR are reported without being asked for, which is why end of stream and
    // errors also end the wait. A negative timeout waits without limit.
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs);
}

long Recv(int s, void *p, size_t n) {
    return static_cast<long>(::recv(s, p, n, 0));
}

long Send(int s, const void *p, size_t n) {
    return static_cast<long>(::send(s, p, n, MSG_NOSIGNAL));
}

void ShutdownWrite(int s) {
    ::shutdown(s, SHUT_WR);
}

void ShutdownBoth(int s) {
    ::shutdown(s, SHUT_RDWR);
}

bool SetSendBuffer(int s, int bytes) {
    return ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

// The port stays as stored in the address: on a little-endian machine port 10000 (0x2710) comes
// back as 4135 (0x1027) until NetToHost16() swaps it.
uint16_t LocalPortNet(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? a.sin_port : 0;
}

uint16_t PeerPortNet(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getpeername(s, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? a.sin_port : 0;
}

int PollReadable(PollIn *items, size_t n, int timeoutMs) {
    std::vector<pollfd> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = {items[i].s, POLLIN, 0};
    int r = ::poll(p.data(), p.size(), timeoutMs);
    // Flags are written on a time-out or failure too, so none is left over from an earlier wait.
    // An entry with a negative s gets revents 0 from poll() and so is not ready.
    for (size_t i = 0; i < n; ++i)
        items[i].ready = r > 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR));
    return r;
}

int CountHandles() {
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    // With 0, 1 and 2 open, the listing shows those and the one opendir() holds, so n reaches 4
    // and the result is 3.
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

bool SetEnv(const char *name, const char *value) {
    return ::setenv(name, value, 1) == 0;
}

}  // namespace tsock

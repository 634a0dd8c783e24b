// Windows half of the transport's operating-system layer (see pl_os.h):
// Winsock 2.2, WSAPoll for readiness, a loopback socket pair as the waker.
//
// DESIGN: no state of its own but the Waker's two sockets (owned by the
// Waker, used by its owner's threads: Signal from any thread, Drain from
// the polling one; both are single socket calls, which Winsock serialises).
// Startup calls WSAStartup once per Initialize; the transport is never shut
// down, so the matching WSACleanup is left to process exit.
// SOCKET (UINT_PTR) fits socket_t (intptr_t) exactly. SocketNumber, for the
// session record's int field, checks that the value fits (Winsock socket
// values are small in practice) and gives -1 otherwise.
// WSAPoll does not report a refused connect on Windows versions before 10
// 2004: the connect loop's own deadline covers that (the attempt then fails
// as unreachable, a little later).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <climits>
#include <cstring>
#include <vector>

#include "pl_os.h"

static_assert(pl::os::kFamilyIPv4 == AF_INET, "the family number is the system's");

namespace pl::os {

namespace {
SOCKET Sk(socket_t s) {
    return static_cast<SOCKET>(s);
}

bool WouldBlock() {
    int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS;
}

sockaddr_in ToSockaddr(const Endpoint &ep) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = ep.port;
    sa.sin_addr.s_addr = ep.addr;
    return sa;
}

bool SetNonBlocking(SOCKET s) {
    u_long one = 1;
    return ioctlsocket(s, FIONBIO, &one) == 0;
}

// A non-blocking, non-inheritable IPv4 stream socket.
SOCKET NewSocket() {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    if (!SetNonBlocking(s)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}
}  // namespace

bool Startup() {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}

bool ResolveIpv4(const std::string &host, uint16_t portHost, Endpoint *out) {
    in_addr a{};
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
    const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
    out->addr = sin->sin_addr.s_addr;
    out->port = htons(portHost);
    freeaddrinfo(res);
    return true;
}

socket_t TcpSocket() {
    SOCKET s = NewSocket();
    return s == INVALID_SOCKET ? kNoSocket : static_cast<socket_t>(s);
}

void SetNoDelay(socket_t s) {
    BOOL one = TRUE;
    setsockopt(Sk(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

int ConnectStart(socket_t s, const Endpoint &ep, int *err) {
    sockaddr_in sa = ToSockaddr(ep);
    if (connect(Sk(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return 0;
    if (WouldBlock()) return 1;
    if (err != nullptr) *err = WSAGetLastError();
    return -1;
}

bool IsConnectionRefused(int err) {
    return err == WSAECONNREFUSED;
}

int ConnectResult(socket_t s) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(Sk(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) {
        return WSAGetLastError();
    }
    return err;
}

socket_t ListenTcp(const Endpoint &ep, int backlog, std::string *why) {
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET) {
        if (why != nullptr) *why = "no socket: error " + std::to_string(WSAGetLastError());
        return kNoSocket;
    }
    // SO_EXCLUSIVEADDRUSE, not SO_REUSEADDR: on Windows the latter would let
    // another process bind the same port and take over its connections.
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
               sizeof one);
    sockaddr_in sa = ToSockaddr(ep);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0) {
        const int e = WSAGetLastError();
        closesocket(s);
        if (why != nullptr) {
            *why = e == WSAEADDRINUSE || e == WSAEACCES ? "address in use"
                   : e == WSAEADDRNOTAVAIL              ? "not an address of this machine"
                                                        : "error " + std::to_string(e);
        }
        return kNoSocket;
    }
    return static_cast<socket_t>(s);
}

socket_t Accept(socket_t listener) {
    for (;;) {
        SOCKET c = accept(Sk(listener), nullptr, nullptr);
        if (c != INVALID_SOCKET) {
            // An accepted socket takes the listener's non-blocking mode;
            // set it anyway, and keep it out of child processes.
            SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
            if (!SetNonBlocking(c)) {
                closesocket(c);
                return kNoSocket;
            }
            return static_cast<socket_t>(c);
        }
        if (WSAGetLastError() == WSAECONNRESET) continue;  // aborted before accept
        return kNoSocket;
    }
}

long Send(socket_t s, const void *p, size_t n) {
    int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    int r = send(Sk(s), static_cast<const char *>(p), len, 0);
    if (r >= 0) return r;
    return WouldBlock() ? kWouldBlock : kIoError;
}

long SendV(socket_t s, const IoSlice *slices, size_t count) {
    WSABUF bufs[kMaxSlices];
    for (size_t i = 0; i < count; ++i) {
        bufs[i].buf = static_cast<CHAR *>(const_cast<void *>(slices[i].p));
        bufs[i].len = static_cast<ULONG>(slices[i].n);
    }
    DWORD sent = 0;
    if (WSASend(Sk(s), bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0) {
        return static_cast<long>(sent);
    }
    return WouldBlock() ? kWouldBlock : kIoError;
}

long Recv(socket_t s, void *p, size_t n) {
    int len = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    int r = recv(Sk(s), static_cast<char *>(p), len, 0);
    if (r >= 0) return r;
    return WouldBlock() ? kWouldBlock : kIoError;
}

void ShutdownWrite(socket_t s) {
    shutdown(Sk(s), SD_SEND);
}

void Close(socket_t s) {
    if (s != kNoSocket) closesocket(Sk(s));
}

bool LocalEndpoint(socket_t s, Endpoint *out) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(Sk(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return false;
    out->addr = sa.sin_addr.s_addr;
    out->port = sa.sin_port;
    return true;
}

bool PeerEndpoint(socket_t s, Endpoint *out) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getpeername(Sk(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return false;
    out->addr = sa.sin_addr.s_addr;
    out->port = sa.sin_port;
    return true;
}

int SocketNumber(socket_t s) {
    return (s >= 0 && s <= INT_MAX) ? static_cast<int>(s) : -1;
}

int Poll(PollItem *items, size_t n, int timeoutMs) {
    WSAPOLLFD fds[8];
    std::vector<WSAPOLLFD> big;
    WSAPOLLFD *p = fds;
    if (n > 8) {
        big.resize(n);
        p = big.data();
    }
    for (size_t i = 0; i < n; ++i) {
        p[i].fd = Sk(items[i].s);
        p[i].events = static_cast<SHORT>(((items[i].events & kIn) ? POLLRDNORM : 0) |
                                         ((items[i].events & kOut) ? POLLWRNORM : 0));
        p[i].revents = 0;
    }
    if (n == 0) {
        // WSAPoll refuses an empty set; an empty wait is a plain sleep.
        if (timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
        return 0;
    }
    int r = WSAPoll(p, static_cast<ULONG>(n), timeoutMs);
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
    for (size_t i = 0; i < n; ++i) {
        short rv = 0;
        if (p[i].revents & (POLLRDNORM | POLLRDBAND)) rv |= kIn;
        if (p[i].revents & POLLWRNORM) rv |= kOut;
        if (p[i].revents & (POLLERR | POLLHUP | POLLNVAL)) rv |= kErr;
        items[i].revents = rv;
    }
    return r;
}

// Winsock has no eventfd or pipe that WSAPoll can watch: the waker is a
// connected loopback TCP pair, both ends non-blocking. Signal sends one byte
// (a full buffer already means "signalled"); Drain reads all that waits.
Waker::Waker() {
    SOCKET lis = NewSocket();
    if (lis == INVALID_SOCKET) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    BOOL one = TRUE;
    setsockopt(lis, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
               sizeof one);
    int len = sizeof sa;
    SOCKET wr = INVALID_SOCKET, rd = INVALID_SOCKET;
    if (bind(lis, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(lis, 1) == 0 &&
        getsockname(lis, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
        wr = NewSocket();
        if (wr != INVALID_SOCKET) {
            int c = connect(wr, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            if (c == 0 || WouldBlock()) {
                WSAPOLLFD p{};
                p.fd = lis;
                p.events = POLLRDNORM;
                if (WSAPoll(&p, 1, 5000) == 1) rd = accept(lis, nullptr, nullptr);
            }
        }
    }
    closesocket(lis);
    if (rd != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(rd), HANDLE_FLAG_INHERIT, 0);
        BOOL nd = TRUE;
        setsockopt(wr, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&nd), sizeof nd);
    }
    if (rd == INVALID_SOCKET || !SetNonBlocking(rd)) {
        if (rd != INVALID_SOCKET) closesocket(rd);
        if (wr != INVALID_SOCKET) closesocket(wr);
        return;
    }
    rd_ = static_cast<socket_t>(rd);
    wr_ = static_cast<socket_t>(wr);
}

Waker::~Waker() {
    if (rd_ != kNoSocket) closesocket(Sk(rd_));
    if (wr_ != kNoSocket) closesocket(Sk(wr_));
}

void Waker::Signal() {
    char one = 1;
    send(Sk(wr_), &one, 1, 0);
}

void Waker::Drain() {
    char buf[256];
    while (recv(Sk(rd_), buf, sizeof buf, 0) > 0) {
    }
}

std::vector<uint32_t> Ipv4Interfaces() {
    std::vector<uint32_t> lan, loop;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return lan;
    for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data()); a != nullptr;
         a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        bool isLoop = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr *sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            uint32_t v = reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr;
            bool loopAddr = (ntohl(v) >> 24) == 127;
            ((isLoop || loopAddr) ? loop : lan).push_back(v);
        }
    }
    return lan.empty() ? loop : lan;
}

void ReleaseFreeMemory() {
    // No counterpart here: the system heap decommits large free ranges itself.
}

int FileOwnerOnly(const std::string &path) {
    // Who may read a file is a matter of its ACL here (a user's profile
    // folders are private by default), not of mode bits: only check that it
    // is a regular file.
    DWORD attr = GetFileAttributesA(path.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY) != 0) return -1;
    return 1;
}

bool StampOf(const std::string &path, FileStamp *out) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &d)) return false;
    uint64_t t = (static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
                 d.ftLastWriteTime.dwLowDateTime;
    out->mtimeNs = static_cast<int64_t>(t) * 100;  // 100 ns units
    out->size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    uint64_t c = (static_cast<uint64_t>(d.ftCreationTime.dwHighDateTime) << 32) |
                 d.ftCreationTime.dwLowDateTime;
    out->id = c;  // a replaced file (rename over it) has another creation time
    return true;
}

bool GetEnv(const char *name, std::string *out) {
    // The process environment itself, not a C runtime's copy of it: a host
    // program may set the variable through another runtime than this DLL's.
    char buf[1024];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return false;
    out->assign(buf, n);
    return true;
}

}  // namespace pl::os

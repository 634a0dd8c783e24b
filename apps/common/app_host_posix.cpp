// POSIX half of app_host.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app_host.h"
#include "app_os.h"

namespace qxapp::host {

namespace {

// True when another program listens on [::1]:port: a client that asks for
// "localhost" may try ::1 first and reach it instead of the tunnel. A
// machine without IPv6 loopback has nothing there.
bool TakenOnIpv6Loopback(uint16_t port) {
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    const bool taken = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
                       errno == EADDRINUSE;
    ::close(s);
    return taken;
}

}  // namespace

PortProbe ProbeLocalPort(uint16_t port, std::string *err) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = os::ErrnoText(errno);
        return PortProbe::Failed;
    }
    // The listener sets SO_REUSEADDR (a port in TIME_WAIT is free to it);
    // so does the probe, so both see the same ports as taken.
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    PortProbe r = PortProbe::Free;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
        int e = errno;
        *err = os::ErrnoText(e);
        r = e == EADDRINUSE               ? PortProbe::InUse
            : (e == EACCES || e == EPERM) ? PortProbe::Denied
                                          : PortProbe::Failed;
    }
    ::close(s);
    if (r == PortProbe::Free && TakenOnIpv6Loopback(port)) r = PortProbe::InUseOnIpv6;
    return r;
}

std::string UserStateDir() {
    const char *x = std::getenv("XDG_STATE_HOME");
    if (x != nullptr && x[0] == '/') return x;
    const char *h = std::getenv("HOME");
    if (h != nullptr && h[0] == '/') return std::string(h) + "/.local/state";
    return "";
}

int OpenAppendPrivate(const std::string &path, std::string *err) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) *err = os::ErrnoText(errno);
    return fd;
}

int OpenNullDevice() {
    return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

bool Redirect(int from, int to) {
    return ::dup2(from, to) >= 0;
}

void Close(int fd) {
    if (fd >= 0) ::close(fd);
}

std::string LocalTimeStamp() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt;
    localtime_r(&ts.tv_sec, &lt);
    char date[32], zone[16];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &lt);
    int off = static_cast<int>((lt.tm_gmtoff / 60) % (24 * 60));
    int a = off < 0 ? -off : off;
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', a / 60, a % 60);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03ld%s", date, ts.tv_nsec / 1000000, zone);
    return out;
}

}  // namespace qxapp::host

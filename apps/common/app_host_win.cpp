// Windows half of app_host.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_host.h"
#include "app_os.h"

namespace qxapp::host {

namespace {

// True when another program listens on [::1]:port: a client that asks for
// "localhost" may try ::1 first and reach it instead of the tunnel. A
// machine without IPv6 loopback has nothing there.
bool TakenOnIpv6Loopback(uint16_t port) {
    SOCKET s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return false;
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    DWORD v6only = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&v6only),
               sizeof v6only);
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    const bool taken = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
                       WSAGetLastError() == WSAEADDRINUSE;
    closesocket(s);
    return taken;
}

}  // namespace

PortProbe ProbeLocalPort(uint16_t port, std::string *err) {
    static const bool ready = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    if (!ready) {
        *err = "the socket library did not start";
        return PortProbe::Failed;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *err = "Windows socket error " + std::to_string(WSAGetLastError());
        return PortProbe::Failed;
    }
    // The listener asks for SO_EXCLUSIVEADDRUSE; so does the probe.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    PortProbe r = PortProbe::Free;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
        int e = WSAGetLastError();
        r = e == WSAEADDRINUSE ? PortProbe::InUse
            : e == WSAEACCES   ? PortProbe::Denied
                               : PortProbe::Failed;
        *err = e == WSAEADDRINUSE ? "Address already in use"
               : e == WSAEACCES   ? "Permission denied"
                                  : "Windows socket error " + std::to_string(e);
    }
    closesocket(s);
    if (r == PortProbe::Free && TakenOnIpv6Loopback(port)) r = PortProbe::InUseOnIpv6;
    return r;
}

std::string UserStateDir() {
    const char *v = std::getenv("LOCALAPPDATA");
    return v != nullptr ? v : "";
}

int OpenAppendPrivate(const std::string &path, std::string *err) {
    int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
    if (fd < 0) *err = os::ErrnoText(errno);
    return fd;
}

int OpenNullDevice() {
    return _open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

bool Redirect(int from, int to) {
    return _dup2(from, to) == 0;
}

void Close(int fd) {
    if (fd >= 0) _close(fd);
}

std::string LocalTimeStamp() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    TIME_ZONE_INFORMATION tz;
    DWORD r = GetTimeZoneInformation(&tz);
    long bias = tz.Bias + (r == TIME_ZONE_ID_DAYLIGHT   ? tz.DaylightBias
                           : r == TIME_ZONE_ID_STANDARD ? tz.StandardBias
                                                        : 0);
    int off = static_cast<int>(-bias % (24 * 60));
    int a = off < 0 ? -off : off;
    char out[64];
    std::snprintf(out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02d:%02d",
                  static_cast<unsigned>(st.wYear), static_cast<unsigned>(st.wMonth),
                  static_cast<unsigned>(st.wDay), static_cast<unsigned>(st.wHour),
                  static_cast<unsigned>(st.wMinute), static_cast<unsigned>(st.wSecond),
                  static_cast<unsigned>(st.wMilliseconds), off < 0 ? '-' : '+', a / 60, a % 60);
    return out;
}

}  // namespace qxapp::host

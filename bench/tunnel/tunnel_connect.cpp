// tunnel_connect: connection and resource cost of the agent library, seen
// from a host program that uses only the public header.
//
// DESIGN: single-threaded (the library runs its own threads). A "probe"
// opens a TCP connection to a forwarded local port, sends an ECHO request of
// tunnel_load's server and one byte, and waits for that byte to come back; it
// is repeated, 1 ms apart, until one succeeds. Figures, one key=value line
// each on stdout:
//   connect_ms      QX_P2PTunnelAgent_Connect to the first echoed byte
//   session_ms      QX_P2PTunnelAgent_Connect to a session handle > 0
//   restart_ms      the server started again (the restart command, which
//                   stops the server and starts it anew, has returned) to the
//                   first echoed byte; stop_start_ms is how long the command
//                   took, most of it the old server's shutdown
//   rss_kb_N        resident memory of this process with N connections
//   idle_cpu_ms_N   CPU milliseconds per second of this process, idle, with N
//
// Usage: tunnel_connect INIT USER KEY LOCALPORT REMOTEPORT DIDS REPS IDLESECS
//                       [RESTART_CMD]
//   DIDS: up to four device ids, comma-separated; the i-th is forwarded from
//   LOCALPORT + i. The password comes from QX_PASSWORD.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QX_P2PTunnelAgent.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One attempt: true when a byte came back through the forwarded port.
bool ProbeOnce(int port, int waitMs) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        char req[17] = {'E', 'C', 'H', 'O'};
        req[16] = 'x';
        if (::send(s, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req)) {
            pollfd p{s, POLLIN, 0};
            char c = 0;
            if (::poll(&p, 1, waitMs) == 1 && ::recv(s, &c, 1, 0) == 1 && c == 'x') ok = true;
        }
    }
    ::close(s);
    return ok;
}

// Probes until an echo comes back or limitMs passes; false on the latter.
bool ProbeUntil(int port, double limitMs, Clock::time_point since) {
    while (MsSince(since) < limitMs) {
        if (ProbeOnce(port, 1000)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

long RssKb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
    }
    std::fclose(f);
    return kb;
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double IdleCpuMsPerSec(double secs) {
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    return (CpuSeconds() - c0) * 1000.0 / (MsSince(t0) / 1000.0);
}

struct Args {
    std::string init, user, key, password;
    int localPort = 0, remotePort = 0, reps = 1;
    double idleSecs = 2;
    std::vector<std::string> dids;
    std::string restartCmd;
};

bool Connect(const Args &a, size_t i) {
    st_PortMap map{};
    map.LocalPort = static_cast<uint16_t>(a.localPort + static_cast<int>(i));
    map.RemotePort = static_cast<uint16_t>(a.remotePort);
    return QX_P2PTunnelAgent_Connect(a.user.c_str(), a.password.c_str(), a.dids[i].c_str(),
                                     a.init.c_str(), a.key.c_str(), 1, &map) == 1;
}

bool Disconnect(const Args &a, size_t i) {
    if (QX_P2PTunnelAgent_Disconnect(a.dids[i].c_str()) != 1) return false;
    auto t0 = Clock::now();
    int32_t st;
    while (QX_P2PTunnelAgent_State(a.dids[i].c_str(), &st) == 1) {  // until the slot is free
        if (MsSince(t0) > 15000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Connects device i and measures; false when no echo came within 20 s.
bool TimedConnect(const Args &a, size_t i, bool print) {
    auto t0 = Clock::now();
    if (!Connect(a, i)) {
        std::fprintf(stderr, "tunnel_connect: QX_P2PTunnelAgent_Connect(%s) refused\n",
                     a.dids[i].c_str());
        return false;
    }
    double sessionMs = -1;
    int32_t st = 0;
    while (MsSince(t0) < 20000) {
        if (QX_P2PTunnelAgent_State(a.dids[i].c_str(), &st) == 1 && st > 0) {
            sessionMs = MsSince(t0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ProbeUntil(a.localPort + static_cast<int>(i), 20000, t0)) {
        std::fprintf(stderr, "tunnel_connect: no echo through %s\n", a.dids[i].c_str());
        return false;
    }
    double ms = MsSince(t0);
    if (print) std::printf("connect_ms=%.2f session_ms=%.2f\n", ms, sessionMs);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 9) {
        std::fprintf(stderr,
                     "usage: tunnel_connect INIT USER KEY LOCALPORT REMOTEPORT DIDS REPS IDLESECS "
                     "[RESTART_CMD]\n");
        return 2;
    }
    Args a;
    a.init = argv[1];
    a.user = argv[2];
    a.key = argv[3];
    a.localPort = std::atoi(argv[4]);
    a.remotePort = std::atoi(argv[5]);
    for (const char *p = argv[6]; *p;) {
        const char *c = std::strchr(p, ',');
        a.dids.emplace_back(p, c ? static_cast<size_t>(c - p) : std::strlen(p));
        p = c ? c + 1 : p + std::strlen(p);
    }
    a.reps = std::max(1, std::atoi(argv[7]));
    a.idleSecs = std::atof(argv[8]);
    if (argc > 9) a.restartCmd = argv[9];
    const char *pw = std::getenv("QX_PASSWORD");
    a.password = pw ? pw : "";
    if (a.dids.empty() || a.dids.size() > MAX_P2P_CONN) return 2;

    std::printf("rss_kb_0=%ld\n", RssKb());
    std::printf("idle_cpu_ms_0=%.3f\n", IdleCpuMsPerSec(a.idleSecs / 2));

    for (int r = 0; r < a.reps; ++r) {
        if (!TimedConnect(a, 0, true)) return 1;
        if (r + 1 < a.reps && !Disconnect(a, 0)) return 1;
    }
    std::printf("rss_kb_1=%ld\n", RssKb());
    std::printf("idle_cpu_ms_1=%.3f\n", IdleCpuMsPerSec(a.idleSecs));
    if (a.dids.size() == MAX_P2P_CONN) {
        for (size_t i = 1; i < a.dids.size(); ++i)
            if (!TimedConnect(a, i, false)) return 1;
        std::printf("rss_kb_4=%ld\n", RssKb());
        std::printf("idle_cpu_ms_4=%.3f\n", IdleCpuMsPerSec(a.idleSecs));
        for (size_t i = 1; i < a.dids.size(); ++i) Disconnect(a, i);
    }
    std::fflush(stdout);
    if (!a.restartCmd.empty()) {
        for (int r = 0; r < a.reps; ++r) {
            auto t0 = Clock::now();
            if (std::system(a.restartCmd.c_str()) != 0) {
                std::fprintf(stderr, "tunnel_connect: the restart command failed\n");
                return 1;
            }
            double cmdMs = MsSince(t0);
            auto t1 = Clock::now();
            if (!ProbeUntil(a.localPort, 30000, t1)) {
                std::fprintf(stderr, "tunnel_connect: no echo after the restart\n");
                return 1;
            }
            std::printf("restart_ms=%.2f stop_start_ms=%.2f\n", MsSince(t1), cmdMs);
            std::fflush(stdout);
        }
    }
    Disconnect(a, 0);
    return 0;
}

// PeerLink with TLS, PeerLink in plain mode (tls=off) and plain TCP on
// loopback, measured in the same run: throughput of 1 GiB through one
// channel and through eight, and the round trip of 64-byte messages. A
// session is one TCP connection, so the eight channels are set beside one
// TCP connection; eight TCP connections are shown as well, for information.
// With PEERLINK_BENCH_SSH=LOCAL:TARGET (an `ssh -L 127.0.0.1:LOCAL:127.0.0.1:TARGET`
// already running, as bench/peerlink_bench.sh starts it) one TCP stream
// and the round trip through ssh -L are measured too.
// Both PeerLink ends live in this process. Prints one table on stdout.
//
// Usage: peerlink_bench [MiB] [round-trips]   (defaults 1024 and 20000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "PeerLink_API.h"
#include "test_identity.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both the PeerLink and the plain TCP sender offer data in pieces of this size, so their figures
// are not skewed by different call sizes.
constexpr size_t kWriteSize = 65536;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Worker threads call this too. It ends the whole process, so the send and receive loops need no
// way to hand an error back to the thread that joins them.
[[noreturn]] void Die(const char *what, int code) {
    std::fprintf(stderr, "peerlink_bench: %s: %d (%s)\n", what, code, PeerLink_ErrorText(code));
    std::exit(1);
}

// ---- PeerLink ------------------------------------------------------------------

void PlSend(int32_t s, uint8_t ch, size_t bytes) {
    std::vector<char> buf(kWriteSize, 'p');
    for (size_t off = 0; off < bytes;) {
        // The last piece is cut to what remains: 100000 bytes go out as 65536 and then 34464.
        int32_t n = static_cast<int32_t>(std::min(kWriteSize, bytes - off));
        int32_t r = PeerLink_Write(s, ch, buf.data(), n);
        // A full queue is back-pressure, not a failure. The offset stays where it is, so the same
        // piece is offered again after 100 microseconds.
        if (r == PEERLINK_ERR_QUEUE_FULL) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        // Any other result than the full count ends the run, which is why the offset may advance
        // by n.
        if (r != n) Die("write", r);
        off += static_cast<size_t>(n);
    }
}

void PlRecv(int32_t s, uint8_t ch, size_t bytes) {
    std::vector<char> buf(1 << 20);
    for (size_t off = 0; off < bytes;) {
        // n goes in as the room offered and comes back as the bytes received. Capping it at the
        // remainder keeps this reader from asking for more than its share, since channel 0 is used
        // again by the next measurement.
        int32_t n = static_cast<int32_t>(std::min(buf.size(), bytes - off));
        int32_t r = PeerLink_Read(s, ch, buf.data(), &n, -1);
        if (r != 0) Die("read", r);
        off += static_cast<size_t>(n);
    }
}

double PlThroughput(int32_t tx, int32_t rx, int channels, size_t total) {
    std::vector<std::thread> t;
    // The division drops a remainder, and the rate below is computed from per * channels, so it
    // counts just the bytes that were really sent. 1 GiB over 8 channels gives 134217728 bytes per
    // channel.
    size_t per = total / static_cast<size_t>(channels);
    auto t0 = Clock::now();
    for (int c = 0; c < channels; ++c) {
        t.emplace_back(PlSend, tx, static_cast<uint8_t>(c), per);
        t.emplace_back(PlRecv, rx, static_cast<uint8_t>(c), per);
    }
    // The clock is read after the receivers are joined too, so the rate covers delivered data
    // rather than data still sitting in a send queue. Starting the threads is inside the measured
    // time.
    for (auto &x : t) x.join();
    return static_cast<double>(per * static_cast<size_t>(channels)) / Seconds(t0, Clock::now());
}

// Mean round trip of count messages, after count / 10 not measured (the
// first mode measured in a process would otherwise pay for the warm-up).
double PlRtt(int32_t a, int32_t b, int count) {
    // With the default 20000 messages this adds 2000 warm-up exchanges, 22000 in total. The echo
    // thread must loop over the same sum, or one side would wait for a message that is not coming.
    const int warm = count / 10;
    std::thread echo([&] {
        char m[64];
        for (int i = 0; i < warm + count; ++i) {
            int32_t n = 64;
            if (PeerLink_Read(b, 0, m, &n, -1) != 0) Die("echo read", -1);
            PeerLink_Write(b, 0, m, 64);
        }
    });
    char m[64] = {};
    auto t0 = Clock::now();
    for (int i = 0; i < warm + count; ++i) {
        // Restarts the clock at the first measured exchange, so the division by count below
        // matches the exchanges timed. A count under 10 gives warm = 0, and the restart happens on
        // the first pass.
        if (i == warm) t0 = Clock::now();
        PeerLink_Write(a, 0, m, 64);
        int32_t n = 64;
        int32_t r = PeerLink_Read(a, 0, m, &n, -1);
        if (r != 0) Die("rtt read", r);
    }
    double us = Seconds(t0, Clock::now()) * 1e6 / count;
    echo.join();
    return us;
}

// ---- plain TCP -----------------------------------------------------------------

struct TcpPair {
    int a = -1, b = -1;
};

// A connected pair on loopback; with via != 0 the connection goes through
// that local port (ssh -L forwarding to `listenPort`).
TcpPair TcpConnect(uint16_t listenPort = 0, uint16_t via = 0) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below then puts the chosen port into sa, which
    // connect uses.
    sa.sin_port = htons(listenPort);
    if (bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) Die("tcp bind", -1);
    listen(l, 1);
    socklen_t len = sizeof sa;
    getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
    // The listener stays on its own port; just the destination of the connect changes, so the
    // bytes enter the forwarder and come back to the accept below.
    if (via != 0) sa.sin_port = htons(via);
    TcpPair p;
    p.a = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept works in a single thread because the kernel completes the handshake
    // from the listen backlog.
    if (connect(p.a, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) Die("tcp connect", -1);
    p.b = accept(l, nullptr, nullptr);
    close(l);
    // Without TCP_NODELAY, small writes could be held back to be merged, which would distort the
    // 64-byte round trip.
    setsockopt(p.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(p.b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return p;
}

void TcpSend(int fd, size_t bytes) {
    std::vector<char> buf(kWriteSize, 't');
    for (size_t off = 0; off < bytes;) {
        ssize_t r = send(fd, buf.data(), std::min(kWriteSize, bytes - off), 0);
        if (r <= 0) Die("tcp send", -1);
        // send may take less than it was offered, so the offset moves by the result and the next
        // pass sends the rest.
        off += static_cast<size_t>(r);
    }
}

void TcpRecv(int fd, size_t bytes) {
    std::vector<char> buf(1 << 20);
    for (size_t off = 0; off < bytes;) {
        ssize_t r = recv(fd, buf.data(), std::min(buf.size(), bytes - off), 0);
        if (r <= 0) Die("tcp recv", -1);
        off += static_cast<size_t>(r);
    }
}

double TcpThroughput(int conns, size_t total, uint16_t target = 0, uint16_t via = 0) {
    std::vector<TcpPair> ps;
    // The connections are made before the clock starts, so their set-up is not part of the rate.
    for (int i = 0; i < conns; ++i) ps.push_back(TcpConnect(target, via));
    size_t per = total / static_cast<size_t>(conns);
    std::vector<std::thread> t;
    auto t0 = Clock::now();
    for (auto &p : ps) {
        t.emplace_back(TcpSend, p.a, per);
        t.emplace_back(TcpRecv, p.b, per);
    }
    for (auto &x : t) x.join();
    // Computed before the sockets are closed, to keep the closing out of the time.
    double rate = static_cast<double>(per * static_cast<size_t>(conns)) / Seconds(t0, Clock::now());
    for (auto &p : ps) {
        close(p.a);
        close(p.b);
    }
    return rate;
}

// TCP keeps no message boundaries, so a 64-byte message may arrive in parts; this loops until n
// bytes are there.
void RecvExact(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) Die("tcp recv", -1);
        p += r;
        n -= static_cast<size_t>(r);
    }
}

double TcpRtt(int count, uint16_t target = 0, uint16_t via = 0) {
    TcpPair p = TcpConnect(target, via);
    std::thread echo([&] {
        char m[64];
        for (int i = 0; i < count; ++i) {
            RecvExact(p.b, m, 64);
            send(p.b, m, 64, 0);
        }
    });
    char m[64] = {};
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        send(p.a, m, 64, 0);
        RecvExact(p.a, m, 64);
    }
    double us = Seconds(t0, Clock::now()) * 1e6 / count;
    echo.join();
    close(p.a);
    close(p.b);
    return us;
}

// Binding to port 0 makes the kernel pick a number. The socket is closed again because PeerLink
// has to bind that port itself.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// one and eight are bytes per second, rtt is microseconds. A mode that was not run keeps its
// zeros.
struct Figures {
    double one = 0, eight = 0, rtt = 0;
};

// One PeerLink session in this process, TLS (with a fresh identity and its
// pin) or plain, and its three figures.
Figures RunPeerLink(bool tls, size_t total, int rtts) {
    std::string port = std::to_string(FreePort());
    std::string init = "listen=127.0.0.1:" + port;
    std::string dir;
    if (tls) {
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/plbench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string fp = pltest::WriteIdentity(dir + "/id", {"BENCH"});
        if (fp.empty()) Die("identity", -1);
        // The listen and peer entries carry the same port, so the session leads back into this
        // process; the text after # is the value WriteIdentity returned.
        init += ";identity=" + dir + "/id;peer=BENCH@127.0.0.1:" + port + "#" + fp;
    } else {
        init += ";tls=off;peer=BENCH@127.0.0.1:" + port;
    }
    if (const char *extra = std::getenv("PEERLINK_BENCH_INIT")) init += std::string(";") + extra;
    if (int32_t r = PeerLink_Initialize(init.c_str()); r != 0) Die("initialize", r);
    int32_t device = 0;
    // Listen gets its own thread so that it can run while Connect does. The main thread reads
    // device after the join, which makes the write visible.
    std::thread dev([&] { device = PeerLink_Listen("BENCH", 10, 0, 0, ""); });
    int32_t client = PeerLink_Connect("BENCH", 1, 0);
    dev.join();
    if (client <= 0) Die("connect", client);
    if (device <= 0) Die("listen", device);
    Figures f;
    f.one = PlThroughput(client, device, 1, total);
    f.eight = PlThroughput(client, device, 8, total);
    f.rtt = PlRtt(client, device, rtts);
    PeerLink_Close(client);
    PeerLink_Close(device);
    // Both handles are closed first, and the library is shut down so that the next mode can
    // initialize it with a different string.
    PeerLink_DeInitialize();
    if (tls) {
        // rmdir removes empty directories only, so the identity file goes first.
        std::remove((dir + "/id").c_str());
        rmdir(dir.c_str());
    }
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    int rtts = argc > 2 ? std::atoi(argv[2]) : 20000;
    // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
    size_t total = mib << 20;

    // PEERLINK_BENCH_MODES=tls or =plain measures one mode alone (for profiling).
    const char *modes = std::getenv("PEERLINK_BENCH_MODES");
    const std::string m = modes ? modes : "tls,plain";
    Figures tls, plain;
    // The mode is found by substring, so the default "tls,plain" runs both, TLS first.
    if (m.find("tls") != std::string::npos) tls = RunPeerLink(true, total, rtts);
    if (m.find("plain") != std::string::npos) plain = RunPeerLink(false, total, rtts);
    double tcp1 = TcpThroughput(1, total);
    double tcp8 = TcpThroughput(8, total);
    double tcpRtt = TcpRtt(rtts);
    double ssh1 = 0, sshRtt = 0;
    unsigned sshLocal = 0, sshTarget = 0;
    if (const char *ssh = std::getenv("PEERLINK_BENCH_SSH");
        ssh && std::sscanf(ssh, "%u:%u", &sshLocal, &sshTarget) == 2) {
        // The second number is the port this process listens on, the first is the entrance of the
        // forwarding, hence the swapped order in the call.
        ssh1 = TcpThroughput(1, total, uint16_t(sshTarget), uint16_t(sshLocal));
        sshRtt = TcpRtt(rtts, uint16_t(sshTarget), uint16_t(sshLocal));
    }

    const double gib = 1024.0 * 1024 * 1024;
    const std::string size = std::to_string(mib) + " MiB";
    std::printf("%-30s %11s %11s %11s %11s %8s %8s\n", "measure (loopback, same run)", "PeerLink",
                "tls=off", "plain TCP", "ssh -L", "TLS/TCP", "TLS/ssh");
    auto row = [&](const std::string &what, double t, double p, double tcp, double sh) {
        std::printf("%-30s %6.2f GiB/s %6.2f GiB/s %6.2f GiB/s ", what.c_str(), t / gib, p / gib,
                    tcp / gib);
        // Zero stands for not measured through ssh, and a dash replaces both the figure and its
        // ratio, which also avoids dividing by zero.
        if (sh > 0)
            std::printf("%6.2f GiB/s %8.2f %8.2f\n", sh / gib, t / tcp, t / sh);
        else
            std::printf("%11s %8.2f %8s\n", "-", t / tcp, "-");
    };
    row(size + ", 1 ch | 1 conn", tls.one, plain.one, tcp1, ssh1);
    row(size + ", 8 ch | 1 conn", tls.eight, plain.eight, tcp1, 0);
    row(size + ", 8 ch | 8 conns (info)", tls.eight, plain.eight, tcp8, 0);
    std::printf("%-30s %8.1f us %8.1f us %8.1f us ",
                ("64-byte round trip, mean of " + std::to_string(rtts)).c_str(), tls.rtt, plain.rtt,
                tcpRtt);
    // These ratios read the other way round from the throughput rows: 50 us against 25 us gives
    // 2.00, and lower is better.
    if (sshRtt > 0)
        std::printf("%8.1f us %8.2f %8.2f\n", sshRtt, tls.rtt / tcpRtt, tls.rtt / sshRtt);
    else
        std::printf("%11s %8.2f %8s\n", "-", tls.rtt / tcpRtt, "-");
    // The goals are printed for the reader, not checked: the exit status is 0 whatever the figures
    // are.
    std::printf(
        "PeerLink = TLS 1.3 (the default). Goals: TLS throughput >= ssh -L; "
        "tls=off >= 0.50 x TCP; round trip <= 2 x TCP.\n");
    return 0;
}

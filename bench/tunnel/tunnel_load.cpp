// tunnel_load: the client and the server at both ends of every path that
// bench/run.sh compares (direct, socat, ssh -L, our tunnel). Plain POSIX
// sockets on loopback; one thread per connection.
//
// DESIGN: each connection starts with a 16-byte request from the client:
// 4 bytes of mode ("UPLD", "DNLD", "ECHO"), a 32-bit little-endian window in
// milliseconds, 8 reserved bytes. The server then
//   UPLD  counts what arrives for <window> ms from the first byte, answers
//         16 bytes (bytes counted, microseconds measured) and discards the
//         rest until the client closes;
//   DNLD  sends as fast as it can until the client closes;
//   ECHO  sends back whatever it reads;
//   STAT  answers 4 bytes: how many other connections are open now (the
//         runner waits for 0 between runs, so wires of a run that are still
//         closing inside a relay never count against the next one).
// Throughput is thus counted at the receiving end over a fixed window, so
// bytes buffered inside a relay never count, and no half-close is needed
// (our tunnel, like many relays, closes both ways at once). Threads share
// nothing but start/finish barriers and their own result slots.
//
// Usage:
//   tunnel_load serve PORT
//   tunnel_load up   PORT STREAMS SECONDS [PIDS]   (PIDS: a,b,c: relay
//   tunnel_load down PORT STREAMS SECONDS [PIDS]    processes whose CPU,
//                                                   with their children's, is
//                                                   measured over the run)
//   tunnel_load rtt  PORT SECONDS MAXCOUNT
//   tunnel_load idle PORT                (waits up to 10 s until the server
//                                         has no other connection open)
//   tunnel_load hold PORT COUNT          (opens COUNT echo connections, checks
//                                         each, holds them until stdin closes)
// Results are one line of key=value pairs on stdout.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;
constexpr int kConnectTries = 200;  // 10 ms apart: a relay that is still starting

[[noreturn]] void Die(const char *what) {
    std::fprintf(stderr, "tunnel_load: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void PutLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLe64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool SendAll(int s, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t r = ::send(s, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool RecvAll(int s, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = ::recv(s, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void NoDelay(int s) {
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int ConnectLoopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kConnectTries; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) Die("socket");
        if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            NoDelay(s);
            return s;
        }
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die("connect");
}

// ---- CPU of a process tree ----------------------------------------------------

// utime + stime of each pid in /proc, with its parent.
struct ProcCpu {
    int ppid;
    double cpu;
};

std::map<int, ProcCpu> ReadProcs() {
    std::map<int, ProcCpu> out;
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR *d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent *e = ::readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE *f = std::fopen(path, "r");
        if (f == nullptr) continue;
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const char *rp = std::strrchr(buf, ')');  // the command name may hold spaces
        if (rp == nullptr) continue;
        // Fields after ")": state ppid ... utime(14) stime(15), counted from 3.
        char state;
        int ppid;
        unsigned long long skip, ut, st;
        if (std::sscanf(rp + 2, "%c %d %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                        &state, &ppid, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
                        &skip, &ut, &st) != 13)
            continue;
        out[pid] = {ppid, static_cast<double>(ut + st) / tick};
    }
    ::closedir(d);
    return out;
}

// CPU seconds used so far by the roots and all their descendants alive now.
double TreeCpu(const std::vector<int> &roots) {
    if (roots.empty()) return 0;
    auto procs = ReadProcs();
    double sum = 0;
    for (auto &[pid, pc] : procs) {
        for (int p = pid, depth = 0; p > 1 && depth < 64; ++depth) {
            if (std::find(roots.begin(), roots.end(), p) != roots.end()) {
                sum += pc.cpu;
                break;
            }
            auto it = procs.find(p);
            if (it == procs.end()) break;
            p = it->second.ppid;
        }
    }
    return sum;
}

std::vector<int> ParsePids(const char *s) {
    std::vector<int> v;
    if (s == nullptr) return v;
    for (const char *p = s; *p;) {
        char *end;
        long x = std::strtol(p, &end, 10);
        if (end == p) break;
        if (x > 0) v.push_back(static_cast<int>(x));
        p = *end ? end + 1 : end;
    }
    return v;
}

// ---- server ---------------------------------------------------------------------

void ServeUpload(int s, uint32_t windowMs) {
    std::vector<char> buf(kChunk);
    uint64_t bytes = 0;
    Clock::time_point first{};
    bool started = false;
    for (;;) {
        int wait = -1;
        if (started) {
            double left = windowMs / 1000.0 - Since(first);
            if (left <= 0) break;
            wait = static_cast<int>(left * 1000) + 1;
        }
        pollfd p{s, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;
        if (r == 0) continue;
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        if (!started) {
            started = true;
            first = Clock::now();
        }
        bytes += static_cast<uint64_t>(n);
    }
    uint8_t reply[16];
    PutLe64(reply, bytes);
    PutLe64(reply + 8, static_cast<uint64_t>(Since(first) * 1e6));
    if (!SendAll(s, reply, sizeof reply)) return;
    while (::recv(s, buf.data(), buf.size(), 0) > 0) {
    }
}

void ServeDownload(int s) {
    std::vector<char> buf(kChunk, 'd');
    while (SendAll(s, buf.data(), buf.size())) {
    }
}

void ServeEcho(int s) {
    std::vector<char> buf(kChunk);
    for (;;) {
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!SendAll(s, buf.data(), static_cast<size_t>(n))) return;
    }
}

std::atomic<int> gOpen{0};  // connections being served

void ServeOne(int s) {
    NoDelay(s);
    gOpen.fetch_add(1);
    uint8_t req[16];
    if (RecvAll(s, req, sizeof req)) {
        uint32_t windowMs = GetLe32(req + 4);
        if (std::memcmp(req, "UPLD", 4) == 0)
            ServeUpload(s, windowMs);
        else if (std::memcmp(req, "DNLD", 4) == 0)
            ServeDownload(s);
        else if (std::memcmp(req, "ECHO", 4) == 0)
            ServeEcho(s);
        else if (std::memcmp(req, "STAT", 4) == 0) {
            uint8_t n[4];
            PutLe32(n, static_cast<uint32_t>(gOpen.load() - 1));
            SendAll(s, n, sizeof n);
        }
    }
    gOpen.fetch_sub(1);
    ::close(s);
}

int Serve(int port) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) Die("socket");
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("bind");
    if (::listen(l, 128) != 0) Die("listen");
    std::printf("ready port=%d\n", port);
    std::fflush(stdout);
    for (;;) {
        int s = ::accept(l, nullptr, nullptr);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            Die("accept");
        }
        std::thread(ServeOne, s).detach();
    }
}

// ---- clients ---------------------------------------------------------------------

void Request(int s, const char *mode, uint32_t windowMs) {
    uint8_t req[16] = {};
    std::memcpy(req, mode, 4);
    PutLe32(req + 4, windowMs);
    if (!SendAll(s, req, sizeof req)) Die("send request");
}

struct StreamResult {
    uint64_t bytes = 0;
    double secs = 0;
    bool ok = false;
    bool starved = false;  // no byte moved within the window plus kStarveSlackMs
    const char *why = "";  // the first failure, for the error line
};

// A stream that moves nothing for this long past its window counts as
// starved (0 bytes) rather than failed: a relay may serve some streams and
// not others.
constexpr int kStarveSlackMs = 3000;

// Writes until the server's 16-byte count comes back.
StreamResult UploadStream(int s, uint32_t windowMs) {
    StreamResult res;
    const auto t0 = Clock::now();
    std::vector<char> buf(kChunk, 'u');
    uint8_t reply[16];
    size_t got = 0;
    for (;;) {
        pollfd p{s, POLLIN | POLLOUT, 0};
        if (Since(t0) * 1000 > windowMs + kStarveSlackMs) {
            res.ok = res.starved = true;
            return res;
        }
        if (::poll(&p, 1, 100) < 0) return res.why = "poll", res;
        if (p.revents & POLLIN) {
            ssize_t n = ::recv(s, reply + got, sizeof reply - got, 0);
            if (n <= 0) return res.why = "closed", res;
            got += static_cast<size_t>(n);
            if (got == sizeof reply) break;
            continue;
        }
        if (p.revents & (POLLERR | POLLHUP)) return res.why = "hangup", res;
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(s, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return res.why = "send", res;
        }
    }
    res.bytes = GetLe64(reply);
    res.secs = static_cast<double>(GetLe64(reply + 8)) / 1e6;
    res.ok = true;
    return res;
}

StreamResult DownloadStream(int s, uint32_t windowMs) {
    StreamResult res;
    std::vector<char> buf(kChunk);
    Clock::time_point first{};
    bool started = false;
    const auto t0 = Clock::now();
    for (;;) {
        int wait = static_cast<int>(windowMs) + kStarveSlackMs;
        if (started) {
            double left = windowMs / 1000.0 - Since(first);
            if (left <= 0) break;
            wait = static_cast<int>(left * 1000) + 1;
        }
        pollfd p{s, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return res.why = "poll", res;
        if (r == 0) {
            if (!started && Since(t0) * 1000 >= windowMs + kStarveSlackMs) {
                res.ok = res.starved = true;
                return res;
            }
            continue;
        }
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) return res.why = started ? "closed_midway" : "closed_before_data", res;
        if (!started) {
            started = true;
            first = Clock::now();
        }
        res.bytes += static_cast<uint64_t>(n);
    }
    res.secs = Since(first);
    res.ok = true;
    return res;
}

int Throughput(bool up, int port, int streams, double seconds, const char *pids) {
    const uint32_t windowMs = static_cast<uint32_t>(seconds * 1000);
    std::vector<int> roots = ParsePids(pids);
    std::vector<int> socks;
    for (int i = 0; i < streams; ++i) {
        int s = ConnectLoopback(port);
        Request(s, up ? "UPLD" : "DNLD", windowMs);
        socks.push_back(s);
    }
    std::vector<StreamResult> results(static_cast<size_t>(streams));
    std::barrier start(streams + 1), finish(streams + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[static_cast<size_t>(i)] =
                up ? UploadStream(socks[static_cast<size_t>(i)], windowMs)
                   : DownloadStream(socks[static_cast<size_t>(i)], windowMs);
            finish.arrive_and_wait();  // connections stay open until the CPU is read
        });
    }
    double cpu0 = TreeCpu(roots);
    auto t0 = Clock::now();
    start.arrive_and_wait();
    finish.arrive_and_wait();
    double wall = Since(t0);
    double cpu1 = TreeCpu(roots);
    for (auto &t : threads) t.join();
    for (int s : socks) ::close(s);
    uint64_t bytes = 0;
    double secs = 0;
    int ok = 0, starved = 0;
    double minStream = -1;
    const char *why = "";
    for (auto &r : results) {
        if (!r.ok) {
            if (!*why) why = r.why;
            continue;
        }
        ++ok;
        if (r.starved) ++starved;
        bytes += r.bytes;
        secs = std::max(secs, r.secs);
        double m = static_cast<double>(r.bytes) / (windowMs / 1000.0) / 1e6;
        if (minStream < 0 || m < minStream) minStream = m;
    }
    if (ok != streams || starved == streams) {
        std::printf("error=streams_failed ok=%d streams=%d why=%s\n", ok, streams, why);
        return 1;
    }
    // Each stream counted over its own window of the same length.
    double mbps = static_cast<double>(bytes) / (windowMs / 1000.0) / 1e6;
    std::printf(
        "mbps=%.3f bytes=%llu secs=%.3f wall=%.3f relay_cpu=%.3f starved=%d min_stream_mbps=%.3f\n",
        mbps, static_cast<unsigned long long>(bytes), secs, wall, cpu1 - cpu0, starved, minStream);
    return 0;
}

int RoundTrips(int port, double seconds, long maxCount) {
    int s = ConnectLoopback(port);
    Request(s, "ECHO", 0);
    char msg[64], back[64];
    std::memset(msg, 'r', sizeof msg);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(maxCount));
    auto t0 = Clock::now();
    for (long i = -3; i < maxCount && Since(t0) < seconds; ++i) {  // 3 warm-up pairs
        auto a = Clock::now();
        if (!SendAll(s, msg, sizeof msg) || !RecvAll(s, back, sizeof back)) Die("round trip");
        if (i >= 0)
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    ::close(s);
    if (us.empty()) {
        std::printf("error=no_round_trips\n");
        return 1;
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
    };
    double mean = 0;
    for (double v : us) mean += v;
    mean /= static_cast<double>(us.size());
    std::printf("median_us=%.1f p99_us=%.1f mean_us=%.1f min_us=%.1f count=%zu\n", pct(0.5),
                pct(0.99), mean, us.front(), us.size());
    return 0;
}

int WaitIdle(int port) {
    auto t0 = Clock::now();
    uint32_t open = 0;
    while (Since(t0) < 10) {
        int s = ConnectLoopback(port);
        Request(s, "STAT", 0);
        uint8_t n[4];
        bool ok = RecvAll(s, n, sizeof n);
        ::close(s);
        open = ok ? GetLe32(n) : 1;
        if (open == 0) {
            std::printf("idle=1 waited_ms=%.0f\n", Since(t0) * 1000);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("idle=0 open=%u\n", open);
    return 1;
}

int Hold(int port, int count) {
    std::vector<int> socks;
    for (int i = 0; i < count; ++i) {
        int s = ConnectLoopback(port);
        Request(s, "ECHO", 0);
        char b = 'h';
        if (!SendAll(s, &b, 1) || !RecvAll(s, &b, 1)) Die("hold echo");
        socks.push_back(s);
    }
    std::printf("held=%d\n", count);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int s : socks) ::close(s);
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: tunnel_load serve PORT | up|down PORT STREAMS SECONDS [PIDS] | rtt PORT "
                 "SECONDS MAXCOUNT | "
                 "idle PORT | hold PORT COUNT\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) return Usage();
    std::string mode = argv[1];
    int port = std::atoi(argv[2]);
    if (mode == "serve") return Serve(port);
    if ((mode == "up" || mode == "down") && argc >= 5)
        return Throughput(mode == "up", port, std::max(1, std::atoi(argv[3])), std::atof(argv[4]),
                          argc > 5 ? argv[5] : nullptr);
    if (mode == "rtt" && argc >= 5) return RoundTrips(port, std::atof(argv[3]), std::atol(argv[4]));
    if (mode == "idle") return WaitIdle(port);
    if (mode == "hold" && argc >= 4) return Hold(port, std::atoi(argv[3]));
    return Usage();
}

// One side of an ICE connection for the NAT topology tests
// (test_ice_nat.py), or both sides on loopback for a throughput figure.
//
//   ice_probe client|device
//     stdin, first: its settings, one a line, then "go":
//       stun <ip> <port>
//       turn <ip> <port> udp|tcp|tls <username> <password>
//       relay-only
//       count <datagrams the client sends>     (client; default 2000)
//     stderr: "gather_ms <time Gather took>".
//     stdout: "desc" lines (ufrag, pwd, cand ...) and "end"; stdin then
//     gets the peer's description the same way. Then:
//       pair <local type> <remote type> <local> <remote> wan=<addr|-> relayed=<0|1> maxdgram=<n>
//       connect_ms <description set to READY>
//     The client sends <count> numbered datagrams in windows and the device
//     echoes each; the client prints "moved <n> <checksum ok|bad> <MiB/s>",
//     then sends "bye" and both exit 0. Errors: "error <text>", exit 1.
//     With the setting "hold" there is no "bye": the client prints
//     "holding", waits for a line "blackholed" on stdin (the test has cut
//     the path), then for the path to go down, and prints
//     "down_after <seconds>"; the device prints "down" when its path goes.
//
//   ice_probe bench <MiB> [<MiB/s>]
//     Two agents on 127.0.0.1; the client sends <MiB> of 1200-byte
//     datagrams as fast as the path takes them (or paced at <MiB/s>);
//     prints what was sent and received and the rates.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pl_ice.h"

using namespace pl::nat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Fail(const std::string &text) {
    std::printf("error %s\n", text.c_str());
    std::fflush(stdout);
    std::exit(1);
}

class Queue : public DatagramSink {
   public:
    void OnDatagrams(const Datagram *d, size_t n) override {
        std::lock_guard<std::mutex> lk(mu);
        for (size_t i = 0; i < n; ++i) {
            items.emplace_back(d[i].data, d[i].data + d[i].len);
            bytes += d[i].len;
            ++count;
        }
        cv.notify_all();
    }
    void OnPathDown(int32_t) override {
        std::lock_guard<std::mutex> lk(mu);
        down = true;
        cv.notify_all();
    }
    // Takes everything that arrived, waiting up to t for the first.
    std::vector<std::vector<uint8_t>> Take(std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, t, [&] { return !items.empty() || down; });
        std::vector<std::vector<uint8_t>> out;
        out.swap(items);
        return out;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> items;
    uint64_t bytes = 0, count = 0;
    bool down = false;
};

void SendAll(IceDatagramPath &p, const std::vector<std::vector<uint8_t>> &bufs) {
    std::vector<Datagram> ds;
    for (const auto &b : bufs) ds.push_back({b.data(), b.size()});
    size_t sent = 0;
    auto until = Clock::now() + 5s;
    while (sent < ds.size() && Clock::now() < until) {
        sent += p.Send(ds.data() + sent, ds.size() - sent);
    }
}

std::vector<uint8_t> Numbered(uint32_t seq, size_t len) {
    std::vector<uint8_t> b(len);
    std::memcpy(b.data(), &seq, sizeof seq);
    for (size_t i = sizeof seq; i < len; ++i) b[i] = static_cast<uint8_t>(seq * 31 + i);
    return b;
}

void PrintDescription(const IceDescription &d) {
    std::printf("ufrag %s\npwd %s\n", d.ufrag.c_str(), d.pwd.c_str());
    for (const auto &c : d.candidates) std::printf("cand %s\n", c.c_str());
    std::printf("end\n");
    std::fflush(stdout);
}

IceDescription ReadDescription() {
    IceDescription d;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "end") return d;
        if (line.rfind("ufrag ", 0) == 0) d.ufrag = line.substr(6);
        if (line.rfind("pwd ", 0) == 0) d.pwd = line.substr(4);
        if (line.rfind("cand ", 0) == 0) d.candidates.push_back(line.substr(5));
    }
    Fail("stdin closed before the peer's description");
}

int Side(bool client) {
    IceConfig cfg;
    uint32_t count = 2000;
    bool hold = false;
    std::string line;
    while (std::getline(std::cin, line) && line != "go") {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "stun") {
            IceServer s;
            in >> s.host >> s.port;
            cfg.stun.push_back(s);
        } else if (key == "turn") {
            IceServer s;
            std::string t;
            in >> s.host >> s.port >> t >> s.username >> s.password;
            s.transport = t == "tcp"   ? IceServer::Transport::kTcp
                          : t == "tls" ? IceServer::Transport::kTls
                                       : IceServer::Transport::kUdp;
            cfg.turn.push_back(s);
        } else if (key == "relay-only") {
            cfg.force_relay = true;
        } else if (key == "count") {
            in >> count;
        } else if (key == "hold") {
            hold = true;
        } else if (key == "local") {
            std::string a;
            in >> a;
            cfg.local_addresses.push_back(a);
        } else {
            Fail("unknown setting " + key);
        }
    }
    auto loop = std::make_shared<IceLoop>();
    IceResult r;
    auto agent = IceAgent::Create(
        loop, client ? IceAgent::Role::kControlling : IceAgent::Role::kControlled, cfg, &r);
    if (!agent) Fail(std::string("create: ") + IceResultName(r));
    auto g0 = Clock::now();
    if ((r = agent->Gather()) != IceResult::kOk) Fail(std::string("gather: ") + IceResultName(r));
    std::fprintf(stderr, "gather_ms %.1f\n",
                 std::chrono::duration<double, std::milli>(Clock::now() - g0).count());
    IceDescription mine;
    if ((r = agent->LocalDescription(&mine)) != IceResult::kOk) {
        Fail(std::string("describe: ") + IceResultName(r));
    }
    PrintDescription(mine);
    IceDescription theirs = ReadDescription();
    std::string why;
    auto t0 = Clock::now();
    if ((r = agent->SetRemote(theirs, &why)) != IceResult::kOk) Fail("remote: " + why);
    IcePair pair;
    if ((r = agent->WaitConnected(20s, &pair)) != IceResult::kOk) {
        Fail(std::string("connect: ") + IceResultName(r));
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto path = agent->OpenPath();
    Queue q;
    path->SetSink(&q);
    std::printf("pair %s %s %s %s wan=%s relayed=%d maxdgram=%zu\nconnect_ms %.1f\n",
                pair.local_type.c_str(), pair.remote_type.c_str(), pair.local_text.c_str(),
                pair.remote_text.c_str(), pair.wan_text.empty() ? "-" : pair.wan_text.c_str(),
                pair.path.relayed ? 1 : 0, path->MaxDatagram(), ms);
    std::fflush(stdout);

    const std::vector<uint8_t> bye{'b', 'y', 'e'};
    if (!client) {
        // Echo until "bye" (or the path goes down, or 60 s of silence).
        const auto idle = hold ? 180s : 60s;
        auto idle_until = Clock::now() + idle;
        while (Clock::now() < idle_until) {
            auto got = q.Take(1000ms);
            if (got.empty()) {
                if (q.down && hold) {
                    std::printf("down\n");
                    std::fflush(stdout);
                    path->SetSink(nullptr);
                    return 0;
                }
                if (q.down) Fail("path down");
                continue;
            }
            idle_until = Clock::now() + idle;
            for (const auto &g : got) {
                if (g == bye) {
                    path->SetSink(nullptr);
                    return 0;
                }
            }
            SendAll(*path, got);
        }
        Fail("no bye");
    }
    // Client: windows of 32; what is not echoed within 1 s is sent again.
    const size_t len = std::min<size_t>(1200, path->MaxDatagram());
    std::vector<bool> echoed(count, false);
    uint32_t done = 0, bad = 0;
    auto start = Clock::now();
    for (uint32_t base = 0; base < count; base += 32) {
        uint32_t end = std::min(count, base + 32);
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::vector<std::vector<uint8_t>> win;
            for (uint32_t i = base; i < end; ++i) {
                if (!echoed[i]) win.push_back(Numbered(i, len));
            }
            if (win.empty()) break;
            SendAll(*path, win);
            auto until = Clock::now() + 1s;
            while (Clock::now() < until) {
                bool all = true;
                for (uint32_t i = base; i < end; ++i) all = all && echoed[i];
                if (all) break;
                for (const auto &g : q.Take(100ms)) {
                    uint32_t seq;
                    if (g.size() < sizeof seq) continue;
                    std::memcpy(&seq, g.data(), sizeof seq);
                    if (seq >= count || echoed[seq]) continue;
                    if (g != Numbered(seq, len)) {
                        ++bad;
                        continue;
                    }
                    echoed[seq] = true;
                    ++done;
                }
                if (q.down) Fail("path down");
            }
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("moved %u %s %.2f\n", done, bad == 0 && done == count ? "ok" : "bad",
                done * len / secs / (1 << 20));
    std::fflush(stdout);
    if (hold) {
        std::printf("holding\n");
        std::fflush(stdout);
        if (!std::getline(std::cin, line) || line != "blackholed") Fail("expected blackholed");
        auto cut = Clock::now();
        std::unique_lock<std::mutex> lk(q.mu);
        if (!q.cv.wait_for(lk, 120s, [&] { return q.down; })) Fail("path still up after 120 s");
        std::printf("down_after %.1f\n", std::chrono::duration<double>(Clock::now() - cut).count());
        std::fflush(stdout);
        lk.unlock();
        path->SetSink(nullptr);
        return done == count && bad == 0 ? 0 : 1;
    }
    for (int i = 0; i < 3; ++i) SendAll(*path, {bye});
    path->SetSink(nullptr);
    return done == count && bad == 0 ? 0 : 1;
}

int Bench(double mib, double rate) {
    auto loop = std::make_shared<IceLoop>();
    IceConfig cfg;
    cfg.local_addresses = {"127.0.0.1"};
    IceResult r;
    auto a = IceAgent::Create(loop, IceAgent::Role::kControlling, cfg, &r);
    auto b = IceAgent::Create(loop, IceAgent::Role::kControlled, cfg, &r);
    if (!a || !b || a->Gather() != IceResult::kOk || b->Gather() != IceResult::kOk) Fail("agents");
    IceDescription da, db;
    a->LocalDescription(&da);
    b->LocalDescription(&db);
    auto t0 = Clock::now();
    if (a->SetRemote(db) != IceResult::kOk || b->SetRemote(da) != IceResult::kOk) Fail("remote");
    IcePair pa, pb;
    if (a->WaitConnected(10s, &pa) != IceResult::kOk ||
        b->WaitConnected(10s, &pb) != IceResult::kOk) {
        Fail("connect");
    }
    std::printf("connect_ms %.2f\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto pathA = a->OpenPath(), pathB = b->OpenPath();
    struct Counter : DatagramSink {
        std::atomic<uint64_t> n{0}, bytes{0};
        void OnDatagrams(const Datagram *d, size_t k) override {
            for (size_t i = 0; i < k; ++i) bytes += d[i].len;
            n += k;
        }
        void OnPathDown(int32_t) override {}
    } sink;
    pathB->SetSink(&sink);
    const size_t len = 1200;
    const uint64_t total = static_cast<uint64_t>(mib * (1 << 20)) / len;
    std::vector<uint8_t> buf(len, 0x5a);
    std::vector<Datagram> batch(32, Datagram{buf.data(), len});
    uint64_t sent = 0, refused = 0;
    auto s0 = Clock::now();
    clock_t c0 = std::clock();
    while (sent < total) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(batch.size(), total - sent));
        size_t took = pathA->Send(batch.data(), k);
        sent += took;
        if (took < k) ++refused;
        if (rate > 0) {
            std::this_thread::sleep_until(
                s0 + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(sent * len / (rate * (1 << 20)))));
        }
    }
    double send_s = std::chrono::duration<double>(Clock::now() - s0).count();
    // Let the receiver drain what the socket holds (it stops growing).
    uint64_t last = ~0ull;
    while (sink.n.load() != last) {
        last = sink.n.load();
        std::this_thread::sleep_for(200ms);
    }
    double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    double got_mib = sink.bytes.load() / double(1 << 20);
    std::printf(
        "sent %llu datagrams (%.1f MiB) in %.2f s: %.1f MiB/s offered; "
        "received %llu (%.1f MiB, %.1f%%, %.1f MiB/s); process CPU %.2f s (%.2f s/GiB sent); "
        "short sends %llu\n",
        static_cast<unsigned long long>(sent), sent * len / double(1 << 20), send_s,
        sent * len / send_s / (1 << 20), static_cast<unsigned long long>(sink.n.load()), got_mib,
        100.0 * sink.n.load() / sent, got_mib / send_s, cpu, cpu / (sent * len / double(1 << 30)),
        static_cast<unsigned long long>(refused));
    pathB->SetSink(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Libnice's debug lines (NICE_DEBUG=all G_MESSAGES_DEBUG=all) go to
    // stderr: stdout carries the protocol.
    g_log_writer_default_set_use_stderr(TRUE);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "client" || mode == "device") return Side(mode == "client");
    if (mode == "bench") {
        return Bench(argc > 2 ? std::atof(argv[2]) : 256, argc > 3 ? std::atof(argv[3]) : 0);
    }
    std::fprintf(stderr, "usage: ice_probe client|device  (settings on stdin) | bench <MiB>\n");
    return 2;
}

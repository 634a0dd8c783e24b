// Figures of the tunnel threads, printed, never asserted:
//   1. the data pump's pass over its wire table when no wire is served;
//   2. the CPU time one idle connection (two mappings) costs over 10 s;
//   3. the throughput of one wire through the in-process pair.
// Run: tunnel_figures [idle-seconds] 2>/dev/null   (the library logs to stderr)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/tunnel_hooks.h"
#include "P2PTunnel_Common/wire_table_internal.h"
#include "tunnel/pair_fixture.h"

namespace {

constexpr const char *kKey = "0123456789abcdef";

double CpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double MeanSleepMs(uint32_t ms, int n) {
    auto t0 = tt::Clock::now();
    for (int i = 0; i < n; ++i) mSleep(ms);
    return std::chrono::duration<double, std::milli>(tt::Clock::now() - t0).count() / n;
}

// The pump with one wire whose channel is over the back-pressure limit: every
// pass makes exactly one buffer check and reads nothing, so the checks count
// the passes. Such a pass has 19 free entries (1 ms each), the skipped wire
// (2 ms) and the end of pass (1 ms); a pass over an empty table has 1 ms in
// place of the 2 ms.
void PumpPass() {
    fakepl::Reset();
    const int32_t s = fakepl::AddSession();
    TunnelSession ts;
    std::memset(&ts, 0, sizeof ts);
    ts.Session = s;
    ts.ChannelNum = 1;
    ts.RunFlag = RUN_FLAG_RUN;
    int a = -1, b = -1;
    tt::TcpPair(&a, &b);
    st_SockAddr_In addr{};
    WireInfo_Insert(ts.WireMap, 0, a, 1, &addr);
    fakepl::SetWriteBacklog(s, 0, 65537);
    const double sleep1 = MeanSleepMs(1, 300), sleep2 = MeanSleepMs(2, 300);
    auto pump = std::async(std::launch::async, [&ts] { return thread_TCP_DATA_Read(&ts); });
    fakepl::WaitCalls("PeerLink_Check_Buffer", 3, 2000);
    const size_t c0 = fakepl::CountCalls("PeerLink_Check_Buffer");
    auto t0 = tt::Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t passes = fakepl::CountCalls("PeerLink_Check_Buffer") - c0;
    const double ms = std::chrono::duration<double, std::milli>(tt::Clock::now() - t0).count();
    tt::Store<uint8_t>(ts.RunFlag, RUN_FLAG_STOP);
    pump.wait();
    WireInfo_Clean(ts.WireMap);
    qx::WireTableForget(ts.WireMap);
    ::close(b);
    const double pass = ms / static_cast<double>(passes);
    std::printf("pump pass, one skipped wire: %.2f ms (%zu passes in %.0f ms)\n", pass, passes, ms);
    std::printf("mSleep(1) %.3f ms, mSleep(2) %.3f ms\n", sleep1, sleep2);
    std::printf("pump pass over an empty table (derived): %.2f ms (nominal 21 sleeps of 1 ms)\n",
                pass - sleep2 + sleep1);
}

void IdleCpu(int seconds) {
    fakepl::Reset();
    fakepl::Feed(1, 0, tt::HandshakeReply(0x01020304));
    const st_PortMap maps[2] = {{tt::FreePort(), 80}, {tt::FreePort(), 443}};
    if (QX_P2PTunnelAgent_Connect("user", "pw", "FIG-IDLE", "init", kKey, 2, maps) != 1) return;
    const int idx = getP2PConnExistIndex("FIG-IDLE");
    // Until both ports listen: the set-up is not idle time.
    for (int i = 0; i < 2; ++i) {
        for (int tries = 0; tries < 500; ++tries) {
            int c = tt::ConnectLoopback(maps[i].LocalPort);
            if (c >= 0) {
                ::close(c);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probes' announcements
    const double c0 = CpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = CpuMs() - c0;
    std::printf(
        "idle connection (2 mappings, 4 threads) over %d s: %.1f ms CPU (%.2f %% of one core)\n",
        seconds, used, used / (seconds * 10.0));
    QX_P2PTunnelAgent_Disconnect("FIG-IDLE");
    qx::WaitSlotThreadsEnded(idx, 10000);
}

void Throughput() {
    fakepl::Reset();
    fakepl::SetRecording(false);
    tt::EchoServer echo;
    tt::Responder responder;
    // The responder plays the device program, which allows its echo server.
    qx::SetWireOpenPolicy(
        [](const TunnelSession *ts, const st_SockAddr_In &, void *mine) { return ts == mine; },
        &responder.ts());
    std::atomic<bool> ok{false};
    const int32_t r = tt::ScriptPairedHandshake("user", "pw", kKey, &ok);
    const st_PortMap map{tt::FreePort(), echo.port()};
    if (QX_P2PTunnelAgent_Connect("user", "pw", "FIG-PAIR", "init", kKey, 1, &map) != 1) return;
    const int idx = getP2PConnExistIndex("FIG-PAIR");
    tt::DrainHandshake(r, 5000);
    responder.Start(r, 1, kKey);
    int c = -1;
    for (int tries = 0; tries < 500 && c < 0; ++tries) {
        c = tt::ConnectLoopback(map.LocalPort);
        if (c < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t total = 64u << 20;
    std::string data(total, 'q');
    for (int i = 0; i < 8; ++i)
        data[i] = static_cast<char>(static_cast<uint64_t>(total) >> (8 * i));
    data[8] = 'C';
    auto t0 = tt::Clock::now();
    std::thread writer([&] { tt::SendAll(c, data.data(), data.size()); });
    std::string back = tt::RecvN(c, total, 120000);
    writer.join();
    const double s = std::chrono::duration<double>(tt::Clock::now() - t0).count();
    ::close(c);
    std::printf(
        "one wire through the in-process pair: %zu MiB echoed in %.2f s = %.1f MiB/s each way%s\n",
        total >> 20, s, static_cast<double>(back.size()) / (1 << 20) / s,
        back == data ? "" : " (MISMATCH)");
    QX_P2PTunnelAgent_Disconnect("FIG-PAIR");
    qx::WaitSlotThreadsEnded(idx, 10000);
    responder.Stop();
    qx::SetWireOpenPolicy(nullptr, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    const int idle = argc > 1 ? std::atoi(argv[1]) : 10;
    PumpPass();
    IdleCpu(idle > 0 ? idle : 10);
    Throughput();
    return 0;
}

// Throughput and CPU cost of QUIC sessions (pl_quic) over UdpPath.
//
//   quic_bench loopback [MiB=1024] [channels=1] [datagram=1452] [gso=1]
//       both ends in this process on 127.0.0.1; CPU is both ends together;
//       gso=0 sends one datagram per message (sendmmsg still batches).
//   quic_bench serve BIND_HOST PORT [datagram=1452]
//       the device end: prints "fingerprint FP" on stdout, takes one
//       session, reads every channel until the client closes, prints its
//       figures.
//   quic_bench send HOST PORT FINGERPRINT MiB [channels=1] [datagram=1452]
//       the client end: writes MiB spread over the channels, closes (which
//       waits until the device acknowledged everything), prints its figures.
//
// Each figure line starts with "quic" and gives MiB/s, CPU seconds per GiB
// (user + system of this process), datagrams sent and received and bytes
// QUIC declared lost.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pl_quic.h"
#include "pl_udp.h"

namespace {

using pl::nat::QuicConfig;
using pl::nat::QuicResult;
using pl::nat::QuicSession;
using pl::nat::UdpPath;
using Clock = std::chrono::steady_clock;

// Both ends put this id in their config and MakeIdentity makes it the certificate's common name,
// so serve and send agree without passing it on the command line.
constexpr const char *kDid = "BENCH-0001";

// RUSAGE_SELF sums all threads of the process, so the library's work counts too. Callers subtract
// an earlier reading to get the cost of a run.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This is the peak since the process started, not the current size, so it also covers setup and
// handshake.
long MaxRssMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;  // KiB on Linux
}

// A throwaway Ed25519 identity (PEM key + certificate) and its fingerprint.
bool MakeIdentity(std::string *pem, std::string *fp) {
    // Handles and buffers start out null so that the cleanup at the end can run whichever step
    // failed.
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t pub = nullptr;
    gnutls_datum_t k{}, c{}, spki{};
    // The chain stops at the first failing call, and its order matters: the key exists before the
    // certificate takes it, and signing comes after every field is set because the signature
    // covers them. The certificate is its own issuer. It becomes valid 60 s in the past, which
    // tolerates a slightly slow clock at the peer.
    bool ok = gnutls_x509_privkey_init(&key) == 0 &&
              gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0) == 0 &&
              gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_set_version(crt, 3) == 0 &&
              gnutls_x509_crt_set_key(crt, key) == 0 &&
              gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kDid,
                                            std::strlen(kDid)) == 0 &&
              gnutls_x509_crt_set_serial(crt, "\x01", 1) == 0 &&
              gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 60) == 0 &&
              gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 86400) == 0 &&
              gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0) == 0 &&
              gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, 0, &k) == 0 &&
              gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &c) == 0 &&
              gnutls_pubkey_init(&pub) == 0 && gnutls_pubkey_import_x509(pub, crt, 0) == 0 &&
              gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki) == 0;
    // The outputs are touched only on full success. The fingerprint is taken over the DER public
    // key, not over the certificate.
    if (ok) {
        pem->assign(reinterpret_cast<char *>(k.data), k.size);
        pem->append(reinterpret_cast<char *>(c.data), c.size);
        *fp = pl::nat::SpkiFingerprint(spki.data, spki.size);
    }
    gnutls_free(k.data);
    gnutls_free(c.data);
    gnutls_free(spki.data);
    if (pub) gnutls_pubkey_deinit(pub);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    return ok;
}

// Writes total bytes spread over channels, keeping each channel's queue
// below 8 MiB; returns when everything was taken by Write.
void Send(QuicSession &s, uint64_t total, int channels) {
    std::vector<char> block(1u << 20);
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 131, 6
    // (262 mod 256) and so on.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    uint64_t left = total;
    int ch = 0;
    while (left > 0) {
        uint32_t w = 0;
        if (s.CheckBuffer(static_cast<uint8_t>(ch), &w, nullptr) != 0) return;
        // The level is tested before the write, so a queue just under 8 MiB can still grow by one
        // block, to almost 9 MiB.
        if (w < (8u << 20)) {
            int32_t n = static_cast<int32_t>(std::min<uint64_t>(left, block.size()));
            int32_t r = s.Write(static_cast<uint8_t>(ch), block.data(), n);
            // A full queue is no failure: nothing is subtracted from left and the bytes are
            // offered again on the next channel. After a partial write only the accepted part is
            // subtracted.
            if (r < 0 && r != PEERLINK_ERR_QUEUE_FULL) return;
            if (r > 0) left -= static_cast<uint64_t>(r);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The turn passes on even after a sleep, so one full channel does not hold up the others.
        // The modulo needs channels to be at least 1, which main ensures by clamping.
        ch = (ch + 1) % channels;
    }
}

// Reads every channel until the session ends; returns the bytes read.
uint64_t Drain(QuicSession &s, int channels, Clock::time_point *first) {
    // The reader threads use these locals, the session and *first by reference, which holds
    // because they are all joined before the return.
    std::atomic<uint64_t> total{0};
    std::atomic<bool> started{false};
    std::vector<std::thread> readers;
    for (int ch = 0; ch < channels; ++ch) {
        readers.emplace_back([&, ch] {
            std::vector<char> buf(1u << 20);
            for (;;) {
                // Size carries the buffer's capacity in and the byte count out, so it must be set
                // again before each Read.
                int32_t size = static_cast<int32_t>(buf.size());
                int32_t rc = s.Read(static_cast<uint8_t>(ch), buf.data(), &size, 200);
                // The exchange lets just one thread write *first. Testing size first keeps an
                // empty timeout from using up the flag.
                if (size > 0 && !started.exchange(true)) *first = Clock::now();
                total.fetch_add(static_cast<uint64_t>(size));
                // A timeout only means that the channel was quiet for 200 ms; any other nonzero
                // code ends this reader.
                if (rc != 0 && rc != PEERLINK_ERR_TIME_OUT) return;
            }
        });
    }
    for (auto &t : readers) t.join();
    return total.load();
}

// CPU is for the whole process, while the datagram figures come from the one session passed in.
// For example, 2048 MiB in 4 s with 3 CPU seconds prints 512.0 MiB/s and 1.50 CPU-s/GiB.
void Figures(const char *what, uint64_t bytes, double secs, double cpu, const QuicSession &s,
             bool gso) {
    pl::nat::QuicStats st = s.Stats();
    double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf(
        "quic %s: %.0f MiB in %.2f s = %.1f MiB/s; CPU %.2f s = %.2f CPU-s/GiB; datagrams "
        "sent %llu (in %llu sends) received %llu; lost %llu bytes; rtt %llu us; GSO %s; "
        "max RSS %ld MiB\n",
        what, mib, secs, mib / secs, cpu, cpu / (mib / 1024.0),
        static_cast<unsigned long long>(st.datagramsSent),
        static_cast<unsigned long long>(st.sendCalls),
        static_cast<unsigned long long>(st.datagramsReceived),
        static_cast<unsigned long long>(st.bytesLost),
        static_cast<unsigned long long>(st.smoothedRttUs), gso ? "on" : "off", MaxRssMiB());
    std::fflush(stdout);
}

// The device gets the identity and the client gets only the fingerprint to pin. The device may
// wait ten minutes for a client to turn up; the client gives up after ten seconds.
QuicConfig Config(bool device, const std::string &pem, const std::string &fp) {
    QuicConfig c;
    c.device = device;
    c.did = kDid;
    if (device)
        c.identityPem = pem;
    else
        c.pin = fp;
    c.handshakeTimeoutMs = device ? 600000 : 10000;
    return c;
}

int Loopback(uint64_t mib, int channels, size_t dgram, bool gso) {
    std::string pem, fp;
    if (!MakeIdentity(&pem, &fp)) return 1;
    int32_t err = 0;
    UdpPath::Options d;
    d.maxDatagram = dgram;
    d.gso = gso;
    // The device path is opened first because the client needs its port number.
    auto dp = UdpPath::Open(d, &err);
    if (!dp) return 1;
    UdpPath::Options c = d;
    c.peerHost = "127.0.0.1";
    c.peerPort = dp->LocalPort();
    auto cp = UdpPath::Open(c, &err);
    if (!cp) return 1;
    QuicResult dr = QuicResult::kOk, cr = QuicResult::kOk;
    // Each handshake needs the other end to answer, so the device opens on its own thread while
    // the client opens on this one. The get() below also makes dr readable here.
    auto devOpen = std::async(std::launch::async, [&] {
        return QuicSession::Open(dp.get(), Config(true, pem, fp), &dr);
    });
    auto cli = QuicSession::Open(cp.get(), Config(false, pem, fp), &cr);
    auto dev = devOpen.get();
    if (!cli || !dev) {
        std::fprintf(stderr, "handshake: %s / %s\n", QuicResultText(cr), QuicResultText(dr));
        return 1;
    }
    Clock::time_point first{};
    // The reader runs before the clock starts, so data is taken off the channels from the first
    // byte on.
    auto reader = std::async(std::launch::async, [&] { return Drain(*dev, channels, &first); });
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    Send(*cli, mib << 20, channels);
    cli->Close();
    // The clock stops only after the reader has seen the session end, so the time covers delivery
    // to the receiver and not just queueing.
    uint64_t got = reader.get();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    char what[96];
    std::snprintf(what, sizeof what, "loopback, %d channel(s), %zu-byte datagrams", channels,
                  dgram);
    Figures(what, got, secs, cpu, *cli, cp->GsoActive());
    // Success means that exactly the requested number of bytes was read; 1024 MiB is 1073741824
    // bytes.
    return got == (mib << 20) ? 0 : 1;
}

int Serve(const char *host, uint16_t port, size_t dgram) {
    std::string pem, fp;
    if (!MakeIdentity(&pem, &fp)) return 1;
    int32_t err = 0;
    UdpPath::Options d;
    d.bindHost = host;
    d.bindPort = port;
    d.maxDatagram = dgram;
    auto dp = UdpPath::Open(d, &err);
    if (!dp) {
        std::fprintf(stderr, "bind %s:%u failed (%d)\n", host, port, err);
        return 1;
    }
    std::printf("fingerprint %s\n", fp.c_str());
    // Open blocks until a client arrives, so without the flush a script reading this through a
    // pipe would not get the fingerprint it needs to start that client.
    std::fflush(stdout);
    QuicResult r = QuicResult::kOk;
    auto dev = QuicSession::Open(dp.get(), Config(true, pem, fp), &r);
    if (!dev) {
        std::fprintf(stderr, "handshake: %s\n", QuicResultText(r));
        return 1;
    }
    double cpu0 = CpuSeconds();
    // Drain replaces this with the time of the first byte, which leaves the wait for the sender
    // out of the rate. The value set here serves when no byte arrives.
    Clock::time_point first = Clock::now();
    // The client does not announce its channel count, so all 8 that main allows are read.
    uint64_t got = Drain(*dev, 8, &first);
    double secs = std::chrono::duration<double>(Clock::now() - first).count();
    Figures("receiver", got, secs, CpuSeconds() - cpu0, *dev, dp->GsoActive());
    return 0;
}

int SendTo(const char *host, uint16_t port, const char *fp, uint64_t mib, int channels,
           size_t dgram) {
    int32_t err = 0;
    UdpPath::Options c;
    c.bindHost = "0.0.0.0";
    c.peerHost = host;
    c.peerPort = port;
    c.maxDatagram = dgram;
    auto cp = UdpPath::Open(c, &err);
    if (!cp) return 1;
    QuicResult r = QuicResult::kOk;
    auto cli = QuicSession::Open(cp.get(), Config(false, "", fp), &r);
    if (!cli) {
        std::fprintf(stderr, "handshake: %s\n", QuicResultText(r));
        return 1;
    }
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    Send(*cli, mib << 20, channels);
    // Close comes before the clock is read because Send returns with data still queued, up to
    // several MiB per channel.
    cli->Close();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Figures("sender", mib << 20, secs, CpuSeconds() - cpu0, *cli, cp->GsoActive());
    return 0;
}

}  // namespace

// A mode with too few arguments falls through to the usage text and exit code 2, while a failed
// run returns 1.
int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "loopback";
    if (mode == "loopback") {
        uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
        int ch = argc > 3 ? std::atoi(argv[3]) : 1;
        size_t dg = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1452;
        bool gso = argc > 5 ? std::atoi(argv[5]) != 0 : true;
        return Loopback(mib, std::max(1, std::min(8, ch)), dg, gso);
    }
    if (mode == "serve" && argc >= 4) {
        size_t dg = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1452;
        return Serve(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), dg);
    }
    if (mode == "send" && argc >= 6) {
        int ch = argc > 6 ? std::atoi(argv[6]) : 1;
        size_t dg = argc > 7 ? std::strtoul(argv[7], nullptr, 10) : 1452;
        return SendTo(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), argv[4],
                      std::strtoull(argv[5], nullptr, 10), std::max(1, std::min(8, ch)), dg);
    }
    std::fprintf(stderr,
                 "usage: quic_bench loopback [MiB] [channels] [datagram] [gso]\n"
                 "       quic_bench serve BIND_HOST PORT [datagram]\n"
                 "       quic_bench send HOST PORT FINGERPRINT MiB [channels] [datagram]\n");
    return 2;
}

// TLS under PeerLink sessions: what a recording relay sees, the device's
// key and name against the pin, a man in the middle, tampered streams,
// plain mode and mismatched modes, identity files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "pl_test_util.h"

using namespace pltest;

namespace {

constexpr char kPlainNote[] = "PeerLink: TLS is off: sessions are not encrypted";

size_t CountOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A loopback listening socket that never accepts: whoever connects is
// counted by TakeConnections.
class SilentListener {
   public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(fd_, 8);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~SilentListener() { close(fd_); }
    uint16_t Port() const { return port_; }
    int Fd() const { return fd_; }
    int TakeConnections() {
        int n = 0;
        for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
        return n;
    }

   private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Accepts one connection on l (waiting up to 5 s), blocking socket.
int AcceptOne(const SilentListener &l) {
    pollfd p{l.Fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    int c = accept(l.Fd(), nullptr, nullptr);
    if (c >= 0) fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
}

int ConnectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything the peer sends until it closes (or 5 s pass).
std::string ReadToEnd(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    return all;
}

const std::string kRefuseTlsMode("\x08\x00\x00\x00\x00\x00\x00\x01\x04", 9);

std::string PlainHello(const std::string &did) {
    std::string body = "PLNK";
    body += std::string("\x00\x01\x00\x00", 4);  // version 1, reserved
    body += std::string("\x00\x01\x00\x00", 4);  // window 65536
    body += static_cast<char>(did.size()) + did;
    std::string h("\x06\x00\x00\x00\x00\x00\x00", 7);
    h += static_cast<char>(body.size());
    return h + body;
}

// Any 64 bytes that start like a TLS handshake record.
std::string TlsRecordStart() {
    std::string s("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
    return s + std::string(53, 'r');
}

// ---- what a relay sees ----------------------------------------------------------

struct RecordCase {
    const char *name;
    const char *extra;
    bool markerVisible;
    size_t plainNotes;  // "TLS is off" lines for one Initialize and two sessions
};

void PrintTo(const RecordCase &c, std::ostream *os) {
    *os << c.name;
}

class Recorded : public ::testing::TestWithParam<RecordCase> {};

TEST_P(Recorded, MarkerShowsOnlyInPlainMode) {
    const RecordCase &c = GetParam();
    testing::internal::CaptureStderr();
    std::string log;
    {
        Env env(std::string(c.extra) + ";keepalive=1;timeout=3");
        ASSERT_EQ(env.InitResult(), 0);
        Proxy proxy(env.Port());
        env.SetDir({{"DEV1", proxy.Port()}});
        const std::string marker = "MARKER-7f3a-the-payload-a-relay-must-not-read";
        for (int round = 0; round < 2; ++round) {
            Pair p = env.Connect();
            ASSERT_EQ(PeerLink_Write(p.client, 3, marker.data(), int32_t(marker.size())),
                      int32_t(marker.size()));
            std::string got(marker.size(), '\0');
            int32_t n = static_cast<int32_t>(got.size());
            ASSERT_EQ(PeerLink_Read(p.device, 3, got.data(), &n, 5000), 0);
            EXPECT_EQ(got, marker);
            ASSERT_EQ(PeerLink_Write(p.device, 5, got.data(), n), n);
            ASSERT_EQ(PeerLink_Read(p.client, 5, got.data(), &n, 5000), 0);
            EXPECT_EQ(got, marker);
            PeerLink_Close(p.client);
            PeerLink_Close(p.device);
        }
        EXPECT_EQ(proxy.Recorded().find(marker) != std::string::npos, c.markerVisible);
        EXPECT_EQ(proxy.Recorded().find("PLNK") != std::string::npos, c.markerVisible)
            << "the hello is inside TLS too";
    }
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(log, kPlainNote), c.plainNotes) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, Recorded,
                         ::testing::Values(RecordCase{"tls", "tls=on", false, 0},
                                           RecordCase{"plain", "tls=off", true, 1}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- the device's key and name against the pin ----------------------------------

enum class Pin { kRight, kOtherKey, kNone, kMalformed };

struct KeyCase {
    const char *name;
    IdentityParams device;
    Pin pin;
    int32_t rc;           // 0: the session is made
    const char *logLine;  // part of the transport's line about the refusal
};

void PrintTo(const KeyCase &c, std::ostream *os) {
    *os << c.name;
}

class DeviceKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DeviceKey, ConnectChecksKeyAndName) {
    const KeyCase &c = GetParam();
    testing::internal::CaptureStderr();
    int32_t client = 0, device = 0;
    int reachedSilent = -1;
    Clock::duration took{};
    std::string otherFp;
    {
        Env env("keepalive=1;timeout=3;connect_timeout=2", c.device);
        ASSERT_EQ(env.InitResult(), 0);
        const std::string pin = c.pin == Pin::kRight      ? env.Fingerprint()
                                : c.pin == Pin::kOtherKey ? MakeIdentity({"DEV1"}).fingerprint
                                : c.pin == Pin::kNone     ? "-"
                                                          : "not-a-fingerprint";
        otherFp = pin;
        if (c.pin == Pin::kNone || c.pin == Pin::kMalformed) {
            // No pin: Connect must not even reach the address.
            SilentListener silent;
            env.SetDir({{"DEV1", silent.Port()}}, pin);
            auto t0 = Clock::now();
            client = PeerLink_Connect("DEV1", 1, 0);
            took = Clock::now() - t0;
            reachedSilent = silent.TakeConnections();
        } else {
            env.SetDir({{"DEV1", env.Port()}}, pin);
            auto dev =
                std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 1, 0, 0, ""); });
            auto t0 = Clock::now();
            client = PeerLink_Connect("DEV1", 1, 0);
            took = Clock::now() - t0;
            device = dev.get();
        }
    }
    std::string log = testing::internal::GetCapturedStderr();
    if (c.rc == 0) {
        EXPECT_GT(client, 0) << PeerLink_ErrorText(client) << "\n" << log;
        EXPECT_GT(device, 0);
        return;
    }
    EXPECT_EQ(client, c.rc) << PeerLink_ErrorText(client) << "\n" << log;
    EXPECT_LT(took, 1500ms) << "a key failure is not retried";
    if (reachedSilent >= 0) {
        EXPECT_EQ(reachedSilent, 0) << "no pin: nothing may be sent";
    } else {
        EXPECT_EQ(device, PEERLINK_ERR_TIME_OUT) << "the device must get no session";
    }
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    if (c.pin == Pin::kOtherKey) {
        EXPECT_NE(log.find("does not match the pin " + otherFp), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceKey,
    ::testing::Values(
        KeyCase{"CnNamesDid", {"DEV1"}, Pin::kRight, 0, ""},
        KeyCase{"DnsNameNamesDid", {"SOMEONE", {"X1", "DEV1"}}, Pin::kRight, 0, ""},
        KeyCase{"WrongPin",
                {"DEV1"},
                Pin::kOtherKey,
                PEERLINK_ERR_KEY_MISMATCH,
                "PeerLink: device DEV1 at 127.0.0.1:"},
        KeyCase{"CertNamesAnotherDid",
                {"DEV9", {"DEV10"}},
                Pin::kRight,
                PEERLINK_ERR_KEY_MISMATCH,
                "names another device"},
        KeyCase{"NameDiffersInCase",
                {"dev1"},
                Pin::kRight,
                PEERLINK_ERR_KEY_MISMATCH,
                "names another device"},
        KeyCase{"NamePrefixOnly",
                {"DEV1X", {"DEV"}},
                Pin::kRight,
                PEERLINK_ERR_KEY_MISMATCH,
                "names another device"},
        KeyCase{"NoPin", {"DEV1"}, Pin::kNone, PEERLINK_ERR_NO_PIN, "no key pinned"},
        KeyCase{"MalformedPin", {"DEV1"}, Pin::kMalformed, PEERLINK_ERR_NO_PIN, "malformed"}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- a man in the middle ---------------------------------------------------------

// Holds a certificate for DEV1 with a key of its own. Terminates the
// client's TLS and would pass every plaintext byte on to the real device
// over TLS of its own.
class Mitm {
   public:
    explicit Mitm(uint16_t device) : device_(device) {
        IdentityPem id = MakeIdentity({"DEV1", {"DEV1"}});
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO *kb = BIO_new_mem_buf(id.key.data(), int(id.key.size()));
        BIO *cb = BIO_new_mem_buf(id.cert.data(), int(id.cert.size()));
        EVP_PKEY *k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        X509 *x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx_, x);
        SSL_CTX_use_PrivateKey(ctx_, k);
        SSL_CTX_set_alpn_select_cb(
            ctx_,
            [](SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
               unsigned int inlen, void *) {
                return SSL_select_next_proto(const_cast<unsigned char **>(out), outlen, in, inlen,
                                             in, inlen) == OPENSSL_NPN_NEGOTIATED
                           ? SSL_TLSEXT_ERR_OK
                           : SSL_TLSEXT_ERR_ALERT_FATAL;
            },
            nullptr);
        EVP_PKEY_free(k);
        X509_free(x);
        BIO_free(kb);
        BIO_free(cb);
        thread_ = std::thread([this] { Run(); });
    }
    ~Mitm() {
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    uint16_t Port() const { return listener_.Port(); }
    bool Reached() const { return reached_; }
    size_t PlaintextSeen() const { return seen_; }

   private:
    void Run() {
        int c = AcceptOne(listener_);
        if (c < 0) return;
        reached_ = true;
        SSL *s = SSL_new(ctx_);
        SSL_set_fd(s, c);
        if (SSL_accept(s) == 1) {
            // Upstream: the real device, over TLS without checks.
            SSL_CTX *uc = SSL_CTX_new(TLS_client_method());
            static const unsigned char alpn[] = "\x0apeerlink/1";
            SSL_CTX_set_alpn_protos(uc, alpn, 11);
            int u = ConnectTo(device_);
            SSL *us = SSL_new(uc);
            SSL_set_fd(us, u);
            bool up = SSL_connect(us) == 1;
            char buf[4096];
            for (int n; (n = SSL_read(s, buf, sizeof buf)) > 0;) {
                seen_ += static_cast<size_t>(n);
                if (up) SSL_write(us, buf, n);
            }
            SSL_free(us);
            SSL_CTX_free(uc);
            close(u);
        }
        ERR_clear_error();
        SSL_free(s);
        close(c);
    }

    uint16_t device_;
    SilentListener listener_;
    SSL_CTX *ctx_ = nullptr;
    std::atomic<bool> reached_{false};
    std::atomic<size_t> seen_{0};
    std::thread thread_;
};

TEST(TransportTls, ManInTheMiddleIsRefused) {
    Env env("keepalive=1;timeout=3;connect_timeout=2");
    ASSERT_EQ(env.InitResult(), 0);
    Mitm mitm(env.Port());
    env.SetDir({{"DEV1", mitm.Port()}});  // the real device's pin, the relay's address
    auto dev = std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 2, 0, 0, ""); });
    EXPECT_EQ(PeerLink_Connect("DEV1", 1, 0), PEERLINK_ERR_KEY_MISMATCH);
    EXPECT_EQ(dev.get(), PEERLINK_ERR_TIME_OUT) << "nothing may reach the device";
    EXPECT_TRUE(mitm.Reached()) << "the refusal comes from the pin, not from a dead address";
    EXPECT_EQ(mitm.PlaintextSeen(), 0u);
}

// ---- tampering ------------------------------------------------------------------

struct FlipCase {
    const char *name;
    bool towardDevice;
    uint64_t offset;
    bool inHandshake;  // the TLS handshake or the hello exchange carries that byte
};

void PrintTo(const FlipCase &c, std::ostream *os) {
    *os << c.name;
}

class Tampered : public ::testing::TestWithParam<FlipCase> {};

// Both ends stream a known pattern; whatever either Read returns must be a
// prefix of it, and a flip must end the session (or keep it from starting).
TEST_P(Tampered, NoAlteredByteIsDelivered) {
    const FlipCase &c = GetParam();
    Env env("keepalive=1;timeout=3;connect_timeout=1");
    ASSERT_EQ(env.InitResult(), 0);
    Proxy proxy(env.Port());
    proxy.Flip(c.towardDevice, c.offset);
    env.SetDir({{"DEV1", proxy.Port()}});
    auto dev = std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 2, 0, 0, ""); });
    int32_t client = PeerLink_Connect("DEV1", 1, 0);
    int32_t device = dev.get();
    if (c.inHandshake) {
        EXPECT_LT(client, 0) << "a session began over an altered handshake";
        EXPECT_LT(device, 0);
    }
    if (client <= 0 || device <= 0) return;  // refused as it should be: nothing was delivered

    const std::vector<uint8_t> pattern = RandomBytes(1 << 20, 7);
    auto stream = [&](int32_t s, uint8_t ch) {
        for (size_t off = 0; off < pattern.size(); off += 65536)
            if (PeerLink_Write(s, ch, reinterpret_cast<const char *>(pattern.data() + off),
                               65536) != 65536)
                return;
    };
    auto drain = [&](int32_t s, uint8_t ch) {
        std::vector<uint8_t> got;
        std::vector<char> buf(65536);
        for (auto until = Clock::now() + 10s;
             got.size() < pattern.size() && Clock::now() < until;) {
            int32_t n = static_cast<int32_t>(buf.size());
            int32_t rc = PeerLink_Read(s, ch, buf.data(), &n, 200);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            if (rc != 0 && rc != PEERLINK_ERR_TIME_OUT) break;
        }
        return got;
    };
    std::thread up([&] { stream(client, 1); });
    std::thread down([&] { stream(device, 2); });
    auto atDevice = std::async(std::launch::async, drain, device, 1);
    auto atClient = std::async(std::launch::async, drain, client, 2);
    up.join();
    down.join();
    std::vector<uint8_t> d = atDevice.get(), cl = atClient.get();
    ASSERT_LE(d.size(), pattern.size());
    ASSERT_LE(cl.size(), pattern.size());
    EXPECT_TRUE(std::equal(d.begin(), d.end(), pattern.begin())) << "altered bytes delivered";
    EXPECT_TRUE(std::equal(cl.begin(), cl.end(), pattern.begin())) << "altered bytes delivered";
    const int32_t s = c.towardDevice ? device : client;
    EXPECT_LT(std::min(d.size(), cl.size()), pattern.size()) << "the flip went unnoticed";
    EXPECT_NE(PeerLink_Check(s, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Offsets, Tampered,
                         ::testing::Values(FlipCase{"ClientHelloType", true, 0, true},
                                           FlipCase{"ClientHelloBody", true, 60, true},
                                           FlipCase{"ServerHello", false, 50, true},
                                           FlipCase{"ServerCertificate", false, 200, true},
                                           FlipCase{"DataTowardDevice", true, 20000, false},
                                           FlipCase{"DataTowardClient", false, 300000, false}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- mismatched modes -----------------------------------------------------------

struct ModeCase {
    const char *name;
    const char *extra;  // this process's mode
    std::string sends;  // what the other side (of the other mode) sends first
};

void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.name;
}

class ModeMismatch : public ::testing::TestWithParam<ModeCase> {};

// The device side: a client of the other mode gets a refusal in clear
// (reason 4) and the connection ends; no session comes of it.
TEST_P(ModeMismatch, DeviceRefusesInClearAndDrops) {
    const ModeCase &c = GetParam();
    Env env(std::string(c.extra) + ";keepalive=1;timeout=3");
    ASSERT_EQ(env.InitResult(), 0);
    auto dev = std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 2, 0, 0, ""); });
    int fd = -1;  // the Listen binds as it starts: retry a refused connect for a while
    for (auto until = Clock::now() + 2s; fd < 0 && Clock::now() < until;) {
        fd = ConnectTo(env.Port());
        if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.sends.data(), c.sends.size(), MSG_NOSIGNAL), ssize_t(c.sends.size()));
    EXPECT_EQ(ReadToEnd(fd), kRefuseTlsMode);
    close(fd);
    EXPECT_EQ(dev.get(), PEERLINK_ERR_TIME_OUT);
}

// The client side: a device that refuses by reason 4 (as above) or answers
// a TLS hello with anything but TLS makes Connect fail with the mismatch
// code at once.
TEST_P(ModeMismatch, ClientReportsMismatch) {
    const ModeCase &c = GetParam();
    Env env(std::string(c.extra) + ";keepalive=1;timeout=3;connect_timeout=3");
    ASSERT_EQ(env.InitResult(), 0);
    SilentListener other;
    env.SetDir({{"DEV1", other.Port()}});
    std::thread device([&] {
        int s = AcceptOne(other);
        char buf[512];
        recv(s, buf, sizeof buf, 0);
        send(s, kRefuseTlsMode.data(), kRefuseTlsMode.size(), MSG_NOSIGNAL);
        close(s);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(PeerLink_Connect("DEV1", 1, 0), PEERLINK_ERR_TLS_MISMATCH);
    EXPECT_LT(Clock::now() - t0, 1s);
    device.join();
    EXPECT_EQ(other.TakeConnections(), 0) << "not retried";
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeMismatch,
                         ::testing::Values(ModeCase{"TlsHere", "tls=on", PlainHello("DEV1")},
                                           ModeCase{"PlainHere", "tls=off", TlsRecordStart()}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- identity files -------------------------------------------------------------

TEST(TransportTls, UnusableIdentityIsRefused) {
    char tmpl[] = "/tmp/pltest-id-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/id.pem";
    auto put = [&](const std::string &text, mode_t mode) {
        std::remove(path.c_str());
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        fchmod(fd, mode);
        close(fd);
    };
    IdentityPem a = MakeIdentity({"DEV1"}), b = MakeIdentity({"DEV1"});
    struct Case {
        const char *name;
        std::string text;  // empty: no file at all
        mode_t mode;
        int32_t rc;
    } cases[] = {
        {"good", a.key + a.cert, 0600, 0},
        {"cert first", a.cert + a.key, 0400, 0},
        {"group may read", a.key + a.cert, 0640, PEERLINK_ERR_NO_IDENTITY},
        {"others may read", a.key + a.cert, 0644, PEERLINK_ERR_NO_IDENTITY},
        {"others may write", a.key + a.cert, 0602, PEERLINK_ERR_NO_IDENTITY},
        {"missing", "", 0600, PEERLINK_ERR_NO_IDENTITY},
        {"garbage", "-----BEGIN PRIVATE KEY-----\nnope\n", 0600, PEERLINK_ERR_NO_IDENTITY},
        {"key only", a.key, 0600, PEERLINK_ERR_NO_IDENTITY},
        {"certificate only", a.cert, 0600, PEERLINK_ERR_NO_IDENTITY},
        {"certificate of another key", a.key + b.cert, 0600, PEERLINK_ERR_NO_IDENTITY},
    };
    // The device's identity (init text) and the client's (environment) pass
    // the same checks.
    for (bool client : {false, true}) {
        for (const Case &c : cases) {
            if (c.text.empty())
                std::remove(path.c_str());
            else
                put(c.text, c.mode);
            const std::string init = client ? "" : "identity=" + path;
            if (client) setenv("PEERLINK_CLIENT_IDENTITY", path.c_str(), 1);
            EXPECT_EQ(PeerLink_Initialize(init.c_str()), c.rc)
                << c.name << (client ? " (client identity)" : "");
            unsetenv("PEERLINK_CLIENT_IDENTITY");
            if (c.rc == 0) PeerLink_DeInitialize();
        }
    }
    std::remove(path.c_str());
    rmdir(dir.c_str());

    // TLS on and no identity at all: a client may start, a device may not.
    ASSERT_EQ(PeerLink_Initialize("listen=127.0.0.1:1"), 0);
    EXPECT_EQ(PeerLink_Listen("DEV1", 1, 0, 0, ""), PEERLINK_ERR_NO_IDENTITY);
    PeerLink_DeInitialize();
}

TEST(TransportTls, ClientIdentityFromTheEnvironmentWinsOverTheDirectory) {
    char tmpl[] = "/tmp/pltest-cid-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/env-client.pem";
    const std::string fp = WriteIdentity(path, {"env client"});
    setenv("PEERLINK_CLIENT_IDENTITY", path.c_str(), 1);
    {
        Env env;  // its directory names another client key, which is listed
        unsetenv("PEERLINK_CLIENT_IDENTITY");
        ASSERT_EQ(env.InitResult(), 0);
        auto dev =
            std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 2, 0, 0, ""); });
        EXPECT_EQ(PeerLink_Connect("DEV1", 1, 0), PEERLINK_ERR_CLIENT_REFUSED);
        PeerLink_Listen_Break();
        dev.get();
        env.SetAuthorized(fp + " env client\n");
        Pair p = env.Connect();
        PeerLink_Close(p.client);
        PeerLink_Close(p.device);
    }
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace

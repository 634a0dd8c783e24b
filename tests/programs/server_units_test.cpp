// The server's own rules, without processes: the per-source penalty and the
// configuration checks (secrets, targets, limits), the device identity.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_log.h"
#include "auth_penalty.h"
#include "identity.h"
#include "server_config.h"

namespace {

TEST(PenaltyBox, FifthFailureWithinTheWindowBlocksUntilThePenaltyEnds) {
    qxsrv::PenaltyBox box(5, 60, 30);
    const uint32_t a = 0x0100007F, b = 0x0200007F;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(box.RecordFailure(a, 1000 + i * 1000), i + 1);
        EXPECT_EQ(box.BlockedFor(a, 1000 + i * 1000), 0u);
    }
    EXPECT_EQ(box.RecordFailure(a, 5000), 5);
    EXPECT_EQ(box.BlockedFor(a, 5000), 30000u);
    EXPECT_EQ(box.BlockedFor(b, 5000), 0u) << "another source is not affected";
    EXPECT_EQ(box.BlockedFor(a, 34999), 1u);
    EXPECT_EQ(box.BlockedFor(a, 35000), 0u);
    // The count starts afresh after a penalty.
    EXPECT_EQ(box.RecordFailure(a, 36000), 1);
    EXPECT_EQ(box.BlockedFor(a, 36000), 0u);
}

TEST(PenaltyBox, FailuresOlderThanTheWindowDoNotCount) {
    qxsrv::PenaltyBox box(5, 60, 30);
    const uint32_t a = 0x0100007F;
    // Five failures spread over more than a minute: at most four inside any window.
    for (uint64_t t : {0ull, 20000ull, 40000ull, 59999ull}) box.RecordFailure(a, t);
    EXPECT_EQ(box.RecordFailure(a, 60000), 4) << "the failure at 0 left the window";
    EXPECT_EQ(box.BlockedFor(a, 60000), 0u);
    EXPECT_EQ(box.RecordFailure(a, 60001), 5);
    EXPECT_GT(box.BlockedFor(a, 60001), 0u);
}

// CMD_AUTH is evaluated only outside a penalty, and the check and the count
// of its failure are one step: guesses arriving together on parallel
// sessions get no more evaluations than the limit.
TEST(PenaltyBox, GuessesAreEvaluatedOnlyUpToTheLimit) {
    qxsrv::PenaltyBox box(5, 60, 30);
    const uint32_t a = 0x0100007F;
    int checks = 0;
    auto wrong = [&] {
        ++checks;
        return false;
    };
    EXPECT_TRUE(box.Evaluate(a, 0, [] { return true; }).ok);
    for (int i = 1; i <= 5; ++i) {
        qxsrv::PenaltyBox::Verdict v = box.Evaluate(a, 1000, wrong);
        EXPECT_TRUE(v.evaluated && !v.ok);
        EXPECT_EQ(v.failures, i) << "a right answer is not a failure";
    }
    qxsrv::PenaltyBox::Verdict v = box.Evaluate(a, 2000, wrong);
    EXPECT_FALSE(v.evaluated);
    EXPECT_EQ(v.blockedMs, 29000u);
    EXPECT_EQ(checks, 5);
    EXPECT_EQ(box.BlockedFor(a, 2000), 29000u) << "an attempt under the penalty does not extend it";

    const uint32_t b = 0x0200007F;
    std::atomic<int> evaluated{0}, parallelChecks{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> guesses;
    for (int i = 0; i < 8; ++i) {
        guesses.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            qxsrv::PenaltyBox::Verdict pv = box.Evaluate(b, 5000, [&] {
                ++parallelChecks;
                return false;
            });
            if (pv.evaluated) ++evaluated;
        });
    }
    go.store(true);
    for (std::thread &t : guesses) t.join();
    EXPECT_EQ(evaluated.load(), 5);
    EXPECT_EQ(parallelChecks.load(), 5);
    EXPECT_GT(box.BlockedFor(b, 5000), 0u);
}

// Clients relayed by one TURN server share its address: a penalty earned
// through one allocation leaves the others alone, while on a direct path
// the address alone counts, whatever the port.
TEST(PenaltyBox, ARelayedSourceIsItsAllocationADirectOneItsAddress) {
    using qxsrv::SourceOf;
    const uint32_t turn = 0x0B7100CB;  // 203.0.113.11
    EXPECT_EQ(SourceOf(turn, 0x1111, false), SourceOf(turn, 0x2222, false));
    EXPECT_NE(SourceOf(turn, 0x1111, true), SourceOf(turn, 0x2222, true));
    EXPECT_NE(SourceOf(turn, 0x1111, true), SourceOf(turn, 0x1111, false));
    EXPECT_NE(SourceOf(turn, 0, true), SourceOf(turn, 0, false));
    qxsrv::PenaltyBox box(5, 60, 30);
    for (int i = 0; i < 5; ++i) box.RecordFailure(SourceOf(turn, 0x1111, true), 1000);
    EXPECT_GT(box.BlockedFor(SourceOf(turn, 0x1111, true), 1000), 0u);
    EXPECT_EQ(box.BlockedFor(SourceOf(turn, 0x2222, true), 1000), 0u);
    EXPECT_EQ(box.BlockedFor(SourceOf(turn, 0x1111, false), 1000), 0u);
}

TEST(PenaltyBox, ZeroSecondsSwitchesItOff) {
    qxsrv::PenaltyBox box(5, 60, 0);
    for (int i = 0; i < 10; ++i) box.RecordFailure(7, 0);
    EXPECT_EQ(box.BlockedFor(7, 0), 0u);
}

// ---- configuration ---------------------------------------------------------

class ServerConfig : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qx_srvcfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        unsetenv("QX_PASSWORD");
        unsetenv("QX_AESKEY");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        unsetenv("QX_PASSWORD");
        unsetenv("QX_AESKEY");
    }
    std::string Write(const std::string &name, const std::string &text, mode_t mode) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    qxsrv::LoadResult Load(std::vector<std::string> args, qxsrv::Config *cfg) {
        args.insert(args.begin(), "P2PTunnelServer");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        int rc = 0;
        return qxsrv::LoadConfig(static_cast<int>(argv.size()), argv.data(), cfg, &rc);
    }
    std::string dir_;
};

TEST_F(ServerConfig, SecretsMustNotBeReadableByOthers) {
    const std::string base = "did = \"D1\"\nuser = \"u\"\nallow = [\"8080\"]\n";
    struct Case {
        const char *what;
        std::string file;  // config text
        mode_t mode;
        bool ok;
    } cases[] = {
        {"secrets inline, mode 600", base + "password = \"p\"\naes_key = \"k\"\n", 0600, true},
        {"secrets inline, mode 644", base + "password = \"p\"\naes_key = \"k\"\n", 0644, false},
        {"secrets inline, mode 640", base + "password = \"p\"\naes_key = \"k\"\n", 0640, false},
        {"secret files 600, config 644",
         base + "password_file = \"" + dir_ + "/pw\"\naes_key_file = \"" + dir_ + "/key\"\n", 0644,
         true},
    };
    Write("pw", "p\n", 0600);
    Write("key", "k", 0600);
    for (const Case &c : cases) {
        qxsrv::Config cfg;
        std::string path = Write("c.toml", c.file, c.mode);
        EXPECT_EQ(Load({"--config", path}, &cfg) == qxsrv::LoadResult::Ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(cfg.password, "p") << c.what << ": one trailing newline dropped";
            EXPECT_EQ(cfg.aesKey, "k") << c.what;
        }
    }
    Write("pw", "p", 0604);
    qxsrv::Config cfg;
    EXPECT_EQ(Load({"--config", Write("c.toml", cases[3].file, 0600)}, &cfg),
              qxsrv::LoadResult::Error)
        << "a secret file others can read is refused";
}

TEST_F(ServerConfig, EnvironmentBeatsTheFileAndFlagsBeatTheFile) {
    std::string path = Write("c.toml",
                             "did = \"D1\"\nuser = \"u\"\npassword = \"filepw\"\naes_key = \"k\"\n"
                             "allow = [\"8080\"]\nmax_clients = 3\n",
                             0600);
    setenv("QX_PASSWORD", "envpw", 1);
    qxsrv::Config cfg;
    ASSERT_EQ(Load({"--config", path, "--did", "D2", "--max-clients", "5"}, &cfg),
              qxsrv::LoadResult::Ok);
    EXPECT_EQ(cfg.password, "envpw");
    EXPECT_EQ(cfg.did, "D2");
    EXPECT_EQ(cfg.maxClients, 5);
    EXPECT_EQ(cfg.InitText(), "listen=127.0.0.1:32100");
}

TEST_F(ServerConfig, TargetsAndLimits) {
    setenv("QX_PASSWORD", "p", 1);
    setenv("QX_AESKEY", "k", 1);
    const std::vector<std::string> common = {"--did", "D1", "--user", "u"};
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        bool ok;
    } cases[] = {
        {"bare port", {"--allow", "8080"}, true},
        {"loopback host:port", {"--allow", "127.0.0.1:22"}, true},
        {"localhost resolves to loopback", {"--allow", "localhost:22"}, true},
        {"off loopback refused", {"--allow", "192.0.2.1:80"}, false},
        {"off loopback permitted", {"--allow", "192.0.2.1:80", "--allow-remote-targets"}, true},
        {"port 0", {"--allow", "0"}, false},
        {"port too large", {"--allow", "127.0.0.1:65536"}, false},
        {"client limit 0", {"--max-clients", "0"}, false},
        {"client limit 65", {"--max-clients", "65"}, false},
        {"listen without port", {"--listen", "127.0.0.1"}, false},
        {"no targets is allowed (nothing reachable)", {}, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = common;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        qxsrv::Config cfg;
        EXPECT_EQ(Load(args, &cfg) == qxsrv::LoadResult::Ok, c.ok) << c.what;
    }
    qxsrv::Config cfg;
    ASSERT_EQ(
        Load({"--did", "D1", "--user", "u", "--allow", "8080", "--allow", "localhost:22"}, &cfg),
        qxsrv::LoadResult::Ok);
    ASSERT_EQ(cfg.allow.size(), 2u);
    EXPECT_TRUE(cfg.allow[0].anyLoopback);
    EXPECT_EQ(cfg.allow[0].port, 8080);
    EXPECT_FALSE(cfg.allow[1].anyLoopback);
    EXPECT_EQ(cfg.allow[1].addrNet, 0x0100007Fu);
}

TEST_F(ServerConfig, UnknownSettingsAndLongKeysAreRefused) {
    setenv("QX_PASSWORD", "p", 1);
    qxsrv::Config cfg;
    std::string path = Write("c.toml", "did = \"D1\"\nuser = \"u\"\nalow = [\"80\"]\n", 0600);
    setenv("QX_AESKEY", "k", 1);
    EXPECT_EQ(Load({"--config", path}, &cfg), qxsrv::LoadResult::Error) << "misspelt key";
    setenv("QX_AESKEY", "0123456789abcdefX", 1);
    EXPECT_EQ(Load({"--did", "D1", "--user", "u"}, &cfg), qxsrv::LoadResult::Error)
        << "a 17-character AES key";
}

// The start-up warning counts the password characters inside the 16 bytes
// of "user:password" the protocol checks, and is silent when all are.
TEST(ServerConfigNote, SaysHowManyPasswordCharactersAreChecked) {
    struct Case {
        const char *user, *password, *says;
    } cases[] = {
        {"demo", "12345678901", ""},  // 4 + ':' + 11 = 16: all checked
        {"demo", "123456789012", "only the first 11 characters of the password are checked"},
        {"fourteen-chars", "pw", "only the first character of the password is checked"},
        {"fifteen-chars!!", "p", "no character of the password is checked"},
    };
    for (const Case &c : cases) {
        qxsrv::Config cfg;
        cfg.user = c.user;
        cfg.password = c.password;
        const std::string note = qxsrv::UncheckedPasswordNote(cfg);
        EXPECT_EQ(note.rfind(c.says, 0), 0u) << c.user << ": " << note;
        if (*c.says == '\0') {
            EXPECT_EQ(note, "") << c.user;
        } else {
            EXPECT_NE(note.find("pinned key, authorized_clients and the allow list"),
                      std::string::npos)
                << note;
        }
    }
}

// ---- device identity -------------------------------------------------------

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The fingerprint computed independently: SHA-256 of the certificate's
// SubjectPublicKeyInfo, standard base64 turned into base64url, '=' dropped.
std::string CertFingerprint(const std::string &pem) {
    BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (x == nullptr) return "";
    unsigned char *der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(der, static_cast<size_t>(len), md, &n, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    X509_free(x);
    unsigned char b64[64];
    int m = EVP_EncodeBlock(b64, md, static_cast<int>(n));
    std::string s(reinterpret_cast<char *>(b64), static_cast<size_t>(m));
    for (char &c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

TEST_F(ServerConfig, NewIdentityIsPrivateNeverOverwrittenAndLoadsBack) {
    const std::string path = dir_ + "/id.pem";
    std::string fp, err;
    mode_t old = umask(0);  // the file is 0600 whatever the umask lets through
    bool made = qxsrv::NewIdentity(path, "DEV-1", &fp, &err);
    umask(old);
    ASSERT_TRUE(made) << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fp.size(), 43u);
    EXPECT_EQ(
        fp.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    const std::string pem = ReadAll(path);
    EXPECT_LT(pem.find("-----BEGIN PRIVATE KEY-----"), pem.find("-----BEGIN CERTIFICATE-----"))
        << "PKCS#8 key first, then the certificate";
    EXPECT_EQ(CertFingerprint(pem), fp);

    std::string again, fp2;
    EXPECT_FALSE(qxsrv::NewIdentity(path, "DEV-1", &fp2, &err));
    EXPECT_NE(err.find("never overwritten"), std::string::npos) << err;
    EXPECT_EQ(ReadAll(path), pem);

    ASSERT_TRUE(qxsrv::LoadIdentity(path, "DEV-1", &again, &err)) << err;
    EXPECT_EQ(again, fp);

    // Certificate details: CN = DID, v3, a century of validity, fresh serials.
    ASSERT_TRUE(qxsrv::NewIdentity(dir_ + "/id2.pem", "DEV-1", &fp2, &err)) << err;
    EXPECT_NE(fp2, fp);
    std::string serials[2];
    int i = 0;
    for (const char *f : {"/id.pem", "/id2.pem"}) {
        std::string text = ReadAll(dir_ + f);
        BIO *b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        ASSERT_NE(x, nullptr);
        char cn[64] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
        EXPECT_STREQ(cn, "DEV-1");
        EXPECT_EQ(X509_get_version(x), 2);
        int days = 0, secs = 0;
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
        EXPECT_GE(days, 36524);
        BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
        char *hex = BN_bn2hex(bn);
        serials[i++] = hex;
        OPENSSL_free(hex);
        BN_free(bn);
        X509_free(x);
    }
    EXPECT_NE(serials[0], serials[1]);
}

TEST_F(ServerConfig, IdentitiesTheServerRefuses) {
    std::string fpA, fpB, err;
    ASSERT_TRUE(qxsrv::NewIdentity(dir_ + "/a.pem", "DEV-1", &fpA, &err)) << err;
    ASSERT_TRUE(qxsrv::NewIdentity(dir_ + "/b.pem", "DEV-1", &fpB, &err)) << err;
    const std::string a = ReadAll(dir_ + "/a.pem"), b = ReadAll(dir_ + "/b.pem");
    const std::string keyA = a.substr(0, a.find("-----BEGIN CERTIFICATE-----"));
    const std::string certB = b.substr(b.find("-----BEGIN CERTIFICATE-----"));
    struct Case {
        const char *what;
        std::string text;  // empty: no file
        mode_t mode;
        const char *did;
        const char *reason;  // part of the message
    } cases[] = {
        {"missing", "", 0600, "DEV-1", "--new-identity"},
        {"group can read", a, 0640, "DEV-1", "chmod 600"},
        {"others can read", a, 0604, "DEV-1", "chmod 600"},
        {"names another device", a, 0600, "DEV-2", "names device 'DEV-1'"},
        {"not PEM", "garbage\n", 0600, "DEV-1", "no readable private key"},
        {"key without certificate", keyA, 0600, "DEV-1", "no certificate"},
        {"certificate of another key", keyA + certB, 0600, "DEV-1", "not that of the key"},
    };
    for (const Case &c : cases) {
        const std::string path = dir_ + "/case.pem";
        unlink(path.c_str());
        if (!c.text.empty()) Write("case.pem", c.text, c.mode);
        std::string fp;
        err.clear();
        EXPECT_FALSE(qxsrv::LoadIdentity(path, c.did, &fp, &err)) << c.what;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
    }
}

TEST_F(ServerConfig, TlsNeedsAnIdentityAndPassesItToTheTransport) {
    setenv("QX_PASSWORD", "p", 1);
    setenv("QX_AESKEY", "k", 1);
    std::string fp, err;
    ASSERT_TRUE(qxsrv::NewIdentity(dir_ + "/id.pem", "D1", &fp, &err)) << err;
    const std::vector<std::string> common = {"--did", "D1", "--user", "u"};
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        std::string init;  // expected init text; empty: CheckIdentity refuses
    } cases[] = {
        {"TLS on, no identity", {}, ""},
        {"TLS on, identity",
         {"--identity", dir_ + "/id.pem"},
         "listen=127.0.0.1:32100;identity=" + dir_ + "/id.pem"},
        {"tls=off, no identity",
         {"--transport-options", "tls=off"},
         "listen=127.0.0.1:32100;tls=off"},
        {"tls=off among others, identity not passed",
         {"--identity", dir_ + "/id.pem", "--transport-options", "keepalive=5;tls=off"},
         "listen=127.0.0.1:32100;keepalive=5;tls=off"},
        {"tls=offline is not tls=off", {"--transport-options", "tls=offline"}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = common;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        qxsrv::Config cfg;
        ASSERT_EQ(Load(args, &cfg), qxsrv::LoadResult::Ok) << c.what;
        std::string got;
        bool ok = qxsrv::CheckIdentity(cfg.TlsOff(), cfg.identity, cfg.did, &got, &err);
        EXPECT_EQ(ok, !c.init.empty()) << c.what << ": " << err;
        if (!ok) continue;
        EXPECT_EQ(cfg.InitText(), c.init) << c.what;
        EXPECT_EQ(got, cfg.TlsOff() ? "" : fp) << c.what;
    }
    // The identity comes from the file too, and the flag wins over it.
    qxsrv::Config cfg;
    std::string conf = Write("c.toml", "did = \"D1\"\nuser = \"u\"\nidentity = \"/x.pem\"\n", 0600);
    ASSERT_EQ(Load({"--config", conf}, &cfg), qxsrv::LoadResult::Ok);
    EXPECT_EQ(cfg.identity, "/x.pem");
    ASSERT_EQ(Load({"--config", conf, "--identity", "/y.pem"}, &cfg), qxsrv::LoadResult::Ok);
    EXPECT_EQ(cfg.identity, "/y.pem");
    EXPECT_EQ(Load({"--did", "D1", "--user", "u", "--identity", "a;tls=off"}, &cfg),
              qxsrv::LoadResult::Error)
        << "a ';' in the path would smuggle keys into the init text";
    // --new-identity needs only the DID.
    qxsrv::Config ni;
    EXPECT_EQ(Load({"--new-identity", dir_ + "/n.pem", "--did", "D1"}, &ni),
              qxsrv::LoadResult::NewIdentity);
    EXPECT_EQ(ni.newIdentity, dir_ + "/n.pem");
    EXPECT_EQ(Load({"--new-identity", dir_ + "/n.pem"}, &ni), qxsrv::LoadResult::Error);
}

TEST_F(ServerConfig, AuthorizedClientsGoToTheTransportWithTlsOnly) {
    setenv("QX_PASSWORD", "p", 1);
    setenv("QX_AESKEY", "k", 1);
    const std::string conf = Write(
        "c.toml", "did = \"D1\"\nuser = \"u\"\nauthorized_clients = \"/etc/clients\"\n", 0600);
    qxsrv::Config cfg;
    ASSERT_EQ(Load({"--config", conf, "--identity", "/id.pem"}, &cfg), qxsrv::LoadResult::Ok);
    EXPECT_EQ(cfg.InitText(),
              "listen=127.0.0.1:32100;identity=/id.pem;authorized_clients=/etc/clients");
    qxsrv::Config flag;  // the flag wins over the file
    ASSERT_EQ(Load({"--config", conf, "--authorized-clients", "/other"}, &flag),
              qxsrv::LoadResult::Ok);
    EXPECT_EQ(flag.authorizedClients, "/other");
    struct Refused {
        const char *what;
        std::vector<std::string> args;
    } refused[] = {
        {"with tls=off", {"--config", conf, "--transport-options", "tls=off"}},
        {"a ';' in the path",
         {"--did", "D1", "--user", "u", "--authorized-clients", "/c;identity=/x"}},
    };
    for (const Refused &r : refused) {
        qxsrv::Config c;
        EXPECT_EQ(Load(r.args, &c), qxsrv::LoadResult::Error) << r.what;
    }
}

}  // namespace

// The peer-to-peer keys: a string or a list in the file, flags that win
// over it, all of it handed to the transport's init text.
TEST_F(ServerConfig, BrokerAndStunSettingsGoToTheTransport) {
    setenv("QX_PASSWORD", "p", 1);
    setenv("QX_AESKEY", "k", 1);
    const std::string head = "did = \"D1\"\nuser = \"u\"\nidentity = \"/id.pem\"\n";
    const std::string broker = "broker_ca = \"/ca.pem\"\nbroker_credentials = \"/dev.cred\"\n";
    const std::string initHead = "listen=127.0.0.1:32100;identity=/id.pem";
    struct Case {
        const char *what;
        std::string file;
        std::vector<std::string> flags;
        std::string init;  // empty: refused
    } cases[] = {
        {"one URL as a string",
         head + broker + "broker_url = \"tls://n1:4222\"\n",
         {},
         initHead + ";broker_url=tls://n1:4222;broker_ca=/ca.pem;broker_credentials=/dev.cred"},
        {"a list, and STUN",
         head + broker +
             "broker_url = [\"tls://n1:4222\", \"tls://n2:4222\"]\nstun = [\"s1:3478\", "
             "\"s2:3478\"]\n",
         {},
         initHead + ";broker_url=tls://n1:4222,tls://n2:4222;broker_ca=/ca.pem;broker_credentials=/"
                    "dev.cred;stun=s1:3478,s2:3478"},
        {"flags win",
         head + broker + "broker_url = \"tls://n1:4222\"\n",
         {"--broker-url", "tls://f1:1", "--broker-url", "tls://f2:2", "--stun", "s:1"},
         initHead +
             ";broker_url=tls://f1:1,tls://f2:2;broker_ca=/ca.pem;broker_credentials=/dev.cred;"
             "stun=s:1"},
        {"STUN alone", head + "stun = [\"s1:3478\"]\n", {}, initHead + ";stun=s1:3478"},
        {"broker_url without its CA and credentials",
         head + "broker_url = \"tls://n1:4222\"\n",
         {},
         ""},
        {"credentials without a URL", head + broker, {}, ""},
        {"a list item that is not a string", head + broker + "broker_url = [1]\n", {}, ""},
        {"a ',' inside one URL", head + broker + "broker_url = \"tls://a:1,tls://b:2\"\n", {}, ""},
        {"a ';' in a path",
         head + "broker_ca = \"/ca;tls=off\"\nbroker_credentials = \"/c\"\nbroker_url = "
                "\"tls://n:1\"\n",
         {},
         ""},
        {"broker with tls=off",
         head + broker + "broker_url = \"tls://n1:4222\"\ntransport_options = \"tls=off\"\n",
         {},
         ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--config", Write("c.toml", c.file, 0600)};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        qxsrv::Config cfg;
        qxsrv::LoadResult r = Load(args, &cfg);
        EXPECT_EQ(r == qxsrv::LoadResult::Ok, !c.init.empty()) << c.what;
        if (r == qxsrv::LoadResult::Ok) {
            EXPECT_EQ(cfg.InitText(), c.init) << c.what;
        }
    }
}

// The log's stamp: ISO 8601 local time with the UTC offset as +HH:MM (zones
// west of UTC and those off by half hours included), the level word padded
// to one width, and the origin of a line some other code wrote.
TEST(ServerLog, LinesCarryTimeLevelAndOrigin) {
    qxapp::os::LocalTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 9;
    t.hour = 7;
    t.minute = 5;
    t.second = 4;
    t.millisecond = 7;
    struct Case {
        int offset;
        qxapp::log::Level level;
        const char *origin, *want;
    } cases[] = {
        {60, qxapp::log::Level::Info, "P2PTunnelServer",
         "2026-03-09T07:05:04.007+01:00 INFO  P2PTunnelServer: x\n"},
        {-210, qxapp::log::Level::Warn, "library",
         "2026-03-09T07:05:04.007-03:30 WARN  library: x\n"},
        {0, qxapp::log::Level::Error, "", "2026-03-09T07:05:04.007+00:00 ERROR x\n"},
        {345, qxapp::log::Level::Debug, "", "2026-03-09T07:05:04.007+05:45 DEBUG x\n"},
    };
    for (const Case &c : cases) {
        t.utcOffsetMinutes = c.offset;
        EXPECT_EQ(qxapp::log::Format(t, c.level, c.origin, "x"), c.want);
    }
    struct Origin {
        const char *line;
        qxapp::log::Level level;
        const char *origin;
    } origins[] = {
        {"PeerLink: authorized clients: 1 key(s) from f", qxapp::log::Level::Info, ""},
        {"PeerLink: client at 1.2.3.4:5 presented no client key: refused", qxapp::log::Level::Warn,
         ""},
        {"peerlink: frame in", qxapp::log::Level::Debug, ""},
        {"CMD_WIRE_OPEN - target 127.0.0.1:9 not allowed, refused. CH= 2", qxapp::log::Level::Info,
         "library"},
    };
    for (const Origin &o : origins) {
        qxapp::log::Level level;
        std::string origin;
        qxapp::log::Classify(o.line, &level, &origin);
        EXPECT_EQ(level, o.level) << o.line;
        EXPECT_EQ(origin, o.origin) << o.line;
    }
}

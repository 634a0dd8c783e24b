// The server's own rules, without processes: the per-source penalty and the
// configuration checks (secrets, targets, limits).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "auth_penalty.h"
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

}  // namespace

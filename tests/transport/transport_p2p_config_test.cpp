// The peer-to-peer settings: init text keys (the device's), the directory
// file's lines (the client's) and "DID p2p FINGERPRINT" entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pl_config.h"

namespace {

// Checks how peer-to-peer settings are read from two sources: ParseInit takes key=value text,
// while DirP2pSettings, LookupDid and DirClientIdentity read a directory file named by the Config.
// The fixture writes that file afresh for each scenario, and one file can mix device entries with
// settings. The constant below is the fingerprint used in the device entries.
constexpr char kFp[] = "Xq0Jm3nq2Dm0cIbyx1rJvBi3h9sbTQnC8zHhC6Jr1vE";

// The two counts are compared only when ok is true; in refused rows they are placeholders.
struct InitCase {
    const char *text;
    bool ok;
    size_t urls, stun;
};

TEST(P2pConfig, InitTextKeys) {
    // Lists add up across commas and repeated keys: the second row has two URLs in one value and a
    // third under a repeated key, so 3. Port 0 is refused, as is an empty item after a trailing
    // comma.
    const InitCase cases[] = {
        {"broker_url=tls://a:4222;broker_ca=/ca.pem;broker_credentials=/c", true, 1, 0},
        {"broker_url=tls://a:4222,tls://b:4223;broker_url=tls://c:1", true, 3, 0},
        {"stun=s1:3478,10.0.0.1:3479;stun=s3:1", true, 0, 3},
        {"broker_url=nats://a:4222", false, 0, 0},  // TLS only
        {"broker_url=tls://a", false, 0, 0},        // no port
        {"broker_url=tls://a:4222,", false, 0, 0},  // empty list item
        {"broker_url=", false, 0, 0},
        {"broker_ca=", false, 0, 0},
        {"broker_credentials=", false, 0, 0},
        {"stun=host", false, 0, 0},
        {"stun=host:0", false, 0, 0},
        {"broker=tls://a:1", false, 0, 0},  // unknown keys stay errors
    };
    for (const auto &c : cases) {
        pl::Config cfg;
        EXPECT_EQ(pl::ParseInit(c.text, &cfg), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(cfg.p2p.brokerUrls.size(), c.urls) << c.text;
        EXPECT_EQ(cfg.p2p.stun.size(), c.stun) << c.text;
    }
    pl::Config cfg;
    ASSERT_TRUE(pl::ParseInit("broker_ca=/x/ca.pem;broker_credentials=/x/c;stun=h:7", &cfg));
    // The text has no broker_url, yet HasBroker must be true with the CA and the credentials set.
    EXPECT_TRUE(cfg.p2p.HasBroker());
    EXPECT_EQ(cfg.p2p.brokerCa, "/x/ca.pem");
    EXPECT_EQ(cfg.p2p.brokerCredentials, "/x/c");
    EXPECT_EQ(cfg.p2p.stun[0].host, "h");
    EXPECT_EQ(cfg.p2p.stun[0].port, 7);
    // Reuses the filled cfg on purpose: HasBroker turns false only if ParseInit clears what the
    // earlier text set.
    ASSERT_TRUE(pl::ParseInit("listen=127.0.0.1:1", &cfg));
    EXPECT_FALSE(cfg.p2p.HasBroker());
}

class P2pDir : public ::testing::Test {
   protected:
    // Puts the run's seed and the test's name into the path so that tests do not share a file.
    // Nothing exists there until Write is called.
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("p2p_dir_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                  "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        cfg_.dirFile = path_;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next lookup.
    void Write(const std::string &text) { std::ofstream(path_) << text; }
    std::string path_;
    pl::Config cfg_;
};

TEST_F(P2pDir, SettingsLinesAndP2pEntries) {
    Write(std::string("# devices\n") + "DEV-1 p2p " + kFp +
          "\n"
          "DEV-2 127.0.0.1:9000 " +
          kFp +
          "\n"
          "broker_url tls://n1:4222,tls://n2:4222   # the cluster\n"
          "broker_url tls://n3:4222\n"
          "broker_ca /etc/ca.pem\n"
          "broker_credentials /etc/cli.cred\n"
          "stun stun1:3478\n"
          "stun 10.0.0.9:3479\n"
          "identity /home/a/agent.pem\n");
    pl::P2pSettings s;
    std::string err;
    ASSERT_TRUE(pl::DirP2pSettings(cfg_, &s, &err)) << err;
    EXPECT_EQ(s.brokerUrls,
              (std::vector<std::string>{"tls://n1:4222", "tls://n2:4222", "tls://n3:4222"}));
    EXPECT_EQ(s.brokerCa, "/etc/ca.pem");
    EXPECT_EQ(s.brokerCredentials, "/etc/cli.cred");
    ASSERT_EQ(s.stun.size(), 2u);
    EXPECT_EQ(s.stun[1].host, "10.0.0.9");

    pl::PeerEntry e;
    ASSERT_TRUE(pl::LookupDid(cfg_, "DEV-1", &e, &err)) << err;
    EXPECT_TRUE(e.p2p);
    EXPECT_EQ(e.pin, kFp);
    ASSERT_TRUE(pl::LookupDid(cfg_, "DEV-2", &e, &err)) << err;
    EXPECT_FALSE(e.p2p);
    EXPECT_EQ(e.addr.port, 9000);
    // A setting word is never taken for a DID.
    EXPECT_FALSE(pl::LookupDid(cfg_, "broker_url", &e, &err));
    EXPECT_FALSE(pl::LookupDid(cfg_, "stun", &e, &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(pl::DirClientIdentity(cfg_), "/home/a/agent.pem");
}

TEST_F(P2pDir, MalformedSettingNamesFileAndLine) {
    const char *bad[] = {"broker_url nats://n1:4222\n", "broker_url\n", "stun nohost\n",
                         "broker_ca a b\n"};
    for (const char *line : bad) {
        Write(std::string("DEV-1 p2p ") + kFp + "\n" + line);
        pl::P2pSettings s;
        std::string err;
        EXPECT_FALSE(pl::DirP2pSettings(cfg_, &s, &err)) << line;
        EXPECT_NE(err.find(path_ + ":2:"), std::string::npos) << err;
    }
    Write(std::string("DEV-1 p2p ") + kFp + "\n");
    pl::P2pSettings s;
    std::string err;
    EXPECT_TRUE(pl::DirP2pSettings(cfg_, &s, &err));
    EXPECT_FALSE(s.HasBroker());
}

// A line that is not a setting is a device line, whatever DID is asked for:
// one that cannot be is an error naming the file and line (a misspelt
// setting is not a device no one asks for); a well-formed one whose DID looks
// like a misspelt setting is a device, with a notice told once.
struct DirLineCase {
    const char *line;
    const char *error;   // what follows "FILE:2: "; null when the line is a device
    const char *notice;  // what follows "PeerLink: FILE:2: " on stderr; null for none
};

TEST_F(P2pDir, LinesThatAreNoDeviceNameFileAndLine) {
    const DirLineCase cases[] = {
        {"turn_credential /tmp/x",
         "unknown setting 'turn_credential' (did you mean 'turn_credentials'?); as a device "
         "line its address is not HOST:PORT (port 1 to 65535) or p2p",
         nullptr},
        {"broker-url tls://rdv1.example.net:4222",  // a host no name has
         "unknown setting 'broker-url' (did you mean 'broker_url'?); as a device line its "
         "address is not HOST:PORT (port 1 to 65535) or p2p",
         nullptr},
        {"Broker_CA",
         "unknown setting 'Broker_CA' (did you mean 'broker_ca'?); as a device line "
         "it has no address",
         nullptr},
        {"CAM-7 10.0.0.7",
         "'CAM-7' is not a setting, and as a device line (DID HOST:PORT|p2p [FINGERPRINT]) its "
         "address is not HOST:PORT (port 1 to 65535) or p2p",
         nullptr},
        {"CAM-7 10.0.0.7:0",
         "'CAM-7' is not a setting, and as a device line (DID HOST:PORT|p2p [FINGERPRINT]) its "
         "address is not HOST:PORT (port 1 to 65535) or p2p",
         nullptr},
        {"CAM-7",
         "'CAM-7' is not a setting, and as a device line (DID HOST:PORT|p2p [FINGERPRINT]) it "
         "has no address",
         nullptr},
        {"\xc3\x9c"
         "ber 10.0.0.7:80",
         "not a setting, and its first word is no DID (1 to 63 printable ASCII characters)",
         nullptr},
        {"stunn 203.0.113.1:3478", nullptr,
         "'stunn' is read as a device (not a setting); did you mean 'stun'?"},
        {"STUN 203.0.113.1:3478", nullptr,
         "'STUN' is read as a device (not a setting); did you mean 'stun'?"},
        {"brokr_credentals p2p", nullptr,
         "'brokr_credentals' is read as a device (not a setting); did you mean "
         "'broker_credentials'?"},
        // Two edits from a four-letter setting, or far from every one: a DID.
        {"tun0 10.0.0.7:80", nullptr, nullptr},
        {"CAM-7 [::1]:80", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        Write(std::string("DEV-1 p2p ") + kFp + "\n" + c.line + "  # comment\n");
        pl::PeerEntry e;
        std::string err;
        ::testing::internal::CaptureStderr();
        const bool found = pl::LookupDid(cfg_, "DEV-1", &e, &err);
        const std::string said = ::testing::internal::GetCapturedStderr();
        if (c.error != nullptr) {
            EXPECT_FALSE(found) << c.line;
            EXPECT_EQ(err, path_ + ":2: " + c.error) << c.line;
            EXPECT_EQ(said, "") << c.line;
            continue;
        }
        EXPECT_TRUE(found) << c.line << ": " << err;
        EXPECT_EQ(said, c.notice == nullptr ? std::string()
                                            : "PeerLink: " + path_ + ":2: " + c.notice + "\n")
            << c.line;
        // The line's own DID is a device like any other, and the notice is
        // not told again.
        const std::string did = std::string(c.line).substr(0, std::string(c.line).find(' '));
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(pl::LookupDid(cfg_, did, &e, &err)) << c.line << ": " << err;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.line;
        EXPECT_EQ(e.did, did);
    }
    // The asked device's line coming first does not hide a bad line after it.
    Write(std::string("DEV-1 p2p ") + kFp + "\nDEV-2 127.0.0.1:9000\nDEV-3 nohost\n");
    pl::PeerEntry e;
    std::string err;
    EXPECT_FALSE(pl::LookupDid(cfg_, "DEV-1", &e, &err));
    EXPECT_EQ(err.rfind(path_ + ":3: 'DEV-3' is not a setting", 0), 0u) << err;
}

}  // namespace

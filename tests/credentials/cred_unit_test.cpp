// P2PTurnCredentials without a broker: the credential (HMAC-SHA1 vectors,
// the username, the expiry), the request rules (subject, size), the answer's
// JSON, and the configuration's refusals (each names its setting).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cred_config.h"
#include "cred_issue.h"

namespace {

using qxcred::SubjectCheck;

// RFC 2202's HMAC-SHA1 cases 1, 2, 3 and 6 (a key longer than the block),
// as base64 of the digest.
TEST(TurnPassword, MatchesTheHmacSha1Vectors) {
    struct Case {
        std::string key, data, base64;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "thcxhlUFcmTii8C2+zeMjvFGvgA="},
        {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "El1zQrmsEc2Ro5r0iqF7T2PxddM="},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
    };
    for (const Case &c : cases) EXPECT_EQ(qxcred::TurnPassword(c.key, c.data), c.base64) << c.data;
}

TEST(Issuer, UsernameIsExpiryColonUserAndPasswordItsHmac) {
    // The arguments are the shared secret, the lifetime in seconds and the TURN URIs to hand out.
    qxcred::Issuer issuer("s3cret-s3cret-16", 1200, {"turn:127.0.0.1:3478?transport=udp"});
    // 1798165608 + 1200 = 1798166808; the password computed apart from this code.
    qxcred::Credential c = issuer.Make("cli-alice", 1798165608);
    EXPECT_EQ(c.expiry, 1798166808);
    EXPECT_EQ(c.username, "1798166808:cli-alice");
    EXPECT_EQ(c.password, "AWFJNduRMEwaHv9uWBMXDNds+LM=");
    // Another secret, another password; the same secret later, a later expiry.
    qxcred::Issuer other("another-secret-16", 1200, {});
    // User, time and lifetime are the same, so the username is too; the difference must come from
    // the secret.
    EXPECT_NE(other.Make("cli-alice", 1798165608).password, c.password);
    EXPECT_EQ(issuer.Make("cli-alice", 1798165609).username, "1798166809:cli-alice");
}

TEST(Subject, UserChecks) {
    // The limit on the user is 64 characters, tried here from both sides. In the escaped cases the
    // letter after each hex escape is no hex digit ('z', 't'), so the escape ends where it should;
    // a letter from a to f would be swallowed by it.
    struct Case {
        std::string subject;
        SubjectCheck want;
    } cases[] = {
        {"turn.cred.cli-alice", SubjectCheck::kOk},
        {"turn.cred.dev-CAM_0001", SubjectCheck::kOk},
        {"turn.cred." + std::string(64, 'a'), SubjectCheck::kOk},
        {"turn.cred." + std::string(65, 'a'), SubjectCheck::kUserTooLong},
        {"turn.cred.", SubjectCheck::kEmptyUser},
        {"turn.cred.a.b", SubjectCheck::kBadCharacter},
        {"turn.cred.a:b", SubjectCheck::kBadCharacter},  // would forge the username's form
        {"turn.cred.a\x01z", SubjectCheck::kBadCharacter},
        {"turn.cred.\xc3\xa9t\xc3\xa9", SubjectCheck::kBadCharacter},
        {"turn.credx.alice", SubjectCheck::kNotCredentialSubject},
        {"sig.dev.CAM", SubjectCheck::kNotCredentialSubject},
        {"", SubjectCheck::kNotCredentialSubject},
    };
    for (const Case &c : cases) {
        // A marker that shows whether the call wrote to its output: on a refusal the caller's
        // string must stay untouched.
        std::string user = "unset";
        EXPECT_EQ(qxcred::UserFromSubject(c.subject, &user), c.want) << c.subject;
        if (c.want == SubjectCheck::kOk) {
            // Putting the prefix back must give the subject again, so the user was neither cut nor
            // changed.
            EXPECT_EQ("turn.cred." + user, c.subject);
        } else {
            EXPECT_EQ(user, "unset");
        }
    }
}

TEST(Issuer, AnswerIsTheCredentialAsJson) {
    const std::vector<std::string> uris = {"turn:10.0.0.5:3478?transport=udp",
                                           "turn:10.0.0.5:3478?transport=tcp"};
    qxcred::Issuer issuer("s3cret-s3cret-16", 600, uris);
    // Handle takes the size of the request body, not the body, and the current time in seconds.
    // Time 1000 with a ttl of 600 gives the expiry 1600.
    qxcred::Answer a = issuer.Handle("turn.cred.dev-CAM-0001", 0, 1000);
    // A refused answer carries an error object instead of these fields, so going on would only
    // pile up misleading failures.
    ASSERT_FALSE(a.refused) << a.reason;
    // ordered_json keeps the keys in the order of the text. The plain json type sorts them, and
    // would give password, ttl, uris, username whatever was sent.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(a.body);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "ttl", "uris"}));
    EXPECT_EQ(j["username"], "1600:dev-CAM-0001");
    // Ties the answer to the HMAC checked against the known vectors above: the key is the secret
    // and the message is the whole username, expiry included.
    EXPECT_EQ(j["password"], qxcred::TurnPassword("s3cret-s3cret-16", "1600:dev-CAM-0001"));
    EXPECT_EQ(j["ttl"], 600);
    EXPECT_EQ(j["uris"].get<std::vector<std::string>>(), uris);
}

TEST(Issuer, RefusalsAreErrorReplies) {
    qxcred::Issuer issuer("s3cret-s3cret-16", 600, {"turn:10.0.0.5"});
    struct Case {
        std::string subject;
        size_t body;
        bool refused;
    } cases[] = {
        {"turn.cred.cli-alice", qxcred::kMaxRequestBytes, false},
        {"turn.cred.cli-alice", qxcred::kMaxRequestBytes + 1, true},
        {"turn.cred.cli-alice", 1 << 20, true},
        {"turn.cred.bad$user", 0, true},
        {"turn.cred.", 0, true},
    };
    for (const Case &c : cases) {
        qxcred::Answer a = issuer.Handle(c.subject, c.body, 1000);
        EXPECT_EQ(a.refused, c.refused) << c.subject << " " << c.body;
        nlohmann::json j = nlohmann::json::parse(a.body);
        if (c.refused) {
            // The error must be the sole member, so a refusal can't carry any part of a
            // credential.
            EXPECT_EQ(j.size(), 1u) << a.body;
            // The reason kept for the caller and the text sent to the requester must be the same.
            EXPECT_EQ(j["error"], a.reason);
            EXPECT_FALSE(a.reason.empty());
        } else {
            EXPECT_TRUE(j.contains("password")) << a.body;
        }
    }
}

TEST(Printable, ControlBytesAndLengthAreTamed) {
    // The escape byte and the newline each become '?', while the printable "[2J" after the escape
    // stays as it is.
    EXPECT_EQ(qxcred::Printable("turn.cred.a\x1b[2Jb\n"), "turn.cred.a?[2Jb?");
    // The text is cut to 80 characters before the dots are added, so the longest result is 83.
    EXPECT_EQ(qxcred::Printable(std::string(100, 'x')), std::string(80, 'x') + "...");
}

TEST(TurnUri, Forms) {
    // The port may be left out, but if given it must lie in 1 to 65535; 0 and 65536 are the
    // nearest values outside. An IPv6 host stands in brackets, which keep its colons apart from
    // the one before the port.
    struct Case {
        std::string uri;
        bool ok;
    } cases[] = {
        {"turn:10.0.0.5:3478?transport=udp", true},
        {"turn:10.0.0.5:3478?transport=tcp", true},
        {"turns:turn.example.net:5349?transport=tcp", false},  // peers take no TLS to TURN
        {"turn:turn.example.net", true},
        {"turn:[2001:db8::1]:3478", true},
        {"turn:[2001:db8::1]", true},
        {"stun:10.0.0.5:3478", false},
        {"10.0.0.5:3478", false},
        {"turn:", false},
        {"turn:10.0.0.5:0", false},
        {"turn:10.0.0.5:65536", false},
        {"turn:10.0.0.5:3478?transport=sctp", false},
        {"turn:10.0.0.5:3478?foo=bar", false},
        {"turn:host name:3478", false},
        {"turn:a\"b:3478", false},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(qxcred::CheckTurnUri(c.uri, &why), c.ok) << c.uri << ": " << why;
        // A refusal must come with a reason.
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.uri;
        }
    }
}

// A directory with a valid set of files; each case spoils one setting.
class ConfigTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The process id and the test's name make the directory unique, so tests run side by side
        // in several processes don't overwrite each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("cred-unit-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // The body is only a dummy, yet FlagsAndFileTogether expects this file to load. The config
        // tests therefore don't depend on a real certificate.
        Write("ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0644);
        // Credentials and secret are 0600 because the loader refuses them when others can read
        // them; the refusal cases below use 0644 for just that.
        Write("svc.creds", "user = svc-turncred\npassword = pw-svc\n", 0600);
        Write("secret", "0123456789abcdef0123456789abcdef\n", 0600);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string &name, const std::string &text, unsigned mode) {
        std::string p = (dir_ / name).string();
        // An old file of that name goes first, so its mode can't get in the way of opening the new
        // one.
        std::filesystem::remove(p);
        // The temporary stream closes at the end of this statement, so the text is on file before
        // chmod. The mode is then set outright, because the one a new file gets depends on the
        // umask.
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // Builds the path without touching the disk, so it also serves for files that are meant to be
    // missing.
    std::string P(const std::string &name) const { return (dir_ / name).string(); }

    // After the program name, flags and values alternate. RefusalsNameTheSetting counts on this
    // when it replaces args[i + 1] or erases a pair. There is no --ttl here, so loading this list
    // shows the default.
    std::vector<std::string> Good() const {
        return {"P2PTurnCredentials",
                "--broker-url",
                "tls://127.0.0.1:4222",
                "--broker-ca",
                P("ca.pem"),
                "--broker-credentials",
                P("svc.creds"),
                "--secret-file",
                P("secret"),
                "--turn-servers",
                "turn:127.0.0.1:3478?transport=udp"};
    }

    // Loads args; returns the result, stderr in *err.
    qxcred::LoadResult Load(std::vector<std::string> args, qxcred::Config *cfg, int *code,
                            std::string *err) {
        // argv points into args, which is passed by value: the strings are this call's own, may be
        // written to, and live until it returns.
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        // Ends the array with a null pointer as main's argv does; the count passed below leaves it
        // out.
        argv.push_back(nullptr);
        ::testing::internal::CaptureStderr();
        qxcred::LoadResult r =
            qxcred::LoadConfig(static_cast<int>(args.size()), argv.data(), cfg, code);
        *err = ::testing::internal::GetCapturedStderr();
        return r;
    }

    std::filesystem::path dir_;
};

TEST_F(ConfigTest, FlagsAndFileTogether) {
    Write("svc.toml",
          "broker_url = [\"tls://127.0.0.1:4222\", \"tls://127.0.0.1:4223\"]\n"
          "broker_ca = \"" +
              P("ca.pem") + "\"\nbroker_credentials = \"" + P("svc.creds") +
              "\"\nsecret_file = \"" + P("secret") +
              "\"\nttl = 600\nturn_servers = [\"turn:10.0.0.5:3478?transport=udp\", "
              "\"turn:10.0.0.5:3478?transport=tcp\"]\n",
          0644);
    qxcred::Config cfg;
    // Starts at a value that means neither outcome, so the 0 checked below must have been set by
    // LoadConfig.
    int code = -1;
    std::string err;
    ASSERT_EQ(Load({"x", "--config", P("svc.toml"), "--ttl", "900"}, &cfg, &code, &err),
              qxcred::LoadResult::Ok)
        << err;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(cfg.broker.servers.size(), 2u);
    EXPECT_EQ(cfg.broker.credentials.user, "svc-turncred");
    EXPECT_EQ(cfg.ttl, 900);  // the flag beats the file
    // The list in the file replaces nothing on the command line: only --ttl is given in both
    // places.
    EXPECT_EQ(cfg.turnServers.size(), 2u);
    EXPECT_EQ(cfg.secret, "0123456789abcdef0123456789abcdef");  // one trailing newline dropped

    // A second, fresh Config, so the values from the file can't hide a missing default.
    qxcred::Config dflt;
    ASSERT_EQ(Load(Good(), &dflt, &code, &err), qxcred::LoadResult::Ok) << err;
    EXPECT_EQ(dflt.ttl, 1200);
}

// Every refusal exits 2 with one line that names the setting at fault.
TEST_F(ConfigTest, RefusalsNameTheSetting) {
    // Each file has one thing wrong. This one has a good secret with a mode others can read, and
    // the next two have the right mode but a secret that is too short or has a blank in it.
    Write("open-secret", "0123456789abcdef0123456789abcdef\n", 0644);
    Write("short-secret", "0123456789\n", 0600);
    Write("blank-secret", "0123456789 abcdef0123456789\n", 0600);
    Write("open.creds", "user = svc-turncred\npassword = pw-svc\n", 0644);
    Write("bad.creds", "user = svc turncred\npassword = pw-svc\n", 0600);
    // The two settings files are passed in addition to the flags of Good(), so what is wrong in
    // them is the only reason left to refuse.
    Write("unknown.toml", "secret = \"inline\"\n", 0600);
    Write("ttltype.toml", "ttl = \"20m\"\n", 0600);
    struct Case {
        // The size matters: two elements are taken as flag and value and may replace a pair, while
        // one or three are always appended.
        std::vector<std::string> change;  // flag and value replacing Good()'s, or appended
        std::string want;                 // in the error line
    } cases[] = {
        {{"--broker-url", "nats://127.0.0.1:4222"}, "broker_url"},
        {{"--broker-ca", P("missing.pem")}, "broker_ca"},
        {{"--broker-credentials", P("open.creds")}, "broker_credentials"},
        {{"--broker-credentials", P("bad.creds")}, "user"},
        {{"--secret-file", P("missing")}, "secret_file"},
        {{"--secret-file", P("open-secret")}, "chmod 600 " + P("open-secret")},
        {{"--secret-file", P("short-secret")}, "secret_file"},
        {{"--secret-file", P("blank-secret")}, "without blanks"},
        {{"--ttl", "59"}, "ttl"},
        {{"--ttl", "86401"}, "ttl"},
        {{"--turn-servers", "stun:127.0.0.1:3478"}, "turn_servers"},
        {{"--config", P("unknown.toml")}, "unknown setting 'secret'"},
        {{"--config", P("ttltype.toml")}, "'ttl' must be an integer"},
        {{"--bogus-flag"}, "bogus-flag"},
        // Values typed on the command line are never repeated: one may be
        // a secret given by mistake.
        {{"--secret=hunter2secret"}, "unknown option --secret;"},
        {{"--ttl", "900", "hunter2secret"}, "an argument that belongs to no option"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = Good();
        bool replaced = false;
        // For {"--broker-ca", missing.pem} the flag is found at i = 3 and args[4] gets the new
        // path. The bound i + 1 keeps that write inside the list.
        for (size_t i = 1; i + 1 < args.size() && c.change.size() == 2; ++i) {
            if (args[i] == c.change[0]) {
                args[i + 1] = c.change[1];
                replaced = true;
            }
        }
        // Flags that Good() lacks, such as --ttl and --config, end up here too, after a full set
        // of valid settings.
        if (!replaced) args.insert(args.end(), c.change.begin(), c.change.end());
        qxcred::Config cfg;
        int code = -1;
        std::string err;
        EXPECT_EQ(Load(args, &cfg, &code, &err), qxcred::LoadResult::Error) << c.want;
        EXPECT_EQ(code, qxcred::kExitConfig) << c.want;
        EXPECT_NE(err.find(c.want), std::string::npos) << "want '" << c.want << "' in: " << err;
        // Checked in every case, though it matters for the two that pass this text: the error may
        // describe the argument but must not print it.
        EXPECT_EQ(err.find("hunter2secret"), std::string::npos) << err;
        // The secret must stay unset even when its own file was fine and another setting failed,
        // as in the broker_url case.
        EXPECT_TRUE(cfg.secret.empty()) << c.want;
    }
    // A missing setting is named too.
    for (const char *flag : {"--broker-url", "--broker-ca", "--broker-credentials", "--secret-file",
                             "--turn-servers"}) {
        std::vector<std::string> args = Good();
        for (size_t i = 1; i + 1 < args.size(); ++i) {
            if (args[i] == flag) {
                // Removes the flag together with its value; a value left alone would be refused as
                // a stray argument instead.
                args.erase(args.begin() + static_cast<long>(i),
                           args.begin() + static_cast<long>(i) + 2);
                // The erase has shifted the rest of the list, and each flag occurs once, so the
                // search ends here.
                break;
            }
        }
        qxcred::Config cfg;
        int code = -1;
        std::string err;
        EXPECT_EQ(Load(args, &cfg, &code, &err), qxcred::LoadResult::Error) << flag;
        // Skips the two leading dashes. "--broker-url" becomes "broker-url" and then "broker_url",
        // the name used in the settings file and in the error.
        std::string key = std::string(flag + 2);
        std::replace(key.begin(), key.end(), '-', '_');
        EXPECT_NE(err.find(key + " is missing"), std::string::npos) << flag << ": " << err;
    }
}

}  // namespace

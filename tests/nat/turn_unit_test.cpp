// TURN settings and the credential service's grant: the turn and
// turn_credentials keys of the init text and the directory file, the
// service's JSON answer, and the turn: URIs in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pl_config.h"
#include "pl_rendezvous.h"
#include "pl_turn.h"

namespace {

using pl::nat::DecodeTurnGrant;
using pl::nat::ParseTurnUri;
using pl::nat::TurnGrant;
using pl::nat::TurnUri;

TEST(TurnSettings, InitTextAndServerForms) {
    pl::Config c;
    ASSERT_TRUE(
        pl::ParseInit("turn=t1:3478,10.0.0.5:3479?transport=tcp;turn=t2:80?transport=udp;"
                      "turn_credentials=/etc/turn.cred",
                      &c));
    ASSERT_EQ(c.p2p.turn.size(), 3u);
    EXPECT_EQ(c.p2p.turn[0].addr.host, "t1");
    EXPECT_FALSE(c.p2p.turn[0].tcp);
    EXPECT_EQ(c.p2p.turn[1].addr.port, 3479);
    EXPECT_TRUE(c.p2p.turn[1].tcp);
    EXPECT_FALSE(c.p2p.turn[2].tcp);
    EXPECT_EQ(c.p2p.turnCredentials, "/etc/turn.cred");
    for (const char *bad : {"turn=", "turn=host", "turn=host:0", "turn=:3478", "turn=h:1,",
                            "turn=h:1?transport=tls", "turn=h:1?transport=", "turn=h:1?proto=udp",
                            "turn=h:1?transport=udp&x=1", "turn_credentials="})
        EXPECT_FALSE(pl::ParseInit(bad, &c)) << bad;
}

TEST(TurnSettings, DirectoryLinesAndMalformedOnesNamed) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("turn_dir_" + std::to_string(::getpid())))
            .string();
    pl::Config cfg;
    cfg.dirFile = path;
    std::ofstream(path) << "turn t1:3478\nturn t1:3478?transport=tcp\nturn_credentials /c\n"
                           "turn_credentials x # one path\n";
    pl::P2pSettings s;
    std::string err;
    ASSERT_TRUE(pl::DirP2pSettings(cfg, &s, &err)) << err;
    ASSERT_EQ(s.turn.size(), 2u);
    EXPECT_TRUE(s.turn[1].tcp);
    EXPECT_EQ(s.turnCredentials, "x");  // the last line wins, as for the other paths
    pl::PeerEntry e;
    EXPECT_FALSE(pl::LookupDid(cfg, "turn", &e, &err));  // a setting word, not a DID
    EXPECT_EQ(err, "");
    for (const char *line : {"turn t1\n", "turn t1:3478?transport=tls\n", "turn_credentials\n"}) {
        std::ofstream(path) << "# devices\n" << line;
        EXPECT_FALSE(pl::DirP2pSettings(cfg, &s, &err)) << line;
        EXPECT_NE(err.find(path + ":2: turn"), std::string::npos) << err;
    }
    std::remove(path.c_str());
}

TEST(TurnSettings, LongTermCredentialsFile) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("turn_cred_" + std::to_string(::getpid())))
            .string();
    std::ofstream(path) << "user = alice\npassword = pw\n";
    ::chmod(path.c_str(), 0600);
    pl::nat::BrokerCredentials c;
    std::string err;
    ASSERT_TRUE(pl::nat::LoadCredentials(path, &c, &err, "turn_credentials")) << err;
    EXPECT_EQ(c.user, "alice");
    ::chmod(path.c_str(), 0644);
    EXPECT_FALSE(pl::nat::LoadCredentials(path, &c, &err, "turn_credentials"));
    EXPECT_EQ(err.rfind("turn_credentials " + path, 0), 0u) << err;
    std::remove(path.c_str());
}

TEST(TurnGrant, UrisOfTheService) {
    struct Case {
        const char *uri;
        bool ok;
        const char *host;
        uint16_t port;
        bool tcp;
    };
    const Case cases[] = {
        {"turn:10.0.0.5:3478?transport=udp", true, "10.0.0.5", 3478, false},
        {"turn:turn.example.net:443?transport=tcp", true, "turn.example.net", 443, true},
        {"turn:10.0.0.5", true, "10.0.0.5", 3478, false},
        {"turn:[2001:db8::1]:3479", true, "2001:db8::1", 3479, false},
        {"turns:10.0.0.5:5349?transport=tcp", false, "", 0, false},
        {"stun:10.0.0.5:3478", false, "", 0, false},
        {"turn:", false, "", 0, false},
        {"turn:10.0.0.5:", false, "", 0, false},
        {"turn:10.0.0.5:70000", false, "", 0, false},
        {"turn:2001:db8::1", false, "", 0, false},
        {"turn:10.0.0.5:3478?transport=sctp", false, "", 0, false},
        {"turn:10.0.0.5 :3478", false, "", 0, false},
    };
    for (const auto &c : cases) {
        TurnUri u;
        ASSERT_EQ(ParseTurnUri(c.uri, &u), c.ok) << c.uri;
        if (!c.ok) continue;
        EXPECT_EQ(u.host, c.host) << c.uri;
        EXPECT_EQ(u.port, c.port) << c.uri;
        EXPECT_EQ(u.tcp, c.tcp) << c.uri;
    }
}

TEST(TurnGrant, AnswersOfTheService) {
    TurnGrant g;
    std::string err;
    ASSERT_TRUE(DecodeTurnGrant(
        R"({"username":"1700000000:dev-CAM-1","password":"c2VjcmV0","ttl":1200,)"
        R"("uris":["turn:10.0.0.5:3478?transport=udp","turns:10.0.0.5:5349","turn:10.0.0.5:3478?transport=tcp"]})",
        &g, &err))
        << err;
    EXPECT_EQ(g.username, "1700000000:dev-CAM-1");
    EXPECT_EQ(g.ttlSec, 1200);
    ASSERT_EQ(g.uris.size(), 2u);  // turns: skipped
    EXPECT_TRUE(g.uris[1].tcp);

    std::string many = R"({"username":"u","password":"p","ttl":5,"uris":[)";
    for (int i = 0; i < 20; ++i)
        many += std::string(i ? "," : "") + "\"turn:10.0.0.1:" + std::to_string(1000 + i) + "\"";
    ASSERT_TRUE(DecodeTurnGrant(many + "]}", &g, &err)) << err;
    EXPECT_EQ(g.uris.size(), pl::nat::kMaxTurnUris);

    struct Bad {
        std::string reply, why;
    };
    const std::string tail = R"(,"uris":["turn:10.0.0.5"]})";
    const std::vector<Bad> bad = {
        {R"({"error":"user name not allowed"})", "refused: user name not allowed"},
        {R"({"error":"bell)"
         "\\u0007"
         R"("})",
         "refused: bell?"},
        {"not json", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"password":"p","ttl":5)" + tail, "'username'"},
        {R"({"username":"","password":"p","ttl":5)" + tail, "'username'"},
        {R"({"username":"a b","password":"p","ttl":5)" + tail, "'username'"},
        {R"({"username":"u","password":5,"ttl":5)" + tail, "'password'"},
        {R"({"username":"u","password":")" + std::string(600, 'p') + R"(","ttl":5)" + tail,
         "'password'"},
        {R"({"username":"u","password":"p")" + tail, "'ttl'"},
        {R"({"username":"u","password":"p","ttl":0)" + tail, "'ttl'"},
        {R"({"username":"u","password":"p","ttl":"20")" + tail, "'ttl'"},
        {R"({"username":"u","password":"p","ttl":99999999)" + tail, "'ttl'"},
        {R"({"username":"u","password":"p","ttl":5})", "'uris'"},
        {R"({"username":"u","password":"p","ttl":5,"uris":"turn:10.0.0.5"})", "'uris'"},
        {R"({"username":"u","password":"p","ttl":5,"uris":["turns:h:1",7]})", "no usable"},
    };
    for (const auto &b : bad) {
        err.clear();
        EXPECT_FALSE(DecodeTurnGrant(b.reply, &g, &err)) << b.reply;
        EXPECT_NE(err.find(b.why), std::string::npos) << b.reply << " -> " << err;
    }
}

}  // namespace

// Client keys: the device's authorized clients list (parser, reload) and
// the refusal of an unlisted or missing client key inside the TLS
// handshake, before any session (and so any tunnel message) exists.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pl_config.h"
#include "pl_test_util.h"

namespace {

using namespace pltest;

// ---- the list's parser ------------------------------------------------------

const std::string kFp1 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Unlike kFp1, which is all zero bits, this one uses lower case, digits, both URL-safe signs and
// upper case. Its 43rd character must keep the two spare bits clear: E is 4, binary 000100, so it
// does.
const std::string kFp2 = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";

struct ListCase {
    const char *name;
    std::string text;
    std::vector<std::string> names;  // accepted: the names, in order
    std::string error;               // refused: a part of the error text
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure, not
// the bytes of the struct.
void PrintTo(const ListCase &c, std::ostream *os) {
    *os << c.name;
}

class AuthorizedList : public testing::TestWithParam<ListCase> {};

// An empty error text marks a case the parser must accept, so a refusal case must give some part
// of the message or it would be checked as an accepted one.
TEST_P(AuthorizedList, ParsesOrNamesTheLine) {
    const ListCase &c = GetParam();
    std::vector<pl::AuthorizedClient> got;
    std::string err;
    bool ok = pl::ParseAuthorizedClients(c.text, &got, &err);
    if (c.error.empty()) {
        ASSERT_TRUE(ok) << err;
        std::vector<std::string> names;
        // The names are compared as a whole vector, so a dropped, extra or reordered entry fails
        // as well as a wrong name.
        for (const auto &a : got) names.push_back(a.name);
        EXPECT_EQ(names, c.names);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizedList,
    testing::Values(
        ListCase{"Empty", "", {}, ""},
        ListCase{"CommentsAndBlanks",
                 "# who may connect\n\n   \n  # indented comment\n" + kFp1 + " laptop\n",
                 {"laptop"},
                 ""},
        ListCase{"NameIsTheRestOfTheLine",
                 kFp1 + "\tAlice's laptop #2  \r\n" + kFp2 + "  ci runner\n",
                 {"Alice's laptop #2", "ci runner"},
                 ""},
        ListCase{"NoNewlineAtEnd", kFp2 + " last", {"last"}, ""},
        ListCase{"ShortFingerprint", "# c\n" + kFp1.substr(1) + " x\n", {}, "line 2: not a key"},
        ListCase{"BadCharacter", kFp1 + " a\n" + kFp2.substr(0, 42) + "= b\n", {}, "line 2:"},
        // 43 characters carry 2 bits beyond 32 bytes: they must be zero.
        ListCase{
            "TrailingBitsSet", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB x\n", {}, "line 1:"},
        ListCase{"PaddedBase64", kFp1 + "= x\n", {}, "line 1:"},
        ListCase{"NoName", "\n" + kFp1 + "   \n", {}, "line 2: the fingerprint has no name"},
        ListCase{"ControlInName", kFp1 + " a\x01z\n", {}, "line 1: the name holds control"}),
    [](const testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

TEST(DirectoryIdentity, FirstIdentityLineNamesTheClientsFileAndIsNoDevice) {
    Env env("keepalive=1;timeout=3", {"DEV1", {"DEV1", "identity"}}, false);
    ASSERT_EQ(env.InitResult(), 0);
    {
        std::ofstream f(env.Dir() + "/d");
        f << "# client\n  identity   /keys/my client.pem  # comment\nidentity /other.pem\n"
          << "identity 127.0.0.1:" << env.Port() << " " << env.Fingerprint() << "\n"
          << "DEV1 127.0.0.1:" << env.Port() << " " << env.Fingerprint() << "\n";
    }
    pl::Config cfg;
    cfg.dirFile = env.Dir() + "/d";
    EXPECT_EQ(pl::DirClientIdentity(cfg), "/keys/my client.pem");
    pl::PeerEntry e;
    std::string err;
    EXPECT_FALSE(pl::LookupDid(cfg, "identity", &e, &err));
    EXPECT_EQ(err, "");
    EXPECT_TRUE(pl::LookupDid(cfg, "DEV1", &e, &err)) << err;
    cfg.dirFile = env.Dir() + "/none";
    EXPECT_EQ(pl::DirClientIdentity(cfg), "");
}

// ---- refusals in the handshake ----------------------------------------------

struct Refusal {
    std::string from, fingerprint;
};

// Collects the device's refusal reports.
class RefusalLog {
   public:
    // The hook gets this object's address as its user pointer, so the log must stay in place while
    // registered. The destructor clears the hook whoever set it, so keep one log alive at a time.
    RefusalLog() { PeerLink_SetClientRefusedCallback(&RefusalLog::Hook, this); }
    ~RefusalLog() { PeerLink_SetClientRefusedCallback(nullptr, nullptr); }
    std::vector<Refusal> Taken() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // The device reports a refusal after its alert has gone out, so the
    // client's Connect may return first: wait for the report.
    std::vector<Refusal> WaitFor(size_t n) {
        std::unique_lock lk(mu_);
        // The predicate also covers a report that came before the wait began. After 5 s the result
        // may hold fewer than n entries, so callers check its size.
        cv_.wait_for(lk, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
        return seen_;
    }

   private:
    static void Hook(const st_PeerLink_SockAddr *from, const char *fp, int8_t, void *user) {
        auto *self = static_cast<RefusalLog *>(user);
        const auto *a = reinterpret_cast<const uint8_t *>(&from->sin_addr);
        std::string addr = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                           std::to_string(a[2]) + "." + std::to_string(a[3]);
        std::lock_guard lk(self->mu_);
        self->seen_.push_back({addr, fp});
        self->cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Refusal> seen_;
};

// Connect while a Listen waits for 2 s: the client's result, and whether
// the device got a session (it must not when the key is refused).
std::pair<int32_t, int32_t> TryConnect() {
    // Listen blocks, so it runs on a thread of its own while Connect runs here.
    auto dev = std::async(std::launch::async, [] { return PeerLink_Listen("DEV1", 2, 0, 0, ""); });
    int32_t c = PeerLink_Connect("DEV1", 1, 0);
    if (c > 0) PeerLink_Close(c);
    // After a failed Connect, the comma operator breaks the Listen first and then collects its
    // result, so a refusal need not sit out the 2 s. A session the device did get would still show
    // as a positive d.
    int32_t d = c > 0 ? dev.get() : (PeerLink_Listen_Break(), dev.get());
    if (d > 0) PeerLink_Close(d);
    // Both handles are closed by now: callers may use the values only as a sign of success or as
    // an error code.
    return {c, d};
}

TEST(ClientKeys, ListedKeyConnects) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    RefusalLog refusals;
    auto [c, d] = TryConnect();
    EXPECT_GT(c, 0) << PeerLink_ErrorText(c);
    EXPECT_GT(d, 0);
    EXPECT_TRUE(refusals.Taken().empty());
}

struct RefuseCase {
    const char *name;
    bool presentsKey;  // an unlisted key of its own, or none at all
};

class RefusedClient : public testing::TestWithParam<RefuseCase> {};

TEST_P(RefusedClient, InTheHandshakeWithItsOwnCodeALogLineAndAReport) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    std::string otherFp;
    if (GetParam().presentsKey) {
        otherFp = WriteIdentity(env.Dir() + "/other.pem", {"another client"});
        env.SetClientIdentity(env.Dir() + "/other.pem");
    } else {
        env.SetClientIdentity("");
    }
    RefusalLog refusals;
    testing::internal::CaptureStderr();
    auto [c, d] = TryConnect();
    // The device writes its line before its report, and both may come
    // after the client's Connect has returned: the capture ends after the
    // report.
    auto seen = refusals.WaitFor(1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, PEERLINK_ERR_CLIENT_REFUSED) << PeerLink_ErrorText(c) << "\n" << log;
    EXPECT_EQ(d, PEERLINK_ERR_BREAK) << "the device must not get a session";
    ASSERT_EQ(seen.size(), 1u) << log;  // refused once: Connect does not retry it
    EXPECT_EQ(seen[0].from, "127.0.0.1");
    EXPECT_EQ(seen[0].fingerprint, otherFp);
    EXPECT_NE(log.find("PeerLink: client at 127.0.0.1:"), std::string::npos) << log;
    if (GetParam().presentsKey) {
        EXPECT_NE(log.find("key SHA256 " + otherFp + " is not an authorized client: refused"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("device DEV1 at 127.0.0.1:" + std::to_string(env.Port()) +
                           " refused this client's key SHA256 " + otherFp),
                  std::string::npos)
            << log;
    } else {
        EXPECT_NE(log.find("presented no client key: refused"), std::string::npos) << log;
        EXPECT_NE(log.find("requires a client key and this client has none"), std::string::npos)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedClient,
                         testing::Values(RefuseCase{"UnlistedKey", true},
                                         RefuseCase{"NoKey", false}),
                         [](const testing::TestParamInfo<RefuseCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(ClientKeys, ListIsReadAgainWhenTheFileChangesOrOnReload) {
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    const std::string listed = env.ClientFingerprint() + " test client\n";
    env.SetAuthorized("# nobody\n");
    // No reload is called between the edit and this attempt: the changed file alone must take
    // effect, both here and when the key is listed again.
    EXPECT_EQ(TryConnect().first, PEERLINK_ERR_CLIENT_REFUSED);
    env.SetAuthorized(listed);
    EXPECT_GT(TryConnect().first, 0);

    // A broken list accepts nobody until it is fixed; Reload says so at once.
    env.SetAuthorized(listed + "not-a-fingerprint x\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(PeerLink_ReloadAuthorizedClients(), PEERLINK_ERR_INVALID_INIT);
    EXPECT_EQ(TryConnect().first, PEERLINK_ERR_CLIENT_REFUSED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(env.AuthorizedPath() + ": line 2: not a key fingerprint"), std::string::npos)
        << log;
    env.SetAuthorized(listed);
    EXPECT_EQ(PeerLink_ReloadAuthorizedClients(), 0);
    EXPECT_GT(TryConnect().first, 0);
}

TEST(ClientKeys, WithoutAListAnyClientKeyOrNoneIsAccepted) {
    Env env("keepalive=1;timeout=3", {EnvDids()[0], EnvDids(), 0600}, false);
    ASSERT_EQ(env.InitResult(), 0);
    EXPECT_GT(TryConnect().first, 0);  // no client identity at all
    WriteIdentity(env.Dir() + "/any.pem", {"any client"});
    env.SetClientIdentity(env.Dir() + "/any.pem");
    EXPECT_GT(TryConnect().first, 0);
    EXPECT_EQ(PeerLink_ReloadAuthorizedClients(), 0);
}

TEST(ClientKeys, UnusableFilesFailWithAClearCode) {
    {  // the list cannot be read at Initialize
        // The block ends this Env before the next one is set up.
        Env env("keepalive=1;timeout=3;authorized_clients=/nonexistent/clients", {"DEV1"}, false);
        EXPECT_EQ(env.InitResult(), PEERLINK_ERR_INVALID_INIT);
    }
    Env env;
    ASSERT_EQ(env.InitResult(), 0);
    // The directory's client identity is checked at Connect, before any
    // connection is made (its mode: see TransportTls).
    env.SetClientIdentity(env.Dir() + "/missing.pem");
    EXPECT_EQ(TryConnect().first, PEERLINK_ERR_NO_IDENTITY);
}

}  // namespace

// The rendezvous against real nats-server processes: a 3-node cluster on
// loopback with TLS (a throwaway CA) and per-user permissions, started by
// each test (rdv_cluster.h). Figures (latency, offline and failover times)
// are printed as "FIGURE ..." lines and recorded as test properties.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "pl_rendezvous.h"
#include "pl_signal.h"
#include "rdv_cluster.h"
#include "rdv_util.h"
#include "test_identity.h"

namespace {

using namespace pl::nat;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void Figure(const std::string &name, double ms) {
    std::printf("FIGURE %s: %.3f ms\n", name.c_str(), ms);
    ::testing::Test::RecordProperty(name, std::to_string(ms));
}

// The lines a device endpoint tells (BrokerConfig::notice), to wait on.
class Notices {
   public:
    std::function<void(const std::string &)> Sink() {
        return [this](const std::string &line) {
            std::lock_guard<std::mutex> lk(mu_);
            lines_.push_back(line);
            cv_.notify_all();
        };
    }
    // The lines so far once one holds needle at or after line `from`
    // (none when timeoutMs passes first).
    std::vector<std::string> WaitFor(const std::string &needle, size_t from, int timeoutMs) {
        std::unique_lock<std::mutex> lk(mu_);
        bool seen = cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].find(needle) != std::string::npos) return true;
            return false;
        });
        return seen ? lines_ : std::vector<std::string>{};
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// The wait a retry line names ("...: next attempt in N ms"), -1 for none.
long RetryMs(const std::string &line) {
    size_t at = line.rfind(": next attempt in ");
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + 18);
}

// The device helper program in a process of its own.
class DeviceProcess {
   public:
    bool Start(const std::string &settings, const std::string &did, const std::string &identity,
               std::string *url) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return false;
        pid_ = rdvtest::Spawn({RDV_DEVICE_BIN, settings, did, identity}, in[0], out[1], 2);
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        if (pid_ < 0) {
            ::close(out[0]);
            return false;
        }
        // Its first line says it is registered (or it exits and the pipe ends).
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.rfind("registered ", 0) != 0) return false;
        *url = line.substr(11);
        return true;
    }
    // A signal arrives asynchronously: after SIGSTOP, wait until the child is
    // really stopped, or it may still answer the next request.
    void Signal(int sig) {
        ::kill(pid_, sig);
        int st = 0;
        if (sig == SIGSTOP) ::waitpid(pid_, &st, WUNTRACED);
    }
    ~DeviceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
    }

   private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

class RdvBroker : public ::testing::Test {
   protected:
    void StartCluster(int nodes) {
        dir_ = rdvtest::TempDir("rdv-broker");
        ASSERT_FALSE(dir_.empty());
        cluster_ = std::make_unique<rdvtest::Cluster>(dir_, nodes,
                                                      std::vector<std::string>{"D0001", "D0002"},
                                                      std::vector<std::string>{"A", "B"});
        std::string why;
        ASSERT_TRUE(cluster_->Start(&why)) << why;
        identity_ = dir_ + "/D0001.pem";
        pin_ = pltest::WriteIdentity(identity_, pltest::IdentityParams("D0001"));
        ASSERT_FALSE(pin_.empty());
        SignalResult sr;
        std::string err;
        signer_ = DeviceSigner::Load(identity_, "D0001", &sr, &err);
        ASSERT_TRUE(signer_) << err;
    }
    void TearDown() override {
        // Endpoints first, then the servers they talk to.
        devices_.clear();
        clients_.clear();
        cluster_.reset();
    }
    BrokerConfig Settings(const std::string &user, const std::vector<int> &nodes,
                          const std::string &password = "") {
        BrokerConfig cfg;
        std::string err;
        EXPECT_TRUE(
            LoadBrokerConfigFile(cluster_->WriteSettings(user, nodes, 0600, password), &cfg, &err))
            << err;
        return cfg;
    }
    DeviceEndpoint *StartDevice(const std::string &user, const std::string &did,
                                const std::vector<int> &nodes) {
        RdvResult r;
        std::string err;
        auto d = DeviceEndpoint::Start(
            Settings(user, nodes), did,
            [this](std::string_view offer) { return rdvtest::AnswerOffer(*signer_, offer); }, &r,
            &err);
        EXPECT_TRUE(d) << err;
        devices_.push_back(std::move(d));
        return devices_.back().get();
    }
    ClientEndpoint *Client(const std::string &user, const std::vector<int> &nodes) {
        RdvResult r;
        std::string err;
        auto c = ClientEndpoint::Connect(Settings(user, nodes), &r, &err);
        EXPECT_EQ(r, RdvResult::kOk) << err;
        clients_.push_back(std::move(c));
        return clients_.back().get();
    }
    // One full rendezvous: request, then the client's checks.
    RdvResult RoundTrip(ClientEndpoint *c, const std::string &did, SignalResult *sr,
                        const RequestPolicy &p = {}) {
        std::string offer = rdvtest::SampleOffer(), reply, err;
        RdvResult r = c->Request(did, offer, &reply, &err, p);
        Answer a;
        *sr = r == RdvResult::kOk ? VerifyReply(reply, offer, did, pin_, &a) : SignalResult::kOk;
        return r;
    }
    double MedianRoundTripMs(ClientEndpoint *c, int n) {
        std::vector<double> ms;
        for (int i = 0; i < n; ++i) {
            SignalResult sr;
            auto t0 = Clock::now();
            EXPECT_EQ(RoundTrip(c, "D0001", &sr), RdvResult::kOk);
            ms.push_back(MsSince(t0));
            EXPECT_EQ(sr, SignalResult::kOk);
        }
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
    // A client on another node than the device's may ask before the cluster
    // has passed the device's subscription on (no event tells it when):
    // asks until the broker knows a listener, up to timeoutMs.
    RdvResult UntilKnown(ClientEndpoint *c, int timeoutMs, SignalResult *sr) {
        auto t0 = Clock::now();
        RdvResult r;
        do {
            r = RoundTrip(c, "D0001", sr);
        } while (r == RdvResult::kDeviceOffline && MsSince(t0) < timeoutMs);
        return r;
    }

    // A CA that did not sign the broker's certificate (its file's path).
    std::string OtherCa() {
        const std::string pem = dir_ + "/other-ca.pem";
        EXPECT_TRUE(
            rdvtest::Shell("openssl req -x509 -newkey ec -pkeyopt "
                           "ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=other-ca "
                           "-keyout " +
                           dir_ + "/other-ca.key -out " + pem + " 2>/dev/null >&2"));
        return pem;
    }

    std::string dir_, identity_, pin_;
    std::unique_ptr<rdvtest::Cluster> cluster_;
    std::unique_ptr<DeviceSigner> signer_;
    std::vector<std::unique_ptr<DeviceEndpoint>> devices_;
    std::vector<std::unique_ptr<ClientEndpoint>> clients_;
};

TEST_F(RdvBroker, SignedAnswerOverTlsOnOneNodeAndAcrossTheCluster) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(3));
    DeviceEndpoint *dev = StartDevice("dev-D0001", "D0001", {0});
    ASSERT_TRUE(dev->WaitRegistered(5000)) << dev->LastError();
    EXPECT_EQ(cluster_->NodeOfUrl(dev->ConnectedUrl()), 0);

    ClientEndpoint *same = Client("cli-A", {0});
    SignalResult sr;
    ASSERT_EQ(RoundTrip(same, "D0001", &sr), RdvResult::kOk);
    EXPECT_EQ(sr, SignalResult::kOk);
    Figure("rdv_median_one_node_ms", MedianRoundTripMs(same, 200));

    ClientEndpoint *across = Client("cli-B", {1});
    ASSERT_EQ(UntilKnown(across, 2000, &sr), RdvResult::kOk);
    EXPECT_EQ(sr, SignalResult::kOk);
    Figure("rdv_median_across_nodes_ms", MedianRoundTripMs(across, 200));
}

TEST_F(RdvBroker, OfflineDeviceIsReportedAtOnceAndBadNamesNeverReachTheBroker) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(3));
    ClientEndpoint *c = Client("cli-A", {0, 1, 2});
    std::string reply, err;
    auto t0 = Clock::now();
    EXPECT_EQ(c->Request("D0002", rdvtest::SampleOffer(), &reply, &err), RdvResult::kDeviceOffline)
        << err;
    double ms = MsSince(t0);
    Figure("rdv_offline_ms", ms);
    EXPECT_LT(ms, 1000);
    for (const char *bad : {"D0001.x", "*", ">", "", "a b"})
        EXPECT_EQ(c->Request(bad, rdvtest::SampleOffer(), &reply, &err), RdvResult::kBadDid) << bad;
}

TEST_F(RdvBroker, StoppedDeviceIsNotAnsweringWithinThreeSeconds) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(1));
    DeviceProcess dev;
    std::string url;
    ASSERT_TRUE(dev.Start(cluster_->WriteSettings("dev-D0001", {0}), "D0001", identity_, &url));
    ClientEndpoint *c = Client("cli-A", {0});
    SignalResult sr;
    ASSERT_EQ(RoundTrip(c, "D0001", &sr), RdvResult::kOk);
    ASSERT_EQ(sr, SignalResult::kOk);

    dev.Signal(SIGSTOP);
    auto t0 = Clock::now();
    EXPECT_EQ(RoundTrip(c, "D0001", &sr), RdvResult::kNotAnswering);
    double ms = MsSince(t0);
    Figure("rdv_not_answering_ms", ms);
    EXPECT_LT(ms, 3000);
    EXPECT_GE(ms, 2 * RequestPolicy{}.attemptTimeoutMs - 50);  // both attempts were waited for

    dev.Signal(SIGCONT);  // answering again (its late answers are dropped)
    EXPECT_EQ(RoundTrip(c, "D0001", &sr), RdvResult::kOk);
}

struct Refusals {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts;
    static void OnError(natsConnection *nc, natsSubscription *, natsStatus s, void *p) {
        auto *self = static_cast<Refusals *>(p);
        const char *t = nullptr;
        natsConnection_GetLastError(nc, &t);
        std::lock_guard<std::mutex> lk(self->mu);
        if (s == NATS_NOT_PERMITTED) self->texts.push_back(t ? t : "");
        self->cv.notify_all();
    }
};

TEST_F(RdvBroker, DeviceCredentialsReadNoOtherSubject) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(3));
    DeviceEndpoint *dev = StartDevice("dev-D0001", "D0001", {0});
    ASSERT_TRUE(dev->WaitRegistered(5000)) << dev->LastError();

    // A device's credentials, used by hand: every subscription beyond its
    // own subject is refused by the broker.
    Refusals seen;
    natsOptions *o = nullptr;
    ASSERT_EQ(natsOptions_Create(&o), NATS_OK);
    std::string url = cluster_->Url(1);
    const char *urls[] = {url.c_str()};
    natsOptions_SetServers(o, urls, 1);
    natsOptions_SetSecure(o, true);
    natsOptions_LoadCATrustedCertificates(o, cluster_->CaFile().c_str());
    natsOptions_SetUserInfo(o, "dev-D0001", "pw-dev-D0001");
    natsOptions_SetErrorHandler(o, Refusals::OnError, &seen);
    natsConnection *nc = nullptr;
    ASSERT_EQ(natsConnection_Connect(&nc, o), NATS_OK);
    natsOptions_Destroy(o);
    // One at a time: the error callback reads the connection's last error,
    // which the next refusal would overwrite.
    const char *forbidden[] = {"sig.dev.D0002", "sig.dev.*", "sig.>", "_INBOX_cli-A.>", ">"};
    std::vector<natsSubscription *> subs;
    for (const char *subj : forbidden) {
        natsSubscription *s = nullptr;
        EXPECT_EQ(natsConnection_SubscribeSync(&s, nc, subj), NATS_OK);  // refused later
        subs.push_back(s);
        natsConnection_Flush(nc);
        std::unique_lock<std::mutex> lk(seen.mu);
        ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(5),
                                     [&] { return seen.texts.size() == subs.size(); }))
            << subj << ": no refusal";
        EXPECT_NE(seen.texts.back().find("Permissions Violation for Subscription"),
                  std::string::npos)
            << seen.texts.back();
        EXPECT_NE(seen.texts.back().find(subj), std::string::npos) << seen.texts.back();
    }
    // The refused subscriptions hold nothing: the client's request still
    // goes to the device alone, and the other DID has no listener.
    ClientEndpoint *c = Client("cli-A", {1});
    SignalResult sr;
    EXPECT_EQ(UntilKnown(c, 2000, &sr), RdvResult::kOk);
    EXPECT_EQ(sr, SignalResult::kOk);
    std::string reply, err;
    EXPECT_EQ(c->Request("D0002", rdvtest::SampleOffer(), &reply, &err), RdvResult::kDeviceOffline);
    for (natsSubscription *s : subs) {
        natsMsg *m = nullptr;
        EXPECT_NE(natsSubscription_NextMsg(&m, s, 0), NATS_OK);
        natsSubscription_Destroy(s);
    }
    natsConnection_Destroy(nc);

    // The endpoint itself says so when started with another device's
    // credentials: never registered, and why.
    DeviceEndpoint *wrong = StartDevice("dev-D0001", "D0002", {0});
    EXPECT_FALSE(wrong->WaitRegistered(5000));
    EXPECT_NE(wrong->LastError().find("Permissions Violation"), std::string::npos)
        << wrong->LastError();
    EXPECT_EQ(c->Request("D0002", rdvtest::SampleOffer(), &reply, &err), RdvResult::kDeviceOffline);
}

// Each way of not getting a broker connection has its own result, and a
// line naming the setting to look at.
TEST_F(RdvBroker, BadCredentialsWrongCaAndNoBrokerHaveTheirOwnResults) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(1));
    RdvResult r;
    std::string err;
    const BrokerConfig refused = Settings("cli-A", {0}, "wrong-password");
    EXPECT_FALSE(ClientEndpoint::Connect(refused, &r, &err));
    EXPECT_EQ(r, RdvResult::kNotAuthorised) << err;
    EXPECT_EQ(err, "the broker refused our credentials (user cli-A of broker_credentials " +
                       refused.credentialsFile + ": Authorization Violation)");

    // A CA that did not sign the broker's certificate.
    BrokerConfig otherCa = Settings("cli-A", {0});
    otherCa.caFile = OtherCa();
    EXPECT_FALSE(ClientEndpoint::Connect(otherCa, &r, &err));
    EXPECT_EQ(r, RdvResult::kTlsFailed) << err;
    EXPECT_EQ(err.rfind("the TLS handshake with the broker failed: its certificate is not "
                        "signed by a CA of broker_ca " +
                            otherCa.caFile + " (20:unable to get local issuer certificate",
                        0),
              0u)
        << err;

    BrokerConfig none = Settings("cli-A", {0});
    cluster_->Kill(0);
    auto t0 = Clock::now();
    EXPECT_FALSE(ClientEndpoint::Connect(none, &r, &err));
    EXPECT_EQ(r, RdvResult::kBrokerUnreachable) << err;
    EXPECT_EQ(err, "no broker server reachable (" + cluster_->Url(0) + ")");
    EXPECT_LT(MsSince(t0), 1000);

    // A device starts without a broker and says it is not registered.
    RdvResult dr;
    auto dev = DeviceEndpoint::Start(
        none, "D0001", [](std::string_view) { return std::string(); }, &dr, &err);
    ASSERT_TRUE(dev) << err;
    EXPECT_FALSE(dev->Registered());
}

// A device the broker refuses, or whose broker_ca did not sign the broker's
// certificate, keeps trying with a growing wait, each time with a line
// naming why; it stops at once.
TEST_F(RdvBroker, DeviceRefusedOrWithTheWrongCaKeepsTryingAndSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(1));
    BrokerConfig refused = Settings("dev-D0001", {0}, "wrong-password");
    BrokerConfig otherCa = Settings("dev-D0001", {0});
    otherCa.caFile = OtherCa();
    const std::pair<BrokerConfig *, std::string> cases[] = {
        {&refused,
         "device D0001: the broker refused our credentials (user dev-D0001 of "
         "broker_credentials " +
             refused.credentialsFile + ": Authorization Violation): next attempt in "},
        {&otherCa,
         "device D0001: the TLS handshake with the broker failed: its certificate is "
         "not signed by a CA of broker_ca " +
             otherCa.caFile + " (20:unable to get local issuer certificate"},
    };
    for (const auto &[cfg, line] : cases) {
        Notices seen;
        cfg->notice = seen.Sink();
        RdvResult r;
        std::string err;
        auto dev = DeviceEndpoint::Start(
            *cfg, "D0001", [](std::string_view) { return std::string(); }, &r, &err);
        ASSERT_TRUE(dev) << err;
        std::vector<std::string> lines = seen.WaitFor(line, 1, 5000);
        ASSERT_GE(lines.size(), 2u) << line;
        for (const auto &l : lines) EXPECT_EQ(l.rfind(line, 0), 0u) << l;
        EXPECT_GT(RetryMs(lines[1]), RetryMs(lines[0])) << lines[0] << "\n" << lines[1];
        EXPECT_FALSE(dev->Registered());
        auto t0 = Clock::now();
        dev.reset();
        EXPECT_LT(MsSince(t0), 500);
    }
}

// Credentials the broker stops accepting while the device is registered:
// libnats gives the connection up after two refusals; the device says so,
// keeps trying, and registers again once the broker takes them again.
TEST_F(RdvBroker, DeviceRefusedWhileRunningRegistersOnceItsCredentialsWork) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(1));
    BrokerConfig cfg = Settings("dev-D0001", {0});
    Notices seen;
    cfg.notice = seen.Sink();
    RdvResult r;
    std::string err;
    auto dev = DeviceEndpoint::Start(
        cfg, "D0001",
        [this](std::string_view offer) { return rdvtest::AnswerOffer(*signer_, offer); }, &r, &err);
    ASSERT_TRUE(dev) << err;
    ASSERT_TRUE(dev->WaitRegistered(5000)) << dev->LastError();
    ASSERT_TRUE(cluster_->SetPassword("dev-D0001", "changed"));
    const std::string refusedLine = "device D0001: the broker refused our credentials";
    ASSERT_FALSE(seen.WaitFor(refusedLine, 0, 10000).empty());
    EXPECT_FALSE(dev->Registered());
    ASSERT_TRUE(cluster_->SetPassword("dev-D0001", "pw-dev-D0001"));
    ASSERT_TRUE(dev->WaitRegistered(10000)) << dev->LastError();
    // And it answers there.
    SignalResult sr;
    EXPECT_EQ(RoundTrip(Client("cli-A", {0}), "D0001", &sr), RdvResult::kOk);
    EXPECT_EQ(sr, SignalResult::kOk);
}

TEST_F(RdvBroker, DeviceMovesToAnotherNodeWhenItsNodeDies) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(3));
    DeviceEndpoint *dev = StartDevice("dev-D0001", "D0001", {0, 1, 2});
    ASSERT_TRUE(dev->WaitRegistered(5000)) << dev->LastError();
    int home = cluster_->NodeOfUrl(dev->ConnectedUrl());
    ASSERT_GE(home, 0);
    int other = (home + 1) % 3;
    ClientEndpoint *c = Client("cli-A", {other});
    SignalResult sr;
    ASSERT_EQ(UntilKnown(c, 2000, &sr), RdvResult::kOk);

    cluster_->Kill(home);
    auto t0 = Clock::now();
    // Asks until the device answers again through another node.
    RdvResult r;
    do {
        r = RoundTrip(c, "D0001", &sr, RequestPolicy{500, 1});
    } while (r != RdvResult::kOk && MsSince(t0) < 5000);
    double ms = MsSince(t0);
    Figure("rdv_failover_ms", ms);
    EXPECT_EQ(r, RdvResult::kOk);
    EXPECT_EQ(sr, SignalResult::kOk);
    EXPECT_LT(ms, 3000);
    EXPECT_TRUE(dev->Registered());
    int now = cluster_->NodeOfUrl(dev->ConnectedUrl());
    EXPECT_NE(now, home);
    EXPECT_GE(now, 0);
}

}  // namespace

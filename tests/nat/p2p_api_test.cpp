// The session API over both paths: one process is client and device, the
// device reached either at its TCP address ("DID 127.0.0.1:PORT FP") or by
// its DID alone through a real broker ("DID p2p FP": rendezvous, ICE,
// QUIC). The same checks run over both; the cases only the peer-to-peer
// path has (offline, forged answer, registration) follow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "PeerLink_API.h"
#include "pl_test_util.h"
#include "rdv_cluster.h"
#include "test_identity.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDid[] = "P2P-DEV1";
constexpr char kOtherFp[] = "Xq0Jm3nq2Dm0cIbyx1rJvBi3h9sbTQnC8zHhC6Jr1vE";

enum class Path { kTcp, kP2p };

class BothPaths : public ::testing::TestWithParam<Path> {
   protected:
    void SetUp() override {
        dir_ = rdvtest::TempDir("p2papi");
        std::filesystem::create_directory(dir_ + "/broker");
        cluster_ = std::make_unique<rdvtest::Cluster>(
            dir_ + "/broker", 1, std::vector<std::string>{kDid}, std::vector<std::string>{"cliA"});
        std::string why;
        ASSERT_TRUE(cluster_->Start(&why)) << why;
        cluster_->WriteSettings(std::string("dev-") + kDid, {0});
        cluster_->WriteSettings("cli-cliA", {0});
        fp_ = pltest::WriteIdentity(dir_ + "/dev.pem", pltest::IdentityParams(kDid));
        ASSERT_FALSE(fp_.empty());
        port_ = pltest::FreePort();
    }
    void TearDown() override {
        PeerLink_DeInitialize();
        cluster_.reset();
        std::filesystem::remove_all(dir_);
    }

    bool P2p() const { return GetParam() == Path::kP2p; }
    std::string BrokerDir() const { return cluster_->Dir(); }

    // The directory: the device by address or by DID, and the client's
    // broker settings. extra: more lines.
    void WriteDir(const std::string &pin, const std::string &extra = "") {
        std::ofstream f(dir_ + "/dir");
        if (P2p())
            f << kDid << " p2p " << pin << "\n";
        else
            f << kDid << " 127.0.0.1:" << port_ << " " << pin << "\n";
        f << "broker_url " << cluster_->Url(0) << "\nbroker_ca " << cluster_->CaFile()
          << "\nbroker_credentials " << BrokerDir() << "/cli-cliA.creds\n"
          << extra;
    }

    std::string InitText(const std::string &extra = "") const {
        std::string t = "identity=" + dir_ + "/dev.pem;listen=127.0.0.1:" + std::to_string(port_) +
                        ";dir=" + dir_ + "/dir;keepalive=1;timeout=3";
        // The device has both: the TCP path is served beside the broker's.
        t += ";broker_url=" + cluster_->Url(0) + ";broker_ca=" + cluster_->CaFile() +
             ";broker_credentials=" + BrokerDir() + "/dev-" + kDid + ".creds";
        return t + extra;
    }

    // Starts a Listen, waits until the device can be reached (registered
    // with the broker, or listening), then connects. Client handle or code;
    // *device the device's handle or code.
    int32_t ConnectPair(int32_t *device) {
        auto listen =
            std::async(std::launch::async, [] { return PeerLink_Listen(kDid, 20, 0, 0, ""); });
        const auto until = Clock::now() + 10s;
        if (P2p()) {
            int8_t st = 0;
            while ((PeerLink_LoginStatus_Check(&st) != 0 || st != 1) && Clock::now() < until)
                std::this_thread::sleep_for(5ms);
            EXPECT_EQ(st, 1) << "the device did not register with the broker";
        }
        int32_t c = PeerLink_Connect(kDid, 0, 0);
        if (c <= 0) PeerLink_Listen_Break();
        *device = listen.get();
        return c;
    }

    std::string dir_, fp_;
    uint16_t port_ = 0;
    std::unique_ptr<rdvtest::Cluster> cluster_;
};

TEST_P(BothPaths, DataBothWaysRecordAndClose) {
    WriteDir(fp_);
    ASSERT_EQ(PeerLink_Initialize(InitText().c_str()), 0);
    int32_t d = 0;
    int32_t c = ConnectPair(&d);
    ASSERT_GT(c, 0) << PeerLink_ErrorText(c);
    ASSERT_GT(d, 0) << PeerLink_ErrorText(d);

    auto up = pltest::RandomBytes(4u << 20, 1), down = pltest::RandomBytes(1u << 20, 2);
    std::thread w1([&] { pltest::WriteAll(c, 0, up, 3); });
    std::thread w2([&] { pltest::WriteAll(d, 5, down, 4); });
    auto gotUp = pltest::ReadAll(d, 0, up.size(), 5);
    auto gotDown = pltest::ReadAll(c, 5, down.size(), 6);
    w1.join();
    w2.join();
    EXPECT_EQ(pltest::Sha256(gotUp), pltest::Sha256(up));
    EXPECT_EQ(pltest::Sha256(gotDown), pltest::Sha256(down));

    uint32_t ws = 1, rs = 1;
    EXPECT_EQ(PeerLink_Check_Buffer(c, 0, &ws, &rs), 0);
    EXPECT_EQ(rs, 0u);
    char b[8];
    int32_t size = sizeof b;
    EXPECT_EQ(PeerLink_Read(c, 1, b, &size, 50), PEERLINK_ERR_TIME_OUT);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(PeerLink_Write(c, 8, b, 1), PEERLINK_ERR_INVALID_CHANNEL);

    st_PeerLink_SessionInfo ci{}, di{};
    EXPECT_EQ(PeerLink_Check(c, &ci), 0);
    EXPECT_EQ(PeerLink_Check(d, &di), 0);
    EXPECT_STREQ(ci.DID, kDid);
    EXPECT_STREQ(di.DID, kDid);
    EXPECT_EQ(ci.bCorD, 0);
    EXPECT_EQ(di.bCorD, 1);
    EXPECT_EQ(ci.bMode, 0);  // direct: a host pair on this machine
    EXPECT_NE(ci.RemoteAddr.sin_addr, 0u);
    if (P2p()) {
        EXPECT_EQ(ci.Skt, -1);
        EXPECT_EQ(ci.RemoteAddr.sin_port, di.MyLocalAddr.sin_port);
    }

    // The client's graceful close: the device reads what was sent, then FINAL.
    ASSERT_EQ(PeerLink_Write(c, 2, "tail", 4), 4);
    EXPECT_EQ(PeerLink_Close(c), 0);
    char tail[4];
    size = 4;
    EXPECT_EQ(PeerLink_Read(d, 2, tail, &size, 5000), 0);
    EXPECT_EQ(std::string(tail, 4), "tail");
    size = 1;
    EXPECT_EQ(PeerLink_Read(d, 2, tail, &size, 5000), PEERLINK_ERR_FINAL);
    EXPECT_EQ(PeerLink_Write(c, 0, b, 1), PEERLINK_ERR_INVALID_SESSION);
    EXPECT_EQ(PeerLink_Close(d), 0);
}

// The device's authorized_clients refuse a client key on either path.
TEST_P(BothPaths, UnlistedClientKeyRefused) {
    std::string clientFp = pltest::WriteIdentity(dir_ + "/cli.pem", pltest::IdentityParams("cli"));
    ASSERT_FALSE(clientFp.empty());
    std::ofstream(dir_ + "/authorized") << kOtherFp << " someone-else\n";
    WriteDir(fp_, "identity " + dir_ + "/cli.pem\n");
    ASSERT_EQ(PeerLink_Initialize(InitText(";authorized_clients=" + dir_ + "/authorized").c_str()),
              0);
    int32_t d = 0;
    EXPECT_EQ(ConnectPair(&d), PEERLINK_ERR_CLIENT_REFUSED);
    EXPECT_LT(d, 0);

    // Listed: accepted.
    std::ofstream(dir_ + "/authorized") << clientFp << " cli\n";
    ASSERT_EQ(PeerLink_ReloadAuthorizedClients(), 0);
    int32_t c = ConnectPair(&d);
    EXPECT_GT(c, 0) << PeerLink_ErrorText(c);
    EXPECT_GT(d, 0) << PeerLink_ErrorText(d);
}

INSTANTIATE_TEST_SUITE_P(Path, BothPaths, ::testing::Values(Path::kTcp, Path::kP2p),
                         [](const auto &i) { return i.param == Path::kTcp ? "Tcp" : "P2p"; });

class P2pOnly : public BothPaths {};

TEST_P(P2pOnly, OfflineAtOnceForgedAnswerRefusedStatus) {
    WriteDir(fp_, std::string("P2P-NONE p2p ") + fp_ + "\nP2P-FORGED p2p " + kOtherFp + "\n");
    ASSERT_EQ(PeerLink_Initialize(InitText().c_str()), 0);
    int8_t st = 7;
    // No device endpoint before the first Listen.
    EXPECT_EQ(PeerLink_LoginStatus_Check(&st), PEERLINK_ERR_NOT_SUPPORTED);

    auto t0 = Clock::now();
    EXPECT_EQ(PeerLink_Connect("P2P-NONE", 0, 0), PEERLINK_ERR_DEVICE_OFFLINE);
    EXPECT_LT(Clock::now() - t0, 1s);

    int32_t d = 0;
    int32_t c = ConnectPair(&d);
    ASSERT_GT(c, 0) << PeerLink_ErrorText(c);
    EXPECT_EQ(PeerLink_LoginStatus_Check(&st), 0);
    EXPECT_EQ(st, 1);

    // The directory pins another key for the device: its (genuine) answer
    // does not verify, nothing of it is used.
    {
        std::ofstream f(dir_ + "/dir");
        f << kDid << " p2p " << kOtherFp << "\nbroker_url " << cluster_->Url(0) << "\nbroker_ca "
          << cluster_->CaFile() << "\nbroker_credentials " << BrokerDir() << "/cli-cliA.creds\n";
    }
    EXPECT_EQ(PeerLink_Connect(kDid, 0, 0), PEERLINK_ERR_KEY_MISMATCH);

    // The broker gone: the device reports it is not registered.
    cluster_->Kill(0);
    const auto until = Clock::now() + 10s;
    while (PeerLink_LoginStatus_Check(&st) == 0 && st == 1 && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(st, 0);
}

INSTANTIATE_TEST_SUITE_P(Path, P2pOnly, ::testing::Values(Path::kP2p),
                         [](const auto &) { return "P2p"; });

}  // namespace

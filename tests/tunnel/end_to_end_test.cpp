// The whole tunnel in one process (pair_fixture.h): local clients on two
// mappings send distinct patterns through the agent and the responder to
// echo servers and get them back byte for byte; half of them close first,
// for the other half the server closes first. Afterwards no wire is left on
// either end and the process holds no descriptor more than before.
#define QX_P2PTUNNELAGENT_NO_AES_ECB 1
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "tunnel/pair_fixture.h"

namespace {

constexpr const char *kKey = "e2e-key-16-bytes";
constexpr const char *kDid = "E2E-PAIR";

std::string Sha256(const std::string &s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(md), len);
}

// Header (length, mode) then bytes from a generator seeded by the client.
std::string Pattern(int id, size_t size, char mode) {
    std::string p(size, '\0');
    std::mt19937 gen(static_cast<unsigned>(id) * 2654435761u + 1);
    for (size_t i = 9; i < size; ++i) p[i] = static_cast<char>(gen());
    uint64_t L = size;
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(L >> (8 * i));
    p[8] = mode;
    return p;
}

struct ClientResult {
    bool connected = false;
    std::string sentHash, gotHash;
    size_t got = 0;
    bool eofAfterEcho = true;  // mode 'S': the server's close reached the client
};

// One local client: sends its pattern (from a second thread), reads the echo
// back, then closes (mode 'C') or waits for the far end's close (mode 'S').
ClientResult RunClient(uint16_t port, int id, size_t size, char mode) {
    ClientResult r;
    const std::string data = Pattern(id, size, mode);
    r.sentHash = Sha256(data);
    int c = tt::ConnectLoopback(port);
    if (c < 0) return r;
    r.connected = true;
    std::thread writer([&] { tt::SendAll(c, data.data(), data.size()); });
    std::string back = tt::RecvN(c, data.size(), 60000);
    writer.join();
    r.got = back.size();
    r.gotHash = Sha256(back);
    if (mode == 'S') r.eofAfterEcho = tt::SeesEof(c, 10000);
    tsock::Close(c);
    return r;
}

TEST(TunnelEndToEnd, PatternsComeBackWholeAndNothingIsLeftOpen) {
    fakepl::Reset();
    testsupport::StderrCapture err;
    testsupport::StdoutCapture out;  // the wire events' newlines
    {
        // The first lookup may open and keep resolver files; not ours to count.
        st_SockAddr_In warm{};
        ResolveHostName("localhost", &warm);
    }
    const int fdsBefore = tt::CountFds();
    {
        tt::EchoServer echo1, echo2;
        ASSERT_TRUE(tt::AllowDeviceOpens({echo1.port(), echo2.port()}));
        tt::Responder responder;
        std::atomic<bool> authOk{false};
        const int32_t r = tt::ScriptPairedHandshake("user", "pw", kKey, &authOk);
        const uint16_t lp1 = tt::FreePort(), lp2 = tt::FreePort();
        const st_PortMap maps[2] = {{lp1, echo1.port()}, {lp2, echo2.port()}};
        ASSERT_EQ(QX_P2PTunnelAgent_Connect("user", "pw", kDid, "init", kKey, 2, maps), 1);
        ASSERT_TRUE(tt::DrainHandshake(r, 5000));
        EXPECT_TRUE(authOk.load());
        responder.Start(r, 2, kKey);
        ASSERT_TRUE(tt::WaitLine(err, tt::Fmt("Listen local prot OK: %d", lp2), 5000))
            << err.Text();
        P2PConn *conn = getP2PConnFromDID(kDid);
        ASSERT_NE(conn, nullptr);

        constexpr int kClients = 8;
        constexpr size_t kSize = 192 * 1024;
        std::vector<ClientResult> results(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            const uint16_t port = i % 2 == 0 ? lp1 : lp2;
            const char mode = (i / 2) % 2 == 0 ? 'C' : 'S';
            clients.emplace_back([&results, i, port, mode] {
                results[i] = RunClient(port, i, kSize + i * 1031, mode);
            });
        }
        for (auto &t : clients) t.join();
        for (int i = 0; i < kClients; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(results[i].connected);
            EXPECT_EQ(results[i].got, kSize + i * 1031);
            EXPECT_TRUE(results[i].gotHash == results[i].sentHash);
            EXPECT_TRUE(results[i].eofAfterEcho);
        }
        // Every wire was closed on both ends, whichever end closed it.
        EXPECT_TRUE(tt::WaitNoWires(conn->Tunnel.WireMap, responder.ts().WireMap, 10000));
        EXPECT_EQ(tt::CountLine(err.Text(),
                                "CMD_WIRE_OPEN_RESP - Add Socket to Local WireMap successful!\n"),
                  kClients);

        ASSERT_EQ(QX_P2PTunnelAgent_Disconnect(kDid), 1);
        EXPECT_TRUE(tt::WaitLine(err, "thread_P2P_Connect exit", 10000));
        responder.Stop();
    }
    fakepl::Reset();
    EXPECT_EQ(tt::CountFds(), fdsBefore);
}

}  // namespace

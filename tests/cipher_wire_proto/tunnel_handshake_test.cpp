// The handshake's two halves over channel 0 kept in memory: the bytes each
// side writes, the steps the agent reports, and the device's outcome for
// every way the agent's bytes can go wrong. The agent's failure rows, with
// their log lines and what follows, are the supervisor's tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P2PTunnel_Proto/tunnel_handshake.h"
#include "QX_P2PTunnelAgent.h"
#include "evp_ref.h"

namespace {

using evpref::Bytes;

const char kKey[17] = "hs-key";  // zero-filled to 16, as a slot keeps it

std::string Le(int32_t v) {
    uint8_t b[4];
    qx::Store<int32_t>(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

// What the other side sent, and what this side wrote. A read takes from the
// input; when it runs dry it times out.
struct Channel {
    std::string in;
    size_t off = 0;
    std::string written;
    int writes = 0;
    int failWrite = -1;  // the write (0-based) that fails with -5

    int32_t Write(const uint8_t *d, int32_t n) {
        if (writes++ == failWrite) return -5;
        written.append(reinterpret_cast<const char *>(d), static_cast<size_t>(n));
        return n;
    }
    int32_t ReadExact(uint8_t *b, int32_t n) {
        if (in.size() - off < static_cast<size_t>(n)) return P2P_ERR_TIME_OUT;
        in.copy(reinterpret_cast<char *>(b), static_cast<size_t>(n), off);
        off += static_cast<size_t>(n);
        return 0;
    }
};

class AgentIo final : public qx::AgentHandshakeIo {
   public:
    explicit AgentIo(Channel &c) : c_(c) {}
    int32_t Read(uint8_t *buf, int32_t *size, int32_t timeoutMs) override {
        EXPECT_EQ(timeoutMs, qx::kVersionTimeoutMs);
        return c_.ReadExact(buf, *size);
    }
    int32_t ReadExact(uint8_t *buf, int32_t len, int32_t timeoutMs) override {
        EXPECT_EQ(timeoutMs, qx::kHandshakeTimeoutMs);
        return c_.ReadExact(buf, len);
    }
    int32_t Write(const uint8_t *data, int32_t len) override { return c_.Write(data, len); }
    void Reached(qx::AgentStep step, const qx::AgentHandshake &) override { steps.push_back(step); }
    std::vector<qx::AgentStep> steps;

   private:
    Channel &c_;
};

TEST(AgentHandshake, WritesTheCredentialsThenTheSignedCount) {
    using S = qx::AgentStep;
    for (int8_t count : {int8_t{0}, int8_t{8}, int8_t{-1}}) {
        SCOPED_TRACE(count);
        Channel ch;
        ch.in = Bytes({0x04, 0x03, 0x02, 0x01}) + Le(0x02000004) + Bytes({0x00, 0xFF, 0xFF, 0xFF});
        AgentIo io(ch);
        const qx::AgentCredentials c{
            .user = "admin", .password = "pw", .key = kKey, .portMapNum = count};
        qx::AgentHandshake h;
        ASSERT_EQ(qx::RunAgentHandshake(io, c, &h), qx::AgentOutcome::Done);
        EXPECT_EQ(h.version, 0x01020304u);
        EXPECT_EQ(h.authResult, 0) << "only the first result byte counts";
        EXPECT_EQ(io.steps, (std::vector<S>{S::ReadingVersion, S::VersionRead, S::SendingAuth,
                                            S::AuthSent, S::Answered}));
        uint8_t auth[qx::kAuthMessageSize];
        qx::BuildAuthMessage("admin", "pw", kKey, auth);
        EXPECT_EQ(ch.written, std::string(reinterpret_cast<char *>(auth), sizeof auth) + Le(count));
    }
}

// ---- the device's side -----------------------------------------------------

class DeviceIo final : public qx::DeviceHandshakeIo {
   public:
    DeviceIo(Channel &c, qx::AuthDecision d, bool stopAtAuth)
        : c_(c), decision_(d), stopAtAuth_(stopAtAuth) {}
    int32_t Write(const uint8_t *data, int32_t len) override { return c_.Write(data, len); }
    int32_t ReadExact(uint8_t *buf, int32_t len, int32_t timeoutMs) override {
        EXPECT_EQ(timeoutMs, qx::kHandshakeTimeoutMs);
        if (stopAtAuth_) return qx::kHandshakeStopped;
        return c_.ReadExact(buf, len);
    }
    qx::AuthDecision Decide(const qx::AuthAttempt &a) override {
        claims.push_back(a.Check());
        return decision_;
    }
    std::vector<qx::AuthClaim> claims;

   private:
    Channel &c_;
    const qx::AuthDecision decision_;
    const bool stopAtAuth_;
};

std::string Auth(const char *user, const char *password) {
    uint8_t m[qx::kAuthMessageSize];
    qx::BuildAuthMessage(user, password, kKey, m);
    return std::string(reinterpret_cast<char *>(m), sizeof m);
}

TEST(DeviceHandshake, OutcomesAndWhatIsAnswered) {
    using A = qx::AuthDecision;
    using C = qx::AuthClaim;
    using O = qx::DeviceOutcome;
    const std::string version = Le(0x01010000);
    const std::string good = Auth("dev", "secret");
    std::string notAuth = good;
    notAuth[3] = 0x11;  // a CMD_WIRE_OPEN word in its place
    struct Row {
        const char *name;
        std::string in;
        A decision;
        int failWrite;
        bool stop;
        O outcome;
        std::vector<C> claims;
        std::string written;
        int32_t count = 0;
    };
    const std::string yes = version + Le(0x02000004) + Le(0);  // the version, then accepted
    const std::string no = version + Le(0x02000004) + Le(1);
    const std::string one = good + Le(1), wrong = Auth("dev", "secreT") + Le(1);
    const Row rows[] = {
        {"Accepted", good + Le(3), A::Accept, -1, false, O::Done, {C::Right}, yes, 3},
        {"CountEight", good + Le(8), A::Accept, -1, false, O::Done, {C::Right}, yes, 8},
        {"CountNine", good + Le(9), A::Accept, -1, false, O::BadCount, {C::Right}, yes, 9},
        {"CountNegative", good + Le(-1), A::Accept, -1, false, O::BadCount, {C::Right}, yes, -1},
        {"NoCount", good, A::Accept, -1, false, O::CountReadFailed, {C::Right}, yes, 0},
        {"WrongPassword", wrong, A::Refuse, -1, false, O::Refused, {C::WrongCredentials}, no, 0},
        {"NotAuthWord", notAuth + Le(1), A::Drop, -1, false, O::Dropped, {C::NotAuth}, version, 0},
        {"AuthIncomplete", good.substr(0, 19), A::Accept, -1, false, O::AuthTimeout, {}, version},
        {"VersionWriteFails", one, A::Accept, 0, false, O::VersionWriteFailed, {}, "", 0},
        {"AnswerLost", one, A::Accept, 1, false, O::AnswerWriteFailed, {C::Right}, version, 0},
        {"StopWhileWaiting", one, A::Accept, -1, true, O::Stopped, {}, version, 0},
    };
    // The key text's bytes past its length are not the key's.
    const std::string keyText = std::string(kKey) + "####";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Channel ch;
        ch.in = r.in;
        ch.failWrite = r.failWrite;
        DeviceIo io(ch, r.decision, r.stop);
        const qx::DeviceCredentials c{.user = "dev",
                                      .password = "secret",
                                      .key = keyText.data(),
                                      .keyLen = std::string(kKey).size()};
        qx::DeviceHandshake h;
        EXPECT_EQ(qx::RunDeviceHandshake(io, 0x01010000, c, &h), r.outcome);
        EXPECT_EQ(io.claims, r.claims);
        EXPECT_EQ(ch.written, r.written);
        EXPECT_EQ(h.portMapCount, r.count);
    }
}

}  // namespace

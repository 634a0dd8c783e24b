// The handshake's two halves (see tunnel_handshake.h for the exchange).
//
// Every buffer is fresh and zeroed for each handshake; the received CMD_AUTH
// and every plaintext credential block are wiped once the decision is made.
#include "P2PTunnel_Proto/tunnel_handshake.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "QX_P2PTunnelAgent.h"

namespace qx {

AgentOutcome RunAgentHandshake(AgentHandshakeIo &io, const AgentCredentials &c, AgentHandshake *h) {
    *h = AgentHandshake{};

    io.Reached(AgentStep::ReadingVersion, *h);
    uint8_t version[kVersionWordSize] = {};
    int32_t size = static_cast<int32_t>(sizeof version);
    h->r = io.Read(version, &size, kVersionTimeoutMs);
    // The size the read reports is not looked at: the word is what it left.
    h->version = Load<uint32_t>(version);
    io.Reached(AgentStep::VersionRead, *h);
    if (h->r == P2P_ERR_FINAL) return AgentOutcome::VersionFinal;

    io.Reached(AgentStep::SendingAuth, *h);
    uint8_t auth[kAuthMessageSize];
    BuildAuthMessage(c.user, c.password, c.key, auth);
    h->r = io.Write(auth, static_cast<int32_t>(sizeof auth));
    if (h->r < 0) return AgentOutcome::AuthWriteFailed;
    io.Reached(AgentStep::AuthSent, *h);

    uint8_t reply[kAuthRespMessageSize] = {};
    h->r = io.ReadExact(reply, static_cast<int32_t>(sizeof reply), kHandshakeTimeoutMs);
    if (h->r != 0) return AgentOutcome::AnswerReadFailed;
    const CommandHeader cmd = DecodeCommandWord(reply);
    if (cmd.code != CMD_AUTH_RESP) return AgentOutcome::NotAuthResp;
    if (cmd.word != kWordAuthResp) return AgentOutcome::AnswerSizeMismatch;
    // Only the first byte of the result field counts.
    h->authResult = static_cast<int8_t>(reply[kCmdWordSize]);
    io.Reached(AgentStep::Answered, *h);
    if (h->authResult != 0) return AgentOutcome::Refused;

    uint8_t count[kPortMapCountSize];
    Store<int32_t>(count, c.portMapNum);
    h->r = io.Write(count, static_cast<int32_t>(sizeof count));
    if (h->r < 0) return AgentOutcome::CountWriteFailed;
    return AgentOutcome::Done;
}

AuthClaim AuthAttempt::Check() const {
    if (Word() != kWordAuth) return AuthClaim::NotAuth;
    // The cipher reads a whole 16-byte key: the key text zero-filled, as the
    // agent fills its AESKey field (never the bytes past the text's end).
    uint8_t key[kAuthPayloadSize] = {};
    if (cred_.key != nullptr) std::memcpy(key, cred_.key, std::min(cred_.keyLen, sizeof key));
    uint8_t block[kAuthPayloadSize];
    std::memcpy(block, message_ + kCmdWordSize, sizeof block);
    AESDecodeDataIn(block, static_cast<uint32_t>(sizeof block), key);
    const bool same = AuthCredentialsMatch(block, cred_.user, cred_.password);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(key, sizeof key);
    return same ? AuthClaim::Right : AuthClaim::WrongCredentials;
}

DeviceOutcome RunDeviceHandshake(DeviceHandshakeIo &io, uint32_t versionWord,
                                 const DeviceCredentials &c, DeviceHandshake *h) {
    *h = DeviceHandshake{};

    uint8_t version[kVersionWordSize];
    Store<uint32_t>(version, versionWord);
    h->r = io.Write(version, static_cast<int32_t>(sizeof version));
    if (h->r < 0) return DeviceOutcome::VersionWriteFailed;

    uint8_t auth[kAuthMessageSize] = {};
    h->r = io.ReadExact(auth, static_cast<int32_t>(sizeof auth), kHandshakeTimeoutMs);
    if (h->r == kHandshakeStopped) return DeviceOutcome::Stopped;
    if (h->r == P2P_ERR_TIME_OUT) return DeviceOutcome::AuthTimeout;
    if (h->r != 0) return DeviceOutcome::AuthReadFailed;
    const AuthDecision d = io.Decide(AuthAttempt(auth, c));
    OPENSSL_cleanse(auth, sizeof auth);
    if (d == AuthDecision::Drop) return DeviceOutcome::Dropped;

    uint8_t resp[kAuthRespMessageSize];
    Store<uint32_t>(resp, kWordAuthResp);
    Store<int32_t>(resp + kCmdWordSize, d == AuthDecision::Accept ? 0 : 1);
    h->r = io.Write(resp, static_cast<int32_t>(sizeof resp));
    if (d != AuthDecision::Accept) return DeviceOutcome::Refused;
    if (h->r < 0) return DeviceOutcome::AnswerWriteFailed;

    uint8_t count[kPortMapCountSize] = {};
    h->r = io.ReadExact(count, static_cast<int32_t>(sizeof count), kHandshakeTimeoutMs);
    if (h->r == kHandshakeStopped) return DeviceOutcome::Stopped;
    if (h->r != 0) return DeviceOutcome::CountReadFailed;
    h->portMapCount = Load<int32_t>(count);
    if (h->portMapCount < 0 || h->portMapCount > MAX_PORT_MAP) return DeviceOutcome::BadCount;
    return DeviceOutcome::Done;
}

}  // namespace qx

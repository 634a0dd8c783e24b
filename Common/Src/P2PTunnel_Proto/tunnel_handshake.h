// The handshake on channel 0, both halves: the agent's (the supervisor runs
// it after each P2P connect) and the device's (the device program runs it on
// each accepted session). It runs once per session, before any framed
// message:
//
//   device -> agent   the version word, 4 unframed bytes
//   agent  -> device  CMD_AUTH, 20 bytes (the credential block, encrypted)
//   device -> agent   CMD_AUTH_RESP, 8 bytes (result field: first byte 0 =
//                     accepted)
//   agent  -> device  the port-map count, 4 unframed bytes (0..8)
//
// Each half is a function over a small I/O interface that returns an
// outcome; it logs nothing and keeps no state. The caller maps the outcome to
// its own states, log lines and penalty, and learns of each step as it is
// reached (the agent's log lines and records follow the steps).
#pragma once

#include <cstddef>
#include <cstdint>

#include "P2PTunnel_Proto/tunnel_proto.h"

namespace qx {

// The agent waits this long for the version word.
inline constexpr int32_t kVersionTimeoutMs = 5000;
// Every other read of the handshake, on either side, waits at most this long.
inline constexpr int32_t kHandshakeTimeoutMs = 10000;

// ---- the agent's side ------------------------------------------------------

// What the agent has learnt so far.
struct AgentHandshake {
    int32_t r = 0;          // the transport result of the last step taken
    uint32_t version = 0;   // the version word as the read left it (0 when nothing came)
    int8_t authResult = 0;  // the first byte of the answer's result field
};

// Steps, reported as they are reached.
enum class AgentStep {
    ReadingVersion,  // about to read the version word
    VersionRead,     // read: h.r its result (negative on failure), h.version
    SendingAuth,     // about to send CMD_AUTH
    AuthSent,        // sent; about to wait for the answer
    Answered,        // a well-formed CMD_AUTH_RESP came: h.authResult
};

enum class AgentOutcome {
    Done,                // the count is sent: the session is ready
    VersionFinal,        // the version read gave P2P_ERR_FINAL (h.r)
    AuthWriteFailed,     // h.r
    AnswerReadFailed,    // h.r: P2P_ERR_TIME_OUT, or the failure
    NotAuthResp,         // the answer's code is not CMD_AUTH_RESP
    AnswerSizeMismatch,  // the right code, but not the word 0x02000004
    Refused,             // h.authResult is not 0
    CountWriteFailed,    // h.r
};

// Channel 0 of the agent's new session.
class AgentHandshakeIo {
   public:
    virtual ~AgentHandshakeIo() = default;
    // Up to *size bytes within timeoutMs; *size says how many came. A
    // negative result is a failure.
    virtual int32_t Read(uint8_t *buf, int32_t *size, int32_t timeoutMs) = 0;
    // Exactly len bytes: 0, P2P_ERR_TIME_OUT when a byte did not come within
    // timeoutMs, or the failure.
    virtual int32_t ReadExact(uint8_t *buf, int32_t len, int32_t timeoutMs) = 0;
    // One message in one write; negative on failure.
    virtual int32_t Write(const uint8_t *data, int32_t len) = 0;
    virtual void Reached(AgentStep step, const AgentHandshake &h) = 0;
};

struct AgentCredentials {
    const char *user = nullptr;
    const char *password = nullptr;
    const void *key = nullptr;  // 16 bytes
    int8_t portMapNum = 0;      // sent as a signed 32-bit count
};

// A failed version read other than P2P_ERR_FINAL is carried on with the word
// as the read left it; everything else that fails ends the handshake.
AgentOutcome RunAgentHandshake(AgentHandshakeIo &io, const AgentCredentials &c, AgentHandshake *h);

// ---- the device's side -----------------------------------------------------

// ReadExact's result when the device is stopping (not a transport result).
inline constexpr int32_t kHandshakeStopped = 1;

enum class AuthClaim {
    Right,             // CMD_AUTH with the configured credentials
    WrongCredentials,  // CMD_AUTH with other credentials
    NotAuth,           // not the CMD_AUTH word
};

struct DeviceCredentials {
    const char *user = nullptr;
    const char *password = nullptr;
    const char *key = nullptr;  // the key text, at most 16 bytes used,
    size_t keyLen = 0;          // zero-filled to a block as the agent does
};

// A CMD_AUTH message as it arrived, until the decision on it is made.
class AuthAttempt {
   public:
    AuthAttempt(const uint8_t (&message)[kAuthMessageSize], const DeviceCredentials &c)
        : message_(message), cred_(c) {}
    uint32_t Word() const { return Load<uint32_t>(message_); }
    // Decrypts a copy of the block and compares it in constant time; wipes
    // the copy and the key block.
    AuthClaim Check() const;

   private:
    const uint8_t (&message_)[kAuthMessageSize];
    const DeviceCredentials &cred_;
};

enum class AuthDecision {
    Accept,  // answer 0 and go on to the count
    Refuse,  // answer 1, then end
    Drop,    // end without an answer
};

struct DeviceHandshake {
    int32_t r = 0;             // the transport result of the last step taken
    int32_t portMapCount = 0;  // as received
};

enum class DeviceOutcome {
    Done,                // h.portMapCount is 0..MAX_PORT_MAP
    Stopped,             // a read saw the device stopping
    VersionWriteFailed,  // h.r
    AuthTimeout,         // no whole CMD_AUTH within kHandshakeTimeoutMs
    AuthReadFailed,      // h.r
    Dropped,             // Decide said Drop
    Refused,             // Decide said Refuse; the answer was sent (h.r)
    AnswerWriteFailed,   // accepted, but the answer could not be sent (h.r)
    CountReadFailed,     // h.r: P2P_ERR_TIME_OUT, or the failure
    BadCount,            // h.portMapCount outside 0..MAX_PORT_MAP
};

// Channel 0 of an accepted session.
class DeviceHandshakeIo {
   public:
    virtual ~DeviceHandshakeIo() = default;
    virtual int32_t Write(const uint8_t *data, int32_t len) = 0;
    // Exactly len bytes within timeoutMs: 0, P2P_ERR_TIME_OUT, the failure,
    // or kHandshakeStopped.
    virtual int32_t ReadExact(uint8_t *buf, int32_t len, int32_t timeoutMs) = 0;
    // The decision on a whole CMD_AUTH. attempt.Check() says what it
    // carries; the device may decline to run it at all (Drop).
    virtual AuthDecision Decide(const AuthAttempt &attempt) = 0;
};

DeviceOutcome RunDeviceHandshake(DeviceHandshakeIo &io, uint32_t versionWord,
                                 const DeviceCredentials &c, DeviceHandshake *h);

}  // namespace qx

// Initialisation text and the device directory.
//
// Init text: at most 1024 characters, `key=value` pairs separated by ';'
// (empty pairs are skipped). Keys:
//   peer=DID@host:port[#FP]  a directory entry (repeatable); FP pins the device's key
//   dir=/path            directory file: one device a line, "DID host:port [FP]",
//                        '#' starts a comment; read afresh by every Connect. A line
//                        "identity PATH" names the client's own identity file
//                        (so no device can be called "identity" there)
//   identity=/path       device side: the PEM file with this device's key and certificate
//   authorized_clients=/path  device side: the client keys it accepts, one
//                        "FP NAME" a line (see ParseAuthorizedClients)
//   tls=off              plain sessions (only with a peer that says so too); tls=on is
//                        the default
//   listen=host:port     device side: address Listen binds
//   keepalive=S          ping an idle session every S seconds (1..3600, default 5)
//   timeout=S            a session silent for S seconds is broken (> keepalive, default 15)
//   connect_timeout=S    Connect gives up after S seconds (1..600, default 10)
//   max_sessions=N       device side: sessions Listen keeps open at once (1..1000, default 64)
//   window=K             receive window per channel in KiB (4..65536, default 256)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pl {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// FP: the base64url text (no padding) of the SHA-256 of the device's public
// key, 43 characters; empty when the entry pins nothing.
struct PeerEntry {
    std::string did;
    HostPort addr;
    std::string pin;
    bool pinMalformed = false;  // a third column that is not a fingerprint
};

constexpr size_t kMaxInitText = 1024;

struct Config {
    std::vector<PeerEntry> peers;
    std::string dirFile;
    std::string identityFile;
    std::string authorizedClientsFile;
    bool tls = true;
    bool hasListen = false;
    HostPort listen;
    int keepaliveSec = 5;
    int timeoutSec = 15;
    int connectTimeoutSec = 10;
    int maxSessions = 64;
    uint32_t windowBytes = 256 * 1024;
};

// Returns false when the text is too long, holds an unknown key or a
// malformed value.
bool ParseInit(const char *text, Config *out);

bool ParseHostPort(const std::string &s, HostPort *out);

// Looks did up in the peer= entries, then in the directory file. The
// directory's first line for did whose address parses wins.
bool LookupDid(const Config &cfg, const std::string &did, PeerEntry *out);

// The client identity file the directory names (its first "identity PATH"
// line, PATH taken to the end of the line and trimmed); empty when it names
// none or cannot be read.
std::string DirClientIdentity(const Config &cfg);

// One accepted client key.
struct AuthorizedClient {
    uint8_t key[32];   // the fingerprint, decoded
    std::string name;  // the administrator's name for it, for log lines
};

// The authorized clients file: one client a line, "FINGERPRINT NAME" (NAME
// the rest of the line, required); blank lines and lines whose first
// non-blank character is '#' are skipped. false with *err naming the
// 1-based line and what is wrong with it.
bool ParseAuthorizedClients(const std::string &text, std::vector<AuthorizedClient> *out,
                            std::string *err);

// True when text is a well-formed fingerprint (43 base64url characters that
// decode to 32 bytes); fills raw when not null.
bool DecodeFingerprint(const std::string &text, uint8_t raw[32]);
std::string EncodeFingerprint(const uint8_t raw[32]);

}  // namespace pl

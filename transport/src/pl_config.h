// Initialisation text and the device directory.
//
// Init text: at most 128 characters, `key=value` pairs separated by ';'
// (empty pairs are skipped). Keys:
//   peer=DID@host:port   a directory entry (repeatable)
//   dir=/path            directory file: one device a line, "DID host:port [fingerprint]",
//                        '#' starts a comment; read afresh by every Connect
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

struct PeerEntry {
    std::string did;
    HostPort addr;
};

struct Config {
    std::vector<PeerEntry> peers;
    std::string dirFile;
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

// Looks did up in the peer= entries, then in the directory file.
bool LookupDid(const Config &cfg, const std::string &did, HostPort *out);

}  // namespace pl

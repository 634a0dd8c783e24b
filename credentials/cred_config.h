// Configuration of P2PTurnCredentials: a TOML file (--config) and a flag for
// every key; a flag beats the file. The shared TURN secret comes only from
// its own file of mode 600 (secret_file), never from the command line or
// the configuration itself.
#pragma once

#include <string>
#include <vector>

#include "cred_issue.h"
#include "pl_rendezvous.h"

namespace qxcred {

struct Config {
    // The broker: the same keys, checks and credentials file format as the
    // device's (see pl_rendezvous.h).
    pl::nat::BrokerConfig broker;
    std::string secretFile;
    std::string secret;  // read from secretFile; the caller wipes it
    int ttl = kDefaultTtl;
    std::vector<std::string> turnServers;  // the uris of every answer
    std::string newSecret;                 // --new-secret FILE: write one there and exit
};

// Error: a line naming the setting has been printed; exit with *exitCode
// (2). Exit0: --help or --version printed. NewSecret: only cfg->newSecret
// is set.
enum class LoadResult { Ok, Exit0, Error, NewSecret };
LoadResult LoadConfig(int argc, char **argv, Config *cfg, int *exitCode);

inline constexpr int kExitConfig = 2;
// Peers use at most 8 relays (one ICE component's); 8 URIs also keep an
// answer well under the 4 KiB a peer takes.
inline constexpr size_t kMaxTurnServers = 8;
inline constexpr size_t kMinSecretLen = 16;
inline constexpr size_t kMaxSecretLen = 512;

// turn:HOST[:PORT][?transport=udp|tcp], HOST a name, dotted IPv4 or
// [IPv6]: the forms peers use (no turns:, TLS to the TURN server). False
// with *why.
bool CheckTurnUri(const std::string &uri, std::string *why);

// A shared secret: kMinSecretLen..kMaxSecretLen printable ASCII characters,
// no blanks (it goes on a line of the TURN server's configuration).
bool CheckSecret(const std::string &secret, std::string *why);

// Reads secret_file (mode 600) and checks its secret (CheckSecret). False
// with *why naming the setting and the file; *secret is wiped then.
bool ReadSecret(const std::string &file, std::string *secret, std::string *why);

}  // namespace qxcred

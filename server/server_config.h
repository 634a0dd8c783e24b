// Configuration of P2PTunnelServer: a TOML file, command-line flags and, for
// the two secrets, environment variables.
//
// Precedence: a flag beats the file; for the secrets an environment
// variable beats the file. Secrets are never taken from the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "P2PTunnel_Common/target_allow.h"

namespace qxsrv {

// One application server a peer may reach. A target given as a bare port
// allows that port on any loopback address (127.0.0.0/8); target_allow.h
// parses and matches them.
using Target = qx::AllowTarget;

struct Config {
    std::string did;
    std::string listen = "127.0.0.1:32100";  // transport listen address
    std::string transportOptions;            // extra init text, e.g. "keepalive=5;timeout=15"
    std::string identity;                    // the device identity file (key and certificate)
    std::string newIdentity;                 // --new-identity PATH: create it and exit
    std::string newSecret;                   // --new-secret DIR: write secrets there and exit
    std::string authorizedClients;           // the client keys accepted; empty: any
    // The peer-to-peer path (agents that know only the DID): the rendezvous
    // broker's servers (tls://host:port), its CA file, the broker
    // credentials file (mode 600), and STUN servers (host:port).
    std::vector<std::string> brokerUrls;
    std::string brokerCa, brokerCredentials;
    std::vector<std::string> stun;
    // TURN servers (HOST:PORT[?transport=udp|tcp]) for relayed candidates
    // and their long-term credentials file (mode 600). Without them, and
    // with a broker, short-lived credentials come from the broker.
    std::vector<std::string> turn;
    std::string turnCredentials;
    std::string user;
    std::string password;  // secret
    std::string aesKey;    // secret, 1..16 characters
    std::vector<Target> allow;
    int maxClients = 8;
    int penaltySeconds = 60;  // block after kPenaltyFailures failures within a minute
    bool allowRemoteTargets = false;
    // The configuration file, and the files it names that are used (the
    // setting and the path, a relative one taken from its folder).
    std::string configFile;
    std::vector<std::pair<std::string, std::string>> configFiles;

    // True when transport_options holds tls=off: plain sessions, no
    // identity needed.
    bool TlsOff() const;

    // The init text handed to the transport (with identity=PATH unless TLS
    // is off).
    std::string InitText() const;
};

inline constexpr int kPenaltyFailures = 5;
inline constexpr int kPenaltyWindowSeconds = 60;

// Error: a reason was printed. NewIdentity: --new-identity was given;
// only cfg->newIdentity and cfg->did are set (and checked). NewSecret:
// --new-secret was given; only cfg->newSecret is set.
enum class LoadResult { Ok, Exit0, Error, NewIdentity, NewSecret };

// The longest init text the transport accepts.
inline constexpr size_t kMaxInitText = 1024;

// Parses argv (and the file it names) into *cfg. On Exit0 (--help,
// --version) the text has been printed; on Error a reason has been printed
// to stderr. *exitCode is what main should return then.
LoadResult LoadConfig(int argc, char **argv, Config *cfg, int *exitCode);

// The protocol checks only the first 16 bytes of "user:password". Empty
// when the whole password is within them; otherwise the warning for the
// log: how many of the password's characters count (none when the user
// name fills the 16 bytes) and what protects the tunnel instead.
std::string UncheckedPasswordNote(const Config &cfg);

// False with *err naming the setting, the path and the configuration file
// when a file the configuration file names is not there.
bool CheckConfiguredFiles(const Config &cfg, std::string *err);

}  // namespace qxsrv

// Configuration of the P2PTunnelAgent program: flags for one device, or a
// TOML file for up to four. Secrets come from files or environment
// variables, never from the command line.
#pragma once

#include <string>
#include <vector>

#include "QX_P2PTunnelAgent.h"

namespace qxcli {

struct Device {
    std::string did;
    std::string user;
    std::string password;  // secret
    std::string aesKey;    // secret, 1..16 characters
    std::vector<st_PortMap> maps;
};

struct Config {
    // The transport's init text. The transport is initialised once per
    // process, so all devices share it.
    std::string init;
    // This agent's identity file (its client key), presented to every
    // device; empty: none (devices with authorized_clients refuse it).
    std::string identity;
    std::string newIdentity;  // --new-identity PATH: create it and exit
    std::vector<Device> devices;
};

// NewIdentity: --new-identity was given; only cfg->newIdentity is set.
enum class LoadResult { Ok, Exit0, Error, NewIdentity };

// Parses argv (and the configuration file it names). On Exit0 the help or
// version text was printed; on Error the reason was printed to stderr.
LoadResult LoadConfig(int argc, char **argv, Config *cfg, int *exitCode);

}  // namespace qxcli

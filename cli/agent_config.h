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
    // Where the identity setting came from, for messages: "--identity" or
    // "FILE: identity".
    std::string identitySetting;
    std::string initSetting;  // "--init" or "FILE: init"
    // Output: -v shows the library's log on standard error (time-stamped),
    // -q shows only errors. The log file: logFile empty for none;
    // logFileGiven when --log-file or log_file named it (so a failure to
    // open it is an error, not a note).
    int verbosity = 0;  // -1 quiet, 0 normal, 1 verbose
    std::string logFile;
    bool logFileGiven = false;
};

// Reads one port mapping "LOCAL:REMOTE". False with *why saying what is
// wrong with it (out of range, not a number, a host part).
bool ParsePortMap(const std::string &text, st_PortMap *m, std::string *why);

// NewIdentity: --new-identity was given; only cfg->newIdentity is set.
enum class LoadResult { Ok, Exit0, Error, NewIdentity };

// Parses argv (and the configuration file it names). On Exit0 the help or
// version text was printed; on Error the reason was printed to stderr.
LoadResult LoadConfig(int argc, char **argv, Config *cfg, int *exitCode);

}  // namespace qxcli

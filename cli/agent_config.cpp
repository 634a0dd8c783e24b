#include "agent_config.h"

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "agent_log.h"
#include "app_cli.h"
#include "app_os.h"
#include "app_support.h"

namespace qxcli {

namespace {

constexpr const char *kEnvPassword = "QX_PASSWORD";
constexpr const char *kEnvAesKey = "QX_AESKEY";

const char *kFooter = R"(One device from flags:
  P2PTunnelAgent --did DEMO-0001 --user admin --password-file pw --aes-key-file key \
      --init "peer=DEMO-0001@127.0.0.1:32100#FINGERPRINT" -L 8080:80 -L 2222:22
Up to four devices from a configuration file (see cli/P2PTunnelAgent.example.toml):
  P2PTunnelAgent --config agent.toml

Settings:
  --did        The device to reach (at most 32 characters).
  --user       User name for the device (at most 64 characters).
  password     Secret, at most 64 characters: QX_PASSWORD, --password-file, or
               password / password_file in the configuration file.
  AES key      Secret, 1 to 16 characters: QX_AESKEY, --aes-key-file, or
               aes_key / aes_key_file in the configuration file.
  --init       The transport's init text (at most 128 characters), e.g.
               "peer=DEMO-0001@127.0.0.1:32100#FINGERPRINT". Sessions are
               encrypted and the device is accepted only when its key
               matches FINGERPRINT, the 43 characters its server printed at
               P2PTunnelServer --new-identity (and logs at every start).
               Several pinned devices do not fit: use dir=FILE, a directory
               with one "DID HOST:PORT FINGERPRINT" a line; a device reached
               by its DID alone has "DID p2p FINGERPRINT" there, with the
               broker, stun and turn lines of docs/peer-to-peer.md.
               keepalive=S and timeout=S tune the link check; tls=off runs
               unencrypted, only with a server that says tls=off too. Shared
               by all devices.
  -L L:R       Forward local TCP port L (on 127.0.0.1) to port R of the
               device side's loopback. Up to 8 per device.
  --identity   This agent's identity file (key and certificate, mode 600), or
               'identity' in the configuration file: presented to every
               device as the agent's client key. A device whose server has
               authorized_clients accepts the agent only when that file
               lists the key's fingerprint. Make one once with
                 P2PTunnelAgent --new-identity PATH
               which prints the fingerprint (43 characters) alone on
               standard output, for the devices' administrators. The file
               is never overwritten. The transport takes it from the
               environment variable PEERLINK_CLIENT_IDENTITY, which this
               program sets (a directory file may name one instead, with a
               line "identity PATH").
  -v, -q       The library's log on standard error; only errors.
  --log-file   Where the library's log goes ("none": nowhere).

Environment variables win over files. A file holding a secret must not be
accessible to group or others (chmod 600).

Output: the status of each device on standard output (on a terminal one line
per device, refreshed in place and fitted to its width; otherwise one line per
change), with what is wrong: a local port it cannot listen on, the opens the
device refused, why it is reconnecting or retrying and since when. Messages
go to standard error. The library's own log goes to the log file
(--log-file, default $XDG_STATE_HOME/qx/P2PTunnelAgent.log or
~/.local/state/qx/P2PTunnelAgent.log; "none" keeps no log), each line with
its time; -v shows it on standard error instead (and in the file only when
--log-file names one), -q shows only errors. The transport's own lines
("PeerLink: ...", about keys, pins and the init text) are shown on standard
error too.

Every local port is checked before connecting: one that another program
holds is an error. A device whose connection cannot be made or is lost is
tried again with a backoff (1 s doubling to 30 s); refused credentials, an
unknown device, a missing pin, a device key that does not match its pin, a
device that does not accept this agent's key, or one side running without
TLS stop it with the reason. Ctrl-C (or SIGTERM) prints "stopping...",
disconnects every device and exits 0 within half a second; a second Ctrl-C
exits at once (status 130). The exit status is 1 when no device is left, 2
for a configuration or command-line error.

In a configuration file, relative paths (identity, password_file,
aes_key_file, log_file, and the init text's dir=) are taken from the
configuration file's folder.)";

// Always returns false, so the bool helpers can report and leave with one "return Fail(...)".
// LoadConfig ignores the result and returns LoadResult::Error itself.
bool Fail(const std::string &msg) {
    std::cerr << "P2PTunnelAgent: " << msg << "\n";
    return false;
}

}  // namespace

bool ParsePortMap(const std::string &text, st_PortMap *m, std::string *why) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        *why = "not LOCAL:REMOTE (e.g. 8080:80)";
        return false;
    }
    if (text.find(':', colon + 1) != std::string::npos) {
        *why =
            "a host part is not supported: the device decides where a port leads (REMOTE is a "
            "port the device allows); write LOCAL:REMOTE, e.g. 8080:80";
        return false;
    }
    uint16_t l = 0, r = 0;
    if (!qxapp::ParsePortNamed(text.substr(0, colon), "local port", &l, why) ||
        !qxapp::ParsePortNamed(text.substr(colon + 1), "remote port", &r, why))
        return false;
    m->LocalPort = l;
    m->RemotePort = r;
    return true;
}

namespace {

// A missing key counts as success and leaves *out as it was, so callers pass empty strings and the
// later checks decide whether the setting was required. Only a key that is present with another
// type, such as user = 5, is an error.
bool GetString(const toml::table &tbl, const std::string &where, const char *key,
               std::string *out) {
    const toml::node *n = tbl.get(key);
    if (n == nullptr) return true;
    std::optional<std::string> v = n->value<std::string>();
    if (!v) return Fail(where + ": '" + key + "' must be a string");
    *out = *v;
    return true;
}

// A secret from the environment, the configuration file (its file
// setting, then its value) or the flag's file. `fileSetting` names where
// cfgFile came from ("agent.toml: device 1: password_file").
// *from names where the secret came from, for what is said about it later.
bool Secret(const char *what, const char *env, const std::string &flagFile, const char *flag,
            const std::string &cfgFile, const std::string &fileSetting, const std::string &cfgValue,
            const std::string &where, std::string *out, std::string *from) {
    if (qxapp::SecretFromEnv(env, out)) {
        *from = env;
        return true;
    }
    std::string err;
    if (!cfgFile.empty()) {
        *from = fileSetting;
        if (!qxapp::ReadSecretFile(cfgFile, out, &err)) return Fail(fileSetting + ": " + err);
        return true;
    }
    if (!cfgValue.empty()) {
        *from = where;
        *out = cfgValue;
        return true;
    }
    if (!flagFile.empty()) {
        *from = flag;
        if (!qxapp::ReadSecretFile(flagFile, out, &err))
            return Fail(std::string(flag) + ": " + err);
        return true;
    }
    return Fail(where + ": no " + what + " given (set " + env + ", or use " + flag + ")");
}

// One device as written by the user, before any limit is checked. An empty string means "not
// given", and 'where' is the prefix that lets later errors point at the device, e.g. "agent.toml:
// device 2".
struct RawDevice {
    std::string where;
    std::string did, user, password, aesKey, passwordFile, aesKeyFile;
    std::vector<std::string> forward;
};

struct FileValues {
    std::string init, identity, logFile;
    bool hasLogFile = false;
};

// A path of the configuration file, taken from the file's folder when it is
// relative.
std::string FromConfigDir(const std::string &configFile, const std::string &path) {
    namespace fs = std::filesystem;
    if (path.empty() || fs::path(path).is_absolute()) return path;
    std::error_code ec;
    fs::path base = fs::absolute(fs::path(configFile), ec).parent_path();
    if (ec) return path;
    return (base / path).lexically_normal().string();
}

// The init text with a relative dir= taken from the configuration file's
// folder. False when the result no longer fits the library's 128
// characters.
bool InitFromConfigDir(const std::string &configFile, std::string *init) {
    std::string out, dir;
    size_t pos = 0;
    for (;;) {
        size_t semi = init->find(';', pos);
        std::string item = init->substr(pos, semi == std::string::npos ? semi : semi - pos);
        if (item.rfind("dir=", 0) == 0) {
            dir = FromConfigDir(configFile, item.substr(4));
            item = "dir=" + dir;
        }
        out += item;
        if (semi == std::string::npos) break;
        out += ';';
        pos = semi + 1;
    }
    if (out.size() > 128)
        return Fail(configFile + ": init: its dir= path, taken from the configuration file's " +
                    "folder, is " + dir + ": the init text is then " + std::to_string(out.size()) +
                    " characters, more than 128; give the directory file's path shorter or "
                    "absolute");
    *init = out;
    return true;
}

bool ReadFile(const std::string &path, FileValues *fv, std::vector<RawDevice> *out) {
    toml::table tbl;
    try {
        tbl = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        return Fail(path + ":" + std::to_string(e.source().begin.line) + ": " +
                    std::string(e.description()));
    }
    for (auto &&[k, v] : tbl) {
        (void)v;
        if (k.str() != "init" && k.str() != "device" && k.str() != "identity" &&
            k.str() != "log_file")
            return Fail(path + ": unknown setting '" + std::string(k.str()) + "'");
    }
    if (!GetString(tbl, path, "init", &fv->init) ||
        !GetString(tbl, path, "identity", &fv->identity) ||
        !GetString(tbl, path, "log_file", &fv->logFile))
        return false;
    fv->hasLogFile = tbl.get("log_file") != nullptr;
    fv->identity = FromConfigDir(path, fv->identity);
    if (fv->logFile != "none") fv->logFile = FromConfigDir(path, fv->logFile);
    if (!InitFromConfigDir(path, &fv->init)) return false;
    const toml::node *devs = tbl.get("device");
    const toml::array *arr = devs != nullptr ? devs->as_array() : nullptr;
    if (arr == nullptr || arr->empty()) return Fail(path + ": no [[device]] tables");
    bool secrets = false;
    int index = 0;
    for (const toml::node &n : *arr) {
        ++index;
        const toml::table *d = n.as_table();
        RawDevice rd;
        rd.where = path + ": device " + std::to_string(index);
        if (d == nullptr) return Fail(rd.where + " is not a table");
        static const std::set<std::string> kKeys = {
            "did", "user", "password", "aes_key", "password_file", "aes_key_file", "forward"};
        for (auto &&[k, v] : *d) {
            (void)v;
            if (kKeys.count(std::string(k.str())) == 0)
                return Fail(rd.where + ": unknown setting '" + std::string(k.str()) + "'");
        }
        if (!GetString(*d, rd.where, "did", &rd.did) ||
            !GetString(*d, rd.where, "user", &rd.user) ||
            !GetString(*d, rd.where, "password", &rd.password) ||
            !GetString(*d, rd.where, "aes_key", &rd.aesKey) ||
            !GetString(*d, rd.where, "password_file", &rd.passwordFile) ||
            !GetString(*d, rd.where, "aes_key_file", &rd.aesKeyFile))
            return false;
        rd.passwordFile = FromConfigDir(path, rd.passwordFile);
        rd.aesKeyFile = FromConfigDir(path, rd.aesKeyFile);
        if (!rd.password.empty() || !rd.aesKey.empty()) secrets = true;
        if (const toml::node *f = d->get("forward")) {
            const toml::array *fa = f->as_array();
            if (fa == nullptr)
                return Fail(rd.where + ": 'forward' must be a list of \"LOCAL:REMOTE\"");
            for (const toml::node &e : *fa) {
                std::optional<std::string> s = e.value<std::string>();
                if (!s) return Fail(rd.where + ": 'forward' must be a list of \"LOCAL:REMOTE\"");
                rd.forward.push_back(*s);
            }
        }
        out->push_back(std::move(rd));
    }
    if (secrets) {
        std::string err;
        if (!qxapp::CheckPrivateFile(path, &err)) return Fail(err);
    }
    return true;
}

// A file the configuration names must be there: the message names the
// setting, the file and what to do.
bool FileThere(const std::string &setting, const char *what, const std::string &path,
               const char *hint) {
    bool regular = false;
    uint64_t size = 0;
    std::string err;
    if (!qxapp::os::FileSize(path, &regular, &size, &err))
        return Fail(setting + ": " + what + path + ": " + err + hint);
    if (!regular) return Fail(setting + ": " + what + path + " is not a regular file" + hint);
    return true;
}

// The directory file of an init text (dir=FILE), or empty.
std::string DirOf(const std::string &init) {
    size_t pos = 0;
    std::string dir;
    while (pos <= init.size()) {
        size_t semi = init.find(';', pos);
        if (semi == std::string::npos) semi = init.size();
        std::string item = init.substr(pos, semi - pos);
        if (item.rfind("dir=", 0) == 0) dir = item.substr(4);
        pos = semi + 1;
    }
    return dir;
}

}  // namespace

LoadResult LoadConfig(int argc, char **argv, Config *cfg, int *exitCode) {
    *exitCode = 2;
    // Secrets never come from the command line: an option that would take
    // one is refused by name, its value never repeated.
    if (const std::string why = qxapp::SecretOptionText(argc, argv); !why.empty()) {
        Fail(why);
        return LoadResult::Error;
    }
    CLI::App app{"P2PTunnelAgent - forwards local TCP ports to a device through the P2P tunnel."};
    app.footer(kFooter);
    app.get_formatter()->column_width(30);
    app.allow_extras();
    std::string configFile, did, user, passwordFile, aesKeyFile, init, identity, newIdentity,
        logFile;
    std::vector<std::string> forward;
    bool verbose = false, quiet = false;
    app.add_option("-c,--config", configFile, "Configuration file for up to 4 devices (TOML)");
    auto *oDid = app.add_option("--did", did, "Device identifier");
    app.add_option("--user", user, "User name");
    app.add_option("--password-file", passwordFile, "File holding the password (mode 600)");
    app.add_option("--aes-key-file", aesKeyFile, "File holding the AES key text (mode 600)");
    auto *oInit = app.add_option("--init", init, "Transport init text");
    auto *oL = app.add_option("-L,--forward", forward, "LOCAL:REMOTE port mapping (up to 8)");
    auto *oIdentity = app.add_option("--identity", identity,
                                     "This agent's identity file: its client key (mode 600)");
    auto *oNewIdentity = app.add_option("--new-identity", newIdentity,
                                        "Create a new agent identity file, print its fingerprint "
                                        "and exit");
    app.add_flag("-v,--verbose", verbose, "Show the library's log on standard error");
    app.add_flag("-q,--quiet", quiet, "Show only errors");
    auto *oLogFile =
        app.add_option("--log-file", logFile, "Where the library's log goes (\"none\": nowhere)");
    app.set_version_flag("--version", "P2PTunnelAgent " QX_VERSION_TEXT);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) {
            *exitCode = app.exit(e);
            return LoadResult::Exit0;
        }
        Fail(qxapp::ParseErrorText(app, e) + "; see --help");
        return LoadResult::Error;
    }
    // Extras are reported by their option names only: a value that follows
    // an unknown option may be anything, a secret too.
    if (const std::string why = qxapp::ExtraArgumentText(app.remaining()); !why.empty()) {
        Fail(why + "; see --help");
        return LoadResult::Error;
    }
    if (verbose && quiet) {
        Fail("-v and -q contradict each other: give one");
        return LoadResult::Error;
    }
    cfg->verbosity = verbose ? 1 : quiet ? -1 : 0;

    if (oNewIdentity->count()) {
        if (newIdentity.empty()) {
            Fail("--new-identity needs a file name");
            return LoadResult::Error;
        }
        cfg->newIdentity = newIdentity;
        return LoadResult::NewIdentity;
    }

    std::vector<RawDevice> raw;
    FileValues fv;
    if (!configFile.empty()) {
        if (oDid->count() || oL->count()) {
            Fail("--did and -L describe one device; with --config every device is in the file");
            return LoadResult::Error;
        }
        if (!FileThere("--config", "", configFile, "")) return LoadResult::Error;
        if (!ReadFile(configFile, &fv, &raw)) return LoadResult::Error;
        for (RawDevice &rd : raw)
            if (rd.user.empty()) rd.user = user;
    } else {
        if (did.empty()) {
            Fail("give --did (with --user, --init and -L) or --config; see --help");
            return LoadResult::Error;
        }
        RawDevice rd;
        rd.where = "command line";
        rd.did = did;
        rd.user = user;
        rd.forward = forward;
        raw.push_back(rd);
    }
    cfg->init = oInit->count() ? init : fv.init;
    const bool fromFlags = configFile.empty();
    const std::string initSetting =
        oInit->count() || fromFlags ? "--init" : configFile + ": init";
    cfg->initSetting = initSetting;
    cfg->identity = oIdentity->count() ? identity : fv.identity;
    cfg->identitySetting =
        oIdentity->count() || fromFlags ? "--identity" : configFile + ": identity";
    if (oLogFile->count()) {
        cfg->logFile = logFile;
        cfg->logFileGiven = true;
    } else if (fv.hasLogFile) {
        cfg->logFile = fv.logFile;
        cfg->logFileGiven = true;
    } else if (cfg->verbosity <= 0) {
        cfg->logFile = DefaultLogPath();
    }
    if (cfg->logFile == "none") cfg->logFile.clear();
    if (!qxapp::IsPrintable(cfg->identity)) {
        Fail("the identity file's name must be printable");
        return LoadResult::Error;
    }
    if (cfg->init.empty() || cfg->init.size() > 128 || !qxapp::IsPrintable(cfg->init)) {
        Fail(initSetting +
             ": the transport init text is required, at most 128 printable "
             "characters (it is " +
             std::to_string(cfg->init.size()) + ")");
        return LoadResult::Error;
    }
    const std::string dir = DirOf(cfg->init);
    if (!dir.empty() && !FileThere(initSetting, "the directory file (dir=) ", dir, ""))
        return LoadResult::Error;
    if (!cfg->identity.empty() && !FileThere(cfg->identitySetting, "", cfg->identity,
                                             " (make one with P2PTunnelAgent --new-identity PATH)"))
        return LoadResult::Error;
    if (raw.size() > MAX_P2P_CONN) {
        Fail("at most " + std::to_string(MAX_P2P_CONN) + " devices");
        return LoadResult::Error;
    }
    std::set<std::string> dids;
    std::set<uint16_t> locals;
    for (RawDevice &rd : raw) {
        Device d;
        d.did = rd.did;
        if (d.did.empty() || d.did.size() > 32 || !qxapp::IsPrintable(d.did)) {
            Fail(rd.where + ": a DID of 1 to 32 printable characters is required");
            return LoadResult::Error;
        }
        if (!dids.insert(d.did).second) {
            Fail(rd.where + ": device " + d.did + " is listed twice");
            return LoadResult::Error;
        }
        d.user = rd.user;
        if (d.user.empty() || d.user.size() > 64 || !qxapp::IsPrintable(d.user)) {
            Fail(rd.where + ": a user name of 1 to 64 printable characters is required (--user)");
            return LoadResult::Error;
        }
        std::string passwordFrom, keyFrom;
        if (!Secret("password", kEnvPassword, passwordFile, "--password-file", rd.passwordFile,
                    rd.where + ": password_file", rd.password, rd.where, &d.password,
                    &passwordFrom) ||
            !Secret("AES key", kEnvAesKey, aesKeyFile, "--aes-key-file", rd.aesKeyFile,
                    rd.where + ": aes_key_file", rd.aesKey, rd.where, &d.aesKey, &keyFrom))
            return LoadResult::Error;
        qxapp::Wipe(rd.password);
        qxapp::Wipe(rd.aesKey);
        if (d.password.size() > 64) {
            Fail(passwordFrom + ": the password is longer than 64 characters");
            return LoadResult::Error;
        }
        if (d.aesKey.empty() || d.aesKey.size() > 16) {
            Fail(keyFrom + ": the AES key must be 1 to 16 characters");
            return LoadResult::Error;
        }
        if (rd.forward.size() > MAX_PORT_MAP) {
            Fail(rd.where + ": at most " + std::to_string(MAX_PORT_MAP) + " port mappings");
            return LoadResult::Error;
        }
        const std::string mapSetting = configFile.empty() ? "-L " : rd.where + ": forward ";
        for (const std::string &f : rd.forward) {
            st_PortMap m;
            std::string why;
            if (!ParsePortMap(f, &m, &why)) {
                Fail(mapSetting + "'" + f + "': " + why);
                return LoadResult::Error;
            }
            if (!locals.insert(m.LocalPort).second) {
                Fail(mapSetting + "'" + f + "': local port " + std::to_string(m.LocalPort) +
                     " is mapped twice");
                return LoadResult::Error;
            }
            d.maps.push_back(m);
        }
        cfg->devices.push_back(std::move(d));
    }
    *exitCode = 0;
    return LoadResult::Ok;
}

}  // namespace qxcli

/*
 * Builds the server's settings from the command line, a TOML file, the environment and defaults,
 * and renders them as the transport's init text. LoadConfig drives it: it parses the flags, leaves
 * early for the two create-a-file modes, reads the file into FileValues, lets flags override it,
 * then checks the result and fetches the secrets. The merge has to come before the checks, because
 * TlsOff and InitText work on the merged fields. Problems are printed to standard error where they
 * are found, and the first one ends the load.
 */
#include "server_config.h"

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

#include "P2PTunnel_Proto/tunnel_proto.h"
#include "app_cli.h"
#include "app_os.h"
#include "app_support.h"

namespace qxsrv {

namespace {

constexpr const char *kEnvPassword = "QX_PASSWORD";
constexpr const char *kEnvAesKey = "QX_AESKEY";

// Printed below the option list by --help. The limits in it are plain text, while LoadConfig tests
// against numbers of its own, so a changed limit has to be changed in both places.
const char *kFooter = R"(Settings (flag / key in the configuration file):
  did               The device identifier this server answers for (at most 32
                    printable characters). Agents name it in their connect.
  listen            Transport listen address HOST:PORT (default 127.0.0.1:32100).
                    Use 0.0.0.0:PORT to accept agents from other machines.
  identity          The device identity file: its private key and certificate
                    (mode 600). Sessions are encrypted (TLS 1.3) and agents
                    check the device by the fingerprint of this key. Required
                    unless transport_options holds tls=off. Create it once:
                      P2PTunnelServer --new-identity PATH --did DID
                    which prints the fingerprint agents pin, e.g. in their
                    init text peer=DID@HOST:PORT#FINGERPRINT.
  authorized_clients  File of the client keys accepted, one "FINGERPRINT NAME"
                    a line ('#' comments, blank lines allowed): each agent makes
                    its key once with P2PTunnelAgent --new-identity PATH, which
                    prints the fingerprint to add here. An agent whose key is
                    not listed, or that has none, is refused in the TLS
                    handshake (before any credentials are read) and counts as
                    a failed authentication of its address. The file is read
                    again when it changes and on SIGHUP. Without it any agent
                    key (or none) is accepted, and the server says so at start.
  broker_url        The rendezvous broker for agents that know only the DID
                    (their directory line "DID p2p FINGERPRINT"): one server
                    tls://HOST:PORT or a list of the cluster's servers. With
                    it the device registers its DID with the broker and is
                    reached peer to peer (ICE, then QUIC over UDP) beside the
                    TCP listen address. Needs broker_ca, broker_credentials
                    and the identity.
  broker_ca         PEM file of the CA(s) the broker servers' certificates chain to.
  broker_credentials  File with the device's broker user and password
                    ("user = NAME" and "password = SECRET" lines, mode 600).
  stun              STUN servers HOST:PORT (a list) for the server-reflexive
                    address behind a NAT. Without it only host addresses are
                    offered (enough on one LAN).
  turn              TURN servers HOST:PORT[?transport=udp|tcp] (a list; udp by
                    default, tcp for networks that block UDP) that relay the
                    session when no direct path exists (symmetric NATs,
                    firewalls). A second server is used when the first is down.
                    Needs turn_credentials. Without turn settings the device
                    asks the broker's credential service for short-lived
                    credentials and its list of servers.
  turn_credentials  File with the long-term TURN user and password ("user =
                    NAME" and "password = SECRET" lines, mode 600).
  transport_options Extra transport settings appended to the init text, e.g.
                    "keepalive=5;timeout=15" (ping an idle session every 5 s,
                    declare it broken after 15 s of silence). "tls=off" runs
                    plain, unencrypted sessions (the agents must say tls=off
                    too); then no identity is needed.
  user              The user name agents must present (at most 64 characters).
  password          Secret. From QX_PASSWORD, --password-file, password_file or
                    password in the configuration file (at most 64 characters).
  aes_key           Secret, 1 to 16 characters: the key of the control messages
                    and credentials. From QX_AESKEY, --aes-key-file, aes_key_file
                    or aes_key in the configuration file.
  allow             Application servers a peer may reach, HOST:PORT or a bare
                    PORT (that port on loopback). Repeatable. Nothing else is
                    ever connected to; the default allows nothing.
  allow_remote_targets  Permit allow entries off loopback (default false).
  max_clients       Sessions served at once, 1..64 (default 8). Only
                    authenticated sessions count: one that has not yet sent
                    the right credentials (it has 10 s) holds no slot. Of
                    those, at most 2 from one address and 32 in all wait at
                    once; more are refused at once.
  penalty_seconds   After 5 failed authentications from one address within a
                    minute, sessions from it are refused for this long
                    (default 60; 0 switches the penalty off). Every session
                    that ends before it authenticates is a failure: wrong
                    credentials, a time-out, a dropped or malformed session.

--new-secret DIR writes a new random password (24 characters) and AES key
(16 characters, the most the key takes) into DIR/password and DIR/aeskey,
each of mode 600 (existing files are never overwritten), for password_file
and aes_key_file here and --password-file and --aes-key-file at the agent.
A missing DIR is made (mode 700); its parent folder must exist.

--new-identity PATH --did DID writes a new identity (an Ed25519 key and a
self-signed certificate naming DID, mode 600) to PATH, which must not exist,
prints its fingerprint alone on standard output and exits.

Secrets are never taken from the command line. Environment variables win over
the configuration file. A file that holds a secret (the configuration file
with password/aes_key in it, a secret file, the identity file) must not be
accessible to group or others (chmod 600); otherwise the server refuses to
start.
Only the first 16 bytes of "user:password" take part in the authentication:
with user "admin", only the first 10 characters of the password count. What
protects a tunnel is the device's pinned key, the authorized_clients list
and the allow list; the credentials and the AES key are a second lock.
Relative file names in the configuration file are taken from its folder.

See server/P2PTunnelServer.example.toml for a commented configuration file.
SIGINT or SIGTERM stops the server: every session is closed cleanly.)";

// Returns false in every case, so a bool function can print and give up in one statement: return
// Fail(...). LoadConfig ignores the value and returns its own result code.
bool Fail(const std::string &msg) {
    std::cerr << "P2PTunnelServer: " << msg << "\n";
    return false;
}

// What the configuration file says, kept apart from Config until the flags have been applied. An
// empty string or list stands for "not given", so user = "" in the file is the same as no user
// line.
struct FileValues {
    bool present = false;
    std::string did, listen, transportOptions, identity, authorizedClients, user, password, aesKey;
    std::string passwordFile, aesKeyFile;
    std::string brokerCa, brokerCredentials;
    std::vector<std::string> brokerUrls, stun, turn;
    std::string turnCredentials;
    bool hasAllow = false;
    std::vector<std::string> allow;
    // Filled by ReadFile for non-empty names only. LoadConfig compares these paths with the final
    // settings to see which of them a flag has replaced.
    std::vector<std::pair<std::string, std::string>> files;  // setting, path (resolved)
    // -1 stands for "not given", since 0 has a meaning of its own: penalty_seconds = 0 switches
    // the penalty off.
    int64_t maxClients = -1, penaltySeconds = -1;
    // -1 when the key is missing, otherwise 0 for false and 1 for true.
    int allowRemote = -1;
};

// A missing key is a success that leaves *out as it was; only a value of the wrong type fails. So
// user = 5 is refused, not turned into the text "5".
bool GetString(const toml::table &tbl, const char *key, std::string *out) {
    const toml::node *n = tbl.get(key);
    if (n == nullptr) return true;
    std::optional<std::string> v = n->value<std::string>();
    if (!v) return Fail(std::string("configuration: '") + key + "' must be a string");
    *out = *v;
    return true;
}

bool GetInt(const toml::table &tbl, const char *key, int64_t *out) {
    const toml::node *n = tbl.get(key);
    if (n == nullptr) return true;
    // The type is tested first because value<int64_t>() also converts: without this test 8.0 or
    // true would pass as an integer.
    if (!n->is_integer())
        return Fail(std::string("configuration: '") + key + "' must be an integer");
    *out = *n->value<int64_t>();
    return true;
}

// A string or a list of strings.
bool GetStrings(const toml::table &tbl, const char *key, std::vector<std::string> *out) {
    const toml::node *n = tbl.get(key);
    if (n == nullptr) return true;
    // A single string becomes a list of one, so stun = "a:1" and stun = ["a:1"] mean the same. An
    // empty list leaves *out empty, like a missing key.
    if (std::optional<std::string> v = n->value<std::string>()) {
        out->push_back(*v);
        return true;
    }
    const toml::array *arr = n->as_array();
    const std::string bad =
        std::string("configuration: '") + key + "' must be a string or a list of strings";
    if (arr == nullptr) return Fail(bad);
    for (const toml::node &el : *arr) {
        std::optional<std::string> v = el.value<std::string>();
        // Elements before the bad one are already in *out, so the list counts only when the result
        // is true.
        if (!v) return Fail(bad);
        out->push_back(*v);
    }
    return true;
}

// A file name given in the configuration file at configPath: relative ones
// are taken from that file's folder.
std::string ResolveBeside(const std::string &configPath, const std::string &name) {
    std::filesystem::path p(name);
    // An empty name has to stay empty, since that means "not set"; joined to the folder it would
    // become the folder's own path and look like a setting.
    if (p.is_absolute() || name.empty()) return name;
    std::filesystem::path dir = std::filesystem::path(configPath).parent_path();
    // A configuration file named without a folder, such as "server.toml", lies in the working
    // directory, where the relative name already points. With "/etc/p2p/server.toml" the name
    // "id.pem" becomes "/etc/p2p/id.pem" below.
    if (dir.empty()) return name;
    return (dir / p).string();
}

// Reads the file in steps that depend on each other: syntax, unknown names, types, then
// permissions and file names. A false result has already been reported, and *fv may then be partly
// filled.
bool ReadFile(const std::string &path, FileValues *fv) {
    toml::table tbl;
    try {
        tbl = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        return Fail(path + ":" + std::to_string(e.source().begin.line) + ": " +
                    std::string(e.description()));
    }
    // Has to match the keys read further down. A key read there but missing here is refused as
    // unknown before its value is looked at; a key listed only here would be accepted and then
    // ignored.
    static const std::set<std::string> kKeys = {"did",
                                                "listen",
                                                "transport_options",
                                                "identity",
                                                "user",
                                                "password",
                                                "aes_key",
                                                "password_file",
                                                "aes_key_file",
                                                "allow",
                                                "max_clients",
                                                "penalty_seconds",
                                                "allow_remote_targets",
                                                "authorized_clients",
                                                "broker_url",
                                                "broker_ca",
                                                "broker_credentials",
                                                "stun",
                                                "turn",
                                                "turn_credentials"};
    // An unknown name is an error, so that a mistyped "penalty_second" stops the start and does
    // not quietly leave the default in force.
    for (auto &&[k, v] : tbl) {
        (void)v;
        if (kKeys.count(std::string(k.str())) == 0)
            return Fail(path + ": unknown setting '" + std::string(k.str()) + "'");
    }
    fv->present = true;
    // The chain stops at the first failure, so one wrong value gives one message. The later reads
    // are then skipped.
    if (!GetString(tbl, "did", &fv->did) || !GetString(tbl, "listen", &fv->listen) ||
        !GetString(tbl, "transport_options", &fv->transportOptions) ||
        !GetString(tbl, "identity", &fv->identity) ||
        !GetString(tbl, "authorized_clients", &fv->authorizedClients) ||
        !GetString(tbl, "user", &fv->user) || !GetString(tbl, "password", &fv->password) ||
        !GetString(tbl, "aes_key", &fv->aesKey) ||
        !GetString(tbl, "password_file", &fv->passwordFile) ||
        !GetString(tbl, "aes_key_file", &fv->aesKeyFile) ||
        !GetInt(tbl, "max_clients", &fv->maxClients) ||
        !GetInt(tbl, "penalty_seconds", &fv->penaltySeconds) ||
        !GetStrings(tbl, "broker_url", &fv->brokerUrls) ||
        !GetString(tbl, "broker_ca", &fv->brokerCa) ||
        !GetString(tbl, "broker_credentials", &fv->brokerCredentials) ||
        !GetStrings(tbl, "stun", &fv->stun) || !GetStrings(tbl, "turn", &fv->turn) ||
        !GetString(tbl, "turn_credentials", &fv->turnCredentials))
        return false;
    if (const toml::node *n = tbl.get("allow_remote_targets")) {
        // Tested before value<bool>(), which would also convert an integer, so that
        // allow_remote_targets = 1 is refused.
        if (!n->is_boolean())
            return Fail("configuration: 'allow_remote_targets' must be true or false");
        fv->allowRemote = *n->value<bool>() ? 1 : 0;
    }
    if (const toml::node *n = tbl.get("allow")) {
        const toml::array *arr = n->as_array();
        // Stricter than GetStrings: allow = "8080" is refused and has to be written ["8080"]. A
        // bare number in the list, [8080], fails in the loop below.
        if (arr == nullptr) return Fail("configuration: 'allow' must be a list of strings");
        fv->hasAllow = true;
        for (const toml::node &el : *arr) {
            std::optional<std::string> s = el.value<std::string>();
            if (!s) return Fail("configuration: 'allow' must be a list of strings");
            fv->allow.push_back(*s);
        }
    }
    // Only a file that holds a secret itself has to be private; one that merely names secret files
    // may be readable by others. The contents decide this, so the test comes after parsing.
    if ((!fv->password.empty() || !fv->aesKey.empty())) {
        std::string err;
        if (!qxapp::CheckPrivateFile(path, &err)) return Fail(err);
    }
    // The files the configuration names: a relative name is taken from the
    // configuration file's folder (so the file works from any directory).
    const std::pair<const char *, std::string *> files[] = {
        {"identity", &fv->identity},          {"authorized_clients", &fv->authorizedClients},
        {"password_file", &fv->passwordFile}, {"aes_key_file", &fv->aesKeyFile},
        {"broker_ca", &fv->brokerCa},         {"broker_credentials", &fv->brokerCredentials}};
    // Each pointer leads into *fv, so the resolved name replaces the one written in the file. The
    // copy in fv->files keeps the setting's name beside it for later messages.
    for (const auto &[key, value] : files) {
        if (value->empty()) continue;
        *value = ResolveBeside(path, *value);
        fv->files.emplace_back(key, *value);
    }
    return true;
}

// A secret from, in this order: the environment, a secret file named by a
// flag, a secret file named in the configuration, the configuration itself.
bool ResolveSecret(const char *what, const char *env, const std::string &flagFile,
                   const std::string &cfgFile, const std::string &cfgValue, std::string *out,
                   const std::string &configPath) {
    // The environment wins even over a file named by a flag, and then no file is opened, so a
    // wrong --password-file goes unreported while QX_PASSWORD is set.
    if (qxapp::SecretFromEnv(env, out)) return true;
    std::string err;
    // Only one file is tried. With a flag given the configuration's file is passed over, and if
    // the chosen file cannot be used the call fails: it never falls back to a value written in the
    // configuration, which might be a different secret.
    const std::string &file = !flagFile.empty() ? flagFile : cfgFile;
    if (!file.empty()) {
        if (qxapp::ReadSecretFile(file, out, &err)) return true;
        if (!flagFile.empty()) return Fail(err);
        // The messages tell the two secrets apart by the exact text "password" in what; with other
        // texts they speak of the AES key settings.
        const char *key = std::string(what) == "password" ? "password_file" : "aes_key_file";
        return Fail(configPath + ": " + key + ": " + err +
                    " (relative names are taken from the configuration file's folder)");
    }
    // Last in order. ReadFile has already refused a configuration file with a secret in it that
    // group or others can access.
    if (!cfgValue.empty()) {
        *out = cfgValue;
        return true;
    }
    return Fail(std::string("no ") + what + " given: set " + env + ", or use --" +
                (std::string(what) == "password" ? "password-file" : "aes-key-file") +
                " or the configuration file");
}

// HOST:PORT or HOST:PORT?transport=udp|tcp (the transport checks it again).
bool ValidTurn(const std::string &v) {
    // Only the two exact spellings of the query pass, so "?transport=TCP" and "?transport=tcp&x=1"
    // are refused.
    size_t q = v.find('?');
    if (q != std::string::npos) {
        std::string query = v.substr(q);
        if (query != "?transport=udp" && query != "?transport=tcp") return false;
    }
    std::string host;
    uint16_t port = 0;
    // For "host:3478?transport=tcp" q is 9 and substr leaves "host:3478". Without a '?' q is npos,
    // and substr takes the whole text.
    return qxapp::SplitHostPort(v.substr(0, q), &host, &port) && !host.empty() && port != 0;
}

}  // namespace

// Looks for a whole item between semicolons, not for a piece of text. In "keepalive=5;tls=off" the
// first item ends at 11, the next starts at 12 and matches; "xtls=off" or "tls=off " with a blank
// does not.
bool Config::TlsOff() const {
    size_t start = 0;
    // start may equal the size, for an empty text or after a trailing ';'. That is a valid
    // position for compare and gives one empty item; start then passes the size and the loop ends.
    while (start <= transportOptions.size()) {
        size_t end = transportOptions.find(';', start);
        if (end == std::string::npos) end = transportOptions.size();
        if (transportOptions.compare(start, end - start, "tls=off") == 0) return true;
        start = end + 1;
    }
    return false;
}

// Settings are joined by ';' and the entries of a list by ','. Nothing is escaped, which is why
// LoadConfig refuses these characters in the values before the text is used.
std::string Config::InitText() const {
    std::string t = "listen=" + listen;
    // With TLS off the identity is left out even when one is configured, so the init text does not
    // name a key file that plain sessions have no use for.
    if (!identity.empty() && !TlsOff()) t += ";identity=" + identity;
    if (!authorizedClients.empty() && !TlsOff()) t += ";authorized_clients=" + authorizedClients;
    // Puts the comma before each entry but the first: {"a:1", "b:2"} becomes "a:1,b:2".
    auto list = [](const std::vector<std::string> &v) {
        std::string out;
        for (const auto &i : v) out += (out.empty() ? "" : ",") + i;
        return out;
    };
    if (!brokerUrls.empty()) t += ";broker_url=" + list(brokerUrls);
    if (!brokerCa.empty()) t += ";broker_ca=" + brokerCa;
    if (!brokerCredentials.empty()) t += ";broker_credentials=" + brokerCredentials;
    if (!stun.empty()) t += ";stun=" + list(stun);
    if (!turn.empty()) t += ";turn=" + list(turn);
    if (!turnCredentials.empty()) t += ";turn_credentials=" + turnCredentials;
    // Added as written and last; the text may itself hold several key=value items.
    if (!transportOptions.empty()) t += ";" + transportOptions;
    return t;
}

// Tells the operator how much of the password counts, in a form that depends on the length of the
// user name. An empty result means that all of it is checked.
std::string UncheckedPasswordNote(const Config &cfg) {
    const size_t checked = qx::kAuthPayloadSize;
    // The 1 is the ':' between the two. With the 16 bytes named in the help text, "admin" and a
    // 10-character password make exactly 16 and need no note; an 11th character brings one.
    if (cfg.user.size() + 1 + cfg.password.size() <= checked) return "";
    const std::string protect =
        "; what protects the tunnel is the device's pinned key, authorized_clients and the "
        "allow list";
    const std::string bytes = std::to_string(checked);
    // Has to come before the subtraction below: with a user name of 16 characters or more, 16 -
    // size - 1 would wrap around to a huge size_t. A name of 15 characters fills the 16 bytes with
    // its ':' and leaves 0.
    if (cfg.user.size() + 1 >= checked)
        return "no character of the password is checked: the user name (" +
               std::to_string(cfg.user.size()) + " characters) and its ':' fill the first " +
               bytes + " bytes of \"user:password\", all the protocol checks" + protect;
    // At least 1 here. "admin" leaves 16 - 5 - 1 = 10 characters; a 14-character name leaves 1,
    // for which the wording below turns singular.
    const size_t counted = checked - cfg.user.size() - 1;
    return "only the first " +
           (counted == 1 ? std::string("character") : std::to_string(counted) + " characters") +
           " of the password " + (counted == 1 ? "is" : "are") +
           " checked (the protocol checks the first " + bytes + " bytes of \"user:password\")" +
           protect;
}

// Looks at the files in cfg.configFiles, which LoadConfig fills with names that came from the
// configuration file and are still in use. The message can therefore name the file, the setting
// and the path together. It stops at the first problem, and an empty list passes.
bool CheckConfiguredFiles(const Config &cfg, std::string *err) {
    for (const auto &[key, path] : cfg.configFiles) {
        bool regular = false;
        uint64_t size = 0;
        std::string why;
        if (!qxapp::os::FileSize(path, &regular, &size, &why)) {
            *err = cfg.configFile + ": " + key + ": " + path + ": " + why +
                   " (relative names are taken from the configuration file's folder)";
            return false;
        }
        // A name can exist and still be a folder or a device, so finding it is not enough.
        if (!regular) {
            *err = cfg.configFile + ": " + key + ": " + path + " is not a regular file";
            return false;
        }
    }
    return true;
}

// The result tells the caller what to do next. NewSecret and NewIdentity return before the merge,
// with only the fields of that request set in *cfg; the full set of settings is there only with
// Ok. *exitCode is 0 for Ok and CLI11's own value for help and version; otherwise it holds 2.
LoadResult LoadConfig(int argc, char **argv, Config *cfg, int *exitCode) {
    CLI::App app{
        "P2PTunnelServer - the device side of the P2P tunnel: authenticates agents "
        "and forwards their connections to the allowed application servers."};
    app.footer(kFooter);
    app.get_formatter()->column_width(34);

    std::string configFile, did, listen, transportOptions, identity, newIdentity, user,
        passwordFile, aesKeyFile, authorizedClients;
    std::vector<std::string> allow, brokerUrls, stun, turn;
    std::string brokerCa, brokerCredentials, turnCredentials;
    // The numbers are read as text and checked below, so a message can say
    // what is wrong with them in the program's words.
    std::string maxClients, penaltySeconds;
    bool allowRemote = false;
    // Stray arguments are collected in app.remaining() and not thrown as a parse error, so that
    // ExtraArgumentText can word the message after parsing.
    app.allow_extras();
    app.add_option("-c,--config", configFile, "Configuration file (TOML)");
    // The option pointers are kept for count(), which tells a flag that was given from one that
    // was not. The text alone could not: --user "" is a given flag with an empty value, and it
    // replaces the file's user.
    auto *oDid = app.add_option("--did", did, "Device identifier to answer for");
    auto *oListen = app.add_option("--listen", listen, "Transport listen address HOST:PORT");
    auto *oTransport = app.add_option("--transport-options", transportOptions,
                                      "Extra transport init text (key=value;...)");
    auto *oIdentity = app.add_option("--identity", identity,
                                     "Device identity file: key and certificate (mode 600)");
    auto *oNewIdentity = app.add_option("--new-identity", newIdentity,
                                        "Create a new identity file for --did, print its "
                                        "fingerprint and exit");
    std::string newSecret;
    auto *oNewSecret = app.add_option("--new-secret", newSecret,
                                      "Write a new random password and AES key into files "
                                      "password and aeskey (mode 600) in this folder (made, mode "
                                      "700, when missing) and exit");
    auto *oAuthorized = app.add_option("--authorized-clients", authorizedClients,
                                       "File of the client keys accepted (FINGERPRINT NAME a "
                                       "line)");
    auto *oBrokerUrl = app.add_option("--broker-url", brokerUrls,
                                      "Rendezvous broker server tls://HOST:PORT (repeatable)");
    auto *oBrokerCa = app.add_option("--broker-ca", brokerCa, "CA file of the broker servers");
    auto *oBrokerCred = app.add_option("--broker-credentials", brokerCredentials,
                                       "Broker user and password file (mode 600)");
    auto *oStun = app.add_option("--stun", stun, "STUN server HOST:PORT (repeatable)");
    auto *oTurn =
        app.add_option("--turn", turn, "TURN server HOST:PORT[?transport=udp|tcp] (repeatable)");
    auto *oTurnCred = app.add_option("--turn-credentials", turnCredentials,
                                     "TURN user and password file (mode 600)");
    auto *oUser = app.add_option("--user", user, "User name agents must present");
    // No pointer is kept for the two secret files, because ResolveSecret goes by whether the name
    // is empty.
    app.add_option("--password-file", passwordFile, "File holding the password (mode 600)");
    app.add_option("--aes-key-file", aesKeyFile, "File holding the AES key text (mode 600)");
    auto *oAllow = app.add_option("--allow", allow,
                                  "Allowed target HOST:PORT or PORT (repeatable; replaces the "
                                  "file's list)");
    auto *oMax = app.add_option("--max-clients", maxClients, "Sessions served at once (1..64)");
    auto *oPenalty =
        app.add_option("--penalty-seconds", penaltySeconds,
                       "How long a source with 5 failed authentications is refused (0..86400)");
    auto *oRemote =
        app.add_flag("--allow-remote-targets", allowRemote, "Permit allowed targets off loopback");
    app.set_version_flag("--version", "P2PTunnelServer " QX_VERSION_TEXT);

    // A secret on the command line is visible to every local user (the
    // process list): such options do not exist, and say what to use. No
    // message repeats a value from the command line: a mistyped option's
    // value may be a secret.
    *exitCode = 2;
    // Looks at argv before CLI11 does, so that a secret option gets this explanation and not a
    // general parse error.
    if (const std::string why = qxapp::SecretOptionText(argc, argv); !why.empty()) {
        Fail(why);
        return LoadResult::Error;
    }
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers have to stand before the general one, or --help would end as an error. app.exit
        // prints the text and returns the status.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        *exitCode = app.exit(e);
        return LoadResult::Exit0;
    } catch (const CLI::CallForVersion &e) {
        *exitCode = app.exit(e);
        return LoadResult::Exit0;
    } catch (const CLI::ParseError &e) {
        // Every command-line mistake is a configuration error: exit status
        // 2, whatever CLI11's own code for it.
        Fail(qxapp::ParseErrorText(app, e) + "; see --help");
        *exitCode = 2;
        return LoadResult::Error;
    }
    *exitCode = 2;
    if (const std::string why = qxapp::ExtraArgumentText(app.remaining()); !why.empty()) {
        Fail(why + "; see --help");
        return LoadResult::Error;
    }
    // Done ahead of the two modes below, so a wrong --config name is reported with them too. A
    // folder is refused here, before the TOML parser gets to see it.
    if (!configFile.empty()) {
        bool regular = false;
        uint64_t size = 0;
        std::string why;
        if (!qxapp::os::FileSize(configFile, &regular, &size, &why)) {
            Fail("--config: " + configFile + ": " + why);
            return LoadResult::Error;
        }
        if (!regular) {
            Fail("--config: " + configFile + " is not a regular file");
            return LoadResult::Error;
        }
    }

    // The modes that only create files leave here, since they must work before a usable
    // configuration exists. When both are given, --new-secret is the one carried out.
    if (oNewSecret->count()) {
        // count() is 1 for --new-secret "" as well, for example when a shell variable is empty, so
        // the text needs its own test.
        if (newSecret.empty()) {
            Fail("--new-secret needs a folder to write the password and AES key files into");
            return LoadResult::Error;
        }
        cfg->newSecret = newSecret;
        return LoadResult::NewSecret;
    }

    if (oNewIdentity->count()) {
        // The flag wins over the file. The whole file has to be valid although only its did is
        // wanted, and the secret texts that came along are overwritten right after.
        if (!configFile.empty() && !oDid->count()) {
            FileValues fvDid;
            if (!ReadFile(configFile, &fvDid)) return LoadResult::Error;
            did = fvDid.did;
            qxapp::Wipe(fvDid.password);
            qxapp::Wipe(fvDid.aesKey);
        }
        // IsPrintable accepts a blank (0x20), hence the separate search for one.
        if (did.empty() || did.size() > 32 || !qxapp::IsPrintable(did) ||
            did.find(' ') != std::string::npos) {
            Fail(
                "--new-identity needs the device's DID: --did DID (1 to 32 printable "
                "characters, no blank)");
            return LoadResult::Error;
        }
        if (newIdentity.empty()) {
            Fail("--new-identity needs a file name");
            return LoadResult::Error;
        }
        cfg->did = did;
        cfg->newIdentity = newIdentity;
        return LoadResult::NewIdentity;
    }

    FileValues fv;
    // Without a configuration file fv keeps its "not given" values, and the merge below works
    // unchanged.
    if (!configFile.empty() && !ReadFile(configFile, &fv)) return LoadResult::Error;

    // The pattern for the settings that follow: a flag that was given replaces the file's value.
    // Lists are replaced whole, not joined, so one --stun flag hides every stun entry of the file.
    cfg->did = oDid->count() ? did : fv.did;
    // Unlike the others, listen is left alone when neither source names it, so the default already
    // in *cfg survives.
    if (oListen->count()) {
        cfg->listen = listen;
    } else if (!fv.listen.empty()) {
        cfg->listen = fv.listen;
    }
    cfg->transportOptions = oTransport->count() ? transportOptions : fv.transportOptions;
    cfg->identity = oIdentity->count() ? identity : fv.identity;
    cfg->authorizedClients = oAuthorized->count() ? authorizedClients : fv.authorizedClients;
    cfg->user = oUser->count() ? user : fv.user;
    cfg->brokerUrls = oBrokerUrl->count() ? brokerUrls : fv.brokerUrls;
    cfg->brokerCa = oBrokerCa->count() ? brokerCa : fv.brokerCa;
    cfg->brokerCredentials = oBrokerCred->count() ? brokerCredentials : fv.brokerCredentials;
    cfg->stun = oStun->count() ? stun : fv.stun;
    cfg->turn = oTurn->count() ? turn : fv.turn;
    cfg->turnCredentials = oTurnCred->count() ? turnCredentials : fv.turnCredentials;
    int64_t number = 0;
    std::string why;
    // With the flag given, the file's number is not looked at, not even for its range.
    if (oMax->count()) {
        if (!qxapp::ParseNumber(maxClients, 1, 64, &number, &why)) {
            Fail("--max-clients: " + why);
            return LoadResult::Error;
        }
        cfg->maxClients = static_cast<int>(number);
    } else if (fv.maxClients >= 0) {
        // max_clients = 0 in the file is a given value, not a missing one, so it gets this far and
        // is refused.
        if (fv.maxClients < 1 || fv.maxClients > 64) {
            Fail("configuration: max_clients must be 1..64");
            return LoadResult::Error;
        }
        cfg->maxClients = static_cast<int>(fv.maxClients);
    }
    if (oPenalty->count()) {
        if (!qxapp::ParseNumber(penaltySeconds, 0, 86400, &number, &why)) {
            Fail("--penalty-seconds: " + why);
            return LoadResult::Error;
        }
        cfg->penaltySeconds = static_cast<int>(number);
    } else if (fv.penaltySeconds >= 0) {
        // The branch has already ruled out negative numbers, so only the upper end is tested. 0 is
        // valid and turns the penalty off.
        if (fv.penaltySeconds > 86400) {
            Fail("configuration: penalty_seconds must be 0..86400");
            return LoadResult::Error;
        }
        cfg->penaltySeconds = static_cast<int>(fv.penaltySeconds);
    }
    // The flag can only switch this on; there is no way to take back a true in the file from the
    // command line.
    cfg->allowRemoteTargets = oRemote->count() ? true : fv.allowRemote == 1;
    // The file's names that a flag did not replace.
    cfg->configFile = configFile;
    // Leaves out names that a flag has replaced, since a file no longer in use need not exist. The
    // comparison is by text, on the resolved path that ReadFile stored. The two secret files have
    // no field in Config and get a null pointer.
    for (const auto &[key, path] : fv.files) {
        const std::string *used = key == "identity"             ? &cfg->identity
                                  : key == "authorized_clients" ? &cfg->authorizedClients
                                  : key == "broker_ca"          ? &cfg->brokerCa
                                  : key == "broker_credentials" ? &cfg->brokerCredentials
                                                                : nullptr;
        // (The secret files are read below, and a failure names them there.)
        const bool tlsFile = key == "identity" || key == "authorized_clients";
        // With TLS off the identity is not used, so a missing one must not stop the start. TlsOff
        // can be asked here because transportOptions was merged above.
        if (used != nullptr && *used == path && !(tlsFile && cfg->TlsOff()))
            cfg->configFiles.emplace_back(key, path);
    }

    // Checks.
    if (cfg->did.empty() || cfg->did.size() > 32 || !qxapp::IsPrintable(cfg->did)) {
        Fail("a DID of 1 to 32 printable characters is required (--did or 'did')");
        return LoadResult::Error;
    }
    std::string host;
    uint16_t port = 0;
    if (!qxapp::SplitHostPort(cfg->listen, &host, &port) || host.empty()) {
        const size_t colon = cfg->listen.rfind(':');
        if (colon != std::string::npos && colon > 0 &&
            !qxapp::ParsePortNamed(cfg->listen.substr(colon + 1), "port", &port, &why)) {
            Fail("listen address '" + cfg->listen + "': " + why);
        } else {
            Fail("listen address must be HOST:PORT, got '" + cfg->listen + "'");
        }
        return LoadResult::Error;
    }
    // A ';' ends an item of the init text: a file named "id.pem;tls=off" would add a setting of
    // its own and switch encryption off.
    if (cfg->identity.find(';') != std::string::npos || !qxapp::IsPrintable(cfg->identity)) {
        Fail("the identity file's name must be printable and hold no ';'");
        return LoadResult::Error;
    }
    if (cfg->authorizedClients.find(';') != std::string::npos ||
        !qxapp::IsPrintable(cfg->authorizedClients)) {
        Fail("the authorized clients file's name must be printable and hold no ';'");
        return LoadResult::Error;
    }
    // Refused and not ignored: InitText drops the list when TLS is off, and the server would then
    // accept agents without the key check the operator asked for.
    if (!cfg->authorizedClients.empty() && cfg->TlsOff()) {
        Fail(
            "authorized_clients needs TLS: client keys are checked in the TLS handshake "
            "(transport_options holds tls=off)");
        return LoadResult::Error;
    }
    {
        // Gathers each value that goes into the init text for this path, so that one loop can
        // check them all. Settings not given are empty and pass.
        std::vector<std::pair<const char *, std::string>> names = {
            {"broker_ca", cfg->brokerCa}, {"broker_credentials", cfg->brokerCredentials}};
        for (const auto &u : cfg->brokerUrls) names.emplace_back("broker_url", u);
        for (const auto &u : cfg->stun) names.emplace_back("stun", u);
        for (const auto &u : cfg->turn) names.emplace_back("turn", u);
        names.emplace_back("turn_credentials", cfg->turnCredentials);
        for (const auto &[key, v] : names) {
            // The ',' matters here because InitText joins lists with it: a single value "a:1,b:2"
            // would be read back as two servers.
            if (v.find_first_of(";,") != std::string::npos || !qxapp::IsPrintable(v)) {
                Fail(std::string(key) + ": each value must be printable and hold no ';' or ','");
                return LoadResult::Error;
            }
        }
        // One of the three broker settings is enough to show that the peer-to-peer path is wanted,
        // and the next test then asks for all of them. Past that test, any being true means that
        // all three are set.
        const bool any =
            !cfg->brokerUrls.empty() || !cfg->brokerCa.empty() || !cfg->brokerCredentials.empty();
        if (any &&
            (cfg->brokerUrls.empty() || cfg->brokerCa.empty() || cfg->brokerCredentials.empty())) {
            Fail(
                "the peer-to-peer path needs broker_url, broker_ca and broker_credentials "
                "together");
            return LoadResult::Error;
        }
        for (const auto &u : cfg->turn) {
            if (!ValidTurn(u)) {
                Fail("turn: '" + u + "' is not HOST:PORT or HOST:PORT?transport=udp|tcp");
                return LoadResult::Error;
            }
        }
        // Unequal means that just one of the two is there. The message names the missing half.
        if (cfg->turn.empty() != cfg->turnCredentials.empty()) {
            Fail(cfg->turn.empty()
                     ? "turn_credentials needs the TURN servers (turn) it is for"
                     : "turn needs turn_credentials (the long-term TURN user and password)");
            return LoadResult::Error;
        }
        if (!cfg->turn.empty() && !any) {
            Fail(
                "turn is for the peer-to-peer path: it needs broker_url, broker_ca and "
                "broker_credentials");
            return LoadResult::Error;
        }
        // Only existence and permissions are tested; the user and password in the file are not
        // read here.
        if (!cfg->turnCredentials.empty()) {
            std::string err;
            if (!qxapp::CheckPrivateFile(cfg->turnCredentials, &err)) {
                Fail("turn_credentials: " + err);
                return LoadResult::Error;
            }
        }
        if (any && cfg->TlsOff()) {
            Fail("the peer-to-peer path needs TLS (transport_options holds tls=off)");
            return LoadResult::Error;
        }
    }
    // Measured on the assembled text, since many short values can add up to too much. It is also
    // the only check for unprintable characters in listen and transportOptions, which were not
    // tested one by one.
    if (cfg->InitText().size() > kMaxInitText || !qxapp::IsPrintable(cfg->InitText())) {
        Fail("listen address, identity and transport options make an init text of more than " +
             std::to_string(kMaxInitText) + " characters");
        return LoadResult::Error;
    }
    // The ':' separates the two parts of "user:password". If the name could hold one, user "a:b"
    // with password "c" and user "a" with password "b:c" would give the same bytes.
    if (cfg->user.empty() || cfg->user.size() > 64 || !qxapp::IsPrintable(cfg->user) ||
        cfg->user.find(':') != std::string::npos) {
        Fail(
            "a user name of 1 to 64 printable characters without ':' is required (--user or "
            "'user')");
        return LoadResult::Error;
    }
    // Comes after the checks of the other settings, so secrets are fetched only for a
    // configuration that is otherwise acceptable. A failure of the password keeps the AES key from
    // being tried, which leaves one message.
    if (!ResolveSecret("password", kEnvPassword, passwordFile, fv.passwordFile, fv.password,
                       &cfg->password, configFile) ||
        !ResolveSecret("AES key", kEnvAesKey, aesKeyFile, fv.aesKeyFile, fv.aesKey, &cfg->aesKey,
                       configFile)) {
        return LoadResult::Error;
    }
    // The final values are in *cfg by now, so the file's copies are overwritten and not left in
    // memory for the rest of the load.
    qxapp::Wipe(fv.password);
    qxapp::Wipe(fv.aesKey);
    // No test for an empty password is needed: each source in ResolveSecret has to give at least
    // one character to succeed. The message leaves out the text itself.
    if (cfg->password.size() > 64) {
        Fail("the password is longer than 64 characters");
        return LoadResult::Error;
    }
    if (cfg->aesKey.empty() || cfg->aesKey.size() > 16) {
        Fail("the AES key must be 1 to 16 characters");
        return LoadResult::Error;
    }
    // One --allow flag replaces the file's whole list. With neither given the loop does not run,
    // and cfg->allow gets no entries.
    const std::vector<std::string> &targets = oAllow->count() ? allow : fv.allow;
    for (const std::string &t : targets) {
        Target target;
        if (!qx::ParseAllowTarget(t, &target)) {
            // A port that is there but wrong is told as such; otherwise the
            // text is not a target at all.
            const size_t colon = t.rfind(':');
            const std::string portText = colon == std::string::npos ? t : t.substr(colon + 1);
            const bool bare = colon == std::string::npos &&
                              portText.find_first_not_of("0123456789") == std::string::npos;
            uint16_t p = 0;
            // Chooses between two messages. "99999" is all digits and "localhost:99999" has a
            // colon, so both are told what is wrong with the port. "myhost" has neither, and in
            // "nohost:80" the port is fine, so both end at the general message below.
            if ((colon != std::string::npos || bare) &&
                !qxapp::ParsePortNamed(portText, "port", &p, &why)) {
                Fail("allowed target '" + t + "': " + why);
                return LoadResult::Error;
            }
            Fail("allowed target '" + t + "' is not HOST:PORT or PORT (or HOST does not resolve)");
            return LoadResult::Error;
        }
        // Tested on the parsed target, so a host name is judged by what it stands for and not by
        // how it is spelled.
        if (!qx::TargetOnLoopback(target) && !cfg->allowRemoteTargets) {
            Fail("allowed target '" + t +
                 "' is not on loopback; set allow_remote_targets to "
                 "permit it");
            return LoadResult::Error;
        }
        cfg->allow.push_back(target);
    }
    *exitCode = 0;
    // The identity, authorized clients and broker files have only been named so far, not opened.
    // CheckConfiguredFiles looks at those that came from the configuration file.
    return LoadResult::Ok;
}

}  // namespace qxsrv

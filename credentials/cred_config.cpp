/*
 * Turns the command line and an optional TOML file into a checked Config, or prints one line
 * saying what is wrong. LoadConfig parses the flags, has ReadFile collect the file's values in a
 * FileValues, lays the given flags over them, and only then checks the merged result, so a value
 * meets the same checks wherever it came from. The secret file is read last. ReadSecret,
 * CheckSecret and CheckTurnUri keep no state, so they can also be called after start-up, as a
 * reload does with ReadSecret.
 */
#include "cred_config.h"

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include <cctype>
#include <iostream>
#include <optional>
#include <set>

#include "app_cli.h"
#include "app_support.h"

namespace qxcred {

namespace {

// Printed by --help below the options. The limits and defaults in this text (60..86400, 1200, 1 to
// 8, 16 to 512, 1 KiB) are typed by hand, so a change to the constants in cred_issue.h or
// cred_config.h has to be repeated here.
const char *kFooter = R"(Settings (flag / key in the configuration file):
  broker_url        The broker: one server tls://HOST:PORT or a list of the
                    cluster's servers (the flag repeats). The service
                    reconnects on its own when a server goes, to any of them.
  broker_ca         PEM file of the CA(s) the broker servers' certificates chain to.
  broker_credentials  File with the service's own broker user and password
                    ("user = NAME" and "password = SECRET" lines, mode 600),
                    the same format as the devices' files. The broker must let
                    that user subscribe to turn.cred.* and answer requests:
                      { user: "svc-turncred", permissions: {
                          publish: { deny: [">"] }, subscribe: { allow: ["turn.cred.*"] },
                          allow_responses: { max: 1, expires: "10s" } } }
                    and each device or client publish to its own subject only,
                    turn.cred.dev-<DID> or turn.cred.cli-<NAME>: the subject
                    is then the asker's identity, vouched for by the broker.
  secret_file       File holding the secret shared with the TURN servers
                    (coturn's use-auth-secret / static-auth-secret), mode 600:
                    16 to 512 printable characters without blanks. Make one
                    with --new-secret FILE.
  ttl               Seconds a credential stays valid, 60..86400 (default 1200).
  turn_servers      The TURN servers every answer names, 1 to 8 (a list; the
                    flag repeats), e.g. "turn:turn1.example.net:3478?transport=udp"
                    and "turn:turn1.example.net:3478?transport=tcp". HOST is a
                    name the peers resolve, a dotted IPv4 address or [IPv6].

The service answers each request on turn.cred.<user> (queue group turncred:
run as many replicas as you like, each request is answered by one) with
  {"username":"<expiry>:<user>","password":"<base64(HMAC-SHA1(secret, username))>",
   "ttl":1200,"uris":[...]}
and a malformed subject or a request over 1 KiB with {"error":"..."}.

--new-secret FILE writes a new random secret to FILE (mode 600; an existing
file is never overwritten) and prints how to give coturn the same secret.

The secret is never logged and never taken from the command line. A
configuration error exits with status 2 and a line naming the setting.
See P2PTurnCredentials.example.toml for a commented configuration file.
SIGHUP re-reads secret_file (new credentials use the new secret; a file that
cannot be used leaves the previous one in use). SIGINT or SIGTERM stops the
service.)";

// Always returns false, so the helpers can print and give up in one statement with return
// Fail(...). LoadConfig ignores the result and returns LoadResult::Error itself.
bool Fail(const std::string &msg) {
    std::cerr << "P2PTurnCredentials: " << msg << "\n";
    return false;
}

// The settings before any check. An empty string or list means not set. ttl needs std::optional
// because every number, 0 included, is something a user may have written and must be told apart
// from no value.
struct FileValues {
    std::vector<std::string> brokerUrls, turnServers;
    std::string brokerCa, brokerCredentials, secretFile;
    std::optional<int64_t> ttl;
};

// A missing key is a success that leaves *out alone; only a value of another type fails. Whether a
// setting is required is decided later, once the flags are merged in.
bool GetString(const toml::table &tbl, const char *key, std::string *out) {
    const toml::node *n = tbl.get(key);
    if (n == nullptr) return true;
    std::optional<std::string> v = n->value<std::string>();
    if (!v) return Fail(std::string("configuration: '") + key + "' must be a string");
    *out = *v;
    return true;
}

// A string or a list of strings.
bool GetStrings(const toml::table &tbl, const char *key, std::vector<std::string> *out) {
    const toml::node *n = tbl.get(key);
    if (n == nullptr) return true;
    // A lone string becomes a list of one, so later code handles a single form.
    if (std::optional<std::string> v = n->value<std::string>()) {
        out->push_back(*v);
        return true;
    }
    const std::string bad =
        std::string("configuration: '") + key + "' must be a string or a list of strings";
    const toml::array *arr = n->as_array();
    if (arr == nullptr) return Fail(bad);
    // An empty list passes and adds nothing, which later looks the same as a missing key. One
    // element that is not a string fails the whole setting.
    for (const toml::node &el : *arr) {
        std::optional<std::string> v = el.value<std::string>();
        if (!v) return Fail(bad);
        out->push_back(*v);
    }
    return true;
}

bool ReadFile(const std::string &path, FileValues *fv) {
    toml::table tbl;
    try {
        tbl = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        // A line of 0 means the parser has no position, and the message then leaves it out:
        // "path:12: text" against "path: text".
        const auto line = e.source().begin.line;
        return Fail(path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                    std::string(e.description()));
    }
    // Every key the file may hold. A new setting needs an entry here as well as a Get call below,
    // or files that use it are refused.
    static const std::set<std::string> kKeys = {"broker_url",  "broker_ca", "broker_credentials",
                                                "secret_file", "ttl",       "turn_servers"};
    // Runs before any value is read, so a misspelt key is an error and not a setting that silently
    // keeps its default.
    for (auto &&[k, v] : tbl) {
        (void)v;
        if (kKeys.count(std::string(k.str())) == 0)
            return Fail(path + ": unknown setting '" + std::string(k.str()) + "'");
    }
    if (const toml::node *n = tbl.get("ttl")) {
        // value<int64_t>() would also convert a boolean or a whole floating-point number, so the
        // type is tested first. The dereference below relies on this test.
        if (!n->is_integer()) return Fail("configuration: 'ttl' must be an integer (seconds)");
        fv->ttl = *n->value<int64_t>();
    }
    // The chain stops at the first failure, so one bad file prints one message.
    return GetStrings(tbl, "broker_url", &fv->brokerUrls) &&
           GetString(tbl, "broker_ca", &fv->brokerCa) &&
           GetString(tbl, "broker_credentials", &fv->brokerCredentials) &&
           GetString(tbl, "secret_file", &fv->secretFile) &&
           GetStrings(tbl, "turn_servers", &fv->turnServers);
}

// Checks length and characters, not whether the name resolves or the address parses. A leading '['
// selects the IPv6 rules, anything else the rules for names and dotted IPv4.
bool HostOk(const std::string &h) {
    if (h.empty() || h.size() > 253) return false;
    if (h.front() == '[') {
        // The shortest bracketed address is "[::]", 4 characters.
        if (h.size() < 4 || h.back() != ']') return false;
        for (size_t i = 1; i + 1 < h.size(); ++i) {
            char c = h[i];
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        }
        return true;
    }
    for (char c : h)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    return h.front() != '.' && h.front() != '-';
}

}  // namespace

// Peels the URI from the outside in: scheme, then query, then port, and what is left must be a
// host. "turn:a.example:3478?transport=udp" loses "turn:", then the query, then 3478, and HostOk
// sees "a.example". The URI is quoted through Printable, so control characters in it never reach
// the terminal.
bool CheckTurnUri(const std::string &uri, std::string *why) {
    const std::string form = "turn:HOST[:PORT][?transport=udp|tcp]";
    if (uri.rfind("turn:", 0) != 0) {
        *why = "'" + qxcred::Printable(uri) + "' is not " + form +
               (uri.rfind("turns:", 0) == 0 ? " (peers do not use TLS to the TURN server)" : "");
        return false;
    }
    std::string rest = uri.substr(5);
    size_t q = rest.find('?');
    // Without a '?' the transport is left open, which is allowed. With one, the rest must match
    // exactly, so a bare "?" or a second parameter is refused.
    if (q != std::string::npos) {
        std::string query = rest.substr(q + 1);
        if (query != "transport=udp" && query != "transport=tcp") {
            *why = "'" + qxcred::Printable(uri) + "': the only query is ?transport=udp or tcp";
            return false;
        }
        rest.resize(q);
    }
    std::string host = rest;
    size_t colon = rest.rfind(':');
    // The last colon starts a port only if no ']' follows it. In "[2001:db8::1]" it belongs to the
    // address, in "[2001:db8::1]:3478" it does not. An IPv6 address without brackets fails in
    // HostOk, since the part before its last colon still holds a colon.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        host = rest.substr(0, colon);
        uint16_t port = 0;
        if (!qxapp::ParsePort(rest.substr(colon + 1), &port)) {
            *why = "'" + qxcred::Printable(uri) + "': the port must be 1..65535";
            return false;
        }
    }
    if (!HostOk(host)) {
        *why = "'" + qxcred::Printable(uri) + "' is not " + form;
        return false;
    }
    return true;
}

// Both messages describe the secret only by its length or its kind of characters, so they can be
// logged.
bool CheckSecret(const std::string &secret, std::string *why) {
    if (secret.size() < kMinSecretLen || secret.size() > kMaxSecretLen) {
        *why = "the secret must be " + std::to_string(kMinSecretLen) + " to " +
               std::to_string(kMaxSecretLen) + " characters (it has " +
               std::to_string(secret.size()) + ")";
        return false;
    }
    // Read as unsigned char so that bytes from 0x80 up compare as large values and are refused.
    // The lower bound takes out the space together with tabs, line ends and the other control
    // characters.
    for (unsigned char c : secret) {
        if (c <= 0x20 || c >= 0x7f) {
            *why = "the secret must be printable ASCII without blanks";
            return false;
        }
    }
    return true;
}

// Fills *cfg step by step, so its fields are complete only when the result is Ok.
LoadResult LoadConfig(int argc, char **argv, Config *cfg, int *exitCode) {
    CLI::App app{
        "P2PTurnCredentials - hands out short-lived TURN credentials to the devices and "
        "clients of the rendezvous broker, named after their broker user."};
    app.footer(kFooter);
    app.get_formatter()->column_width(34);

    std::string configFile, brokerCa, brokerCredentials, secretFile, newSecret;
    std::vector<std::string> brokerUrls, turnServers;
    int ttl = 0;
    app.add_option("-c,--config", configFile, "Configuration file (TOML)")->type_name("FILE");
    // The option pointers are kept because their count() later tells a flag that was given from
    // one that was not.
    auto *oBrokerUrl =
        app.add_option("--broker-url", brokerUrls, "Broker server tls://HOST:PORT (repeatable)")
            ->type_name("URL");
    auto *oBrokerCa =
        app.add_option("--broker-ca", brokerCa, "CA file of the broker servers")->type_name("FILE");
    auto *oBrokerCred = app.add_option("--broker-credentials", brokerCredentials,
                                       "The service's broker user and password file (mode 600)")
                            ->type_name("FILE");
    auto *oSecret = app.add_option("--secret-file", secretFile,
                                   "File holding the secret shared with the TURN servers (mode "
                                   "600)")
                        ->type_name("FILE");
    auto *oTtl = app.add_option("--ttl", ttl, "Seconds a credential stays valid (default 1200)")
                     ->type_name("SECONDS");
    auto *oTurn = app.add_option("--turn-servers", turnServers,
                                 "TURN server URI for the answers (repeatable)")
                      ->type_name("URI");
    auto *oNewSecret = app.add_option("--new-secret", newSecret,
                                      "Write a new random secret to FILE (mode 600), print the "
                                      "coturn settings and exit")
                           ->type_name("FILE");
    app.set_version_flag("--version", "P2PTurnCredentials " QX_CRED_VERSION);

    // No message repeats a value from the command line: a mistyped option's
    // value may be a secret (qxapp's command-line texts).
    app.allow_extras();
    *exitCode = kExitConfig;
    // The help and version exceptions derive from CLI::ParseError, so they have to be caught
    // before it. *exitCode already holds kExitConfig here, which is why the error returns below do
    // not set it.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        *exitCode = app.exit(e);
        return LoadResult::Exit0;
    } catch (const CLI::CallForVersion &e) {
        *exitCode = app.exit(e);
        return LoadResult::Exit0;
    } catch (const CLI::ParseError &e) {
        Fail(qxapp::ParseErrorText(app, e) + "; see --help");
        return LoadResult::Error;
    }
    if (const std::string why = qxapp::ExtraArgumentText(app.remaining()); !why.empty()) {
        Fail(why + "; see --help");
        return LoadResult::Error;
    }

    // Handled before the configuration is looked at, so a secret can be made while there is no
    // valid configuration yet.
    if (oNewSecret->count()) {
        if (newSecret.empty()) {
            Fail("--new-secret needs a file name");
            return LoadResult::Error;
        }
        cfg->newSecret = newSecret;
        return LoadResult::NewSecret;
    }

    FileValues fv;
    if (!configFile.empty() && !ReadFile(configFile, &fv)) return LoadResult::Error;
    // A flag replaces the file's value, and for lists the whole list: one --broker-url drops every
    // broker_url of the file. Testing count() and not the value makes "--ttl 0" reach the range
    // check instead of falling back to the default.
    if (oBrokerUrl->count()) fv.brokerUrls = brokerUrls;
    if (oBrokerCa->count()) fv.brokerCa = brokerCa;
    if (oBrokerCred->count()) fv.brokerCredentials = brokerCredentials;
    if (oSecret->count()) fv.secretFile = secretFile;
    if (oTurn->count()) fv.turnServers = turnServers;
    if (oTtl->count()) fv.ttl = ttl;

    // The broker keys: the transport's own checks, so the service takes
    // exactly what a device takes.
    pl::nat::BrokerSettings bs;
    std::string err;
    for (const std::string &u : fv.brokerUrls) {
        if (!bs.Set("broker_url", u, &err)) {
            Fail(err);
            return LoadResult::Error;
        }
    }
    // Empty values are not passed to Set. Finish runs last, after every key, and produces
    // cfg->broker.
    if ((!fv.brokerCa.empty() && !bs.Set("broker_ca", fv.brokerCa, &err)) ||
        (!fv.brokerCredentials.empty() &&
         !bs.Set("broker_credentials", fv.brokerCredentials, &err)) ||
        !bs.Finish(&cfg->broker, &err)) {
        Fail(err);
        return LoadResult::Error;
    }

    // Compared as int64_t before the cast to int below; 4294967356 from a file would otherwise
    // narrow to 60 and pass. Both ends are valid: 60 and 86400 pass, 59 and 86401 do not.
    if (fv.ttl && (*fv.ttl < kMinTtl || *fv.ttl > kMaxTtl)) {
        Fail("ttl must be " + std::to_string(kMinTtl) + ".." + std::to_string(kMaxTtl) +
             " seconds, got " + std::to_string(*fv.ttl));
        return LoadResult::Error;
    }
    cfg->ttl = fv.ttl ? static_cast<int>(*fv.ttl) : kDefaultTtl;

    if (fv.turnServers.empty()) {
        Fail("turn_servers is missing: the TURN server URIs the credentials are for");
        return LoadResult::Error;
    }
    if (fv.turnServers.size() > kMaxTurnServers) {
        Fail("turn_servers: at most " + std::to_string(kMaxTurnServers) + " URIs");
        return LoadResult::Error;
    }
    for (const std::string &u : fv.turnServers) {
        if (!CheckTurnUri(u, &err)) {
            Fail("turn_servers: " + err);
            return LoadResult::Error;
        }
    }
    cfg->turnServers = fv.turnServers;

    if (fv.secretFile.empty()) {
        Fail(
            "secret_file is missing: the file of the secret shared with the TURN servers "
            "(make one with --new-secret FILE)");
        return LoadResult::Error;
    }
    cfg->secretFile = fv.secretFile;
    // Last step, so that every error found above returns before the secret is in memory.
    if (!ReadSecret(cfg->secretFile, &cfg->secret, &err)) {
        Fail(err);
        return LoadResult::Error;
    }
    *exitCode = 0;
    return LoadResult::Ok;
}

// Shared by start-up and reload, so a secret file meets the same rules both times.
bool ReadSecret(const std::string &file, std::string *secret, std::string *why) {
    std::string err;
    if (!qxapp::ReadSecretFile(file, secret, &err)) {
        *why = "secret_file " + err;
        return false;
    }
    if (!CheckSecret(*secret, &err)) {
        // The file was readable but its content is refused, so the caller must not be left holding
        // it.
        qxapp::Wipe(*secret);
        *why = "secret_file " + file + ": " + err;
        return false;
    }
    return true;
}

}  // namespace qxcred

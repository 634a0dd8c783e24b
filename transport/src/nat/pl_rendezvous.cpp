// DESIGN: see pl_rendezvous.h (threads and callbacks).
#include "pl_rendezvous.h"

#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "pl_os.h"
#include "pl_signal.h"

namespace pl::nat {

namespace {

// This bounds the broker settings file and also the CA file that Finish reads, so a CA bundle past
// 64 KiB is refused as well.
constexpr size_t kMaxConfigFile = 64 * 1024;
constexpr size_t kMaxCredentialsFile = 4 * 1024;
// Checked in BrokerSettings::Set and again in BaseOptions, which also gets configurations that
// were not built through BrokerSettings.
constexpr size_t kMaxServers = 16;
constexpr size_t kMaxUserLen = 64;
constexpr size_t kMaxPasswordLen = 256;
// Offers queued for the device's handler: beyond this the broker library
// drops them (the client sees "not answering"), so a flood holds at most
// this much of our memory.
constexpr int kMaxPendingOffers = 64;
constexpr int kReconnectBufBytes = 64 * 1024;
// The time one flush in ConfirmUntilClosed may take. When it runs out on a live connection the
// worker flushes again, so this sets the pace of retries and is no limit on registering.
constexpr int64_t kConfirmTimeoutMs = 2000;

// Strips the carriage return too, so files with CRLF line ends parse the same. A newline never
// reaches it from ForEachSetting, which splits on it first. Text of blanks alone gives "".
std::string Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// tls://host:port with a port of 1..65535 and a host of name characters.
bool UrlOk(const std::string &u) {
    const std::string scheme = "tls://";
    if (u.compare(0, scheme.size(), scheme) != 0) return false;
    std::string hp = u.substr(scheme.size());
    size_t colon = hp.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hp.size()) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = hp[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return false;
    }
    std::string port = hp.substr(colon + 1);
    // Five digits at most keep std::stoi from throwing: the largest value it can see is 99999. A
    // port such as 70000 gets through here and is refused by the range check below. The port is
    // not empty, as the colon test above saw to that.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    int p = std::stoi(port);
    return p >= 1 && p <= 65535;
}

// The user name becomes the last token of the subject "turn.cred.<user>" and part of the inbox
// prefix. A dot, a blank or a NATS wildcard ('*', '>') would change what those subjects mean, so
// none of them may get in.
bool UserOk(const std::string &u) {
    if (u.empty() || u.size() > kMaxUserLen) return false;
    for (char c : u)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

// Accepts 0x21 to 0x7e without the quote and the backslash. Bytes from 0x80 up are refused whether
// char is signed (they are negative, hence below 0x20) or unsigned (above 0x7e).
bool PasswordOk(const std::string &p) {
    if (p.empty() || p.size() > kMaxPasswordLen) return false;
    for (char c : p)
        if (c <= 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
}

// Reads at most limit bytes of path; false when it cannot be read or is larger.
bool ReadSmallFile(const std::string &path, size_t limit, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->clear();
    char buf[1024];
    // The last, short read sets the stream's fail bit but still delivers bytes, hence the gcount
    // test. A file of 1500 bytes comes as 1024, then 476 with the stream failed, then 0, which
    // ends the loop.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        out->append(buf, static_cast<size_t>(f.gcount()));
        // Tested after each chunk, so an oversized file costs at most 1 KiB more than limit. A
        // file of exactly limit bytes passes. On false, *out may hold part of the file.
        if (out->size() > limit) return false;
    }
    // Tells the end of the file from a read error, which stops the loop in the same way.
    return f.eof();
}

// Calls line(number, key, value) for each "key = value" line; false with
// *err at the first line that is not of that form or that line refuses.
template <typename F>
bool ForEachSetting(const std::string &path, const std::string &text, std::string *err, F line) {
    size_t pos = 0;
    // n counts blank and comment lines too, so that the number in a message is the one an editor
    // shows.
    for (int n = 1; pos < text.size(); ++n) {
        size_t nl = text.find('\n', pos);
        std::string_view l(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        std::string t = Trim(l);
        // '#' starts a comment only as the first character that is not blank; later in a line it
        // belongs to the value.
        if (t.empty() || t[0] == '#') continue;
        // The first '=' splits the line, so a value may hold more of them: "password = a=b" gives
        // the key "password" and the value "a=b".
        size_t eq = t.find('=');
        std::string where = path + ":" + std::to_string(n) + ": ";
        if (eq == std::string::npos) {
            *err = where + "expected 'key = value'";
            return false;
        }
        std::string e;
        if (!line(Trim(std::string_view(t).substr(0, eq)), Trim(std::string_view(t).substr(eq + 1)),
                  &e)) {
            *err = where + e;
            return false;
        }
    }
    return true;
}

// After a full pass over the server list failed: 100 ms doubling to 2 s,
// plus up to a quarter more at random so devices do not return in step.
int64_t Backoff(natsConnection *, int attempts, void *) {
    // One generator per thread, so the callback needs no lock when several connections reconnect
    // at once.
    thread_local std::minstd_rand rng{std::random_device{}()};
    // Capping the shift at 5 keeps a long outage from overflowing it. attempts 3 gives 800 ms, 4
    // gives 1600, and from 5 on 3200 is cut to 2000. With the random part below the longest delay
    // is 2500 ms.
    int64_t base = std::min<int64_t>(2000, int64_t{100} << std::min(attempts, 5));
    return base + static_cast<int64_t>(rng() % static_cast<uint64_t>(base / 4 + 1));
}

bool Contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// The last error libnats set on this thread, without the source location
// it starts with ("(conn.c:733): ").
std::string LastErrorText() {
    // The text belongs to the calling thread, so this has to run on the thread whose libnats call
    // failed, before that thread makes another call that could replace it.
    const char *t = nats_GetLastError(nullptr);
    std::string s = t != nullptr ? t : "";
    if (!s.empty() && s[0] == '(') {
        size_t e = s.find("): ");
        if (e != std::string::npos) s.erase(0, e + 3);
    }
    return s;
}

std::string NatsText(natsStatus s) {
    // The detail is added only when it says more than the status text, so the same words do not
    // appear twice in one message.
    const std::string t = LastErrorText();
    std::string out = natsStatus_GetText(s);
    if (!t.empty() && out != t) out += " (" + t + ")";
    return out;
}

std::string ServerList(const BrokerConfig &cfg) {
    std::string list;
    for (const auto &u : cfg.servers) list += (list.empty() ? "" : ", ") + u;
    return list;
}

// Why no connection to the servers came about, from libnats' status and
// text, as a result and one line (*why) that names the setting to look at.
// libnats reports a certificate its verification refused as "SSL handshake
// error: CODE:TEXT:depth=..." with OpenSSL's X509_V_ERR_* code.
RdvResult ConnectFailure(natsStatus s, const std::string &text, const BrokerConfig &cfg,
                         std::string *why) {
    // The order of the tests matters: a refused login is recognised by status or by its text
    // before the TLS cases and the catch-all at the end can claim it. detail falls back to the
    // status text, so the messages do not end in empty brackets.
    const std::string detail = text.empty() ? natsStatus_GetText(s) : text;
    if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED ||
        Contains(text, "Authorization Violation")) {
        *why = "the broker refused our credentials (user " + cfg.credentials.user +
               " of broker_credentials " + cfg.credentialsFile + ": " + detail + ")";
        return RdvResult::kNotAuthorised;
    }
    if (s == NATS_SECURE_CONNECTION_WANTED) {
        *why = "the TLS handshake with the broker failed: it offers no TLS (" + detail + ")";
        return RdvResult::kTlsFailed;
    }
    if (s == NATS_SSL_ERROR) {
        constexpr char kHandshake[] = "SSL handshake error: ";
        constexpr size_t n = sizeof kHandshake - 1;
        // -1 stands for "no verification code in the text". For "SSL handshake error: 19:..." the
        // prefix matches, atoi reads 19 and stops at the colon, and the message blames the CA
        // file. A handshake error without a number keeps -1 and gets the general wording.
        int code = -1;
        if (text.compare(0, n, kHandshake) == 0 && n < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[n])))
            code = std::atoi(text.c_str() + n);
        // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT (2), _DEPTH_ZERO_SELF_SIGNED_CERT
        // (18), _SELF_SIGNED_CERT_IN_CHAIN (19), _UNABLE_TO_GET_ISSUER_CERT_LOCALLY
        // (20), _UNABLE_TO_VERIFY_LEAF_SIGNATURE (21): no chain to our CA.
        *why = "the TLS handshake with the broker failed";
        if (code == 2 || (code >= 18 && code <= 21))
            *why += ": its certificate is not signed by a CA of broker_ca " + cfg.caFile + " (" +
                    text.substr(n) + ")";
        else if (code >= 0)
            *why += ": its certificate does not pass the check against broker_ca " + cfg.caFile +
                    " (" + text.substr(n) + ")";
        else
            *why += " (" + detail + ")";
        return RdvResult::kTlsFailed;
    }
    *why = "no broker server reachable (" + ServerList(cfg) +
           (s == NATS_NO_SERVER ? "" : ": " + detail) + ")";
    // Each status not matched above ends here, not just network failures. Run relies on this value
    // to tell a connection that simply ended from one with a cause worth naming.
    return RdvResult::kBrokerUnreachable;
}

// Reads the connection's own last error, not the thread's. The error callbacks run on a libnats
// thread, and they call this before they take mu_, so our mutex is not held while libnats looks
// into the connection.
std::string ConnText(natsConnection *nc) {
    const char *t = nullptr;
    natsConnection_GetLastError(nc, &t);
    return t != nullptr ? t : "";
}

// The options both ends share: servers, TLS with the configured CA,
// credentials, time-outs, reconnecting forever with back-off.
natsOptions *BaseOptions(const BrokerConfig &cfg, RdvResult *res, std::string *err) {
    *res = RdvResult::kBadConfig;
    if (cfg.servers.empty() || cfg.servers.size() > kMaxServers) {
        *err = "broker_url: between 1 and 16 servers are needed";
        return nullptr;
    }
    // On success the caller owns the options and must destroy them; each failure below destroys
    // them here. *res stays at kBadConfig even on success, so the callers set kOk themselves once
    // their own steps are done.
    natsOptions *o = nullptr;
    if (natsStatus s = natsOptions_Create(&o); s != NATS_OK) {
        *res = RdvResult::kInternal;
        *err = "broker library: " + NatsText(s);
        return nullptr;
    }
    // These pointers refer to the strings in cfg.servers and are valid only while cfg is left
    // unchanged.
    std::vector<const char *> urls;
    for (const auto &u : cfg.servers) urls.push_back(u.c_str());
    natsStatus s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK) {
        // Handled apart from the other options so that the message names the CA file. This is
        // where the certificates are really parsed; Finish looks only for a PEM header.
        s = natsOptions_LoadCATrustedCertificates(o, cfg.caFile.c_str());
        if (s != NATS_OK) {
            *err = "broker_ca " + cfg.caFile + ": " + NatsText(s);
            natsOptions_Destroy(o);
            return nullptr;
        }
    }
    if (s == NATS_OK)
        s = natsOptions_SetUserInfo(o, cfg.credentials.user.c_str(),
                                    cfg.credentials.password.c_str());
    if (s == NATS_OK) s = natsOptions_SetTimeout(o, cfg.connectTimeoutMs);
    // -1 means no limit on reconnect attempts.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
    // The client keeps this delay function; Start replaces it with DeviceBackoff for the device.
    if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(o, Backoff, nullptr);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(o, cfg.pingIntervalMs);
    // With two pings unanswered, libnats gives a silent connection up at the next ping and
    // reconnects, so pingIntervalMs decides how soon a dead link is noticed.
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(o, kReconnectBufBytes);
    if (s != NATS_OK) {
        *err = "broker settings: " + NatsText(s);
        natsOptions_Destroy(o);
        return nullptr;
    }
    return o;
}

// One request to the TURN credential service on the user's own subject.
bool TurnRequest(natsConnection *nc, const std::string &user, int timeoutMs, std::string *reply,
                 std::string *err) {
    // DeviceEndpoint::Use returns null while there is no connection, and its caller hands that on
    // unchecked.
    if (nc == nullptr) {
        *err = "no broker connection";
        return false;
    }
    const std::string subject = "turn.cred." + user;
    natsMsg *m = nullptr;
    natsStatus s = natsConnection_Request(&m, nc, subject.c_str(), "", 0, timeoutMs);
    if (s == NATS_OK) {
        int n = natsMsg_GetDataLength(m);
        // The length is checked before the copy, so a reply past the bound leaves *reply as it
        // was. The message is destroyed on both paths.
        bool ok = n >= 0 && static_cast<size_t>(n) <= kMaxTurnReplyBytes;
        if (ok)
            reply->assign(natsMsg_GetData(m), static_cast<size_t>(n));
        else
            *err = "a reply larger than " + std::to_string(kMaxTurnReplyBytes) + " bytes";
        natsMsg_Destroy(m);
        return ok;
    }
    if (s == NATS_NO_RESPONDERS)
        *err = "no credential service on the broker";
    else if (s == NATS_TIMEOUT)
        *err = natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED
                   ? "no answer within " + std::to_string(timeoutMs) + " ms"
                   : "the broker connection is down";
    else
        *err = "request to " + subject + ": " + NatsText(s);
    return false;
}

}  // namespace

const char *RdvResultText(RdvResult r) {
    // There is no default case, so a compiler can warn when a new enumerator has no text. The
    // return after the switch serves values outside the enum.
    switch (r) {
        case RdvResult::kOk:
            return "ok";
        case RdvResult::kBadConfig:
            return "bad broker configuration";
        case RdvResult::kBadDid:
            return "malformed DID";
        case RdvResult::kBrokerUnreachable:
            return "broker unreachable";
        case RdvResult::kTlsFailed:
            return "TLS handshake with the broker failed";
        case RdvResult::kNotAuthorised:
            return "not authorised by the broker";
        case RdvResult::kDeviceOffline:
            return "device offline";
        case RdvResult::kNotAnswering:
            return "device not answering";
        case RdvResult::kTooLarge:
            return "reply too large";
        case RdvResult::kInternal:
            return "broker library failure";
    }
    return "unknown rendezvous result";
}

// ---- configuration ------------------------------------------------------------

bool BrokerSettings::Knows(std::string_view key) {
    // Keep this list equal to the keys Set handles.
    return key == "broker_url" || key == "broker_ca" || key == "broker_credentials";
}

bool BrokerSettings::Set(std::string_view key, std::string_view value, std::string *err) {
    if (key == "broker_url") {
        std::string v(value);
        size_t pos = 0;
        while (pos <= v.size()) {
            size_t comma = v.find(',', pos);
            std::string u = Trim(std::string_view(v).substr(
                pos, (comma == std::string::npos ? v.size() : comma) - pos));
            if (!UrlOk(u)) {
                *err = "broker_url: '" + u + "' is not tls://host:port";
                return false;
            }
            if (cfg_.servers.size() >= kMaxServers) {
                *err = "broker_url: more than 16 servers";
                return false;
            }
            // Servers add up: a second broker_url line extends the list, and items before a bad
            // one stay in cfg_ although Set returned false. broker_ca and broker_credentials
            // differ, as there the last value wins.
            cfg_.servers.push_back(u);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        return true;
    }
    if (key == "broker_ca" || key == "broker_credentials") {
        if (value.empty()) {
            *err = std::string(key) + ": a file path is needed";
            return false;
        }
        (key == "broker_ca" ? cfg_.caFile : cfg_.credentialsFile) = std::string(value);
        return true;
    }
    *err = "unknown key '" + std::string(key) + "'";
    return false;
}

// Leaves the settings unchanged and writes *out only when everything passed, so a caller keeps its
// old configuration on failure.
bool BrokerSettings::Finish(BrokerConfig *out, std::string *err) const {
    if (cfg_.servers.empty()) {
        *err = "broker_url is missing";
        return false;
    }
    if (cfg_.caFile.empty()) {
        *err = "broker_ca is missing (broker connections use TLS)";
        return false;
    }
    if (cfg_.credentialsFile.empty()) {
        *err = "broker_credentials is missing";
        return false;
    }
    std::string ca;
    // Catches a wrong path or file type early, with a clear message. Only the PEM header is looked
    // for; a damaged certificate shows up later, in BaseOptions.
    if (!ReadSmallFile(cfg_.caFile, kMaxConfigFile, &ca) ||
        ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        *err = "broker_ca " + cfg_.caFile + ": missing, unreadable or holds no PEM certificate";
        return false;
    }
    BrokerConfig c = cfg_;
    if (!LoadCredentials(c.credentialsFile, &c.credentials, err)) return false;
    *out = std::move(c);
    return true;
}

bool LoadCredentials(const std::string &path, BrokerCredentials *out, std::string *err,
                     const char *key) {
    // The result has three values: negative for a missing or irregular file, 0 when others may
    // read it, positive when it is the owner's alone. The test comes first, so a file open to
    // others is refused before its contents are read.
    int own = pl::os::FileOwnerOnly(path);
    if (own < 0) {
        *err = std::string(key) + " " + path + " is missing or not a regular file";
        return false;
    }
    if (own == 0) {
        *err = std::string(key) + " " + path +
               " may be read by group or others: refused (make it mode 0600)";
        return false;
    }
    std::string text;
    if (!ReadSmallFile(path, kMaxCredentialsFile, &text)) {
        *err = std::string(key) + " " + path + " cannot be read or is larger than 4 KiB";
        return false;
    }
    // Filled by the lambda and moved to *out only at the end, so a refused file leaves the
    // caller's credentials alone. A repeated key overwrites the earlier value.
    BrokerCredentials c;
    bool ok = ForEachSetting(
        path, text, err, [&](const std::string &k, const std::string &v, std::string *e) {
            if (k == "user") {
                if (!UserOk(v)) {
                    *e = "user: 1..64 letters, digits, '-' or '_'";
                    return false;
                }
                c.user = v;
            } else if (k == "password") {
                if (!PasswordOk(v)) {
                    *e = "password: 1..256 printable characters without spaces, '\"' or '\\'";
                    return false;
                }
                c.password = v;
            } else {
                *e = "unknown key '" + k + "' (user, password)";
                return false;
            }
            return true;
        });
    // Either line may simply be absent, which the parser cannot notice. ok is tested first so that
    // a parse error keeps its own message.
    if (ok && (c.user.empty() || c.password.empty())) {
        *err = std::string(key) + " " + path + ": both user and password are needed";
        ok = false;
    }
    std::fill(text.begin(), text.end(), '\0');
    if (ok) *out = std::move(c);
    return ok;
}

bool LoadBrokerConfigFile(const std::string &path, BrokerConfig *out, std::string *err) {
    std::string text;
    if (!ReadSmallFile(path, kMaxConfigFile, &text)) {
        *err = path + ": missing, unreadable or larger than 64 KiB";
        return false;
    }
    BrokerSettings s;
    if (!ForEachSetting(path, text, err,
                        [&](const std::string &k, const std::string &v, std::string *e) {
                            // Set refuses keys it does not know, so a file read this way may hold
                            // broker settings and nothing else.
                            return s.Set(k, v, e);
                        }))
        return false;
    return s.Finish(out, err);
}

// ---- device ---------------------------------------------------------------------

namespace {
// The device's delay after a failed pass over the servers: 250 ms doubling
// to 15 s, jittered as Backoff (attempts counts from 1).
int64_t DeviceDelayMs(int attempts) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    // attempts 3 gives a base of 2000 ms and a delay of 2000 to 2500. From 6 on, 16000 is cut to
    // 15000, and the random part makes that 18750 at most. Capping the shift keeps a long outage
    // from overflowing it.
    int64_t base = std::min<int64_t>(15000, int64_t{250} << std::min(attempts, 6));
    return base + static_cast<int64_t>(rng() % static_cast<uint64_t>(base / 4 + 1));
}

// libnats' delay between its passes when it reconnects a broken connection,
// with one line each time (a device whose broker goes away says so and when
// it tries again).
int64_t DeviceBackoff(natsConnection *, int attempts, void *self) {
    // Runs on libnats' reconnect thread, so the notice function may be called from there as well
    // as from the worker. NoticeRetry reads only fields that Start set before the worker began,
    // and needs no lock.
    int64_t ms = DeviceDelayMs(attempts);
    static_cast<DeviceEndpoint *>(self)->NoticeRetry(ms);
    return ms;
}
}  // namespace

// The static functions libnats calls with the endpoint as their last argument. Apart from
// OnRequest they only change state under mu_ and wake the waiters; the worker in Run does the real
// work. connects_ numbers the connections: confirmed_ and denied_ hold the number they apply to,
// so an answer for an old connection cannot be taken for one about the current one.
struct DeviceCallbacks {
    static void OnRequest(natsConnection *nc, natsSubscription *, natsMsg *msg, void *p) {
        auto *self = static_cast<DeviceEndpoint *>(p);
        const char *reply = natsMsg_GetReply(msg);
        int n = natsMsg_GetDataLength(msg);
        // A message without a reply subject is dropped, since nobody could receive the answer.
        // When the handler returns "" nothing is sent either, and the client runs into its
        // time-out.
        if (reply != nullptr && *reply != '\0' && n >= 0) {
            std::string out;
            // Oversized offers are answered here, so the handler can rely on kMaxOfferBytes.
            if (static_cast<size_t>(n) > kMaxOfferBytes) {
                out = EncodeRefusal(RefusalReason::kBadOffer);
            } else {
                try {
                    out = self->handler_(
                        std::string_view(natsMsg_GetData(msg), static_cast<size_t>(n)));
                } catch (...) {  // nothing may unwind into libnats' thread
                    out = EncodeRefusal(RefusalReason::kInternal);
                }
            }
            if (!out.empty())
                natsConnection_Publish(nc, reply, out.data(), static_cast<int>(out.size()));
        }
        // The callback owns the message and must free it on each path, the unanswered one too.
        natsMsg_Destroy(msg);
    }
    static void OnConnected(natsConnection *, void *p) {
        auto *self = static_cast<DeviceEndpoint *>(p);
        qx::MutexLock lk(&self->mu_);
        self->connected_ = true;
        self->registered_ = false;  // until the worker has flushed this connection
        // A new number makes confirmed_ differ from connects_, which wakes ConfirmUntilClosed to
        // flush the new connection. It also makes an earlier refusal stale.
        ++self->connects_;
        self->cv_.NotifyAll();
    }
    static void OnDisconnected(natsConnection *, void *p) {
        auto *self = static_cast<DeviceEndpoint *>(p);
        qx::MutexLock lk(&self->mu_);
        self->connected_ = false;
        self->registered_ = false;
        self->cv_.NotifyAll();
    }
    static void OnClosed(natsConnection *, void *p) {
        auto *self = static_cast<DeviceEndpoint *>(p);
        qx::MutexLock lk(&self->mu_);
        self->connected_ = false;
        self->registered_ = false;
        // Unlike a disconnect, this is final: libnats will not revive the connection. Drop and the
        // destructor wait for this flag before they free anything.
        self->closed_ = true;
        self->cv_.NotifyAll();
    }
    static void OnSubComplete(void *p) {
        auto *self = static_cast<DeviceEndpoint *>(p);
        qx::MutexLock lk(&self->mu_);
        // After this no OnRequest call follows for the subscription, so the endpoint and the
        // subscription may be freed.
        self->subDone_ = true;
        self->cv_.NotifyAll();
    }
    static void OnError(natsConnection *nc, natsSubscription *, natsStatus err, void *p) {
        auto *self = static_cast<DeviceEndpoint *>(p);
        std::string text = ConnText(nc);
        qx::MutexLock lk(&self->mu_);
        self->lastError_ = text.empty() ? natsStatus_GetText(err) : text;
        // The quotes make the match exact: a refusal for "sig.dev.ab" must not count as one for
        // "sig.dev.a".
        if (err == NATS_NOT_PERMITTED && Contains(text, "\"" + self->subject_ + "\"")) {
            self->denied_ = self->connects_;
            self->registered_ = false;
        }
        self->cv_.NotifyAll();
    }
};

std::unique_ptr<DeviceEndpoint> DeviceEndpoint::Start(const BrokerConfig &cfg,
                                                      const std::string &did, Handler handler,
                                                      RdvResult *res, std::string *err) {
    if (DidCheck d = CheckDid(did); d != DidCheck::kOk) {
        *res = RdvResult::kBadDid;
        *err = std::string("device name '") + did + "': " + DidCheckText(d);
        return nullptr;
    }
    natsOptions *o = BaseOptions(cfg, res, err);
    if (o == nullptr) return nullptr;
    // Start does not wait for the broker: kOk means that the options were accepted and the worker
    // runs. Whether the device can be reached is learned from Registered or WaitRegistered.
    std::unique_ptr<DeviceEndpoint> d(new DeviceEndpoint);
    d->handler_ = std::move(handler);
    d->did_ = did;
    d->notice_ = cfg.notice;
    d->subject_ = "sig.dev." + did;
    d->user_ = cfg.credentials.user;
    d->servers_ = ServerList(cfg);
    d->cfg_ = cfg;
    std::fill(d->cfg_.credentials.password.begin(), d->cfg_.credentials.password.end(), '\0');
    d->cfg_.credentials.password.clear();  // the options hold it; the lines need the rest
    // The object stays at this address when the unique_ptr is moved, so libnats may keep the
    // pointer until the destructor has seen its last callbacks.
    void *self = d.get();
    // Replies to the device's own requests (TURN credentials) come to an
    // inbox only this user may subscribe to.
    const std::string prefix = "_INBOX_" + d->user_;
    natsStatus s = natsOptions_SetCustomInboxPrefix(o, prefix.c_str());
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, DeviceCallbacks::OnConnected, self);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, DeviceCallbacks::OnDisconnected, self);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(o, DeviceCallbacks::OnClosed, self);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, DeviceCallbacks::OnError, self);
    if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(o, DeviceBackoff, self);
    if (s == NATS_OK) s = natsOptions_SetName(o, did.c_str());
    // A reply goes out at once, not when the flusher thread next runs (the
    // device's only publishes are replies a client is waiting for).
    if (s == NATS_OK) s = natsOptions_SetSendAsap(o, true);
    if (s != NATS_OK) {
        *res = RdvResult::kInternal;
        *err = "broker settings: " + NatsText(s);
        natsOptions_Destroy(o);
        return nullptr;
    }
    // From here on the destructor frees the options. They are kept because the worker connects
    // with them again after each connection that ended for good.
    d->opts_ = o;
    // Must come last: the worker reads the handler, the subject and the options without a lock.
    d->worker_ = std::thread([p = d.get()] { p->Run(); });
    *res = RdvResult::kOk;
    return d;
}

// The first connection, and a new one whenever libnats has given one up,
// are made here rather than by libnats' retry on a failed connect: that
// retry ends for good, and without a word, at a refused login or a failed
// TLS handshake, which a device must outlast (its credentials or the
// broker's certificate may be fixed while it runs).
void DeviceEndpoint::Run() {
    int failures = 0;  // passes in a row that gave no registered connection
    qx::MutexLock lk(&mu_);
    while (!stopping_) {
        // The connect can block for long, and the destructor needs mu_ to set stopping_. For the
        // same reason the lock is released around the subscribe, flush, close and destroy calls.
        lk.Unlock();
        natsConnection *nc = nullptr;
        natsStatus s = natsConnection_Connect(&nc, opts_);
        std::string why;
        // Read at once and on this thread, because the error text is kept per thread. Only the
        // message is used; the worker tries again whatever the cause.
        if (s != NATS_OK) ConnectFailure(s, LastErrorText(), cfg_, &why);
        lk.Lock();
        if (s == NATS_OK) {
            // This connection's callbacks may come from here on.
            nc_ = nc;
            // The flags still describe the previous connection, which Drop saw closed. Left set,
            // they would make ConfirmUntilClosed return at once and Drop free the new connection
            // too early.
            closed_ = false;
            subDone_ = false;
            subWatched_ = false;
            lk.Unlock();
            // Connected within the call: libnats makes no callback for that.
            DeviceCallbacks::OnConnected(nc, this);
            natsSubscription *sub = nullptr;
            bool watched = false;
            s = natsConnection_Subscribe(&sub, nc, subject_.c_str(), DeviceCallbacks::OnRequest,
                                         this);
            if (s == NATS_OK)
                s = natsSubscription_SetPendingLimits(
                    sub, kMaxPendingOffers, kMaxPendingOffers * static_cast<int>(kMaxOfferBytes));
            if (s == NATS_OK) {
                s = natsSubscription_SetOnCompleteCB(sub, DeviceCallbacks::OnSubComplete, this);
                watched = s == NATS_OK;
            }
            if (s != NATS_OK) why = "subscribing to " + subject_ + ": " + NatsText(s);
            lk.Lock();
            sub_ = sub;
            // Records whether OnSubComplete will ever come. If the callback could not be
            // installed, waiting for subDone_ would never end.
            subWatched_ = watched;
            // Blocks here for the whole life of the connection, libnats' own reconnects included.
            const bool registered = s == NATS_OK && ConfirmUntilClosed(nc);
            if (stopping_) return;  // the destructor ends the connection
            if (s == NATS_OK) {
                lk.Unlock();
                const char *t = nullptr;
                // The cause has to be read before Drop destroys the connection. A refused login or
                // a TLS failure keeps its specific message; other causes are reported as an ended
                // connection, since the servers had been reached.
                natsStatus last = natsConnection_GetLastError(nc, &t);
                const std::string text = t != nullptr ? t : "";
                if (ConnectFailure(last, text, cfg_, &why) == RdvResult::kBrokerUnreachable)
                    why = "the broker connection ended" + (text.empty() ? "" : " (" + text + ")");
                lk.Lock();
            }
            Drop(nc);
            if (stopping_) return;
            // Only a connection that registered resets the back-off. One that connects but fails
            // to subscribe lets the delay go on growing.
            if (registered) failures = 0;
        }
        const int64_t ms = DeviceDelayMs(++failures);
        lk.Unlock();
        if (notice_)
            notice_("device " + did_ + ": " + why + ": next attempt in " + std::to_string(ms) +
                    " ms");
        lk.Lock();
        // The destructor's notify ends the wait early; other notifications only test stopping_
        // again.
        cv_.WaitFor(mu_, std::chrono::milliseconds(ms), [this]() REQUIRES(mu_) { return stopping_; });
    }
}

// Called and left with mu_ held, but releases it around each flush. Returns whether the
// subscription was confirmed at least once. With connects_ 1 and confirmed_ 0 it flushes, sets
// confirmed_ to 1 and sleeps; a reconnect makes connects_ 2 and it flushes again.
bool DeviceEndpoint::ConfirmUntilClosed(natsConnection *nc) {
    bool registeredOnce = false;
    while (true) {
        cv_.Wait(mu_, [this]() REQUIRES(mu_) {
            return stopping_ || closed_ || (connected_ && confirmed_ != connects_);
        });
        if (stopping_ || closed_) return registeredOnce;
        // Remembered because a reconnect may happen during the flush, and the answer would then
        // say nothing about the new connection.
        uint64_t gen = connects_;
        mu_.Unlock();
        // The broker answers the flush's ping after it has processed the
        // subscription, and reports a refused one before that answer.
        natsStatus s = natsConnection_FlushTimeout(nc, kConfirmTimeoutMs);
        const char *text = nullptr;
        natsStatus last = natsConnection_GetLastError(nc, &text);
        std::string t = text != nullptr ? text : "";
        mu_.Lock();
        if (stopping_ || closed_) return registeredOnce;
        if (gen != connects_ || !connected_) continue;  // a newer connection: confirm that one
        // confirmed_ is left alone, so the wait above falls through and the next flush starts at
        // once.
        if (s != NATS_OK) continue;                     // try again on this connection
        // OnError reports the same refusal, but on another thread and perhaps later than the flush
        // returns. Without this check the device could count as registered for a moment.
        if (last == NATS_NOT_PERMITTED && Contains(t, "\"" + subject_ + "\"")) {
            denied_ = gen;
            lastError_ = t;
        }
        // Set for a refused subscription too, or the loop would flush without pause. Such a device
        // stays unregistered until a reconnect brings a new number.
        confirmed_ = gen;
        registered_ = denied_ != gen;
        registeredOnce = registeredOnce || registered_;
        cv_.NotifyAll();
    }
}

// Called with mu_ held, and holds it again on return. Closing comes first because it ends requests
// still running on the connection; only then can uses_ fall to 0.
void DeviceEndpoint::Drop(natsConnection *nc) {
    mu_.Unlock();
    natsConnection_Close(nc);  // nothing when libnats has closed it already
    mu_.Lock();
    cv_.Wait(mu_, [this]() REQUIRES(mu_) {
        return closed_ && (!subWatched_ || subDone_) && uses_ == 0;
    });
    natsSubscription *sub = sub_;
    // Cleared under the same hold of mu_ in which uses_ was seen at 0, so no Use can pick up the
    // connection between the wait and the destroy.
    nc_ = nullptr;
    sub_ = nullptr;
    mu_.Unlock();
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    mu_.Lock();
}

natsConnection *DeviceEndpoint::Use() const {
    qx::MutexLock lk(&mu_);
    // Only a real connection is counted, so callers must call Unuse exactly when the result is not
    // null. While the count is above 0, Drop does not free the connection.
    if (nc_ != nullptr) ++uses_;
    return nc_;
}

void DeviceEndpoint::Unuse() const {
    qx::MutexLock lk(&mu_);
    --uses_;
    cv_.NotifyAll();
}

DeviceEndpoint::~DeviceEndpoint() {
    {
        qx::MutexLock lk(&mu_);
        stopping_ = true;
        cv_.NotifyAll();
    }
    // Ends a flush or subscription of the worker's in progress.
    if (natsConnection *nc = Use()) {
        // Use keeps the worker from destroying the connection between fetching the pointer and
        // this call.
        natsConnection_Close(nc);
        Unuse();
    }
    // A worker inside natsConnection_Connect is not interrupted; the join waits for that call to
    // return. If it succeeds, the worker stores the connection, finds stopping_ set and leaves it
    // for the code below.
    if (worker_.joinable()) worker_.join();
    qx::MutexLock lk(&mu_);
    natsConnection *nc = nc_;
    natsSubscription *sub = sub_;
    if (nc != nullptr) {
        // The worker's connection, perhaps made after the close above. No
        // callback into this object may follow: wait for libnats' last ones
        // (the connection's closed callback, the subscription's end).
        lk.Unlock();
        natsConnection_Close(nc);
        lk.Lock();
        cv_.Wait(mu_, [this]() REQUIRES(mu_) { return closed_ && (!subWatched_ || subDone_); });
    }
    lk.Unlock();
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    // Last, because the worker connects with these options and libnats' callbacks were set through
    // them.
    natsOptions_Destroy(opts_);
}

bool DeviceEndpoint::Registered() const {
    qx::MutexLock lk(&mu_);
    return registered_;
}

bool DeviceEndpoint::WaitRegistered(int timeoutMs) const {
    qx::MutexLock lk(&mu_);
    // Also returns early when the broker refused the subscription on the current connection, since
    // waiting longer on it would not help. The connects_ test keeps the time before the first
    // connection from passing for a refusal.
    cv_.WaitFor(mu_, std::chrono::milliseconds(timeoutMs), [this]() REQUIRES(mu_) {
        return registered_ || (connects_ > 0 && denied_ == connects_);
    });
    return registered_;
}

std::string DeviceEndpoint::LastError() const {
    qx::MutexLock lk(&mu_);
    return lastError_;
}

void DeviceEndpoint::NoticeRetry(int64_t ms) {
    // Only the servers' list is known here: the reconnect thread holds the
    // connection's state while it asks for the delay.
    if (notice_)
        notice_("device " + did_ + ": no broker server reachable (" + servers_ +
                "): next attempt in " + std::to_string(ms) + " ms");
}

bool DeviceEndpoint::RequestTurnCredentials(std::string *reply, std::string *err,
                                            int timeoutMs) const {
    // Held for the whole request, so the connection cannot be freed under it. A null goes on to
    // TurnRequest, which supplies the message.
    natsConnection *nc = Use();
    bool ok = TurnRequest(nc, user_, timeoutMs, reply, err);
    if (nc != nullptr) Unuse();
    return ok;
}

std::string DeviceEndpoint::ConnectedUrl() const {
    char buf[256] = {0};
    natsConnection *nc = Use();
    // Nothing was counted for a null, so there is no Unuse here.
    if (nc == nullptr) return "";
    if (natsConnection_GetConnectedUrl(nc, buf, sizeof buf) != NATS_OK) buf[0] = '\0';
    Unuse();
    return buf;
}

// ---- client ---------------------------------------------------------------------

struct ClientCallbacks {
    static void OnError(natsConnection *nc, natsSubscription *, natsStatus err, void *p) {
        auto *self = static_cast<ClientEndpoint *>(p);
        std::string text = ConnText(nc);
        qx::MutexLock lk(&self->mu_);
        self->lastError_ = text.empty() ? natsStatus_GetText(err) : text;
        // A refused publish is reported only through this callback, while the request itself just
        // times out. Request compares the counter before and after to tell a refusal from a silent
        // device.
        if (err == NATS_NOT_PERMITTED) ++self->publishRefusals_;
    }
    static void OnClosed(natsConnection *, void *p) {
        auto *self = static_cast<ClientEndpoint *>(p);
        qx::MutexLock lk(&self->mu_);
        self->closed_ = true;
        self->cv_.NotifyAll();
    }
};

std::unique_ptr<ClientEndpoint> ClientEndpoint::Connect(const BrokerConfig &cfg, RdvResult *res,
                                                        std::string *err) {
    // Checked here because the name goes into the inbox prefix and the credential subject, and cfg
    // may not have come through LoadCredentials.
    if (!UserOk(cfg.credentials.user)) {
        *res = RdvResult::kBadConfig;
        *err = "broker_credentials: no valid user";
        return nullptr;
    }
    natsOptions *o = BaseOptions(cfg, res, err);
    if (o == nullptr) return nullptr;
    std::unique_ptr<ClientEndpoint> c(new ClientEndpoint);
    c->user_ = cfg.credentials.user;
    std::string prefix = "_INBOX_" + cfg.credentials.user;
    natsStatus s = natsOptions_SetCustomInboxPrefix(o, prefix.c_str());
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, ClientCallbacks::OnError, c.get());
    if (s == NATS_OK) s = natsOptions_SetClosedCB(o, ClientCallbacks::OnClosed, c.get());
    if (s != NATS_OK) {
        *res = RdvResult::kInternal;
        *err = "broker settings: " + NatsText(s);
        natsOptions_Destroy(o);
        return nullptr;
    }
    s = natsConnection_Connect(&c->nc_, o);
    // The connection works on its own copy of the options, so they can go whether or not the
    // connect succeeded.
    natsOptions_Destroy(o);
    if (s != NATS_OK) {
        *res = ConnectFailure(s, LastErrorText(), cfg, err);
        // Null makes the destructor return at once; otherwise it would wait for a closed callback
        // that never comes.
        c->nc_ = nullptr;  // nothing was created, no callback will come
        return nullptr;
    }
    *res = RdvResult::kOk;
    return c;
}

ClientEndpoint::~ClientEndpoint() {
    if (nc_ == nullptr) return;
    natsConnection_Close(nc_);
    {
        qx::MutexLock lk(&mu_);
        // OnClosed holds a pointer to this object, so the object must not go away before that
        // callback has run.
        cv_.Wait(mu_, [this]() REQUIRES(mu_) { return closed_; });
    }
    natsConnection_Destroy(nc_);
}

RdvResult ClientEndpoint::Request(const std::string &did, std::string_view offer,
                                  std::string *reply, std::string *err,
                                  const RequestPolicy &policy) {
    if (DidCheck d = CheckDid(did); d != DidCheck::kOk) {
        *err = std::string("device name '") + did + "': " + DidCheckText(d);
        return RdvResult::kBadDid;
    }
    if (offer.empty() || offer.size() > kMaxOfferBytes) {
        *err = "the offer is empty or larger than its bound";
        return RdvResult::kTooLarge;
    }
    const std::string subject = "sig.dev." + did;
    // Sends at least once, even with attempts at 0 or below. Only a time-out leads to another
    // round, so three attempts of 2000 ms can block for 6 seconds. Each round sends the offer
    // anew, and a slow device may see it more than once.
    for (int attempt = 0; attempt < std::max(1, policy.attempts); ++attempt) {
        uint64_t refusalsBefore;
        {
            qx::MutexLock lk(&mu_);
            // Taken before sending, so that refusals from earlier requests are not charged to this
            // one.
            refusalsBefore = publishRefusals_;
        }
        natsMsg *m = nullptr;
        natsStatus s =
            natsConnection_Request(&m, nc_, subject.c_str(), offer.data(),
                                   static_cast<int>(offer.size()), policy.attemptTimeoutMs);
        if (s == NATS_OK) {
            int n = natsMsg_GetDataLength(m);
            RdvResult r = RdvResult::kOk;
            // An oversized reply is final and is not asked for again; *reply stays unchanged.
            if (n < 0 || static_cast<size_t>(n) > kMaxReplyBytes) {
                *err = "the reply is larger than its bound";
                r = RdvResult::kTooLarge;
            } else {
                reply->assign(natsMsg_GetData(m), static_cast<size_t>(n));
            }
            natsMsg_Destroy(m);
            return r;
        }
        // The broker itself reports that nobody subscribes to the subject, so this answer comes
        // without waiting for the time-out.
        if (s == NATS_NO_RESPONDERS) {
            *err = "no device is registered as " + did;
            return RdvResult::kDeviceOffline;
        }
        if (s != NATS_TIMEOUT) {
            *err = "request to " + subject + ": " + NatsText(s);
            return s == NATS_CONNECTION_CLOSED ? RdvResult::kBrokerUnreachable
                                               : RdvResult::kInternal;
        }
        qx::MutexLock lk(&mu_);
        // A refusal would repeat on each attempt, so it ends the loop early. lastError_ is read
        // under the same lock as the counter.
        if (publishRefusals_ != refusalsBefore) {
            *err = "the broker refused the request: " + lastError_;
            return RdvResult::kNotAuthorised;
        }
    }
    // Each attempt timed out. A connection that is down explains that better than a silent device,
    // so it is tested first.
    if (natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) {
        *err = "the broker connection is down";
        return RdvResult::kBrokerUnreachable;
    }
    *err = "no answer from " + did + " within " + std::to_string(policy.attemptTimeoutMs) +
           " ms, " + std::to_string(std::max(1, policy.attempts)) + " times";
    return RdvResult::kNotAnswering;
}

}  // namespace pl::nat

namespace pl::nat {

bool ClientEndpoint::RequestTurnCredentials(std::string *reply, std::string *err, int timeoutMs) {
    // The client passes nc_ without counting its use, unlike the device: this connection is not
    // replaced and lives until the destructor.
    return TurnRequest(nc_, user_, timeoutMs, reply, err);
}

}  // namespace pl::nat

/*
 * Turns configuration text into the transport's settings: a semicolon-separated init text into a
 * Config, the directory file that Config names into peer entries, an identity path and P2P
 * settings, and a client list into raw keys with names. ParseInit comes first, since the directory
 * functions work from the Config it fills. SetP2pKey serves both the init text and the directory,
 * so a P2P key takes the same value syntax in either place. The public parsers hand over their
 * result after the last check, so refused input leaves the caller's object as it was. The
 * directory is opened afresh on each call and nothing read from it is cached; the one state kept
 * between calls is NoticeOnce's set of lines already told.
 */
#include "pl_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <type_traits>

#include "pl_base64url.h"
#include "pl_frame.h"

namespace pl {

// The whole string must be one decimal number within lo..hi. from_chars skips no blanks and takes
// no leading '+', and r.ptr != e refuses a tail, so " 5", "+5" and "5s" all fail. *out is written
// on success only, which lets callers keep their previous value.
static bool ParseInt(const std::string &s, long lo, long hi, long *out) {
    long v = 0;
    const char *b = s.data();
    const char *e = b + s.size();
    auto r = std::from_chars(b, e, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != e || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Splits at the last colon, so a numeric IPv6 host keeps its own: "[::1]:443" gives host "[::1]",
// brackets included, and port 443. An empty host, port 0 and ports above 65535 are refused.
bool ParseHostPort(const std::string &s, HostPort *out) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    long port = 0;
    if (!ParseInt(s.substr(colon + 1), 1, 65535, &port)) return false;
    std::string host = s.substr(0, colon);
    // Bytes from 0x80 up are refused whichever way char is signed: as negative values they fall
    // under c <= ' ', as positive ones under c >= 0x7f.
    for (char c : host)
        if (c <= ' ' || c >= 0x7f) return false;
    out->host = host;
    out->port = static_cast<uint16_t>(port);
    return true;
}

namespace {
// The value 0 to 63 of a base64url character, or -1. strchr also finds the terminating NUL, so c
// == 0 needs its own test or it would come out as 64.
int B64Value(char c) {
    const char *p = std::strchr(kBase64UrlAlphabet, c);
    return (c != 0 && p != nullptr) ? static_cast<int>(p - kBase64UrlAlphabet) : -1;
}

// A refused init text or directory line is told in one line on stderr
// saying which part is wrong. The texts hold no secret, but only key names,
// DIDs, addresses, pins and numbers are ever repeated from them. (The line
// is written here rather than through NoticeLine: this file stands alone,
// and the transport's unit tests compile it without the TLS layer.)
__attribute__((format(printf, 1, 2))) bool Refused(const char *fmt, ...) {
    // A longer message is cut to fit this buffer. The constant false result lets a parser report
    // and fail in a single return statement.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "PeerLink: %s\n", line);
    return false;
}

// What is wrong with a fingerprint's text ("" when nothing is).
std::string FingerprintProblem(const std::string &text) {
    if (text.size() != 43)
        return "is " + std::to_string(text.size()) + " characters, a fingerprint has 43";
    // This loop has to run before the test of the last character: B64Value gives -1 for a foreign
    // character, and -1 & 3 is 3, which would be reported as a wrong ending instead.
    for (size_t i = 0; i < text.size(); ++i) {
        if (B64Value(text[i]) < 0) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            std::string shown = c > 0x20 && c < 0x7f ? std::string("'") + text[i] + "'"
                                                     : "byte " + std::to_string(c);
            return "holds " + shown + " at character " + std::to_string(i + 1) +
                   ", which is not base64url (A-Z, a-z, 0-9, '-', '_')";
        }
    }
    // 32 bytes are 256 bits while 43 characters carry 258, so the last character has two spare low
    // bits, which must be zero. 'E' has the value 4 and passes; 'F' has the value 5 and is
    // refused.
    if ((B64Value(text.back()) & 3) != 0)
        return std::string("ends in '") + text.back() +
               "', which no fingerprint ends in (one of AEIMQUYcgkosw048): a character is "
               "wrong or missing";
    return "";
}
}  // namespace

std::string EncodeFingerprint(const uint8_t raw[32]) {
    return Base64UrlEncode(raw, 32);
}

// Accepts exactly the texts for which FingerprintProblem returns "", so that function can explain
// any refusal made here. raw may be null when the caller just wants the check, and it is not
// touched on failure.
bool DecodeFingerprint(const std::string &text, uint8_t raw[32]) {
    if (text.size() != 43) return false;
    uint8_t tmp[33];
    uint32_t acc = 0;
    int bits = 0;
    size_t n = 0;
    for (char c : text) {
        int v = B64Value(c);
        if (v < 0) return false;
        // acc is never masked: older bits move up and fall off the top of the unsigned value, and
        // the cast below keeps just the byte wanted. After two characters there are 12 bits, so
        // one byte is written and 4 bits wait.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            tmp[n++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    // 43 characters carry 258 bits: the last 2 must be zero, as an encoder writes them.
    if (n != 32 || (acc & ((1u << bits) - 1)) != 0) return false;
    if (raw != nullptr) std::memcpy(raw, tmp, 32);
    return true;
}

// Takes DID@HOST:PORT with an optional #FINGERPRINT. The address is checked last, once the pin has
// been cut off it. *out is filled as parsing goes, so it may be half set on failure; ParseInit
// passes a local entry and drops it then.
static bool ParsePeer(const std::string &v, PeerEntry *out) {
    size_t at = v.find('@');
    if (at == std::string::npos)
        return Refused("init text: peer=%.64s has no '@': write peer=DID@HOST:PORT#FINGERPRINT",
                       v.c_str());
    out->did = v.substr(0, at);
    std::string addr = v.substr(at + 1);
    size_t hash = addr.find('#');
    if (!ValidDid(out->did.data(), out->did.size()))
        return Refused(
            "init text: peer=: the DID '%.64s' is not 1 to %d printable characters "
            "without blanks",
            out->did.c_str(), static_cast<int>(kMaxDidLen));
    // A '#' with nothing after it is refused as a pin of 0 characters, rather than read as a peer
    // without a pin.
    if (hash != std::string::npos) {
        out->pin = addr.substr(hash + 1);
        addr.resize(hash);
        std::string why = FingerprintProblem(out->pin);
        if (!why.empty())
            return Refused("init text: the pin for %s %s", out->did.c_str(), why.c_str());
    }
    if (!ParseHostPort(addr, &out->addr))
        return Refused("init text: peer=%s@%.64s: the address is not HOST:PORT (port 1 to 65535)",
                       out->did.c_str(), addr.c_str());
    return true;
}

// HOST:PORT, optionally followed by exactly "?transport=udp" or "?transport=tcp". Any other query
// is refused, as is an upper-case "TCP".
bool ParseTurnServer(const std::string &s, TurnServer *out) {
    constexpr char kQuery[] = "?transport=";
    size_t q = s.find('?');
    TurnServer t;
    if (q != std::string::npos) {
        if (s.compare(q, sizeof kQuery - 1, kQuery) != 0) return false;
        std::string tr = s.substr(q + sizeof kQuery - 1);
        if (tr != "udp" && tr != "tcp") return false;
        t.tcp = tr == "tcp";
    }
    // Without a query q is npos, and substr(0, npos) is the whole text.
    if (!ParseHostPort(s.substr(0, q), &t.addr)) return false;
    *out = std::move(t);
    return true;
}

namespace {
// Splits a comma-separated list; false when an item is empty.
bool SplitList(const std::string &v, std::vector<std::string> *out) {
    // "a,b" gives two items; "a,", ",a" and the empty text each contain an empty item and fail.
    // Items found before the failure stay in *out, so callers must not use it after false.
    size_t pos = 0;
    for (;;) {
        size_t comma = v.find(',', pos);
        std::string item =
            v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item.empty()) return false;
        out->push_back(item);
        if (comma == std::string::npos) return true;
        pos = comma + 1;
    }
}

bool ValidBrokerUrl(const std::string &u) {
    constexpr char kScheme[] = "tls://";
    HostPort hp;
    return u.rfind(kScheme, 0) == 0 && ParseHostPort(u.substr(sizeof kScheme - 1), &hp);
}
}  // namespace

// Returns 1 when the key was taken, 0 when it is not a P2P key, and -1 when its value is
// malformed, in which case *s is unchanged. A repeated list key (broker_url, turn, stun) adds to
// the servers already there, while a repeated file key replaces the earlier path.
int SetP2pKey(const std::string &key, const std::string &value, P2pSettings *s) {
    std::vector<std::string> items;
    if (key == "broker_url") {
        if (!SplitList(value, &items)) return -1;
        // All items are checked before the insert, so one bad URL keeps the whole list out.
        for (const auto &u : items)
            if (!ValidBrokerUrl(u)) return -1;
        s->brokerUrls.insert(s->brokerUrls.end(), items.begin(), items.end());
        return 1;
    }
    if (key == "broker_ca" || key == "broker_credentials" || key == "turn_credentials") {
        if (value.empty()) return -1;
        (key == "broker_ca"            ? s->brokerCa
         : key == "broker_credentials" ? s->brokerCredentials
                                       : s->turnCredentials) = value;
        return 1;
    }
    // A comma-separated list of servers, each taken by parse, all or none.
    auto servers = [&](auto *list, auto parse) {
        if (!SplitList(value, &items)) return -1;
        typename std::remove_pointer_t<decltype(list)>::value_type one;
        // Parsed entries go into a copy of the list, which replaces the original once the last
        // item has passed. Appending directly would leave the first servers behind when a later
        // one is malformed.
        auto parsed = *list;
        for (const auto &i : items) {
            if (!parse(i, &one)) return -1;
            parsed.push_back(one);
        }
        *list = std::move(parsed);
        return 1;
    };
    if (key == "turn") return servers(&s->turn, ParseTurnServer);
    if (key == "stun") return servers(&s->stun, ParseHostPort);
    return 0;
}

// Reads key=value parts separated by ';' in any order. A null text counts as empty and yields the
// default Config. A repeated peer adds an entry; for the other keys handled directly here, the
// last value wins.
bool ParseInit(const char *text, Config *out) {
    Config cfg;
    if (text == nullptr) text = "";
    // Looks at no more than one character past the limit, enough to tell a text that is too long
    // without running through all of it.
    size_t len = strnlen(text, kMaxInitText + 1);
    if (len > kMaxInitText)
        return Refused("init text: longer than %d characters", static_cast<int>(kMaxInitText));
    std::string all(text, len);
    size_t pos = 0;
    int part = 0;
    // The <= lets an empty text or a trailing ';' give one last empty part, which is skipped. For
    // "a=1" semi becomes 3 and pos 4, beyond the size of 3, so the loop ends.
    while (pos <= all.size()) {
        size_t semi = all.find(';', pos);
        if (semi == std::string::npos) semi = all.size();
        std::string item = all.substr(pos, semi - pos);
        pos = semi + 1;
        // Empty parts are counted too, so in "tls=on;;x" the faulty one is reported as part 3.
        ++part;
        if (item.empty()) continue;
        // The split is at the first '=', so a value may itself contain '=', as in
        // "turn=h:3478?transport=tcp".
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            return Refused(
                "init text: part %d has no '=': the text is key=value pairs "
                "separated by ';'",
                part);
        std::string key = item.substr(0, eq);
        std::string val = item.substr(eq + 1);
        const char *k = key.c_str();
        long n = 0;
        if (key == "peer") {
            PeerEntry p;
            if (!ParsePeer(val, &p)) return false;
            cfg.peers.push_back(p);
        } else if (key == "dir") {
            if (val.empty()) return Refused("init text: dir= needs a file name");
            cfg.dirFile = val;
        } else if (key == "identity") {
            if (val.empty()) return Refused("init text: identity= needs a file name");
            cfg.identityFile = val;
        } else if (key == "authorized_clients") {
            if (val.empty()) return Refused("init text: authorized_clients= needs a file name");
            cfg.authorizedClientsFile = val;
        } else if (key == "tls") {
            if (val != "on" && val != "off") return Refused("init text: tls= takes on or off");
            cfg.tls = val == "on";
        } else if (key == "listen") {
            if (!ParseHostPort(val, &cfg.listen))
                return Refused("init text: listen= takes HOST:PORT (port 1 to 65535)");
            cfg.hasListen = true;
        } else if (key == "keepalive") {
            if (!ParseInt(val, 1, 3600, &n))
                return Refused("init text: %s= takes seconds, 1 to 3600", k);
            cfg.keepaliveSec = static_cast<int>(n);
        } else if (key == "timeout") {
            if (!ParseInt(val, 2, 3600, &n))
                return Refused("init text: %s= takes seconds, 2 to 3600", k);
            cfg.timeoutSec = static_cast<int>(n);
        } else if (key == "connect_timeout") {
            if (!ParseInt(val, 1, 600, &n))
                return Refused("init text: %s= takes seconds, 1 to 600", k);
            cfg.connectTimeoutSec = static_cast<int>(n);
        } else if (key == "max_sessions") {
            if (!ParseInt(val, 1, 1000, &n))
                return Refused("init text: %s= takes a number, 1 to 1000", k);
            cfg.maxSessions = static_cast<int>(n);
        } else if (key == "window") {
            if (!ParseInt(val, 4, 65536, &n))
                return Refused("init text: %s= takes KiB, 4 to 65536", k);
            // KiB to bytes. The largest accepted value, 65536, gives 67108864, well within 32
            // bits.
            cfg.windowBytes = static_cast<uint32_t>(n) * 1024;
        } else if (int r = SetP2pKey(key, val, &cfg.p2p); r != 0) {
            if (r < 0)
                return Refused("init text: %s= %s", k,
                               key == "broker_url" ? "takes tls://HOST:PORT[,tls://HOST:PORT...]"
                               : key == "stun"     ? "takes HOST:PORT[,HOST:PORT...]"
                                                   : "needs a file name");
        } else {
            // An unknown key is repeated in the message only when it is short and printable;
            // otherwise its part number stands in, which keeps control characters and long junk
            // out of the stderr line.
            bool printable = key.size() <= 32;
            for (unsigned char c : key) printable = printable && c > 0x20 && c < 0x7f;
            return printable ? Refused("init text: unknown key '%s'", k)
                             : Refused("init text: part %d has an unknown key", part);
        }
    }
    // Checked after the loop because the two keys may come in either order, and a text that sets
    // just one of them is measured against the other's default. Equal values are refused too.
    if (cfg.timeoutSec <= cfg.keepaliveSec)
        return Refused("init text: timeout (%d s) must be more than keepalive (%d s)",
                       cfg.timeoutSec, cfg.keepaliveSec);
    *out = std::move(cfg);
    return true;
}

namespace {
constexpr char kDirIdentityWord[] = "identity";
// Stands in the address column of a device line, in place of HOST:PORT. It is therefore not among
// the keywords below, which are matched against a line's first word.
constexpr char kDirP2pWord[] = "p2p";

// Words that start a setting line in the directory, not a DID.
constexpr const char *kDirKeywords[] = {"broker_url",    "broker_ca", "broker_credentials",
                                        "stun",          "turn",      "turn_credentials",
                                        kDirIdentityWord};

bool DirKeyword(const std::string &w) {
    for (const char *k : kDirKeywords)
        if (w == k) return true;
    return false;
}
// With '\r' included, lines from a file with CRLF endings are trimmed clean.
constexpr char kBlanks[] = " \t\r";

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Counts the insertions, deletions and replacements that turn a into b, keeping a single row of
// the table. diag holds the value up and to the left, which row[j] has already overwritten.
// Swapped letters count as two edits, so "trun" is 2 away from "turn".
size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// The setting word w looks like a slip of ("" when none): the same but for
// case, or at most one edit away from a four-letter word (stun, turn) and
// two from a longer one. The closest wins, the first listed on a tie.
std::string NearSetting(const std::string &w) {
    std::string lower = w;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char *best = nullptr;
    size_t bestDist = 0;
    for (const char *k : kDirKeywords) {
        const size_t n = std::strlen(k);
        // Each edit changes the length by at most one, so words whose lengths differ by more than
        // 2 could not pass the limit below.
        if (lower.size() + 2 < n || lower.size() > n + 2) continue;  // too far apart to compare
        const size_t d = EditDistance(lower, k);
        // "brokr_url" is one edit from broker_url and is matched. "sturn" is one edit from both
        // stun and turn; the strict < keeps stun, which is listed first.
        if (d <= (n <= 4 ? 1u : 2u) && (best == nullptr || d < bestDist)) {
            best = k;
            bestDist = d;
        }
    }
    return best != nullptr ? best : "";
}

// A device line's address: HOST:PORT with a host that a name or a numeric
// address could be (so "tls://host:4222", a broker_url misspelt, is none).
bool DirAddress(const std::string &s, HostPort *out) {
    HostPort hp;
    if (!ParseHostPort(s, &hp)) return false;
    // The characters beyond letters and digits cover dotted names, IPv6 in brackets and a '%'
    // zone.
    for (unsigned char c : hp.host)
        if (!std::isalnum(c) && std::strchr(".-_:[]%", c) == nullptr) return false;
    *out = std::move(hp);
    return true;
}

// A directory line's slip is told once per process: the directory is read
// afresh by every Connect, and an agent reconnects for hours.
void NoticeOnce(const std::string &line) {
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> lk(mu);
    // insert().second is true just the first time a line is seen. The lock covers the print as
    // well, so threads looking up at the same time neither race on the set nor repeat a line.
    if (told.insert(line).second) fprintf(stderr, "PeerLink: %s\n", line.c_str());
}
}  // namespace

// Peers from the init text are searched first and win over the directory. On false, an empty *err
// means the DID was not found, and a filled one names the directory line that could not be read.
bool LookupDid(const Config &cfg, const std::string &did, PeerEntry *out, std::string *err) {
    err->clear();
    for (const auto &p : cfg.peers) {
        if (p.did == did) {
            *out = p;
            return true;
        }
    }
    if (cfg.dirFile.empty()) return false;
    std::ifstream in(cfg.dirFile);
    std::string line, fp;
    PeerEntry e;
    bool found = false;
    // The loop runs to the end of the file even after a match, so a malformed device line anywhere
    // fails the lookup, whichever DID was asked for. Setting lines are skipped here;
    // DirClientIdentity and DirP2pSettings read them.
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        std::string d, hp;
        if (!(ls >> d) || DirKeyword(d)) continue;
        const std::string where = cfg.dirFile + ":" + std::to_string(lineNo) + ": ";
        const std::string near = NearSetting(d);
        const bool hasAddr = static_cast<bool>(ls >> hp);
        HostPort addr;
        const bool p2p = hasAddr && hp == kDirP2pWord;
        if (!ValidDid(d.data(), d.size())) {
            *err = where + "not a setting, and its first word is no DID (1 to " +
                   std::to_string(kMaxDidLen) + " printable ASCII characters)";
            return false;
        }
        // A word close to a setting name gets a "did you mean" hint in the error. If the line does
        // parse as a device, it is used as one and only a notice is printed, since a DID may
        // resemble a setting.
        if (!hasAddr || (!p2p && !DirAddress(hp, &addr))) {
            const char *what = hasAddr ? "its address is not HOST:PORT (port 1 to 65535) or p2p"
                                       : "it has no address";
            *err = where + (near.empty() ? "'" + d +
                                               "' is not a setting, and as a device line (DID "
                                               "HOST:PORT|p2p [FINGERPRINT]) " +
                                               what
                                         : "unknown setting '" + d + "' (did you mean '" + near +
                                               "'?); as a device line " + what);
            return false;
        }
        if (!near.empty())
            NoticeOnce(where + "'" + d + "' is read as a device (not a setting); did you mean '" +
                       near + "'?");
        // The first line for a DID wins; later ones are checked for form and otherwise ignored.
        if (found || d != did) continue;
        found = true;
        e.did = d;
        e.p2p = p2p;
        e.addr = addr;
        if (!(ls >> fp)) fp.clear();
    }
    if (!found) return false;
    if (!fp.empty()) {
        // A bad pin does not fail the lookup: the entry is returned with pinMalformed set and pin
        // left unset. Callers have to look at pinMalformed, or a mistyped pin would pass for a
        // line that has none.
        e.pinMalformed = !DecodeFingerprint(fp, nullptr);
        if (!e.pinMalformed) e.pin = fp;
        if (e.pinMalformed)
            Refused("directory %s: the pin for %s %s", cfg.dirFile.c_str(), did.c_str(),
                    FingerprintProblem(fp).c_str());
    }
    *out = std::move(e);
    return true;
}

// The path from the first "identity" line that has one, or "" when there is none. It takes the
// rest of the line, so the path may contain blanks, but not '#', which starts a comment here.
std::string DirClientIdentity(const Config &cfg) {
    if (cfg.dirFile.empty()) return "";
    std::ifstream in(cfg.dirFile);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        const size_t n = sizeof kDirIdentityWord - 1;
        // The word must be followed by a blank: "identity_old x" begins with the same letters but
        // is not this setting. The size test comes before line[n] is read.
        if (line.compare(0, n, kDirIdentityWord) != 0 || line.size() <= n ||
            (line[n] != ' ' && line[n] != '\t'))
            continue;
        std::string path = Trim(line.substr(n));
        if (!path.empty()) return path;
    }
    return "";
}

// Collects the directory's own P2P settings; those in cfg.p2p are neither read nor merged here.
// Without a directory file *out gets default settings and the result is true.
bool DirP2pSettings(const Config &cfg, P2pSettings *out, std::string *err) {
    P2pSettings s;
    if (!cfg.dirFile.empty()) {
        std::ifstream in(cfg.dirFile);
        std::string line;
        for (int lineNo = 1; std::getline(in, line); ++lineNo) {
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.resize(hash);
            std::istringstream ls(line);
            std::string key, value, extra;
            if (!(ls >> key) || !DirKeyword(key) || key == kDirIdentityWord) continue;
            // The tests run in this order because each takes the next word: a value must be there,
            // nothing may follow it, and then SetP2pKey judges it. A path with a blank in it is
            // therefore refused. Lists given over several lines add up.
            if (!(ls >> value) || (ls >> extra) || SetP2pKey(key, value, &s) < 0) {
                *err = cfg.dirFile + ":" + std::to_string(lineNo) + ": " + key +
                       ": malformed value (" +
                       (key == "broker_url" ? "tls://host:port[,tls://host:port...]"
                        : key == "stun"     ? "host:port[,host:port...]"
                        : key == "turn"     ? "host:port[?transport=udp|tcp][,...]"
                                            : "one path") +
                       ")";
                return false;
            }
        }
    }
    *out = std::move(s);
    return true;
}

// One client per line: a fingerprint, blanks, then a name that runs to the line's end. One bad
// line refuses the whole text and leaves *out alone; an empty text gives an empty list and true.
// Repeated fingerprints are all kept.
bool ParseAuthorizedClients(const std::string &text, std::vector<AuthorizedClient> *out,
                            std::string *err) {
    std::vector<AuthorizedClient> list;
    size_t pos = 0;
    for (int lineNo = 1; pos < text.size(); ++lineNo) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = Trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        // '#' starts a comment only as the first character of a line, so a name may contain one.
        // Skipped lines still count towards lineNo.
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.find_first_of(" \t");
        std::string fp = line.substr(0, sp);
        std::string name = sp == std::string::npos ? "" : Trim(line.substr(sp));
        AuthorizedClient c;
        if (!DecodeFingerprint(fp, c.key)) {
            *err = "line " + std::to_string(lineNo) +
                   ": not a key fingerprint (43 base64url characters): '" + fp.substr(0, 64) + "'";
            return false;
        }
        bool printable = true;
        // Bytes from 0x80 up pass, so UTF-8 names are accepted. A tab inside the name is refused,
        // though Trim has already removed those around it.
        for (unsigned char ch : name) printable = printable && ch >= 0x20 && ch != 0x7f;
        if (name.empty() || !printable) {
            *err = "line " + std::to_string(lineNo) +
                   (name.empty() ? ": the fingerprint has no name after it"
                                 : ": the name holds control characters");
            return false;
        }
        c.name = name;
        list.push_back(std::move(c));
    }
    *out = std::move(list);
    return true;
}

}  // namespace pl

#include "pl_config.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "pl_frame.h"

namespace pl {

static bool ParseInt(const std::string &s, long lo, long hi, long *out) {
    long v = 0;
    const char *b = s.data();
    const char *e = b + s.size();
    auto r = std::from_chars(b, e, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != e || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseHostPort(const std::string &s, HostPort *out) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    long port = 0;
    if (!ParseInt(s.substr(colon + 1), 1, 65535, &port)) return false;
    std::string host = s.substr(0, colon);
    for (char c : host)
        if (c <= ' ' || c >= 0x7f) return false;
    out->host = host;
    out->port = static_cast<uint16_t>(port);
    return true;
}

namespace {
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int B64Value(char c) {
    const char *p = std::strchr(kB64Url, c);
    return (c != 0 && p != nullptr) ? static_cast<int>(p - kB64Url) : -1;
}
}  // namespace

std::string EncodeFingerprint(const uint8_t raw[32]) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < 32; ++i) {
        acc = (acc << 8) | raw[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kB64Url[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kB64Url[(acc << (6 - bits)) & 63];
    return out;
}

bool DecodeFingerprint(const std::string &text, uint8_t raw[32]) {
    if (text.size() != 43) return false;
    uint8_t tmp[33];
    uint32_t acc = 0;
    int bits = 0;
    size_t n = 0;
    for (char c : text) {
        int v = B64Value(c);
        if (v < 0) return false;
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

static bool ParsePeer(const std::string &v, PeerEntry *out) {
    size_t at = v.find('@');
    if (at == std::string::npos) return false;
    out->did = v.substr(0, at);
    std::string addr = v.substr(at + 1);
    size_t hash = addr.find('#');
    if (hash != std::string::npos) {
        out->pin = addr.substr(hash + 1);
        addr.resize(hash);
        if (!DecodeFingerprint(out->pin, nullptr)) return false;
    }
    return ValidDid(out->did.data(), out->did.size()) && ParseHostPort(addr, &out->addr);
}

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
    if (!ParseHostPort(s.substr(0, q), &t.addr)) return false;
    *out = std::move(t);
    return true;
}

namespace {
// Splits a comma-separated list; false when an item is empty.
bool SplitList(const std::string &v, std::vector<std::string> *out) {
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

int SetP2pKey(const std::string &key, const std::string &value, P2pSettings *s) {
    std::vector<std::string> items;
    if (key == "broker_url") {
        if (!SplitList(value, &items)) return -1;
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

bool ParseInit(const char *text, Config *out) {
    Config cfg;
    if (text == nullptr) text = "";
    size_t len = strnlen(text, kMaxInitText + 1);
    if (len > kMaxInitText) return false;
    std::string all(text, len);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t semi = all.find(';', pos);
        if (semi == std::string::npos) semi = all.size();
        std::string item = all.substr(pos, semi - pos);
        pos = semi + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        std::string key = item.substr(0, eq);
        std::string val = item.substr(eq + 1);
        long n = 0;
        if (key == "peer") {
            PeerEntry p;
            if (!ParsePeer(val, &p)) return false;
            cfg.peers.push_back(p);
        } else if (key == "dir") {
            if (val.empty()) return false;
            cfg.dirFile = val;
        } else if (key == "identity") {
            if (val.empty()) return false;
            cfg.identityFile = val;
        } else if (key == "authorized_clients") {
            if (val.empty()) return false;
            cfg.authorizedClientsFile = val;
        } else if (key == "tls") {
            if (val != "on" && val != "off") return false;
            cfg.tls = val == "on";
        } else if (key == "listen") {
            if (!ParseHostPort(val, &cfg.listen)) return false;
            cfg.hasListen = true;
        } else if (key == "keepalive") {
            if (!ParseInt(val, 1, 3600, &n)) return false;
            cfg.keepaliveSec = static_cast<int>(n);
        } else if (key == "timeout") {
            if (!ParseInt(val, 2, 3600, &n)) return false;
            cfg.timeoutSec = static_cast<int>(n);
        } else if (key == "connect_timeout") {
            if (!ParseInt(val, 1, 600, &n)) return false;
            cfg.connectTimeoutSec = static_cast<int>(n);
        } else if (key == "max_sessions") {
            if (!ParseInt(val, 1, 1000, &n)) return false;
            cfg.maxSessions = static_cast<int>(n);
        } else if (key == "window") {
            if (!ParseInt(val, 4, 65536, &n)) return false;
            cfg.windowBytes = static_cast<uint32_t>(n) * 1024;
        } else if (int r = SetP2pKey(key, val, &cfg.p2p); r != 0) {
            if (r < 0) return false;
        } else {
            return false;
        }
    }
    if (cfg.timeoutSec <= cfg.keepaliveSec) return false;
    *out = std::move(cfg);
    return true;
}

namespace {
constexpr char kDirIdentityWord[] = "identity";
constexpr char kDirP2pWord[] = "p2p";

// Words that start a setting line in the directory, not a DID.
bool DirKeyword(const std::string &w) {
    return w == kDirIdentityWord || w == "broker_url" || w == "broker_ca" ||
           w == "broker_credentials" || w == "stun" || w == "turn" || w == "turn_credentials";
}
constexpr char kBlanks[] = " \t\r";

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}
}  // namespace

bool LookupDid(const Config &cfg, const std::string &did, PeerEntry *out) {
    for (const auto &p : cfg.peers) {
        if (p.did == did) {
            *out = p;
            return true;
        }
    }
    if (cfg.dirFile.empty()) return false;
    std::ifstream in(cfg.dirFile);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        std::string d, hp, fp;
        if (!(ls >> d >> hp) || d != did || DirKeyword(d)) continue;
        PeerEntry e;
        e.did = d;
        e.p2p = hp == kDirP2pWord;
        if (!e.p2p && !ParseHostPort(hp, &e.addr)) continue;
        if (ls >> fp) {
            e.pinMalformed = !DecodeFingerprint(fp, nullptr);
            if (!e.pinMalformed) e.pin = fp;
        }
        *out = std::move(e);
        return true;
    }
    return false;
}

std::string DirClientIdentity(const Config &cfg) {
    if (cfg.dirFile.empty()) return "";
    std::ifstream in(cfg.dirFile);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        const size_t n = sizeof kDirIdentityWord - 1;
        if (line.compare(0, n, kDirIdentityWord) != 0 || line.size() <= n ||
            (line[n] != ' ' && line[n] != '\t'))
            continue;
        std::string path = Trim(line.substr(n));
        if (!path.empty()) return path;
    }
    return "";
}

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

bool ParseAuthorizedClients(const std::string &text, std::vector<AuthorizedClient> *out,
                            std::string *err) {
    std::vector<AuthorizedClient> list;
    size_t pos = 0;
    for (int lineNo = 1; pos < text.size(); ++lineNo) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = Trim(text.substr(pos, nl - pos));
        pos = nl + 1;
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

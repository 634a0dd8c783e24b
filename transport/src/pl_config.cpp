#include "pl_config.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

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

static bool ParsePeer(const std::string &v, PeerEntry *out) {
    size_t at = v.find('@');
    if (at == std::string::npos) return false;
    out->did = v.substr(0, at);
    return ValidDid(out->did.data(), out->did.size()) &&
           ParseHostPort(v.substr(at + 1), &out->addr);
}

bool ParseInit(const char *text, Config *out) {
    Config cfg;
    if (text == nullptr) text = "";
    size_t len = strnlen(text, 129);
    if (len > 128) return false;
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
        } else {
            return false;
        }
    }
    if (cfg.timeoutSec <= cfg.keepaliveSec) return false;
    *out = std::move(cfg);
    return true;
}

bool LookupDid(const Config &cfg, const std::string &did, HostPort *out) {
    for (const auto &p : cfg.peers) {
        if (p.did == did) {
            *out = p.addr;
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
        std::string d, hp;
        if (!(ls >> d >> hp) || d != did) continue;
        if (ParseHostPort(hp, out)) return true;
    }
    return false;
}

}  // namespace pl

/*
 * Turns the credential service's JSON reply into a checked TurnGrant. DecodeTurnGrant goes through
 * the members in order (error, username, password, ttl, uris) and stops at the first bad one; it
 * hands the URIs to ParseTurnUri, which splits one into host, port and transport without resolving
 * the name. Both build the result in a local and move it to *out only on success, so a failed call
 * leaves *out as it was.
 */
#include "pl_turn.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace pl::nat {

namespace {

// Space counts as unprintable here, so a blank in a URI, user name or password gets it refused. An
// empty string passes: callers check for that themselves.
bool Printable(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// Control bytes, newlines among them, and non-ASCII bytes become '?' one for one, so the service's
// text stays on one line of a message.
std::string Cut(const std::string &s) {
    std::string out;
    for (unsigned char c : s.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    return out;
}

}  // namespace

bool ParseTurnUri(std::string_view uri, TurnUri *out) {
    constexpr std::string_view kScheme = "turn:";
    if (uri.substr(0, kScheme.size()) != kScheme || !Printable(uri)) return false;
    std::string_view rest = uri.substr(kScheme.size());
    TurnUri t;
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        std::string_view query = rest.substr(q);
        if (query != "?transport=udp" && query != "?transport=tcp") return false;
        t.tcp = query == "?transport=tcp";
        rest = rest.substr(0, q);
    }
    std::string_view host = rest, port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
        }
    } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        // The last colon splits, so an unbracketed "::1" gives host ":" and port "1", and the
        // colon left in the host refuses it.
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
    }
    if (host.empty() || host.size() > 253) return false;
    if (rest.find(':') != std::string_view::npos && port.empty()) return false;
    if (!port.empty()) {
        unsigned v = 0;
        auto r = std::from_chars(port.data(), port.data() + port.size(), v);
        // from_chars stops at the first non-digit, so r.ptr must reach the end: "3478x" is
        // refused. A number too big for unsigned shows in r.ec.
        if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v == 0 || v > 65535)
            return false;
        t.port = static_cast<uint16_t>(v);
    }
    t.host = std::string(host);
    *out = std::move(t);
    return true;
}

bool DecodeTurnGrant(std::string_view reply, TurnGrant *out, std::string *err) {
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *err = "the reply is not a JSON object";
        return false;
    }
    if (auto e = j.find("error"); e != j.end()) {
        *err = "refused: " + (e->is_string() ? Cut(e->get<std::string>()) : std::string("?"));
        return false;
    }
    auto str = [&](const char *key, size_t max, std::string *v) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string() || it->get_ref<const std::string &>().empty() ||
            it->get_ref<const std::string &>().size() > max ||
            !Printable(it->get_ref<const std::string &>())) {
            *err = std::string("'") + key + "' is missing or not a short printable string";
            return false;
        }
        *v = it->get<std::string>();
        return true;
    };
    TurnGrant g;
    if (!str("username", kMaxTurnUsername, &g.username) ||
        !str("password", kMaxTurnPassword, &g.password))
        return false;
    auto ttl = j.find("ttl");
    if (ttl == j.end() || !ttl->is_number_integer() || ttl->get<int64_t>() < 1 ||
        ttl->get<int64_t>() > kMaxTurnTtlSec) {
        *err = "'ttl' is missing or not 1.." + std::to_string(kMaxTurnTtlSec) + " seconds";
        return false;
    }
    // The range check above makes this narrowing lossless.
    g.ttlSec = static_cast<int>(ttl->get<int64_t>());
    auto uris = j.find("uris");
    if (uris == j.end() || !uris->is_array()) {
        *err = "'uris' is missing or not a list";
        return false;
    }
    for (const auto &u : *uris) {
        TurnUri t;
        // An unusable entry, or one past kMaxTurnUris, is passed over without failing the grant.
        if (u.is_string() && g.uris.size() < kMaxTurnUris && ParseTurnUri(u.get<std::string>(), &t))
            g.uris.push_back(std::move(t));
    }
    if (g.uris.empty()) {
        *err = "no usable turn: URI in 'uris'";
        return false;
    }
    *out = std::move(g);
    return true;
}

}  // namespace pl::nat

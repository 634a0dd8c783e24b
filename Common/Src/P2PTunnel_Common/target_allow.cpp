#include "P2PTunnel_Common/target_allow.h"

#include <cstdlib>
#include <string>

#include "qx_platform.h"

namespace qx {

namespace {

constexpr const char *kModule = "P2PTunnel_Common";
constexpr size_t kShownEntryMax = 64;  // of an entry named in a log line

bool ParsePortDigits(const std::string &text, uint16_t *out) {
    // Five digits at most keep v within 99999, so the sum cannot overflow before the range check:
    // "65536" fails there, "00080" passes as 80.
    if (text.empty() || text.size() > 5) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// The entry as a log line may show it: printable, and not too long.
std::string Shown(const std::string &entry) {
    std::string s = entry.substr(0, kShownEntryMax);
    for (char &c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
    // Tests the entry, since s is already cut: 70 bytes show as 64 plus the dots.
    if (entry.size() > kShownEntryMax) s += "...";
    return s;
}

bool IsSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool ParseAllowTarget(const std::string &text, AllowTarget *t) {
    t->text = text;
    uint16_t port = 0;
    if (ParsePortDigits(text, &port)) {
        t->anyLoopback = true;
        t->port = port;
        return true;
    }
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!ParsePortDigits(text.substr(colon + 1), &port)) return false;
    uint32_t addr = 0;
    if (qxp::ResolveIPv4(text.substr(0, colon).c_str(), &addr) != 0) return false;
    t->anyLoopback = false;
    t->addrNet = addr;
    t->port = port;
    return true;
}

bool IsLoopbackNet(uint32_t addrNet) {
    return (qxp::NetToHost32(addrNet) >> 24) == 127;
}

bool TargetOnLoopback(const AllowTarget &t) {
    return t.anyLoopback || IsLoopbackNet(t.addrNet);
}

bool TargetsAllow(const std::vector<AllowTarget> &targets, const st_SockAddr_In &addr) {
    const uint16_t port = qxp::NetToHost16(addr.sin_port);
    for (const AllowTarget &t : targets) {
        if (t.port != port) continue;
        // Both addresses are in network order, so they compare without conversion.
        if (t.anyLoopback ? IsLoopbackNet(addr.sin_addr) : t.addrNet == addr.sin_addr) return true;
    }
    return false;
}

std::vector<AllowTarget> ParseDeviceOpenList(const char *text) {
    std::vector<AllowTarget> out;
    if (text == nullptr) return out;
    const std::string all(text);
    size_t i = 0;
    while (i < all.size()) {
        while (i < all.size() && IsSeparator(all[i])) ++i;
        size_t end = i;
        while (end < all.size() && !IsSeparator(all[end])) ++end;
        if (end == i) break;
        const std::string entry = all.substr(i, end - i);
        i = end;
        AllowTarget t;
        if (!ParseAllowTarget(entry, &t)) {
            st_info(kModule,
                    "%s: entry '%s' is not HOST:PORT or PORT (or HOST does not resolve), ignored",
                    kDeviceOpenEnv, Shown(entry).c_str());
            continue;
        }
        if (!TargetOnLoopback(t)) {
            st_info(kModule, "%s: entry '%s' is not on loopback, ignored", kDeviceOpenEnv,
                    Shown(entry).c_str());
            continue;
        }
        out.push_back(t);
    }
    if (!out.empty()) {
        std::string list;
        for (const AllowTarget &t : out) list += (list.empty() ? "" : " ") + t.text;
        st_info(kModule, "%s: the device may open connections to %s", kDeviceOpenEnv, list.c_str());
    }
    return out;
}

const std::vector<AllowTarget> &DeviceOpenTargets() {
    static const std::vector<AllowTarget> *targets = [] {
        const char *text = std::getenv(kDeviceOpenEnv);
        // Names are looked up through the socket library, which Windows
        // wants started first; it is never shut down, like the transport.
        if (text != nullptr && *text != '\0') qxp::SocketStartup();
        // Never deleted, so the returned reference stays valid for threads still running at
        // process exit.
        return new std::vector<AllowTarget>(ParseDeviceOpenList(text));
    }();
    return *targets;
}

}  // namespace qx

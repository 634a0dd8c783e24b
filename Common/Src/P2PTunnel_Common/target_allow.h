// Which addresses a peer may make this end connect to: the target texts of
// an allow-list and the match of a requested address against them. The
// device program's `allow` setting and the agent library's opt-in list of
// device-initiated opens (QX_P2PTUNNEL_ALLOW_DEVICE_OPEN) both use it, so a
// target means the same at either end.
//
// A target is "HOST:PORT" (HOST a dotted IPv4 address or a name, resolved
// once, when the list is read) or a bare "PORT": that port on any loopback
// address (127.0.0.0/8). A request matches a HOST:PORT target only at that
// exact address and port, so 0.0.0.0, another 127.x address, a broadcast
// address or another host never stand in for a listed one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QX_P2PTunnelAgent.h"

namespace qx {

struct AllowTarget {
    std::string text;      // as configured, for log lines
    uint32_t addrNet = 0;  // network byte order; unused when anyLoopback
    uint16_t port = 0;     // host byte order
    bool anyLoopback = false;
};

// Parses "PORT" (1..65535, digits only) or "HOST:PORT" into *t, HOST
// resolved by the platform layer to its first IPv4 address. False when the
// text is neither or HOST does not resolve.
bool ParseAllowTarget(const std::string &text, AllowTarget *t);

// True for 127.0.0.0/8 (network byte order).
bool IsLoopbackNet(uint32_t addrNet);

// True when t can only reach this machine's loopback.
bool TargetOnLoopback(const AllowTarget &t);

// True when addr (port and address as received, network byte order) matches
// one of the targets; its family field plays no part.
bool TargetsAllow(const std::vector<AllowTarget> &targets, const st_SockAddr_In &addr);

// ---- the agent library's opt-in list -------------------------------------

// The environment variable a host sets to let its peer open connections to
// some of the host's own services; unset or empty, every open is refused.
inline constexpr const char *kDeviceOpenEnv = "QX_P2PTUNNEL_ALLOW_DEVICE_OPEN";

// Parses the variable's text: targets separated by commas and/or white
// space, each on loopback (a bare PORT, or HOST:PORT with HOST in
// 127.0.0.0/8). An entry that is malformed, does not resolve or lies off
// loopback is logged (one line naming it) and skipped; the rest apply.
std::vector<AllowTarget> ParseDeviceOpenList(const char *text);

// The list from the environment, read and logged once, on first use
// (thread-safe); the library's initialisation reads it.
const std::vector<AllowTarget> &DeviceOpenTargets();

}  // namespace qx

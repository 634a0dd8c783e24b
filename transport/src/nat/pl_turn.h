// TURN credentials for the peer-to-peer path: the grant the broker's
// credential service answers with, and the URIs in it.
//
// The exchange: a peer sends an empty request on turn.cred.<its broker
// user> (pl_rendezvous.h); the service answers
//   {"username":"<unix-expiry>:<user>","password":"<base64>","ttl":1200,
//    "uris":["turn:10.0.0.5:3478?transport=udp","turn:10.0.0.5:3478?transport=tcp"]}
// or {"error":"<text>"}. The password is coturn's use-auth-secret form
// (base64 of HMAC-SHA1 over the username with a secret the peers never
// hold); the peer uses it as it comes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl::nat {

struct TurnUri {
    std::string host;  // a name or a numeric address; resolved by the caller
    uint16_t port = 3478;
    bool tcp = false;
};

// "turn:HOST[:PORT][?transport=udp|tcp]" (an IPv6 host in brackets). false
// for anything else, "turns:" (TLS to the TURN server) among them.
bool ParseTurnUri(std::string_view uri, TurnUri *out);

// Bounds a grant must keep (memory and time a service can make us spend).
inline constexpr size_t kMaxTurnUris = 8;  // libnice's relays per component
inline constexpr size_t kMaxTurnUsername = 512, kMaxTurnPassword = 512;
inline constexpr int kMaxTurnTtlSec = 7 * 24 * 3600;

struct TurnGrant {
    std::string username;
    std::string password;  // never logged
    int ttlSec = 0;        // 1..kMaxTurnTtlSec
    std::vector<TurnUri> uris;
};

// Decodes and checks the service's reply. false with *err: the service's
// own refusal ("refused: <its text>", cut to 200 printable characters) or
// what is malformed. URIs the transport cannot use ("turns:", other
// schemes) are skipped; a grant with none left is malformed.
bool DecodeTurnGrant(std::string_view reply, TurnGrant *out, std::string *err);

}  // namespace pl::nat

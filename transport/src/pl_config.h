// Initialisation text and the device directory.
//
// Init text: at most 1024 characters, `key=value` pairs separated by ';'
// (empty pairs are skipped). Keys:
//   peer=DID@host:port[#FP]  a directory entry (repeatable); FP pins the device's key
//   dir=/path            directory file: one device a line, "DID host:port [FP]",
//                        '#' starts a comment; read afresh by every Connect. A line
//                        "identity PATH" names the client's own identity file
//                        (so no device can be called "identity" there); every
//                        line that is not a setting must be a device line
//   identity=/path       device side: the PEM file with this device's key and certificate
//   authorized_clients=/path  device side: the client keys it accepts, one
//                        "FP NAME" a line (see ParseAuthorizedClients)
//   tls=off              plain sessions (only with a peer that says so too); tls=on is
//                        the default
//   listen=host:port     device side: address Listen binds
//   keepalive=S          ping an idle session every S seconds (1..3600, default 5)
//   timeout=S            a session silent for S seconds is broken (> keepalive, default 15)
//   connect_timeout=S    Connect gives up after S seconds (1..600, default 10)
//   max_sessions=N       device side: sessions Listen keeps open at once (1..1000, default 64)
//   window=K             receive window per channel in KiB (4..65536, default 256)
//   broker_url=URL[,URL] device side: the rendezvous broker servers, tls://host:port
//                        (repeatable; all of them make one list)
//   broker_ca=/path      device side: PEM file of the CA(s) the broker servers chain to
//   broker_credentials=/path  device side: the broker user and password (mode 0600)
//   stun=HOST:PORT[,..]  STUN server(s) for the peer-to-peer path (repeatable)
//   turn=HOST:PORT[?transport=udp|tcp][,..]  TURN server(s) for relayed candidates
//                        (repeatable; udp is the default; in the order given, the
//                        first preferred); they need turn_credentials
//   turn_credentials=/path  long-term TURN user and password ("user = NAME",
//                        "password = SECRET", mode 0600). Without turn settings and
//                        with a broker, short-lived ones come from the broker's
//                        credential service
//
// Directory file lines for the peer-to-peer path (client side):
//   DID p2p FP           a device reached by its DID alone, through the broker
//   broker_url URL[,URL] broker_ca PATH   broker_credentials PATH   stun HOST:PORT
//   turn HOST:PORT[?transport=udp|tcp]   turn_credentials PATH
//                        as the init keys above (broker_url, stun and turn
//                        repeatable); these words are not DIDs there
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pl {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// FP: the base64url text (no padding) of the SHA-256 of the device's public
// key, 43 characters; empty when the entry pins nothing.
struct PeerEntry {
    std::string did;
    HostPort addr;     // empty when p2p
    bool p2p = false;  // the directory's address field is the word p2p
    std::string pin;
    bool pinMalformed = false;  // a third column that is not a fingerprint
};

constexpr size_t kMaxInitText = 1024;

// One TURN server: host (a name or a numeric address) and port, reached over
// UDP or, for networks that block UDP, TCP.
struct TurnServer {
    HostPort addr;
    bool tcp = false;
};

// "HOST:PORT" or "HOST:PORT?transport=udp|tcp"; false for anything else
// (TLS to the TURN server is not offered: see pl_ice.h).
bool ParseTurnServer(const std::string &s, TurnServer *out);

// The peer-to-peer path's settings: the rendezvous broker, STUN and TURN.
struct P2pSettings {
    std::vector<std::string> brokerUrls;
    std::string brokerCa;
    std::string brokerCredentials;
    std::vector<HostPort> stun;
    std::vector<TurnServer> turn;
    std::string turnCredentials;  // the long-term credentials file
    bool HasBroker() const {
        return !brokerUrls.empty() || !brokerCa.empty() || !brokerCredentials.empty();
    }
};

struct Config {
    std::vector<PeerEntry> peers;
    std::string dirFile;
    std::string identityFile;
    std::string authorizedClientsFile;
    bool tls = true;
    bool hasListen = false;
    HostPort listen;
    int keepaliveSec = 5;
    int timeoutSec = 15;
    int connectTimeoutSec = 10;
    int maxSessions = 64;
    uint32_t windowBytes = 256 * 1024;
    P2pSettings p2p;  // from the init text (the device's)
};

// Returns false when the text is too long, holds an unknown key or a
// malformed value.
bool ParseInit(const char *text, Config *out);

bool ParseHostPort(const std::string &s, HostPort *out);

// Looks did up in the peer= entries, then in the directory file, whose
// first line for did wins. Every line of the directory is read: a line that
// is neither a setting nor a device line "DID HOST:PORT|p2p [FP]" fails the
// lookup with *err ("FILE:LINE: ..."), whatever DID is asked for, so that a
// misspelt setting ("turn_credential PATH") is not taken for a device no one
// asks for. A well-formed device line whose DID looks like a misspelt
// setting word ("stunn HOST:PORT") is a device (a DID may be any word), with
// one notice on stderr per process and line. false with *err empty: did is
// not known.
bool LookupDid(const Config &cfg, const std::string &did, PeerEntry *out, std::string *err);

// The client identity file the directory names (its first "identity PATH"
// line, PATH taken to the end of the line and trimmed); empty when it names
// none or cannot be read.
std::string DirClientIdentity(const Config &cfg);

// Takes one peer-to-peer setting (broker_url, broker_ca, broker_credentials,
// stun, turn, turn_credentials) into *s. 1 taken, 0 not one of these keys, -1 a malformed value.
int SetP2pKey(const std::string &key, const std::string &value, P2pSettings *s);

// The peer-to-peer settings of the directory file (client side). false with
// *err ("FILE:LINE: ...") for a malformed value; true with nothing set when
// the directory names none (or there is no directory).
bool DirP2pSettings(const Config &cfg, P2pSettings *out, std::string *err);

// One accepted client key.
struct AuthorizedClient {
    uint8_t key[32];   // the fingerprint, decoded
    std::string name;  // the administrator's name for it, for log lines
};

// The authorized clients file: one client a line, "FINGERPRINT NAME" (NAME
// the rest of the line, required); blank lines and lines whose first
// non-blank character is '#' are skipped. false with *err naming the
// 1-based line and what is wrong with it.
bool ParseAuthorizedClients(const std::string &text, std::vector<AuthorizedClient> *out,
                            std::string *err);

// True when text is a well-formed fingerprint (43 base64url characters that
// decode to 32 bytes); fills raw when not null.
bool DecodeFingerprint(const std::string &text, uint8_t raw[32]);
std::string EncodeFingerprint(const uint8_t raw[32]);

}  // namespace pl

// Helpers shared by the two programs (P2PTunnelServer and P2PTunnelAgent):
// reading secrets from files and environment variables, and parsing the
// small address and port texts of their configuration.
//
// Secrets never come from the command line (it is visible to every local
// user through the process list). A file that holds a secret must not be
// accessible to group or others; it is refused otherwise, with the reason.
#pragma once

#include <cstdint>
#include <string>

namespace qxapp {

// Reads the whole file as one secret; one trailing "\n" or "\r\n" is
// dropped. False with *err set when the file cannot be read, is accessible
// to group or others, is empty, or holds a NUL byte.
bool ReadSecretFile(const std::string &path, std::string *out, std::string *err);

// False with *err set when path is accessible to group or others (a file
// that holds secrets must be mode 600 or stricter).
bool CheckPrivateFile(const std::string &path, std::string *err);

// The value of environment variable name when set and non-empty.
bool SecretFromEnv(const char *name, std::string *out);

// Overwrites a string's characters before it is dropped.
void Wipe(std::string &s);

// "1".."65535".
bool ParsePort(const std::string &text, uint16_t *out);

// A whole number lo..hi in decimal digits, with an optional leading '-'.
// False with *why saying which it is not: "'x' is not a number" or "99 is
// out of range (1 to 64)".
bool ParseNumber(const std::string &text, int64_t lo, int64_t hi, int64_t *out, std::string *why);

// A port as ParsePort, with *why naming it by which (e.g. "local port"):
// "the local port is missing", "local port 'http' is not a number", "local
// port 70000 is out of range (1 to 65535)".
bool ParsePortNamed(const std::string &text, const std::string &which, uint16_t *out,
                    std::string *why);

// "HOST:PORT"; HOST may be empty (then *host is empty).
bool SplitHostPort(const std::string &text, std::string *host, uint16_t *port);

// Dotted text of an IPv4 address in network byte order.
std::string AddrText(uint32_t addrNet);

// "a.b.c.d" text of a version word (a in its top byte).
std::string VersionText(uint32_t v);

// True when every character is printable ASCII (DIDs, user names, init texts).
bool IsPrintable(const std::string &s);

// Turns off OpenSSL's clean-up at process exit. libnats' threads (its
// timers, callbacks and a connection's detached reconnect thread) are never
// joined and may hold OpenSSL's per-thread state; were OpenSSL's exit
// handler to free its locks under them, a thread still running would use
// freed memory. The process's memory goes back to the system at exit anyway.
// Must run before anything else in main touches OpenSSL.
void KeepCryptoUntilExit();

}  // namespace qxapp

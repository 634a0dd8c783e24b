// The credentials P2PTurnCredentials hands out, and the rules for the
// requests it answers. No broker or clock in here: the caller passes the
// request's subject and size and the current time, so every rule can be
// checked on its own.
//
// The exchange on the broker:
//   request  subject turn.cred.<user>, body ignored (over 1 KiB refused),
//            reply to the asker's inbox;
//   answer   {"username":"<expiry>:<user>","password":"<base64(HMAC-SHA1(
//            secret, username))>","ttl":<s>,"uris":["turn:...",...]}
//   refusal  {"error":"<text>"}
// The broker's permissions let each user publish only to the subject with
// its own name, so the subject is the asker's identity; the service only
// checks that the name is one subject token of the allowed characters.
// The username and password are those TURN servers accept with a shared
// secret (coturn's use-auth-secret): valid until the expiry, for anyone who
// holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "annotated_mutex.h"

namespace qxcred {

inline constexpr const char *kSubjectPrefix = "turn.cred.";
inline constexpr const char *kSubscribeSubject = "turn.cred.*";
inline constexpr const char *kQueueGroup = "turncred";
inline constexpr size_t kMaxRequestBytes = 1024;
inline constexpr size_t kMaxUserLen = 64;

inline constexpr int kDefaultTtl = 1200;
inline constexpr int kMinTtl = 60;
inline constexpr int kMaxTtl = 86400;

enum class SubjectCheck {
    kOk,
    kNotCredentialSubject,  // does not start with turn.cred.
    kEmptyUser,
    kUserTooLong,  // over kMaxUserLen characters
    kBadCharacter  // other than letters, digits, '-', '_' (a '.' makes two tokens)
};
const char *SubjectCheckText(SubjectCheck c);

// The user a request's subject names; *user is set only on kOk.
SubjectCheck UserFromSubject(std::string_view subject, std::string *user);

// Standard base64 (with padding) of n bytes.
std::string Base64(const unsigned char *p, size_t n);

// base64(HMAC-SHA1(secret, data)): the TURN password for username data.
std::string TurnPassword(std::string_view secret, std::string_view data);

struct Credential {
    int64_t expiry = 0;    // Unix time
    std::string username;  // "<expiry>:<user>"
    std::string password;  // TurnPassword(secret, username)
};

// What one request gets: the reply body, and for a refusal the reason
// (for the log line; the reply carries it too).
struct Answer {
    bool refused = false;
    std::string reason;
    std::string body;
};

// Issues credentials with one secret, lifetime and list of TURN servers.
// Any method may be called from any thread: only the secret changes
// (SetSecret), under mu_.
class Issuer {
   public:
    // secret is copied; the copy is wiped when the issuer goes.
    Issuer(std::string_view secret, int ttl, std::vector<std::string> uris);
    ~Issuer();
    Issuer(const Issuer &) = delete;
    Issuer &operator=(const Issuer &) = delete;

    Credential Make(std::string_view user, int64_t now) const;
    // The answer to a request on subject with a body of bodyBytes bytes.
    Answer Handle(std::string_view subject, size_t bodyBytes, int64_t now) const;

    // Credentials made from now on use secret (copied; the old copy is
    // wiped).
    void SetSecret(std::string_view secret);

    int Ttl() const { return ttl_; }
    const std::vector<std::string> &Uris() const { return uris_; }

   private:
    mutable qx::Mutex mu_;
    std::string secret_ GUARDED_BY(mu_);
    const int ttl_;
    const std::vector<std::string> uris_;
};

// {"error":"<text>"}
std::string ErrorReply(std::string_view text);

// A subject as it may appear in a log line: at most 80 characters, every
// byte outside printable ASCII shown as '?'.
std::string Printable(std::string_view s);

}  // namespace qxcred

/*
 * Judges one request at a time and builds its JSON reply. Issuer::Handle checks the size, gets the
 * user from the subject with UserFromSubject, and has Make derive a password through TurnPassword
 * and Base64; a refusal goes through ErrorReply instead. The secret is the only state that
 * changes, and mu_ guards it, so a reload can replace it while other threads answer.
 */
#include "cred_issue.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace qxcred {

// The switch has no default, so a compiler can warn when a new SubjectCheck value lacks a text.
const char *SubjectCheckText(SubjectCheck c) {
    switch (c) {
        case SubjectCheck::kOk:
            return "ok";
        case SubjectCheck::kNotCredentialSubject:
            return "not a turn.cred.<user> subject";
        case SubjectCheck::kEmptyUser:
            return "no user in the subject";
        case SubjectCheck::kUserTooLong:
            return "user in the subject longer than 64 characters";
        case SubjectCheck::kBadCharacter:
            return "user in the subject holds characters other than letters, digits, '-' and '_'";
    }
    return "malformed subject";
}

SubjectCheck UserFromSubject(std::string_view subject, std::string *user) {
    const std::string_view prefix = kSubjectPrefix;
    // substr clamps here, so a subject shorter than the prefix just compares unequal. The match
    // also keeps the next substr from throwing: "turn.cred." alone gives an empty user.
    if (subject.substr(0, prefix.size()) != prefix) return SubjectCheck::kNotCredentialSubject;
    std::string_view u = subject.substr(prefix.size());
    if (u.empty()) return SubjectCheck::kEmptyUser;
    if (u.size() > kMaxUserLen) return SubjectCheck::kUserTooLong;
    for (char c : u) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return SubjectCheck::kBadCharacter;
    }
    *user = std::string(u);
    return SubjectCheck::kOk;
}

std::string Base64(const unsigned char *p, size_t n) {
    // Four characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes. A
    // 20-byte SHA-1 MAC needs 4 * 7 + 1 = 29, and the resize below cuts it to 28.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

std::string TurnPassword(std::string_view secret, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac,
             &macLen) == nullptr)
        return "";
    std::string out = Base64(mac, macLen);
    OPENSSL_cleanse(mac, sizeof mac);
    return out;
}

Issuer::Issuer(std::string_view secret, int ttl, std::vector<std::string> uris)
    : secret_(secret), ttl_(ttl), uris_(std::move(uris)) {}

Issuer::~Issuer() {
    qx::MutexLock lk(&mu_);
    OPENSSL_cleanse(secret_.data(), secret_.size());
}

void Issuer::SetSecret(std::string_view secret) {
    qx::MutexLock lk(&mu_);
    // Wiped before the assignment, which may free the old buffer and leave its bytes behind.
    OPENSSL_cleanse(secret_.data(), secret_.size());
    secret_.assign(secret);
}

Credential Issuer::Make(std::string_view user, int64_t now) const {
    Credential c;
    // With now = 1700000000 and a ttl of 1200, user dev-1 gets the username "1700001200:dev-1".
    c.expiry = now + ttl_;
    c.username = std::to_string(c.expiry) + ":" + std::string(user);
    // Held across the HMAC, so a password comes wholly from the old secret or wholly from the new
    // one.
    qx::MutexLock lk(&mu_);
    c.password = TurnPassword(secret_, c.username);
    return c;
}

std::string ErrorReply(std::string_view text) {
    return nlohmann::ordered_json{{"error", std::string(text)}}.dump();
}

Answer Issuer::Handle(std::string_view subject, size_t bodyBytes, int64_t now) const {
    Answer a;
    std::string user;
    // Size comes first, so an oversized request is refused for its size even when its subject is
    // bad too.
    if (bodyBytes > kMaxRequestBytes) {
        a.refused = true;
        a.reason = "request of " + std::to_string(bodyBytes) + " bytes (at most " +
                   std::to_string(kMaxRequestBytes) + ")";
    } else if (SubjectCheck c = UserFromSubject(subject, &user); c != SubjectCheck::kOk) {
        a.refused = true;
        a.reason = SubjectCheckText(c);
    }
    if (a.refused) {
        a.body = ErrorReply(a.reason);
        return a;
    }
    Credential c = Make(user, now);
    // ordered_json keeps the order of insertion, so the reply's fields appear as written here.
    nlohmann::ordered_json j;
    j["username"] = c.username;
    j["password"] = c.password;
    j["ttl"] = ttl_;
    j["uris"] = uris_;
    a.body = j.dump();
    OPENSSL_cleanse(c.password.data(), c.password.size());
    return a;
}

std::string Printable(std::string_view s) {
    constexpr size_t kMax = 80;
    std::string out;
    for (size_t i = 0; i < s.size() && i < kMax; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (s.size() > kMax) out += "...";
    return out;
}

}  // namespace qxcred

// DESIGN: see pl_signal.h. Nothing here keeps state between calls.
#include "pl_signal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "pl_base64url.h"
#include "pl_os.h"

namespace pl::nat {

namespace {

using Json = nlohmann::json;

// The first four bytes of a reply tell the two forms apart: an envelope with a signed answer, or
// an unsigned refusal. VerifyReply branches on them before it reads anything else.
constexpr char kEnvelopeMagic[4] = {'P', 'L', 'S', '1'};
constexpr char kRefusalMagic[4] = {'P', 'L', 'R', '1'};
// sizeof counts the terminator, so this is 19 - 1 = 18. The signer and the verifier both build
// their bytes through SignedMessage, so a change here makes new signatures fail against old peers.
constexpr size_t kContextLen = sizeof kAnswerContext - 1;
constexpr size_t kMaxIdentityFile = 64 * 1024;

// One stateless deleter with an overload per OpenSSL type, so Owned<T> picks the matching free
// function at compile time. Use it only for objects the code owns, not for pointers from the
// OpenSSL get0 calls.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Explicit ASCII ranges, unlike isalnum, do not depend on the locale. DIDs and base64url
// fingerprints share this test.
bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// ICE's ice-char: ALPHA / DIGIT / "+" / "/".
bool IceCharsOk(const std::string &s, size_t lo, size_t hi) {
    // Both ends are inclusive. Testing the length first also bounds the loop below.
    if (s.size() < lo || s.size() > hi) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            return false;
    return true;
}

bool CandidateOk(const std::string &s) {
    if (s.empty() || s.size() > kMaxCandidateLen) return false;
    // Bytes from 0x80 up are refused whether char is signed or not: signed they are negative and
    // fall below 0x20, unsigned they exceed 0x7e. Line breaks and NUL fail as well.
    for (char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

bool FingerprintTextOk(const std::string &s) {
    if (s.size() != kFingerprintLen) return false;
    for (char c : s)
        if (!IsTokenChar(c)) return false;  // the base64url alphabet is the token alphabet
    // 43 characters carry 258 bits: the last one holds only 4, its low 2 are 0.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The index in the alphabet is the character's 6-bit value. 'E' is 4 (000100) and passes; 'B'
    // is 1 (000001) has a low bit set and fails. Without this, several texts would decode to the
    // same 32 bytes, and comparing fingerprints as text would not be exact. strchr would also find
    // the terminator, but the loop above has already refused NUL.
    const char *at = std::strchr(kAlphabet, s.back());
    return at != nullptr && ((at - kAlphabet) & 3) == 0;
}

// Shared by the encoders and, through GetIce, by the decoders, so both directions apply the same
// limits. The first failing rule decides the result: credentials, then the count, then each
// candidate.
SignalResult CheckIce(const IceParams &ice) {
    if (!IceCharsOk(ice.ufrag, kMinUfragLen, kMaxUfragLen) ||
        !IceCharsOk(ice.pwd, kMinPwdLen, kMaxPwdLen))
        return SignalResult::kBadCredentials;
    if (ice.candidates.size() > kMaxCandidates) return SignalResult::kTooManyCandidates;
    for (const auto &c : ice.candidates)
        if (!CandidateOk(c)) return SignalResult::kBadCandidate;
    return SignalResult::kOk;
}

std::string Hex(const std::array<uint8_t, 32> &b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t v : b) {
        // High nibble first: 0xa7 becomes "a7". Unhex reads the pairs in the same order.
        out += kDigits[v >> 4];
        out += kDigits[v & 15];
    }
    return out;
}

// On a bad digit the bytes before it are already written to *out. The decoders pass a field of a
// local object and drop that object on failure, so no partial value reaches their callers.
bool Unhex(const std::string &s, std::array<uint8_t, 32> *out) {
    if (s.size() != 64) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;  // lower case only: one spelling per value
    };
    for (size_t i = 0; i < 32; ++i) {
        int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Parses bytes as one JSON object of at most limit bytes, with format
// version 1 and only the keys in allowed.
SignalResult ParseObject(std::string_view bytes, size_t limit,
                         std::initializer_list<const char *> allowed, Json *out) {
    // The bound comes before the parse, so the parser's work and memory are limited by it.
    if (bytes.size() > limit) return SignalResult::kTooLarge;
    // The last argument turns exceptions off: bad JSON gives a discarded value, tested on the next
    // line, instead of a throw.
    Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return SignalResult::kMalformed;
    auto v = j.find("v");
    // Only a non-negative integer counts as a version: -1, 1.0 and "1" are malformed, while 2 is
    // well formed and gives kBadVersion below.
    if (v == j.end() || !v->is_number_unsigned()) return SignalResult::kMalformed;
    if (v->get<uint64_t>() != kSignalVersion) return SignalResult::kBadVersion;
    // The version is judged before the keys, so a message of another version that also has new
    // keys reports kBadVersion and not kMalformed. A key added to the format must be added to the
    // decoder's list too, or its messages are refused here.
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (const char *k : allowed) known = known || it.key() == k;
        if (!known) return SignalResult::kMalformed;
    }
    *out = std::move(j);
    return SignalResult::kOk;
}

// A string member; false when missing (unless optional) or not a string.
bool GetString(const Json &j, const char *key, std::string *out, bool optional = false) {
    auto it = j.find(key);
    // A missing optional key succeeds and leaves *out as it was, so the caller's default stands. A
    // key that is present with another type, null included, fails even when optional.
    if (it == j.end()) return optional;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

SignalResult GetIce(const Json &j, IceParams *ice) {
    if (!GetString(j, "ufrag", &ice->ufrag) || !GetString(j, "pwd", &ice->pwd))
        return SignalResult::kMalformed;
    auto c = j.find("cand");
    if (c == j.end() || !c->is_array()) return SignalResult::kMalformed;
    // Tested before the loop so that an overlong array is refused without copying its strings.
    // CheckIce tests the count again, because the encoders reach it without passing here.
    if (c->size() > kMaxCandidates) return SignalResult::kTooManyCandidates;
    for (const auto &e : *c) {
        if (!e.is_string()) return SignalResult::kMalformed;
        ice->candidates.push_back(e.get<std::string>());
    }
    return CheckIce(*ice);
}

void PutIce(const IceParams &ice, Json *j) {
    (*j)["ufrag"] = ice.ufrag;
    (*j)["pwd"] = ice.pwd;
    (*j)["cand"] = ice.candidates;
}

// Big-endian: 258 is written as 01 02. Higher bits are masked off silently, so n must be below
// 65536; EncodeEnvelope ensures this by checking its bounds first, the largest being 8192.
void PutU16(std::string *out, size_t n) {
    out->push_back(static_cast<char>((n >> 8) & 0xff));
    out->push_back(static_cast<char>(n & 0xff));
}

// Reads a u16-length-prefixed field of 1..limit bytes at *pos.
bool TakeField(std::string_view in, size_t *pos, size_t limit, std::string_view *field) {
    // *pos must not exceed in.size(), or this unsigned subtraction would wrap to a huge number.
    // Each successful call keeps that true, as it advances only over bytes it has found to be
    // there.
    if (in.size() - *pos < 2) return false;
    // The casts to uint8_t stop a byte such as 0xf0 from being sign-extended. 01 02 gives 1 << 8 |
    // 2 = 258.
    size_t n = size_t{static_cast<uint8_t>(in[*pos])} << 8 | static_cast<uint8_t>(in[*pos + 1]);
    *pos += 2;
    // The field is a view into the input, not a copy, so it is valid only as long as the input's
    // bytes. On failure *pos may already be past the length, so the caller has to stop there.
    if (n == 0 || n > limit || in.size() - *pos < n) return false;
    *field = in.substr(*pos, n);
    *pos += n;
    return true;
}

// Ed25519 signs the message itself; other key types (the identity's ECDSA
// fallback) sign its SHA-256.
const EVP_MD *DigestFor(EVP_PKEY *key) {
    // For Ed25519 OpenSSL requires a null digest in both the sign and the verify init. Signing and
    // verifying both ask this function, which keeps the two sides in agreement.
    return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// Hashes the DER public key structure, not the certificate, so a renewed certificate with the same
// key keeps its fingerprint. A null key or a failed encoding gives "", which callers must not take
// for a match.
std::string KeyFingerprint(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself and returns its length; the buffer is
    // ours to free with OPENSSL_free.
    int n = key ? i2d_PUBKEY(key, &der) : 0;
    if (n <= 0) return "";
    std::string fp = EncodeFingerprint(
        Digest(std::string_view(reinterpret_cast<const char *>(der), static_cast<size_t>(n))));
    OPENSSL_free(der);
    return fp;
}

Owned<X509> ParseCert(std::string_view der) {
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    // d2i_X509 moves p past what it consumed, which is what the test for trailing bytes relies on.
    // der.data() itself does not move.
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Trailing bytes after the certificate are not accepted.
    if (x != nullptr && p != reinterpret_cast<const unsigned char *>(der.data()) + der.size()) {
        X509_free(x);
        x = nullptr;
    }
    // OpenSSL keeps its error queue per thread. A failed parse would leave entries there that a
    // later, unrelated call on this thread could report as its own.
    ERR_clear_error();
    return Owned<X509>(x);
}

// The subject's common name equals did exactly (the one name the
// device's identity certificate carries).
bool CertNamesDid(X509 *cert, std::string_view did) {
    X509_NAME *subj = X509_get_subject_name(cert);
    // The search starts after the index it is given, so -1 begins at the first entry. Every common
    // name is tried and one match is enough.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subj, NID_commonName, i)) >= 0;) {
        const ASN1_STRING *s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, i));
        // Lengths are compared first and then raw bytes, so a name with an embedded NUL, such as
        // "dev1\0x", does not match "dev1" as it would with a C string compare.
        if (s != nullptr && static_cast<size_t>(ASN1_STRING_length(s)) == did.size() &&
            std::memcmp(ASN1_STRING_get0_data(s), did.data(), did.size()) == 0)
            return true;
    }
    return false;
}

int NoPassword(char *, int, int, void *) {
    return 0;  // an encrypted key is not usable unattended: refuse, never prompt
}

}  // namespace

DidCheck CheckDid(std::string_view did) {
    if (did.empty()) return DidCheck::kEmpty;
    // Counted in bytes: 23 pass, 24 fail. The length test also keeps the loop short.
    if (did.size() > kMaxDidLen) return DidCheck::kTooLong;
    for (char c : did)
        if (!IsTokenChar(c)) return DidCheck::kBadChar;
    return DidCheck::kOk;
}

const char *DidCheckText(DidCheck r) {
    // No default case, so a compiler can warn when a new enumerator has no text. The return after
    // the switch covers values that match no enumerator.
    switch (r) {
        case DidCheck::kOk:
            return "ok";
        case DidCheck::kEmpty:
            return "the DID is empty";
        case DidCheck::kTooLong:
            return "the DID is longer than 23 characters";
        case DidCheck::kBadChar:
            return "the DID holds a character other than letters, digits, '-' and '_'";
    }
    return "unknown DID check result";
}

const char *SignalResultText(SignalResult r) {
    switch (r) {
        case SignalResult::kOk:
            return "ok";
        case SignalResult::kTooLarge:
            return "message larger than its bound";
        case SignalResult::kMalformed:
            return "malformed message";
        case SignalResult::kBadVersion:
            return "unsupported message version";
        case SignalResult::kBadCredentials:
            return "malformed ICE credentials";
        case SignalResult::kTooManyCandidates:
            return "too many ICE candidates";
        case SignalResult::kBadCandidate:
            return "malformed ICE candidate";
        case SignalResult::kBadDid:
            return "malformed DID";
        case SignalResult::kBadNonce:
            return "malformed nonce";
        case SignalResult::kBadFingerprint:
            return "malformed key fingerprint";
        case SignalResult::kRefused:
            return "the device refused the offer";
        case SignalResult::kBadCertificate:
            return "the answer's certificate does not parse";
        case SignalResult::kPinMismatch:
            return "the answer's certificate is not the pinned key";
        case SignalResult::kCertWrongDid:
            return "the answer's certificate names another device";
        case SignalResult::kBadSignature:
            return "the answer's signature does not verify";
        case SignalResult::kWrongOffer:
            return "the answer is to another offer";
        case SignalResult::kDidMismatch:
            return "the answer names another device";
        case SignalResult::kNoIdentity:
            return "no usable device identity";
        case SignalResult::kSignFailed:
            return "signing the answer failed";
    }
    return "unknown signal result";
}

bool NewNonce(std::array<uint8_t, 32> *nonce) {
    // RAND_bytes signals failure with 0 or -1, so a plain truth test would take -1 for success. On
    // false the nonce must not be used.
    return RAND_bytes(nonce->data(), static_cast<int>(nonce->size())) == 1;
}

std::array<uint8_t, 32> Digest(std::string_view bytes) {
    std::array<uint8_t, 32> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

std::string EncodeFingerprint(const std::array<uint8_t, 32> &raw) {
    return Base64UrlEncode(raw.data(), raw.size());
}

std::string CertFingerprint(std::string_view certDer) {
    Owned<X509> x = ParseCert(certDer);
    // The key is borrowed from the certificate and must not be freed; it lives as long as x. A
    // certificate whose key cannot be read yields null here, and KeyFingerprint turns that into
    // "".
    return x ? KeyFingerprint(X509_get0_pubkey(x.get())) : "";
}

SignalResult EncodeOffer(const Offer &o, std::string *out) {
    if (o.version != kSignalVersion) return SignalResult::kBadVersion;
    // The checks run before the JSON is built. They leave only ASCII strings in it, which matters
    // because dump() throws on text that is not valid UTF-8.
    if (SignalResult r = CheckIce(o.ice); r != SignalResult::kOk) return r;
    if (!o.clientFingerprint.empty() && !FingerprintTextOk(o.clientFingerprint))
        return SignalResult::kBadFingerprint;
    Json j;
    j["v"] = o.version;
    // The nonce makes two offers with equal ICE parameters differ in their bytes, and so in the
    // digest that the answer is bound to.
    j["nonce"] = Hex(o.nonce);
    PutIce(o.ice, &j);
    // No fingerprint is expressed by leaving the key out. DecodeOffer refuses an empty "fp"
    // string, so writing one would make the offer undecodable.
    if (!o.clientFingerprint.empty()) j["fp"] = o.clientFingerprint;
    // The client has to keep these exact bytes for VerifyReply. The answer is bound to their
    // SHA-256, so the same fields serialized differently would not verify.
    std::string s = j.dump();
    if (s.size() > kMaxOfferBytes) return SignalResult::kTooLarge;
    *out = std::move(s);
    return SignalResult::kOk;
}

SignalResult EncodeAnswer(const Answer &a, std::string *out) {
    if (a.version != kSignalVersion) return SignalResult::kBadVersion;
    if (CheckDid(a.did) != DidCheck::kOk) return SignalResult::kBadDid;
    if (SignalResult r = CheckIce(a.ice); r != SignalResult::kOk) return r;
    Json j;
    j["v"] = a.version;
    j["did"] = a.did;
    // An answer carries the digest of the offer, not its nonce; the nonce is covered because it is
    // part of the offer's bytes.
    j["offer"] = Hex(a.offerDigest);
    PutIce(a.ice, &j);
    std::string s = j.dump();
    if (s.size() > kMaxAnswerBytes) return SignalResult::kTooLarge;
    *out = std::move(s);
    return SignalResult::kOk;
}

SignalResult DecodeOffer(std::string_view bytes, Offer *out) {
    Json j;
    if (SignalResult r =
            ParseObject(bytes, kMaxOfferBytes, {"v", "nonce", "ufrag", "pwd", "cand", "fp"}, &j);
        r != SignalResult::kOk)
        return r;
    // Decoding fills a local object that is moved to *out at the end, so a failure halfway leaves
    // the caller's offer untouched.
    Offer o;
    std::string nonce;
    if (!GetString(j, "nonce", &nonce) || !GetString(j, "fp", &o.clientFingerprint, true))
        return SignalResult::kMalformed;
    if (!Unhex(nonce, &o.nonce)) return SignalResult::kBadNonce;
    // Asks whether the key is present, not whether the text is empty, so "fp":"" is an error and
    // not the same as no fingerprint.
    if (j.contains("fp") && !FingerprintTextOk(o.clientFingerprint))
        return SignalResult::kBadFingerprint;
    if (SignalResult r = GetIce(j, &o.ice); r != SignalResult::kOk) return r;
    *out = std::move(o);
    return SignalResult::kOk;
}

SignalResult DecodeAnswer(std::string_view bytes, Answer *out) {
    Json j;
    if (SignalResult r =
            ParseObject(bytes, kMaxAnswerBytes, {"v", "did", "offer", "ufrag", "pwd", "cand"}, &j);
        r != SignalResult::kOk)
        return r;
    Answer a;
    std::string digest;
    if (!GetString(j, "did", &a.did) || !GetString(j, "offer", &digest))
        return SignalResult::kMalformed;
    if (CheckDid(a.did) != DidCheck::kOk) return SignalResult::kBadDid;
    // A bad digest is kMalformed, while a bad nonce in an offer has its own result, kBadNonce.
    if (!Unhex(digest, &a.offerDigest)) return SignalResult::kMalformed;
    if (SignalResult r = GetIce(j, &a.ice); r != SignalResult::kOk) return r;
    *out = std::move(a);
    return SignalResult::kOk;
}

std::string EncodeRefusal(RefusalReason why) {
    // The length is passed because the magic has no terminator. A refusal is always 5 bytes: kBusy
    // gives "PLR1" followed by 0x02.
    std::string s(kRefusalMagic, sizeof kRefusalMagic);
    s.push_back(static_cast<char>(why));
    return s;
}

// Both the device and the client build the signed bytes here, so they cannot drift apart. The
// context and the digest have fixed lengths (18 + 32 bytes), so the answer always starts at byte
// 50 and the parts cannot be read in two ways.
std::string SignedMessage(std::string_view offer, std::string_view answer) {
    if (answer.size() > kMaxAnswerBytes) return "";
    std::array<uint8_t, 32> d = Digest(offer);
    std::string m(kAnswerContext, kContextLen);
    m.append(reinterpret_cast<const char *>(d.data()), d.size());
    m.append(answer);
    return m;
}

std::string EncodeEnvelope(std::string_view answer, std::string_view certDer,
                           std::string_view signature) {
    // Empty parts are refused as well as oversized ones, because TakeField rejects a zero length.
    // Whatever is built here fits kMaxReplyBytes: 4 + 2 + 8192 + 2 + 4096 + 2 + 256 = 12554.
    if (answer.empty() || answer.size() > kMaxAnswerBytes || certDer.empty() ||
        certDer.size() > kMaxCertBytes || signature.empty() ||
        signature.size() > kMaxSignatureBytes)
        return "";
    std::string s(kEnvelopeMagic, sizeof kEnvelopeMagic);
    PutU16(&s, answer.size());
    s.append(answer);
    PutU16(&s, certDer.size());
    s.append(certDer);
    PutU16(&s, signature.size());
    s.append(signature);
    return s;
}

SignalResult VerifyReply(std::string_view reply, std::string_view offer, std::string_view did,
                         std::string_view pin, Answer *out, RefusalReason *why) {
    if (reply.size() > kMaxReplyBytes) return SignalResult::kTooLarge;
    // Only exactly 5 bytes count as a refusal. "PLR1" with any other length falls through to the
    // envelope magic test and is malformed.
    if (reply.size() == sizeof kRefusalMagic + 1 &&
        std::memcmp(reply.data(), kRefusalMagic, sizeof kRefusalMagic) == 0) {
        // The byte is cast without a range check, so a caller's switch on *why must cope with
        // values that have no enumerator.
        if (why != nullptr) *why = static_cast<RefusalReason>(reply[4]);
        return SignalResult::kRefused;
    }
    if (reply.size() < sizeof kEnvelopeMagic ||
        std::memcmp(reply.data(), kEnvelopeMagic, sizeof kEnvelopeMagic) != 0)
        return SignalResult::kMalformed;
    size_t pos = sizeof kEnvelopeMagic;
    std::string_view answer, cert, sig;
    // The calls share pos and run left to right, in the order EncodeEnvelope wrote the fields. The
    // final comparison refuses bytes after the signature.
    if (!TakeField(reply, &pos, kMaxAnswerBytes, &answer) ||
        !TakeField(reply, &pos, kMaxCertBytes, &cert) ||
        !TakeField(reply, &pos, kMaxSignatureBytes, &sig) || pos != reply.size())
        return SignalResult::kMalformed;

    Owned<X509> x = ParseCert(cert);
    if (!x) return SignalResult::kBadCertificate;
    EVP_PKEY *key = X509_get0_pubkey(x.get());
    if (key == nullptr) {
        ERR_clear_error();
        return SignalResult::kBadCertificate;
    }
    // The length test matters: KeyFingerprint returns "" on failure, and without the test an empty
    // pin would equal it.
    if (pin.size() != kFingerprintLen || KeyFingerprint(key) != pin)
        return SignalResult::kPinMismatch;
    if (!CertNamesDid(x.get(), did)) return SignalResult::kCertWrongDid;

    // Uses the client's own offer bytes, so a genuine answer made for another offer already fails
    // at the signature. TakeField has bounded the answer, so SignedMessage does not return its
    // empty result here.
    std::string msg = SignedMessage(offer, answer);
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // Both calls are compared with 1 because EVP_DigestVerify can return a negative value on
    // error, which would count as true.
    bool good =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, DigestFor(key), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) == 1;
    ERR_clear_error();
    if (!good) return SignalResult::kBadSignature;

    // Authentic from here on: the device signed these bytes for this offer.
    Answer a;
    if (SignalResult r = DecodeAnswer(answer, &a); r != SignalResult::kOk) return r;
    // Compares the digest the device wrote inside the answer, whereas the signature check used one
    // computed here. An answer gets this far with a wrong value only if the key's holder signed
    // contradictory data.
    if (a.offerDigest != Digest(offer)) return SignalResult::kWrongOffer;
    if (a.did != did) return SignalResult::kDidMismatch;
    *out = std::move(a);
    return SignalResult::kOk;
}

// ---- DeviceSigner ------------------------------------------------------------

DeviceSigner::~DeviceSigner() {
    // key_ may be null if the object is destroyed before Load hands over the key; EVP_PKEY_free
    // accepts null.
    EVP_PKEY_free(key_);
}

std::unique_ptr<DeviceSigner> DeviceSigner::Load(const std::string &path, const std::string &did,
                                                 SignalResult *res, std::string *err) {
    *res = SignalResult::kNoIdentity;
    if (CheckDid(did) != DidCheck::kOk) {
        *res = SignalResult::kBadDid;
        *err = std::string("device name '") + did + "': " + DidCheckText(CheckDid(did));
        return nullptr;
    }
    // Permissions are checked before the file is opened. A negative result and 0 lead to different
    // log lines, but both leave *res at kNoIdentity, set at the top.
    int own = pl::os::FileOwnerOnly(path);
    if (own < 0) {
        *err = "identity " + path + " is missing or not a regular file";
        return nullptr;
    }
    if (own == 0) {
        *err = "identity " + path +
               " may be read by others than its owner: refused (make it mode 0600)";
        return nullptr;
    }
    std::ifstream f(path, std::ios::binary);
    std::string text;
    // The loop stores at most kMaxIdentityFile + 1 bytes, exactly the reserved size. The string
    // therefore never reallocates, which would leave an unwiped copy of the private key in freed
    // memory.
    text.reserve(kMaxIdentityFile + 1);
    std::istreambuf_iterator<char> it(f), end;
    // Reads one byte past the limit on purpose: 65536 bytes are accepted, and a 65537th shows that
    // the file is too large without reading the rest.
    for (; it != end && text.size() <= kMaxIdentityFile; ++it) text.push_back(*it);
    bool readOk = (f.good() || f.eof()) && text.size() <= kMaxIdentityFile;
    // Two BIOs over the same text, since each read moves its own position. Both searches start at
    // the top, so the key and the certificate may stand in either order. The BIOs refer to text
    // without copying it, so it must not change until both reads are done.
    Owned<BIO> kb(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Owned<BIO> cb(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Owned<EVP_PKEY> key(
        readOk && kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr) : nullptr);
    Owned<X509> cert(readOk && cb ? PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr)
                                  : nullptr);
    // Done before any of the returns below, so each path wipes the PEM text. Unlike a plain
    // memset, OPENSSL_cleanse is not dropped by the optimizer. The BIOs still point here and must
    // not be read afterwards.
    OPENSSL_cleanse(text.data(), text.size());
    if (!readOk) {
        *err = "identity " + path + " cannot be read or is too large";
        return nullptr;
    }
    // Parsing both is not enough: a certificate for another key would make every answer fail on
    // the client, which verifies with the certificate's key.
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        *err = "identity " + path + " does not hold a private key and its matching certificate";
        return nullptr;
    }
    // The same test the client makes in VerifyReply, so a file for the wrong device fails at
    // startup and not at each connection.
    if (!CertNamesDid(cert.get(), did)) {
        *err = "identity " + path + " does not name device '" + did + "'";
        return nullptr;
    }
    unsigned char *der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    // EncodeEnvelope refuses larger certificates, so one that passed here would make each Sign
    // call fail.
    if (n <= 0 || static_cast<size_t>(n) > kMaxCertBytes) {
        OPENSSL_free(der);
        ERR_clear_error();
        *err = "identity " + path + ": the certificate cannot be encoded in an answer";
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot be used.
    std::unique_ptr<DeviceSigner> s(new DeviceSigner);
    s->certDer_.assign(reinterpret_cast<const char *>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    s->fingerprint_ = KeyFingerprint(key.get());
    s->did_ = did;
    // Ownership moves last. Until here Owned frees the key if one of the string copies above
    // throws; afterwards the destructor does.
    s->key_ = key.release();
    *res = SignalResult::kOk;
    return s;
}

SignalResult DeviceSigner::Sign(std::string_view offer, const IceParams &ice,
                                std::string *reply) const {
    Answer a;
    a.did = did_;
    a.offerDigest = Digest(offer);
    a.ice = ice;
    std::string answer;
    // EncodeAnswer checks the caller's ICE parameters, and its result is passed on so that bad
    // input can be told from a signing failure. *reply is not touched on this path.
    if (SignalResult r = EncodeAnswer(a, &answer); r != SignalResult::kOk) return r;
    std::string msg = SignedMessage(offer, answer);
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    // The first EVP_DigestSign has a null buffer and only reports the largest size the signature
    // can have. The bound is tested on it before memory is allocated.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, DigestFor(key_), nullptr, key_) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) != 1 ||
        len == 0 || len > kMaxSignatureBytes) {
        ERR_clear_error();
        return SignalResult::kSignFailed;
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len,
                       reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) != 1) {
        ERR_clear_error();
        return SignalResult::kSignFailed;
    }
    // The second call sets len to the real size. An ECDSA signature is DER and may be shorter than
    // the maximum, for example 71 of 72 bytes on P-256; the leftover zero bytes would otherwise go
    // into the envelope as part of the signature.
    sig.resize(len);
    *reply = EncodeEnvelope(answer, certDer_, sig);
    // An empty envelope means that a part was out of bounds. In that case *reply has already been
    // overwritten with the empty string.
    return reply->empty() ? SignalResult::kSignFailed : SignalResult::kOk;
}

}  // namespace pl::nat

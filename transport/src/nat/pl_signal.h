// The rendezvous messages: a client's offer, the device's signed answer,
// and the checks on both. This file is the only place that knows their
// bytes.
//
// Wire forms (all sizes bounded before anything is parsed):
// - Offer (client -> device, the request body): a JSON object
//     {"v":1,"nonce":"<64 hex>","ufrag":"..","pwd":"..","cand":["..",..],"fp":".."}
//   "fp" (the client's key fingerprint) is optional.
// - Answer (device -> client, inside the reply envelope): a JSON object
//     {"v":1,"did":"..","offer":"<64 hex: SHA-256 of the exact offer bytes>",
//      "ufrag":"..","pwd":"..","cand":["..",..]}
// - Reply envelope (the reply body), binary, big-endian lengths:
//     "PLS1" | u16 answer length | answer | u16 cert length | cert (DER) |
//     u16 signature length | signature
//   The signature is the device identity key's over
//     kAnswerContext (19 bytes, no terminator) || SHA-256(offer) || answer
//   (Ed25519; an ECDSA P-256 identity signs the same bytes with SHA-256).
// - Refusal (device -> client): "PLR1" | u8 reason. It is not signed: the
//   broker could as well drop the request; a refusal only ends the wait.
//
// The client trusts nothing of a reply until VerifyReply says kOk: the
// broker that carried it is not trusted, only the pinned key.
//
// DESIGN: pure functions and one immutable object (DeviceSigner); no
// threads, no locks. DeviceSigner::Sign may be called from several threads
// at once (each call makes its own signing context).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace pl::nat {

constexpr uint32_t kSignalVersion = 1;
constexpr char kAnswerContext[] = "peerlink answer v1";  // signed without its terminator

// Bounds on what a peer or the broker can make us parse or hold.
constexpr size_t kMaxDidLen = 23;  // the session record holds 24 with the terminator
constexpr size_t kMaxOfferBytes = 8 * 1024;
constexpr size_t kMaxAnswerBytes = 8 * 1024;
constexpr size_t kMaxCertBytes = 4 * 1024;
constexpr size_t kMaxSignatureBytes = 256;
constexpr size_t kMaxReplyBytes =
    4 + 2 + kMaxAnswerBytes + 2 + kMaxCertBytes + 2 + kMaxSignatureBytes;
constexpr size_t kMaxCandidates = 32;
constexpr size_t kMaxCandidateLen = 256;
constexpr size_t kMinUfragLen = 4, kMaxUfragLen = 64;  // ICE: 4..256; libnice writes 4
constexpr size_t kMinPwdLen = 22, kMaxPwdLen = 128;    // ICE: 22..256; libnice writes 24
constexpr size_t kFingerprintLen = 43;                 // base64url of 32 bytes, no padding

enum class DidCheck {
    kOk,
    kEmpty,
    kTooLong,  // more than kMaxDidLen characters
    kBadChar,  // other than letters, digits, '-', '_' (it is one broker subject token)
};
// Whether did may be used as a device name on the broker.
DidCheck CheckDid(std::string_view did);
const char *DidCheckText(DidCheck r);

enum class SignalResult {
    kOk,
    // decoding (offer, answer, envelope)
    kTooLarge,           // over the byte bound of its kind
    kMalformed,          // not the expected structure (JSON, envelope, field types, unknown key)
    kBadVersion,         // a format version this code does not speak
    kBadCredentials,     // ICE ufrag / pwd of a wrong length or with characters ICE does not allow
    kTooManyCandidates,  // more than kMaxCandidates
    kBadCandidate,       // empty, over kMaxCandidateLen, or not printable ASCII
    kBadDid,             // fails CheckDid
    kBadNonce,           // not 32 bytes of hex
    kBadFingerprint,     // the offer's optional client fingerprint is not 43 base64url chars
    // verification of a reply on the client, in the order they are checked
    kRefused,         // the device answered with a refusal (RefusalReason says why)
    kBadCertificate,  // the envelope's certificate does not parse
    kPinMismatch,     // the certificate's key is not the pinned one
    kCertWrongDid,    // the certificate does not name the DID asked for
    kBadSignature,    // the signature does not verify with the certificate's key
    kWrongOffer,      // the answer is to another offer than the one this client sent
    kDidMismatch,     // the answer names another device than the one asked
    // device side
    kNoIdentity,  // identity file missing, readable by others, or not a key + its cert
    kSignFailed,  // the crypto library refused to sign
};
const char *SignalResultText(SignalResult r);

// Why a device refused an offer (the byte after "PLR1").
enum class RefusalReason : uint8_t {
    kBadOffer = 1,  // the offer did not decode
    kBusy = 2,      // the device takes no more sessions now
    kInternal = 3,  // the device could not make an answer
};

struct IceParams {
    std::string ufrag;
    std::string pwd;
    // SDP candidate attribute values as the ICE agent writes them, e.g.
    // "candidate:1 1 UDP 2013266431 192.168.1.5 50000 typ host".
    std::vector<std::string> candidates;
};

struct Offer {
    uint32_t version = kSignalVersion;
    std::array<uint8_t, 32> nonce{};  // fresh random bytes per offer (see NewNonce)
    IceParams ice;
    std::string clientFingerprint;  // empty: none sent
};

struct Answer {
    uint32_t version = kSignalVersion;
    std::string did;
    std::array<uint8_t, 32> offerDigest{};  // SHA-256 of the exact offer bytes
    IceParams ice;
};

// Fills nonce with random bytes; false when the system's random source fails.
bool NewNonce(std::array<uint8_t, 32> *nonce);
// SHA-256 of bytes.
std::array<uint8_t, 32> Digest(std::string_view bytes);
// The base64url text (no padding, 43 characters) of a 32-byte fingerprint.
std::string EncodeFingerprint(const std::array<uint8_t, 32> &raw);
// The fingerprint of a DER certificate's key (SHA-256 over its
// SubjectPublicKeyInfo), as the transport pins it; empty when the
// certificate does not parse.
std::string CertFingerprint(std::string_view certDer);

// Encoders check what they are given with the same rules as the decoders
// (a caller's mistake is reported, never sent) and fill *out on kOk.
SignalResult EncodeOffer(const Offer &o, std::string *out);
SignalResult EncodeAnswer(const Answer &a, std::string *out);
// Decoders accept exactly what the encoders write (keys in any order; no
// unknown key) and fill *out only on kOk.
SignalResult DecodeOffer(std::string_view bytes, Offer *out);
SignalResult DecodeAnswer(std::string_view bytes, Answer *out);

std::string EncodeRefusal(RefusalReason why);

// The pieces of a reply, for a signer of its own and for tests: the bytes
// a signature covers, and the envelope around an answer. Lengths beyond
// the bounds give an empty string.
std::string SignedMessage(std::string_view offer, std::string_view answer);
std::string EncodeEnvelope(std::string_view answer, std::string_view certDer,
                           std::string_view signature);

// The client's check of a reply to the offer bytes it sent to device did,
// whose key is pinned by pin (43-character fingerprint). In order: the
// envelope's shape and bounds; a refusal (kRefused, *why set when not
// null); the certificate's key against the pin; the certificate's subject
// CN equals did; the signature over the context, the digest of offer and
// the answer bytes; only then the answer is decoded; its offer digest
// equals SHA-256(offer); its DID equals did. *out is filled only on kOk.
SignalResult VerifyReply(std::string_view reply, std::string_view offer, std::string_view did,
                         std::string_view pin, Answer *out, RefusalReason *why = nullptr);

// The device's signing key and certificate, loaded once from its identity
// PEM file (the same file the TLS path loads).
class DeviceSigner {
   public:
    // Loads path for device did. The file must be a regular file of mode
    // 0600 (no group/other bits), hold a private key and the certificate
    // of that key, and the certificate must name did. On failure returns
    // null, *res (kNoIdentity or kBadDid) and *err a line for the log; the
    // key's bytes are wiped from memory either way.
    static std::unique_ptr<DeviceSigner> Load(const std::string &path, const std::string &did,
                                              SignalResult *res, std::string *err);
    ~DeviceSigner();
    DeviceSigner(const DeviceSigner &) = delete;
    DeviceSigner &operator=(const DeviceSigner &) = delete;

    // Makes the reply envelope answering offer (its exact bytes) with the
    // device's ICE parameters: kOk and *reply, or the encoder's result for
    // bad parameters, or kSignFailed.
    SignalResult Sign(std::string_view offer, const IceParams &ice, std::string *reply) const;

    const std::string &Did() const { return did_; }
    const std::string &Fingerprint() const { return fingerprint_; }

   private:
    DeviceSigner() = default;
    EVP_PKEY *key_ = nullptr;
    std::string certDer_;
    std::string did_;
    std::string fingerprint_;
};

}  // namespace pl::nat

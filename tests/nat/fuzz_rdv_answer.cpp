// libFuzzer target: arbitrary bytes as a device's reply (the client's
// VerifyReply, with a fixed offer and pin), as a bare answer (the decoder
// that runs once a signature holds) and as an offer (what a device decodes
// from anyone who may publish to its subject). Any crash, over-read (ASan)
// or undefined behaviour (UBSan) is a finding; so is a reply taken that
// does not name this device and this offer.
//
// The device key is fixed (an Ed25519 key from a constant seed), so seeds
// written by one run verify in every other: the fuzzer starts from signed
// replies and reaches the answer decoder behind the signature check.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "pl_signal.h"

namespace {

using namespace pl::nat;

const char kOffer[] =
    "{\"cand\":[\"candidate:1 1 UDP 2013266431 192.168.1.5 50000 typ host\"],\"nonce\":"
    "\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\",\"pwd\":"
    "\"pwdpwdpwdpwdpwdpwdpwdpwd\",\"ufrag\":\"cliU\",\"v\":1}";
const char kDid[] = "D0001";

struct Device {
    EVP_PKEY *key = nullptr;
    std::string certDer;
    std::string pin;
};

const Device &Fixed() {
    static const Device d = [] {
        Device v;
        unsigned char seed[32];
        for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        v.key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
        X509 *x = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME *n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_NID(n, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(kDid), -1, -1, 0);
        X509_set_issuer_name(x, n);
        X509_set_pubkey(x, v.key);
        X509_sign(x, v.key, nullptr);
        unsigned char *der = nullptr;
        int len = i2d_X509(x, &der);
        v.certDer.assign(reinterpret_cast<char *>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        X509_free(x);
        v.pin = CertFingerprint(v.certDer);
        return v;
    }();
    return d;
}

std::string Signed(const std::string &answer) {
    const Device &d = Fixed();
    std::string msg = SignedMessage(kOffer, answer);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t len = 64;
    std::string sig(len, '\0');
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, d.key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                   reinterpret_cast<const unsigned char *>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return EncodeEnvelope(answer, d.certDer, sig);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Fixed();
    return 0;
}

void QxFuzzSeeds(std::vector<std::string> *out) {
    Answer a;
    a.did = kDid;
    a.offerDigest = Digest(kOffer);
    a.ice.ufrag = "devU";
    a.ice.pwd = "devpwddevpwddevpwddevpwd";
    a.ice.candidates = {"candidate:1 1 UDP 2013266431 10.0.0.2 40000 typ host",
                        "candidate:2 1 UDP 1677724415 203.0.113.9 40001 typ srflx raddr 10.0.0.2 "
                        "rport 40000"};
    std::string answer;
    EncodeAnswer(a, &answer);
    out->push_back(Signed(answer));  // a reply this client takes
    out->push_back(answer);
    a.ice.candidates.clear();
    EncodeAnswer(a, &answer);
    out->push_back(Signed(answer));
    out->push_back(Signed("{\"v\":1}"));  // signed, but no answer
    out->push_back(EncodeRefusal(RefusalReason::kBusy));
    out->push_back(kOffer);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    const Device &d = Fixed();
    Answer a;
    if (VerifyReply(in, kOffer, kDid, d.pin, &a) == SignalResult::kOk &&
        (a.did != kDid || a.offerDigest != Digest(kOffer) ||
         a.ice.candidates.size() > kMaxCandidates))
        __builtin_trap();
    Answer bare;
    if (DecodeAnswer(in, &bare) == SignalResult::kOk &&
        (CheckDid(bare.did) != DidCheck::kOk || bare.ice.ufrag.size() > kMaxUfragLen))
        __builtin_trap();
    Offer o;
    if (DecodeOffer(in, &o) == SignalResult::kOk) {
        // What decodes encodes again within the bound.
        std::string again;
        if (EncodeOffer(o, &again) != SignalResult::kOk) __builtin_trap();
    }
    return 0;
}

/*
 * Makes self-signed Ed25519 identities for the tests and stores them as PEM files. MakeIdentity
 * builds key and certificate in memory and returns both as text, along with a fingerprint taken
 * from the public key alone. WriteIdentity puts the two into one file, key first, and hands the
 * fingerprint back so that a test can pin it. An empty string from WriteIdentity means the file
 * could not be written or its mode could not be set.
 */
#include "test_identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pltest {

namespace {

std::string BioText(BIO *b) {
    // The pointer refers to memory the BIO owns, so the text is copied out before the caller frees
    // the BIO.
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
}

// SHA-256 over the DER form of the public key, written as unpadded base64url. The 32 hash bytes
// encode to 44 characters ending in one '=', which leaves 43. Two certificates for the same key
// share a fingerprint.
std::string Fingerprint(EVP_PKEY *key) {
    // Starting from null makes i2d_PUBKEY allocate the buffer, which is why it is released with
    // OPENSSL_free below.
    unsigned char *der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    unsigned char b64[64];
    int m = EVP_EncodeBlock(b64, md, 32);  // standard alphabet, padded
    std::string s(reinterpret_cast<char *>(b64), static_cast<size_t>(m));
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char &c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

}  // namespace

IdentityPem MakeIdentity(const IdentityParams &params) {
    IdentityPem out;
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509 *x = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows the extension added
    // below.
    X509_set_version(x, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the number fits a positive 16-byte DER integer without an extra
    // leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid for 36500 days, about a hundred years, counted from now because no base time is
    // passed.
    X509_time_adj_ex(X509_getm_notAfter(x), 36500, 0, nullptr);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(params.cn.c_str()), -1, -1,
                               0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (!params.dns.empty()) {
        std::string san;
        // For DEV1 and DEV2 this builds "DNS:DEV1,DNS:DEV2", the list syntax the extension parser
        // reads.
        for (const auto &d : params.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
        X509_EXTENSION *ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
        // The certificate receives a copy, so the extension is still ours to free.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field is set, since a later change would not be covered by the
    // signature.
    X509_sign(x, key, nullptr);  // Ed25519 signs without a separate digest
    BIO *kb = BIO_new(BIO_s_mem());
    BIO *cb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#8
    PEM_write_bio_X509(cb, x);
    out.key = BioText(kb);
    out.cert = BioText(cb);
    out.fingerprint = Fingerprint(key);
    BIO_free(kb);
    BIO_free(cb);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

std::string WriteIdentity(const std::string &path, const IdentityParams &params) {
    namespace fs = std::filesystem;
    IdentityPem id = MakeIdentity(params);
    std::error_code ec;
    // Starting from a new file keeps an earlier one with a read-only mode from blocking the open.
    // A missing file is no error here.
    fs::remove(path, ec);
    {
        std::ofstream f(path, std::ios::binary);
        if (!f) return "";
        // Owner-only before the key goes in (the mode bits; on Windows the
        // file's ACL decides, and this only clears read-only).
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
        f << id.key << id.cert;
        // Flushing now brings out a write error, such as a full disk, while it can still be
        // reported.
        if (!f.flush()) return "";
    }
    // The requested mode is applied only after the stream has closed, so even a mode without write
    // permission works. The call resets ec, so the result below reflects this step alone.
    fs::permissions(path, static_cast<fs::perms>(params.mode), fs::perm_options::replace, ec);
    return ec ? "" : id.fingerprint;
}

}  // namespace pltest

#include "identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "app_os.h"
#include "app_support.h"

namespace qxsrv {

namespace {

constexpr long kValidityDays = 36525;  // 100 years
constexpr size_t kMaxIdentityBytes = 64 * 1024;

struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

std::string SslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// OpenSSL's base64 turned into base64url without padding (RFC 4648,
// section 5): the form in which the transport shows and reads fingerprints.
std::string Base64Url(const unsigned char *p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char &c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

bool Fingerprint(EVP_PKEY *key, std::string *out) {
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (ok) *out = Base64Url(md, mdLen);
    return ok;
}

Owned<EVP_PKEY> NewKey() {
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (k == nullptr) {
        ERR_clear_error();
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    }
    return Owned<EVP_PKEY>(k);
}

// The identity's key is stored unencrypted (the file's mode protects it);
// an encrypted key is refused instead of prompting on the terminal.
int NoPassphrase(char *, int, int, void *) {
    return -1;
}

bool AddExtension(X509 *x, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext != nullptr && X509_add_ext(x, ext.get(), -1) == 1;
}

Owned<X509> SelfSigned(EVP_PKEY *key, const std::string &did) {
    Owned<X509> x(X509_new());
    if (!x) return nullptr;
    // A random positive serial of 127 bits.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7F;
    serial[0] |= 0x40;
    Owned<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr)
        return nullptr;
    X509_NAME *name = X509_get_subject_name(x.get());
    if (X509_set_version(x.get(), 2) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(x.get()), kValidityDays, 0, nullptr) == nullptr ||
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(did.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key) != 1 ||
        !AddExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(x.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(x.get(), NID_subject_key_identifier, "hash"))
        return nullptr;
    // Ed25519 signs without a separate digest; ECDSA with SHA-256.
    const EVP_MD *md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (X509_sign(x.get(), key, md) <= 0) return nullptr;
    return x;
}

std::string CommonName(X509 *x) {
    X509_NAME *name = X509_get_subject_name(x);
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return "";
    ASN1_STRING *s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) return "";
    std::string out(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

}  // namespace

bool NewIdentity(const std::string &path, const std::string &did, std::string *fingerprint,
                 std::string *err) {
    Owned<EVP_PKEY> key = NewKey();
    if (!key) {
        *err = "cannot create a key: " + SslError();
        return false;
    }
    Owned<X509> cert = SelfSigned(key.get(), did);
    if (!cert) {
        *err = "cannot create the certificate: " + SslError();
        return false;
    }
    if (!Fingerprint(key.get(), fingerprint)) {
        *err = "cannot compute the fingerprint: " + SslError();
        return false;
    }
    Owned<BIO> mem(BIO_new(BIO_s_mem()));
    if (!mem ||
        PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(mem.get(), cert.get()) != 1) {
        *err = "cannot encode the identity: " + SslError();
        return false;
    }
    char *data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);

    std::string werr;
    bool exists = false;
    bool ok = qxapp::os::WriteNewPrivateFile(path, data, static_cast<size_t>(len), &werr, &exists);
    OPENSSL_cleanse(data, static_cast<size_t>(len));
    if (!ok) {
        *err = path + ": " + werr +
               (exists ? " (an identity is never overwritten; remove the file first)" : "");
        return false;
    }
    return true;
}

bool LoadIdentity(const std::string &path, const std::string &did, std::string *fingerprint,
                  std::string *err) {
    bool regular = false;
    uint64_t size = 0;
    std::string serr;
    if (!qxapp::os::FileSize(path, &regular, &size, &serr)) {
        *err = "identity " + path + ": " + serr + "; create one with: " +
               (did.empty() ? "P2PTunnelAgent --new-identity " + path
                            : "P2PTunnelServer --new-identity " + path + " --did " + did);
        return false;
    }
    if (!regular) {
        *err = "identity " + path + " is not a regular file";
        return false;
    }
    if (!qxapp::CheckPrivateFile(path, err)) return false;
    if (size == 0 || size > kMaxIdentityBytes) {
        *err = "identity " + path + " is empty or too large to be an identity";
        return false;
    }
    Owned<BIO> in(BIO_new_file(path.c_str(), "r"));
    if (!in) {
        *err = "identity " + path + ": cannot be read: " + SslError();
        return false;
    }
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
    if (!key) {
        *err = "identity " + path + " holds no readable private key: " + SslError();
        return false;
    }
    Owned<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        *err = "identity " + path + " holds no certificate after its key: " + SslError();
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        *err = "identity " + path + ": the certificate is not that of the key in the file";
        return false;
    }
    std::string cn = CommonName(cert.get());
    if (!did.empty() && cn != did) {
        *err = "identity " + path + " names device '" + cn + "', but this server answers for '" +
               did + "'";
        return false;
    }
    if (!Fingerprint(key.get(), fingerprint)) {
        *err = "identity " + path + ": cannot compute the fingerprint: " + SslError();
        return false;
    }
    return true;
}

bool CheckIdentity(bool tlsOff, const std::string &identity, const std::string &did,
                   std::string *fingerprint, std::string *err) {
    fingerprint->clear();
    if (tlsOff) return true;
    if (identity.empty()) {
        *err =
            "no device identity configured (--identity or 'identity'); create one with "
            "P2PTunnelServer --new-identity PATH --did " +
            did + ", or set transport_options = \"tls=off\" to run unencrypted";
        return false;
    }
    return LoadIdentity(identity, did, fingerprint, err);
}

}  // namespace qxsrv

// DESIGN: see pl_tls.h. TlsContext is immutable after Create; a TlsConn is
// used by one thread at a time and locks nothing.
#include "pl_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "PeerLink_API.h"
#include "pl_config.h"
#include "pl_log.h"
#include "pl_os.h"

namespace pl {

namespace {

// ALPN wire form: one length byte, then that many characters, here 10 for "peerlink/1". A new name
// needs a new length byte, or the list no longer parses.
constexpr unsigned char kAlpn[] = {10, 'p', 'e', 'e', 'r', 'l', 'i', 'n', 'k', '/', '1'};
constexpr char kSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr size_t kMaxIdentityFile = 64 * 1024;

// Takes the oldest queued error and empties the rest, so a second call for the same failure gives
// only "unknown reason".
std::string ErrText() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "unknown reason";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// No CA: the chain is accepted here and the key is checked against the pin
// once the handshake is done.
int AcceptChain(int, X509_STORE_CTX *) {
    // Returning 1 overrides any chain error, so a client handshake can finish with any
    // certificate. Only VerifyDevice, called afterwards, tells one device from another.
    return 1;
}

// Runs only when the client offers ALPN at all. A client that sends no such extension still
// completes the handshake, which is why the device must also ask AlpnAgreed.
int SelectAlpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
               unsigned int inlen, void *) {
    unsigned char *sel = nullptr;
    // The return value has to be tested, not sel: without a common protocol the function still
    // points sel at a fallback entry.
    if (SSL_select_next_proto(&sel, outlen, kAlpn, sizeof kAlpn, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
}

int NoPassword(char *, int, int, void *) {
    return 0;  // an encrypted key is not usable unattended: refuse, never prompt
}

// TlsInfo and VerifyClientKey are friends of TlsConn and so belong to namespace pl. These
// file-local wrappers let NewCtx install them ahead of their definitions.
void TlsInfoCb(const SSL *ssl, int where, int ret);
int VerifyClientKeyCb(X509_STORE_CTX *x, void *arg);

// authorized (device only): require a client certificate and check its key.
SSL_CTX *NewCtx(bool device, AuthorizedClients *authorized = nullptr) {
    SSL_CTX *c = SSL_CTX_new(device ? TLS_server_method() : TLS_client_method());
    if (c == nullptr) return nullptr;
    bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(c, kSuites) == 1 && SSL_CTX_set_num_tickets(c, 0) == 1;
    // With no tickets and no session cache, no handshake can resume an earlier one. Each
    // connection therefore presents its certificates again, and a key taken off the authorized
    // list cannot come back through an old session.
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    if (device) {
        SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
        if (authorized != nullptr) {
            // The second flag makes a missing certificate fatal. Without it a client that sends
            // none would pass, because the verify callback runs only when there is a certificate
            // to judge.
            SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            // The context keeps this bare pointer, so the list must outlive each handshake made
            // from the context.
            SSL_CTX_set_cert_verify_callback(c, VerifyClientKeyCb, authorized);
        } else {
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        }
    } else {
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, AcceptChain);
        ok = ok && SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn) == 0;  // 0 is success here
    }
    SSL_CTX_set_info_callback(c, TlsInfoCb);
    if (!ok) {
        SSL_CTX_free(c);
        return nullptr;
    }
    return c;
}

// Both halves of a key and its certificate to a context or a connection.
bool UseKeyPair(SSL_CTX *ctx, SSL *ssl, EVP_PKEY *key, X509 *cert) {
    // Exactly one of ctx and ssl is used, ctx first. OpenSSL takes its own references to the key
    // and the certificate, so callers free theirs whatever the result.
    if (ctx != nullptr)
        return SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    return SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, key) == 1;
}

constexpr size_t kMaxAuthorizedFile = 1 << 20;

// Reads a key and its certificate from one PEM file, in either order; what
// names the file in log lines ("the identity file"). 0 or
// PEERLINK_ERR_NO_IDENTITY, logged.
int32_t LoadIdentity(const std::string &path, const char *what, EVP_PKEY **key, X509 **cert) {
    int own = os::FileOwnerOnly(path);
    if (own < 0) {
        NoticeLine("%s is missing or not a regular file", what);
        return PEERLINK_ERR_NO_IDENTITY;
    }
    if (own == 0) {
        NoticeLine("%s may be read by others than its owner: refused (make it mode 0600)", what);
        return PEERLINK_ERR_NO_IDENTITY;
    }
    std::ifstream f(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) {
        NoticeLine("%s cannot be read", what);
        return PEERLINK_ERR_NO_IDENTITY;
    }
    // An oversized file is treated as an empty one: both PEM reads below find nothing and it is
    // refused as malformed. The limit also keeps the size within the int that the BIO calls take.
    if (text.size() > kMaxIdentityFile) text.clear();
    // Each PEM reader skips blocks of other types until it meets its own. Giving each a BIO that
    // starts at the top is what makes the order of key and certificate irrelevant.
    BIO *kb = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    BIO *cb = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    *key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, NoPassword, nullptr) : nullptr;
    *cert = cb ? PEM_read_bio_X509(cb, nullptr, NoPassword, nullptr) : nullptr;
    BIO_free(kb);
    BIO_free(cb);
    // The text holds the private key in the clear, so it is wiped before the string returns its
    // memory to the heap.
    OPENSSL_cleanse(text.data(), text.size());
    // After a refusal both outputs are null again. A caller has something to free only when the
    // result is 0, and then it owns both objects.
    if (*key == nullptr || *cert == nullptr || X509_check_private_key(*cert, *key) != 1) {
        ERR_clear_error();
        NoticeLine("%s does not hold a private key and its matching certificate", what);
        EVP_PKEY_free(*key);
        X509_free(*cert);
        *key = nullptr;
        *cert = nullptr;
        return PEERLINK_ERR_NO_IDENTITY;
    }
    return 0;
}

// The length is compared first, so "cam1" does not match "cam10", and a zero byte inside the
// certificate's name counts as a character instead of ending it. Case matters too.
bool NameMatches(const ASN1_STRING *s, const std::string &did) {
    return s != nullptr && static_cast<size_t>(ASN1_STRING_length(s)) == did.size() &&
           std::memcmp(ASN1_STRING_get0_data(s), did.data(), did.size()) == 0;
}

// The certificate names did: exactly, as its subject CN or a DNS name.
bool CertNames(X509 *cert, const std::string &did) {
    X509_NAME *subj = X509_get_subject_name(cert);
    // The search resumes after index i, so starting at -1 covers the first entry, and a subject
    // with several CNs has each one tried. A negative result ends the loop.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subj, NID_commonName, i)) >= 0;)
        if (NameMatches(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, i)), did)) return true;
    // Decodes into a new list that must be freed here. It is null when the certificate has no such
    // extension; the loop is then skipped and the answer is false.
    auto *sans = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans) && !found; ++i) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
        found = g->type == GEN_DNS && NameMatches(g->d.dNSName, did);
    }
    GENERAL_NAMES_free(sans);
    return found;
}

BIO_METHOD *BufferMethod();

}  // namespace

void NoticeLine(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "PeerLink: %s\n", line);
}

std::string KeyFingerprint(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    // Given a null der, i2d_PUBKEY allocates the output itself, hence the OPENSSL_free below. A
    // null key gives n = 0 and so the empty string, which VerifyDevice reports as no usable
    // certificate.
    int n = key ? i2d_PUBKEY(key, &der) : 0;
    if (n <= 0) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    return ok && len == 32 ? EncodeFingerprint(md) : "";
}

// ---- TlsContext -------------------------------------------------------------

TlsContext::~TlsContext() {
    // The destructor body runs before the members are destroyed, so the device context is released
    // while the list it points to still exists.
    SSL_CTX_free(client_);
    SSL_CTX_free(device_);
}

std::shared_ptr<TlsContext> TlsContext::Create(const TlsSetup &setup, int32_t *err) {
    ERR_clear_error();
    // Each context is stored in t as soon as it is made, so every early return below frees what
    // exists through the destructor. *err is written only on failure.
    std::shared_ptr<TlsContext> t(new TlsContext);
    t->client_ = NewCtx(false);
    if (t->client_ == nullptr) {
        NoticeLine("TLS set-up failed: %s", ErrText().c_str());
        *err = PEERLINK_ERR_NO_RESOURCES;
        return nullptr;
    }
    if (!setup.clientIdentityFile.empty()) {
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
        if (int32_t e =
                LoadIdentity(setup.clientIdentityFile,
                             "the client identity file (PEERLINK_CLIENT_IDENTITY)", &key, &cert)) {
            *err = e;
            return nullptr;
        }
        bool ok = UseKeyPair(t->client_, nullptr, key, cert);
        t->hasClientIdentity_ = ok;
        EVP_PKEY_free(key);
        X509_free(cert);
        if (!ok) {
            NoticeLine("the client identity's key cannot be used for TLS: %s", ErrText().c_str());
            *err = PEERLINK_ERR_NO_IDENTITY;
            return nullptr;
        }
    }
    if (!setup.authorizedClientsFile.empty()) {
        // Must come before NewCtx(true, ...), which stores the list's address. An unusable file
        // makes Create fail here, whereas one that breaks later leaves the list empty until it is
        // mended.
        t->authorized_ = std::make_unique<AuthorizedClients>(setup.authorizedClientsFile);
        if (!t->authorized_->Reload()) {
            *err = PEERLINK_ERR_INVALID_INIT;
            return nullptr;
        }
    }
    // No device identity is a success too: Device() then stays null and only outgoing connections
    // are possible.
    if (setup.identityFile.empty()) return t;
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    if (int32_t e = LoadIdentity(setup.identityFile, "the identity file", &key, &cert)) {
        *err = e;
        return nullptr;
    }
    t->device_ = NewCtx(true, t->authorized_.get());
    bool ok = t->device_ != nullptr && UseKeyPair(t->device_, nullptr, key, cert);
    EVP_PKEY_free(key);
    X509_free(cert);
    if (!ok) {
        // A key type this TLS library cannot sign handshakes with.
        NoticeLine("the identity's key cannot be used for TLS: %s", ErrText().c_str());
        *err = PEERLINK_ERR_NO_IDENTITY;
        return nullptr;
    }
    return t;
}

// ---- AuthorizedClients ------------------------------------------------------

bool AuthorizedClients::Reload() {
    qx::MutexLock lk(&mu_);
    return ReloadLocked();
}

bool AuthorizedClients::ReloadLocked() {
    os::FileStamp st;
    std::string err;
    std::vector<AuthorizedClient> keys;
    // The stamp is taken before the contents are read. If the file changes in between, the older
    // stamp is the one kept, so the next Find sees a difference and reads again; the other order
    // could pair old keys with a new stamp.
    bool statOk = os::StampOf(path_, &st);
    if (!statOk) {
        err = "cannot be read (missing?)";
    } else {
        std::ifstream f(path_, std::ios::binary);
        std::string text;
        if (f) {
            // One byte of room beyond the limit shows an oversized file without reading it all. A
            // file of exactly 1048576 bytes ends there and is accepted; a longer one fills all
            // 1048577 bytes and is refused.
            text.resize(kMaxAuthorizedFile + 1);
            f.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(f.gcount()));
        }
        if (!f && !f.eof())
            err = "cannot be read";
        else if (text.size() > kMaxAuthorizedFile)
            err = "is larger than 1 MiB";
        else
            ParseAuthorizedClients(text, &keys, &err);
    }
    // Stored on failure as well, so a broken file is read and logged once and not again at each
    // handshake until its stamp changes.
    haveStamp_ = statOk;
    stamp_ = st;
    keys_ = std::move(keys);
    if (!err.empty()) {
        // Drops anything the parser had gathered before it reported an error: a bad file accepts
        // nobody, not just the entries ahead of the mistake.
        keys_.clear();
        NoticeLine("authorized clients file %s: %s: no client is accepted until it is fixed",
                   path_.c_str(), err.c_str());
        return false;
    }
    NoticeLine("authorized clients: %u key(s) from %s", static_cast<unsigned>(keys_.size()),
               path_.c_str());
    return true;
}

bool AuthorizedClients::Find(const uint8_t key[32], std::string *name) {
    qx::MutexLock lk(&mu_);
    os::FileStamp st;
    bool statOk = os::StampOf(path_, &st);
    // Reloads when the file has appeared, vanished or changed; one that is still missing is not
    // tried again. The result can be ignored because a failed reload leaves keys_ empty and the
    // loop finds nothing.
    if (statOk != haveStamp_ || (statOk && !(st == stamp_))) ReloadLocked();
    for (const AuthorizedClient &c : keys_) {
        if (CRYPTO_memcmp(c.key, key, 32) == 0) {
            *name = c.name;
            return true;
        }
    }
    return false;
}

// ---- TlsConn: the buffer BIO -------------------------------------------------

int TlsBioWrite(BIO *b, const char *p, int n) {
    auto *c = static_cast<TlsConn *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    uint8_t *dst = c->out_.Reserve(static_cast<size_t>(n));
    // Out of memory. No retry flag is set, so libssl reports a hard error and not WANT_WRITE,
    // which Handshake would take for kMore.
    if (dst == nullptr) return -1;
    std::memcpy(dst, p, static_cast<size_t>(n));
    c->out_.wr += static_cast<size_t>(n);
    return n;
}

int TlsBioRead(BIO *b, char *p, int n) {
    auto *c = static_cast<TlsConn *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    size_t avail = c->in_.wr - c->in_.rd;
    if (avail == 0) {
        // The retry flag turns an empty buffer into WANT_READ, which Handshake reports as kMore
        // and Read as 0. Without it, a lack of input would look like a broken connection.
        BIO_set_retry_read(b);
        return -1;
    }
    size_t k = std::min(avail, static_cast<size_t>(std::max(n, 0)));
    std::memcpy(p, c->in_.p.get() + c->in_.rd, k);
    c->in_.rd += k;
    // Once drained, both offsets go back to 0, so the next Reserve has the full capacity without
    // moving bytes.
    if (c->in_.rd == c->in_.wr) c->in_.rd = c->in_.wr = 0;
    return static_cast<int>(k);
}

namespace {

// libssl flushes after writing handshake messages and needs a success back. There is nothing to
// do, as the bytes are already in out_.
long TlsBioCtrl(BIO *, int cmd, long, void *) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int TlsBioCreate(BIO *b) {
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *BufferMethod() {
    // Built once, under the language's thread-safe initialisation of statics, since connecting
    // threads and the listener may arrive together. If it fails, null is kept and each later
    // Attach fails.
    static BIO_METHOD *m = [] {
        BIO_METHOD *mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peerlink");
        if (mm != nullptr) {
            BIO_meth_set_write(mm, TlsBioWrite);
            BIO_meth_set_read(mm, TlsBioRead);
            BIO_meth_set_ctrl(mm, TlsBioCtrl);
            BIO_meth_set_create(mm, TlsBioCreate);
        }
        return mm;
    }();
    return m;
}

}  // namespace

// Records the fatal alerts a connection sends and receives: a refused
// client key shows only as an alert.
void TlsInfo(const SSL *ssl, int where, int ret) {
    // ret packs the alert level above the low byte and the description in it. A fatal
    // bad_certificate is 2 * 256 + 42 = 554, giving level 2 and description 42; a close_notify is
    // only a warning (256) and is skipped.
    if ((where & SSL_CB_ALERT) == 0 || (ret >> 8) != SSL3_AL_FATAL) return;
    auto *c = static_cast<TlsConn *>(SSL_get_app_data(ssl));
    if (c == nullptr) return;
    if (where & SSL_CB_READ)
        c->alertReceived_ = ret & 0xff;
    else
        c->alertSent_ = ret & 0xff;
}

// Device with an authorized clients list: the client's certificate is
// judged by its key alone (there is no CA; the handshake proves the
// client holds that key).
int VerifyClientKey(X509_STORE_CTX *x, void *arg) {
    auto *list = static_cast<AuthorizedClients *>(arg);
    // OpenSSL leaves the SSL in the store context's ex data, and Attach left the TlsConn in the
    // SSL's app data. That is the way from this callback back to the connection.
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *c = ssl ? static_cast<TlsConn *>(SSL_get_app_data(ssl)) : nullptr;
    X509 *cert = X509_STORE_CTX_get0_cert(x);
    std::string fp = KeyFingerprint(cert ? X509_get0_pubkey(cert) : nullptr);
    uint8_t raw[32];
    std::string name;
    bool ok = c != nullptr && DecodeFingerprint(fp, raw) && list->Find(raw, &name);
    if (c != nullptr) {
        // Recorded whatever the verdict, so that RefusedClient can name the key that was turned
        // away.
        c->clientKey_ = fp;
        c->keyRefused_ = !ok;
    }
    if (ok) {
        PL_DEBUG("client key SHA256 %s (%s) accepted", fp.c_str(), name.c_str());
        return 1;
    }
    // The error code picks the alert, and RefusedByDevice on the client looks for exactly that
    // one. Another code could make the refusal look like a general TLS failure.
    X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_REJECTED);  // alert bad_certificate
    return 0;
}

namespace {
void TlsInfoCb(const SSL *ssl, int where, int ret) {
    TlsInfo(ssl, where, ret);
}
int VerifyClientKeyCb(X509_STORE_CTX *x, void *arg) {
    return VerifyClientKey(x, arg);
}
}  // namespace

// May move or replace the storage, so pointers from InSpace, InData or OutData are stale after the
// buffer's next Reserve. On null the unread bytes are still there.
uint8_t *TlsConn::Buf::Reserve(size_t n) {
    if (cap - wr >= n) return p.get() + wr;
    // With cap 65536, rd 60000, wr 65000 and n 2000, only 536 bytes are free at the end. Sliding
    // the 5000 unread bytes down leaves 60536, so nothing is allocated.
    if (rd > 0) {  // slide the unread bytes down first
        std::memmove(p.get(), p.get() + rd, wr - rd);
        wr -= rd;
        rd = 0;
        if (cap - wr >= n) return p.get() + wr;
    }
    // Doubling keeps repeated growth cheap, wr + n covers a single large request, and 64 KiB is
    // the least: a first request for 100 bytes allocates 65536.
    size_t ncap = std::max<size_t>({cap * 2, wr + n, 64 * 1024});
    std::unique_ptr<uint8_t[]> np(new (std::nothrow) uint8_t[ncap]);
    if (!np) return nullptr;
    if (wr > 0) std::memcpy(np.get(), p.get(), wr);
    p = std::move(np);
    cap = ncap;
    return p.get() + wr;
}

// Null when the buffer cannot grow. The space does not count as input until InCommit, so a socket
// read that brings nothing needs no undoing.
uint8_t *TlsConn::InSpace(size_t n) {
    return in_.Reserve(n);
}

// n must not exceed OutPending(): past that, rd would overtake wr and the unsigned difference
// would wrap to a huge count.
void TlsConn::OutConsume(size_t n) {
    out_.rd += n;
    if (out_.rd == out_.wr) out_.rd = out_.wr = 0;
}

// Not to be called between InSpace and InCommit, when the buffer still looks empty and the space
// just handed out would be freed.
void TlsConn::ReleaseIdleBuffers() {
    if (in_.rd == in_.wr) in_ = Buf{};
    if (out_.rd == out_.wr) out_ = Buf{};
}

TlsConn::TlsConn(SSL *ssl) : ssl_(ssl) {}

TlsConn::~TlsConn() {
    SSL_free(ssl_);
}

static std::unique_ptr<TlsConn> Attach(std::unique_ptr<TlsConn> c, SSL *ssl) {
    BIO_METHOD *m = BufferMethod();
    BIO *b = m ? BIO_new(m) : nullptr;
    if (b == nullptr) return nullptr;
    // The BIO and the SSL both keep the object's bare address, so a TlsConn must stay where it was
    // allocated; it is passed on by unique_ptr and cannot be copied.
    BIO_set_data(b, c.get());
    SSL_set_app_data(ssl, c.get());
    SSL_set_bio(ssl, b, b);  // the SSL owns the BIO (one reference for both ends)
    return c;
}

std::unique_ptr<TlsConn> TlsConn::NewClient(SSL_CTX *ctx, const std::string &did) {
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr) return nullptr;
    // From here the connection owns ssl, and later failures free it through the destructor. Only
    // when this allocation fails must it be freed by hand.
    std::unique_ptr<TlsConn> c(new (std::nothrow) TlsConn(ssl));
    if (!c) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    if (SSL_set_tlsext_host_name(ssl, did.c_str()) != 1) return nullptr;
    return Attach(std::move(c), ssl);
}

std::unique_ptr<TlsConn> TlsConn::NewDevice(SSL_CTX *ctx) {
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr) return nullptr;
    std::unique_ptr<TlsConn> c(new (std::nothrow) TlsConn(ssl));
    if (!c) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    // Record buffers only while they hold something: a handshake waiting for
    // its client, or an idle session, keeps none (the device may hold
    // hundreds of each; no cost to throughput was measured).
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    return Attach(std::move(c), ssl);
}

void TlsConn::NoteFailure(int sslRet) {
    // sslRet must come from the call that has just failed, with no other OpenSSL call in between:
    // SSL_get_error looks at the thread's error queue as well as the value.
    int e = SSL_get_error(ssl_, sslRet);
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL)
        failure_ = ErrText();
    else
        failure_ = "TLS error " + std::to_string(e);
    ERR_clear_error();
}

TlsConn::Step TlsConn::Handshake() {
    // A stale entry in the queue would make SSL_get_error report a failure where the handshake
    // merely wants more input.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return Step::kDone;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Step::kMore;
    // The failure may have put an alert in out_. The peer learns the reason only if the caller
    // still sends OutData() before closing.
    NoteFailure(r);
    return Step::kFailed;
}

bool TlsConn::AlpnAgreed() const {
    const unsigned char *p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    // Compares the 10 characters after the length byte. When nothing was agreed n is 0, and the
    // null p is never read.
    return n == sizeof kAlpn - 1 && std::memcmp(p, kAlpn + 1, n) == 0;
}

int32_t TlsConn::VerifyDevice(const std::string &did, const uint8_t pin[32],
                              const std::string &where) {
    if (!AlpnAgreed()) {
        NoticeLine("device %s: the TLS handshake did not agree on our protocol name",
                   where.c_str());
        return PEERLINK_ERR_TLS;
    }
    // Both the certificate and its key are borrowed from the SSL and must not be freed here.
    X509 *cert = SSL_get0_peer_certificate(ssl_);
    EVP_PKEY *key = cert ? X509_get0_pubkey(cert) : nullptr;
    std::string fp = KeyFingerprint(key);
    uint8_t raw[32];
    if (fp.empty() || !DecodeFingerprint(fp, raw)) {
        NoticeLine("device %s: no usable certificate in the TLS handshake", where.c_str());
        return PEERLINK_ERR_KEY_MISMATCH;
    }
    if (CRYPTO_memcmp(raw, pin, 32) != 0) {
        NoticeLine("device %s: key SHA256 %s does not match the pin %s", where.c_str(), fp.c_str(),
                   EncodeFingerprint(pin).c_str());
        return PEERLINK_ERR_KEY_MISMATCH;
    }
    // The name means something only after the pin has matched, since anyone can write any name
    // into a certificate of their own. It stops a device with the right key from standing in for
    // another DID.
    if (!CertNames(cert, did)) {
        NoticeLine("device %s: its certificate names another device", where.c_str());
        return PEERLINK_ERR_KEY_MISMATCH;
    }
    return 0;
}

int32_t TlsConn::UseIdentity(const std::string &path) {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    if (int32_t e = LoadIdentity(path, "the client identity file (the directory's identity line)",
                                 &key, &cert))
        return e;
    ERR_clear_error();
    // Set on this SSL alone, so the shared context and other connections keep their own identity.
    bool ok = UseKeyPair(nullptr, ssl_, key, cert);
    EVP_PKEY_free(key);
    X509_free(cert);
    if (!ok) {
        NoticeLine("the client identity's key cannot be used for TLS: %s", ErrText().c_str());
        return PEERLINK_ERR_NO_IDENTITY;
    }
    return 0;
}

// In TLS 1.3 the client finishes its handshake before the device has judged its certificate. The
// alert can thus arrive after kDone and surface as a failed Read, so this is worth asking then
// too.
bool TlsConn::RefusedByDevice(const std::string &where) const {
    if (alertReceived_ != SSL_AD_BAD_CERTIFICATE && alertReceived_ != SSL_AD_CERTIFICATE_REQUIRED)
        return false;
    X509 *own = SSL_get_certificate(ssl_);
    if (own == nullptr) {
        NoticeLine(
            "device %s requires a client key and this client has none (set "
            "PEERLINK_CLIENT_IDENTITY, or an identity line in the directory file)",
            where.c_str());
    } else {
        NoticeLine(
            "device %s refused this client's key SHA256 %s: it is not one of its "
            "authorized clients",
            where.c_str(), KeyFingerprint(X509_get0_pubkey(own)).c_str());
    }
    return true;
}

bool TlsConn::RefusedClient(std::string *fingerprint) const {
    *fingerprint = clientKey_;
    // A client without a certificate never reaches VerifyClientKey, so keyRefused_ stays false and
    // only the alert sent shows the refusal; the fingerprint is then empty.
    return keyRefused_ || alertSent_ == SSL_AD_CERTIFICATE_REQUIRED;
}

long TlsConn::Read(uint8_t *p, size_t n) {
    ERR_clear_error();
    size_t got = 0;
    // One call may return less than is buffered, as it stops at a record's end. Callers should
    // repeat until 0 or a negative result, or input already received could sit unread.
    int r = SSL_read_ex(ssl_, p, n, &got);
    if (r == 1) return static_cast<long>(got);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    // Only a close_notify ends up here. A socket that just stops gives 0, as if more input were
    // due, so the caller must notice that end itself.
    if (e == SSL_ERROR_ZERO_RETURN) return kPeerClosed;
    NoteFailure(r);
    return kFailed;
}

bool TlsConn::Write(const void *p, size_t n) {
    if (n == 0) return true;
    ERR_clear_error();
    size_t done = 0;
    // The output BIO takes everything, so a write completes or fails.
    if (SSL_write_ex(ssl_, p, n, &done) == 1 && done == n) return true;
    NoteFailure(0);
    return false;
}

// Only queues the notice, which the caller still has to send, and does not wait for the peer's.
// The second clear drops any error from shutting down an unfinished handshake, so it cannot
// mislead a later call on this thread.
void TlsConn::Shutdown() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace pl

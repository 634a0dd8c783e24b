// TLS 1.3 under PeerLink sessions: the contexts, the device identity, key
// fingerprints, and TlsConn, one TLS connection over byte buffers.
//
// DESIGN
// - A TlsContext is built by Initialize and never changed afterwards. An
//   SSL_CTX may be shared by threads once set up, so Connect calls (any
//   thread) and the listener thread make SSL objects from it without a lock.
// - A TlsConn belongs to one thread at a time: the connecting thread or the
//   listener thread during the handshake, then the session's I/O thread,
//   which gets it with the session. It holds no lock. Its SSL object talks
//   to a BIO of our own that reads ciphertext from the connection's input
//   buffer and appends ciphertext to its output buffer; the caller moves
//   bytes between the socket (pl_os) and those buffers. No OS call happens
//   inside TLS, so the socket code is the same with and without it.
// - Every call into libssl starts with a clean error queue (it is per
//   thread, and the connection changes threads once).
// - The client accepts any chain in the handshake (there is no CA) and then
//   checks the device itself: the SHA-256 of its public key must equal the
//   pin (constant-time compare) and its certificate must name the DID asked
//   for (subject CN or a DNS entry of the subject alternative names, exact).
// - Client keys: the client presents its own identity (same kind of file as
//   a device's) as a TLS client certificate when it has one. A device with
//   an authorized clients list requires one and checks, inside the
//   handshake, that the SHA-256 of its public key is listed; the
//   certificate's names and signature do not matter (the handshake proves
//   the client holds the key). An unlisted key ends the handshake with the
//   bad_certificate alert, a missing one with certificate_required; the
//   client maps either alert to PEERLINK_ERR_CLIENT_REFUSED. The list is the
//   one mutable part of a TlsContext: AuthorizedClients has its own lock.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "annotated_mutex.h"
#include "pl_config.h"
#include "pl_os.h"

namespace pl {

// SHA-256 over the DER SubjectPublicKeyInfo of key, as 43 base64url
// characters without padding; empty when key cannot be encoded.
std::string KeyFingerprint(EVP_PKEY *key);

// One line on stderr, always (not only with PEERLINK_DEBUG): TLS and key
// failures, and the note that sessions are plain. Never pass secrets.
void NoticeLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The device's list of accepted client keys, read from its file and read
// again whenever the file's stamp changes (checked at each client
// handshake) or Reload is called. A file that cannot be read or does not
// parse accepts nobody until it is fixed (logged once per version of it).
// Thread-safe: one lock, held while the file is read.
class AuthorizedClients {
   public:
    explicit AuthorizedClients(std::string path) : path_(std::move(path)) {}
    // Reads the file now. false when it is unusable (logged).
    bool Reload();
    // Whether key (32 bytes) is listed; *name is its name then.
    bool Find(const uint8_t key[32], std::string *name);
    const std::string &Path() const { return path_; }

   private:
    bool ReloadLocked() REQUIRES(mu_);
    const std::string path_;
    qx::Mutex mu_;
    bool haveStamp_ GUARDED_BY(mu_) = false;
    os::FileStamp stamp_ GUARDED_BY(mu_);
    std::vector<AuthorizedClient> keys_ GUARDED_BY(mu_);
};

// What Initialize sets up: each file may be empty (not configured).
struct TlsSetup {
    std::string identityFile;        // device identity
    std::string clientIdentityFile;  // the client's own, presented to every device
    std::string authorizedClientsFile;
};

class TlsContext {
   public:
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    // Client context always (with the client identity when one is given);
    // device context too when identityFile is not empty. Returns null and
    // sets *err (PEERLINK_ERR_NO_IDENTITY for an identity file that is
    // missing, readable by others or malformed, PEERLINK_ERR_INVALID_INIT
    // for an authorized clients file that cannot be read or parsed,
    // PEERLINK_ERR_NO_RESOURCES otherwise), with a log line.
    static std::shared_ptr<TlsContext> Create(const TlsSetup &setup, int32_t *err);

    SSL_CTX *Client() const { return client_; }
    SSL_CTX *Device() const { return device_; }  // null without an identity
    // Null when the device accepts any client key or none.
    AuthorizedClients *Authorized() const { return authorized_.get(); }
    // The client context presents an identity of its own.
    bool HasClientIdentity() const { return hasClientIdentity_; }

   private:
    TlsContext() = default;
    SSL_CTX *client_ = nullptr;
    SSL_CTX *device_ = nullptr;
    std::unique_ptr<AuthorizedClients> authorized_;
    bool hasClientIdentity_ = false;
};

class TlsConn {
   public:
    static std::unique_ptr<TlsConn> NewClient(SSL_CTX *ctx, const std::string &did);
    static std::unique_ptr<TlsConn> NewDevice(SSL_CTX *ctx);
    ~TlsConn();
    TlsConn(const TlsConn &) = delete;
    TlsConn &operator=(const TlsConn &) = delete;

    enum class Step { kDone, kMore, kFailed };
    // Advances the handshake with the ciphertext received so far. kMore:
    // send OutData() and feed more input. kFailed: FailureText() says why.
    Step Handshake();

    // Client, once Handshake is kDone: 0, or PEERLINK_ERR_KEY_MISMATCH /
    // PEERLINK_ERR_TLS, each with a log line naming `where` (DID and address).
    int32_t VerifyDevice(const std::string &did, const uint8_t pin[32], const std::string &where);
    // Device, once Handshake is kDone: our ALPN name was agreed.
    bool AlpnAgreed() const;

    // Client, before the handshake: presents the identity in path (checked
    // as a device's identity file) instead of the context's. 0 or
    // PEERLINK_ERR_NO_IDENTITY, logged.
    int32_t UseIdentity(const std::string &path);
    // Client: the device refused this client's key (or that it has none) by
    // its alert; the failure is logged, naming `where` and our fingerprint.
    bool RefusedByDevice(const std::string &where) const;
    // Device, after a failed handshake: the client's key is not authorized
    // or it presented none. *fingerprint is the key's ("" for none).
    bool RefusedClient(std::string *fingerprint) const;

    // Ciphertext from the socket: write up to n bytes at InSpace(n), then
    // InCommit(the count written).
    uint8_t *InSpace(size_t n);
    void InCommit(size_t n) { in_.wr += n; }
    size_t InBuffered() const { return in_.wr - in_.rd; }
    const uint8_t *InData() const { return in_.p.get() + in_.rd; }

    // Plaintext out: > 0 bytes placed, 0 none until more input, kPeerClosed
    // (close_notify received), kFailed (a record failed its check, or any
    // other TLS error).
    static constexpr long kPeerClosed = -1;
    static constexpr long kFailed = -2;
    long Read(uint8_t *p, size_t n);
    // Plaintext in: encrypts all n bytes into the output buffer (records of
    // up to 16 KiB). false on a TLS failure.
    bool Write(const void *p, size_t n);
    // Appends close_notify to the output.
    void Shutdown();

    // Ciphertext for the socket.
    const uint8_t *OutData() const { return out_.p.get() + out_.rd; }
    size_t OutPending() const { return out_.wr - out_.rd; }
    void OutConsume(size_t n);

    // Frees the ciphertext buffers that hold nothing (between the steps of
    // a handshake that waits for its peer).
    void ReleaseIdleBuffers();

    // The reason of the last failure, for log lines.
    const std::string &FailureText() const { return failure_; }

   private:
    struct Buf {
        std::unique_ptr<uint8_t[]> p;
        size_t cap = 0, rd = 0, wr = 0;
        uint8_t *Reserve(size_t n);  // room for n more bytes at p + wr
    };
    friend int TlsBioWrite(BIO *, const char *, int);
    friend int TlsBioRead(BIO *, char *, int);
    friend void TlsInfo(const SSL *, int, int);
    friend int VerifyClientKey(X509_STORE_CTX *, void *);

    explicit TlsConn(SSL *ssl);
    void NoteFailure(int sslRet);

    SSL *ssl_ = nullptr;
    Buf in_, out_;
    std::string failure_;
    int alertSent_ = -1;       // description of the last alert sent, -1 none
    int alertReceived_ = -1;   // likewise received
    bool keyRefused_ = false;  // device: the client's key is not listed
    std::string clientKey_;    // device: the client's fingerprint, once seen
};

}  // namespace pl

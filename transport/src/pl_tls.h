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
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pl {

// SHA-256 over the DER SubjectPublicKeyInfo of key, as 43 base64url
// characters without padding; empty when key cannot be encoded.
std::string KeyFingerprint(EVP_PKEY *key);

// One line on stderr, always (not only with PEERLINK_DEBUG): TLS and key
// failures, and the note that sessions are plain. Never pass secrets.
void NoticeLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

class TlsContext {
   public:
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    // Client context always; device context too when identityFile is not
    // empty. Returns null and sets *err (PEERLINK_ERR_NO_IDENTITY for an
    // identity file that is missing, readable by others or malformed,
    // PEERLINK_ERR_NO_RESOURCES otherwise), with a log line.
    static std::shared_ptr<TlsContext> Create(const std::string &identityFile, int32_t *err);

    SSL_CTX *Client() const { return client_; }
    SSL_CTX *Device() const { return device_; }  // null without an identity

   private:
    TlsContext() = default;
    SSL_CTX *client_ = nullptr;
    SSL_CTX *device_ = nullptr;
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

    explicit TlsConn(SSL *ssl);
    void NoteFailure(int sslRet);

    SSL *ssl_ = nullptr;
    Buf in_, out_;
    std::string failure_;
};

}  // namespace pl

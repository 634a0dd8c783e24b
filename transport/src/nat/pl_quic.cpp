// QUIC sessions: see pl_quic.h for the design and the threads.
#include "pl_quic.h"

#include "annotated_mutex.h"
#include "../pl_base64url.h"
#include "../pl_channel_wait.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace pl::nat {

namespace {

using Clock = std::chrono::steady_clock;

// Channel i runs on stream 4 * i, so the ids are 0, 4, up to 28. blocked_ and rxDirty_ keep one
// bit per channel, and Wait takes uint8_t masks and packs two groups of eight bits into a
// uint16_t: a larger count needs those types widened as well.
constexpr int kChannels = 8;
// Measured against pendingBytes plus ioUnsent. Bytes that ngtcp2 has taken but the peer has not
// acknowledged stay in memory too and are not counted here.
constexpr size_t kTxCap = 16u << 20;                   // unsent bytes a channel may hold
constexpr uint64_t kInitialStreamWindow = 256u << 10;  // grows with the path up to the caps
constexpr uint64_t kInitialConnWindow = 1u << 20;
// Past this bound OnDatagrams drops what arrives. QUIC treats that as packet loss and the peer
// sends the data again, so the cost is speed and not correctness.
constexpr size_t kInboxBytes = 8u << 20;  // received datagrams waiting for the I/O thread
// Read wakes the I/O thread when the bytes owed as credit cross this mark, so that many small
// reads do not cost a wake-up each.
constexpr size_t kConsumedWake = 16u << 10;
// The longest a graceful close waits for the peer to acknowledge what was written before
// CONNECTION_CLOSE goes out regardless.
constexpr auto kCloseFlush = std::chrono::seconds(2);
constexpr size_t kTxBufBytes = 64u << 10;  // one run of packets (one GSO send at most)
// Runs are cut to kLongPathBurst bytes once the smoothed round trip passes
// kLongPathRttUs: on long paths shallow buffers drop long trains of
// packets (an emulated 40 ms link dropped a third of 64 KiB runs, a
// twelfth of 16 KiB ones); on a LAN or loopback long runs keep the
// I/O thread's wake-ups few (16 KiB runs cost 3 times the CPU there).
constexpr size_t kLongPathBurst = 16u << 10;
// Compared with rttUs_, which is in microseconds, while ngtcp2 itself reports nanoseconds.
constexpr uint64_t kLongPathRttUs = 4000;
constexpr size_t kMaxVec = 16;
// Application error codes of our CONNECTION_CLOSE.
constexpr uint64_t kAppNoError = 0;
// Sent by a device whose policy turned the client's key down. The client's PeerClosed maps it to
// kRefused, so both ends must agree on the value.
constexpr uint64_t kAppRefused = 0x50;
// The ALPN of this protocol over QUIC.
constexpr unsigned char kAlpn[] = "peerlink-quic/1";
// QUIC requires TLS 1.3 and forbids the middlebox compatibility mode of TLS over TCP, hence the
// first item and the single protocol version.
constexpr const char *kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305";

// ngtcp2 counts time in nanoseconds from any fixed origin. The steady clock gives that without
// jumps, and FromTs turns an expiry back into a deadline for a condition variable on the same
// clock.
ngtcp2_tstamp Now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

Clock::time_point FromTs(ngtcp2_tstamp ts) {
    return Clock::time_point(std::chrono::nanoseconds(static_cast<int64_t>(ts)));
}

bool Debug() {
    // The variable is read once, at the first call from whichever thread comes first; later
    // changes to the environment have no effect.
    static const bool on = [] {
        const char *e = std::getenv("PEERLINK_DEBUG");
        return e != nullptr && *e != '\0' && std::strcmp(e, "0") != 0;
    }();
    return on;
}

void DebugLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The text is cut to 511 characters; vsnprintf terminates it in that case too.
void DebugLine(const char *fmt, ...) {
    if (!Debug()) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "PeerLink: quic: %s\n", line);
}

// The fingerprint of a DER certificate's key, "" when it cannot be read.
std::string CertFingerprint(const gnutls_datum_t &der, gnutls_x509_crt_t *keep = nullptr) {
    // The chain of calls below stops at the first failure and leaves later handles null, so the
    // clean-up tests each of them. With keep, ownership of the certificate passes to the caller
    // only when a non-empty fingerprint is returned; the caller must then deinit it. Otherwise it
    // is freed here.
    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t pub = nullptr;
    gnutls_datum_t spki{nullptr, 0};
    std::string fp;
    if (gnutls_x509_crt_init(&crt) == 0 &&
        gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_init(&pub) == 0 && gnutls_pubkey_import_x509(pub, crt, 0) == 0 &&
        gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki) == 0) {
        fp = SpkiFingerprint(spki.data, spki.size);
    }
    gnutls_free(spki.data);
    if (pub) gnutls_pubkey_deinit(pub);
    if (keep != nullptr && !fp.empty()) {
        *keep = crt;
    } else if (crt) {
        gnutls_x509_crt_deinit(crt);
    }
    return fp;
}

// The certificate names did exactly, as its subject CN or a DNS name.
bool CertNames(gnutls_x509_crt_t crt, const std::string &did) {
    // Length and bytes must both match, so a prefix, another letter case or a wildcard entry does
    // not count as the name. The scan takes the common names first, then the alternative names.
    char buf[256];
    for (unsigned i = 0;; ++i) {
        size_t n = sizeof buf;
        int r = gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, i, 0, buf, &n);
        if (r != 0) break;
        if (n == did.size() && std::memcmp(buf, did.data(), n) == 0) return true;
    }
    for (unsigned i = 0;; ++i) {
        size_t n = sizeof buf;
        int r = gnutls_x509_crt_get_subject_alt_name(crt, i, buf, &n, nullptr);
        if (r == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (r == GNUTLS_SAN_DNSNAME && n == did.size() && std::memcmp(buf, did.data(), n) == 0)
            return true;
        // An alternative name too long for buf is skipped, so a matching entry after it is still
        // found; other errors end the scan.
        if (r < 0 && r != GNUTLS_E_SHORT_MEMORY_BUFFER) break;
    }
    return false;
}

// Received bytes of one channel: a queue of 64 KiB blocks.
class ByteQueue {
   public:
    size_t Size() const { return size_; }
    // tail_ is the fill level of the last block, head_ the read position in the first. Pushing
    // 100000 bytes into an empty queue fills one block with 65536 and leaves 34464 in a second,
    // with tail_ at 34464. On false, part of the input may already be queued; the caller answers
    // by failing the connection.
    bool Push(const uint8_t *p, size_t n) {
        while (n > 0) {
            if (blocks_.empty() || tail_ == kBlock) {
                std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[kBlock]);
                if (!b) return false;
                blocks_.push_back(std::move(b));
                tail_ = 0;
            }
            size_t k = std::min(n, kBlock - tail_);
            std::memcpy(blocks_.back().get() + tail_, p, k);
            tail_ += k;
            p += k;
            n -= k;
            size_ += k;
        }
        return true;
    }
    // Copies out at most n bytes and returns how many there were, 0 for an empty queue. It does
    // not wait; Read does that around it.
    size_t Pop(uint8_t *dst, size_t n) {
        size_t got = 0;
        while (got < n && size_ > 0) {
            // A new block is started only when the last one is full, so each block but the last
            // ends at kBlock, and the last ends at tail_.
            size_t end = blocks_.size() == 1 ? tail_ : kBlock;
            size_t k = std::min(n - got, end - head_);
            std::memcpy(dst + got, blocks_.front().get() + head_, k);
            head_ += k;
            got += k;
            size_ -= k;
            if (head_ == end) {
                if (blocks_.size() == 1) {
                    head_ = tail_ = 0;  // keep the last block for the next bytes
                } else {
                    blocks_.pop_front();
                    head_ = 0;
                }
            }
        }
        return got;
    }

   private:
    static constexpr size_t kBlock = 64u << 10;
    std::deque<std::unique_ptr<uint8_t[]>> blocks_;
    size_t head_ = 0, tail_ = 0, size_ = 0;
};

// The bytes of one Write. A chunk moves from pending to inflight by pointer, so its bytes keep
// their address; ngtcp2 refers to them for retransmission until they are acknowledged, and they
// must not be freed or moved before.
struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
};

// One channel's two directions. Outgoing bytes go from Write into pending, through TakePending
// into inflight, to ngtcp2 in WritePkt, and are freed in OnAcked. Incoming bytes go from
// OnRecvStreamData into rx and out through Read, whose count returns to the peer as credit through
// consumed.
struct Channel {
    qx::Mutex mu;
    qx::CondVar cv;
    std::deque<Chunk> pending GUARDED_BY(mu);  // written, not yet taken by the I/O thread
    // The sum of the lengths in pending. TakePending moves it into ioUnsent under mu, so a thread
    // holding mu sees each unsent byte counted once.
    size_t pendingBytes GUARDED_BY(mu) = 0;
    ByteQueue rx GUARDED_BY(mu);
    int readersWaiting GUARDED_BY(mu) = 0;
    // Read without mu.
    std::atomic<bool> hasPending{false};
    std::atomic<size_t> rxAvail{0};
    std::atomic<size_t> ioUnsent{0};    // in-flight bytes ngtcp2 has not taken (I/O thread writes)
    std::atomic<uint64_t> consumed{0};  // read, not yet given back as credit
    // I/O thread only.
    std::deque<Chunk> inflight;       // front may be partly acknowledged
    // Lets OnAcked compare chunk ends with stream offsets. On the client the opening byte has
    // offset 0, so the first byte given to Write has offset 1.
    uint64_t inflightBase = 0;        // stream offset of inflight.front()
    // Chunks before sendIdx are wholly with ngtcp2 and wait for acknowledgement. sendIdx equal to
    // inflight.size() means there is nothing to send.
    size_t sendIdx = 0, sendOff = 0;  // the next byte to hand to ngtcp2
    // NextSendable passes the channel over until this is set. The device sets it when the client's
    // stream first shows up.
    bool opened = false;              // the stream exists on our connection
    bool preambleSeen = false;        // device: the client's opening byte arrived
};

}  // namespace

// The texts are string literals, so the caller does not free them. A value outside the enum gives
// "unknown".
const char *QuicResultText(QuicResult r) {
    switch (r) {
        case QuicResult::kOk:
            return "ok";
        case QuicResult::kInvalidArg:
            return "invalid configuration";
        case QuicResult::kNoIdentity:
            return "no usable identity";
        case QuicResult::kNoResources:
            return "out of resources";
        case QuicResult::kTimeout:
            return "handshake time-out";
        case QuicResult::kKeyMismatch:
            return "the device's key does not match its pin, or its certificate names another "
                   "device";
        case QuicResult::kRefused:
            return "the device refused the client's key";
        case QuicResult::kTls:
            return "the TLS handshake failed";
        case QuicResult::kPathDown:
            return "the path went down";
        case QuicResult::kClosed:
            return "the peer closed the connection";
    }
    return "unknown";
}

// SHA-256 over the DER public key: 32 bytes, which become the 43 characters that Setup demands of
// a pin. An empty string means the hash failed, and the callers treat it as a certificate they
// cannot use.
std::string SpkiFingerprint(const uint8_t *der, size_t len) {
    uint8_t md[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der, len, md) != 0) return "";
    return Base64UrlEncode(md, sizeof md);
}

// The session's state, shared by three kinds of thread. Once Setup has started the I/O thread,
// that thread alone drives conn_ and tls_. API threads leave work in the channels and in
// closeMode_, the path's thread leaves datagrams in the inbox, and both then wake the I/O thread.
struct QuicSession::Impl final : DatagramSink {
    Impl(DatagramPath *path, QuicConfig cfg) : path_(path), cfg_(std::move(cfg)) {}
    ~Impl() override;

    QuicResult Setup();
    QuicResult WaitHandshake();
    void Wake();
    void SetEnd(int32_t code);
    void FinishHandshake(QuicResult r);
    bool HandshakeDone();

    // DatagramSink, on the path's thread.
    void OnDatagrams(const Datagram *d, size_t n) override;
    void OnPathDown(int32_t reason) override;

    // I/O thread.
    void IoMain();
    bool NewConn(const ngtcp2_pkt_hd *hd, ngtcp2_tstamp ts);
    bool Receive(const uint8_t *p, size_t n, ngtcp2_tstamp ts);
    bool Fail(int liberr, ngtcp2_tstamp ts);
    void PeerClosed();
    void SendClose(const ngtcp2_ccerr &err, ngtcp2_tstamp ts);
    void Linger();
    bool Flush(ngtcp2_tstamp ts);
    ngtcp2_ssize WritePkt(ngtcp2_path *p, ngtcp2_pkt_info *pi, uint8_t *dest, size_t destlen,
                          ngtcp2_tstamp ts);
    int NextSendable();
    size_t FillVec(Channel &c, ngtcp2_vec *v, size_t max);
    void Advance(Channel &c, size_t n);
    void TakePending();
    void GiveCredit();
    void WakeReaders();
    bool AllAcked();
    void OpenStreams();
    int VerifyPeer(gnutls_session_t s);
    bool CheckClient();

    // ngtcp2 callbacks.
    static int OnHandshakeCompleted(ngtcp2_conn *, void *ud);
    static int OnHandshakeConfirmed(ngtcp2_conn *, void *ud);
    static int OnRecvStreamData(ngtcp2_conn *, uint32_t flags, int64_t sid, uint64_t off,
                                const uint8_t *data, size_t len, void *ud, void *);
    static int OnAcked(ngtcp2_conn *, int64_t sid, uint64_t off, uint64_t len, void *ud, void *);
    static int OnStreamOpen(ngtcp2_conn *, int64_t sid, void *ud);
    static int OnExtendMaxStreamData(ngtcp2_conn *, int64_t sid, uint64_t, void *ud, void *);
    static void OnRand(uint8_t *dest, size_t len, const ngtcp2_rand_ctx *);
    static int OnNewCid(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *);
    static ngtcp2_conn *GetConn(ngtcp2_crypto_conn_ref *ref);
    static int OnVerify(gnutls_session_t s);
    static ngtcp2_ssize WritePktCb(ngtcp2_conn *, ngtcp2_path *path, ngtcp2_pkt_info *pi,
                                   uint8_t *dest, size_t destlen, ngtcp2_tstamp ts, void *ud) {
        return static_cast<Impl *>(ud)->WritePkt(path, pi, dest, destlen, ts);
    }

    // Borrowed, not owned. It must outlive this object, because the destructor still calls SetSink
    // on it and Check asks it for Info.
    DatagramPath *const path_;
    const QuicConfig cfg_;
    PathInfo info_{};
    const Clock::time_point created_ = Clock::now();
    // When the peer was last heard from (a packet ngtcp2 accepted); the I/O
    // thread's own. QUIC's idle timer restarts when we send the first
    // ack-eliciting packet after a receipt (a keep-alive PING among them),
    // so on its own it ends a silent path only after timeout + keepalive;
    // this clock ends it after timeoutMs of silence, as the TCP path does.
    Clock::time_point lastHeard_ = Clock::now();
    bool sinkSet_ = false;  // we are path_'s sink (set before the I/O thread starts)
    // npath_ points at these two members, so an Impl must stay at its address. The addresses just
    // give ngtcp2 a constant path; the packets leave through path_->Send, which takes no address.
    sockaddr_in localSa_{}, remoteSa_{};
    ngtcp2_path npath_{};

    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref connRef_{};
    ngtcp2_conn *conn_ = nullptr;

    Channel ch_[kChannels];
    // 0 while the session lives. SetEnd writes the first reason and later ones are ignored, so API
    // calls keep returning the same code.
    std::atomic<int32_t> endCode_{0};

    qx::Mutex hsMu_;
    qx::CondVar hsCv_;
    bool hsDone_ GUARDED_BY(hsMu_) = false;
    QuicResult hsResult_ GUARDED_BY(hsMu_) = QuicResult::kOk;
    std::string peerFp_;                     // written by the I/O thread before hsDone_
    std::atomic<bool> established_{false};

    qx::Mutex ioMu_;
    qx::CondVar ioCv_;
    bool ioWake_ GUARDED_BY(ioMu_) = false;
    // Datagrams lie here back to back and inLens_ holds their lengths. Two of 1200 and 300 bytes
    // give 1500 bytes here and {1200, 300} there, so the two vectors must be changed, swapped and
    // cleared together.
    std::vector<uint8_t> inBytes_ GUARDED_BY(ioMu_);
    std::vector<uint32_t> inLens_ GUARDED_BY(ioMu_);
    int32_t pathDown_ GUARDED_BY(ioMu_) = 0;
    // Folds many Wake calls into one: true from the first Wake until the I/O thread has woken and
    // is about to look for work.
    std::atomic<bool> wakePending_{false};

    qx::Mutex closeMu_;
    int closeMode_ GUARDED_BY(closeMu_) = 0;  // 0 open, 1 graceful, 2 forced
    Clock::time_point closeDeadline_{};

    // Close, ForceClose and the destructor may meet here. The first joins io_, the others wait for
    // the lock and then find it no longer joinable.
    qx::Mutex joinMu_;
    std::thread io_;

    std::atomic<uint64_t> sent_{0}, received_{0}, drops_{0}, sendCalls_{0}, lost_{0}, rttUs_{0};

    // I/O thread only.
    std::unique_ptr<uint8_t[]> txBuf_;
    std::vector<Datagram> txQueue_;  // packets written but not yet taken by the path
    std::vector<uint8_t> closePkt_;  // our CONNECTION_CLOSE, sent again while lingering
    size_t txNext_ = 0;
    int rr_ = 0;
    unsigned blocked_ = 0;  // channels that cannot send in this write pass
    unsigned rxDirty_ = 0;  // channels that received bytes in this batch
    bool txMoved_ = false;  // ngtcp2 took bytes of some channel in this pass

    // PeerLink_Wait's wake-up (its rule in pl_channel_wait.h): notified when
    // bytes arrived, when ngtcp2 took unsent bytes (room) and at the end.
    ChannelWait wait_;
    // Why our own check of the peer failed. ngtcp2 reports just a general crypto or callback
    // error, so Fail prefers this value when it is set.
    QuicResult verifyFailure_ = QuicResult::kOk;
    // Set inside ngtcp2 callbacks and acted on in Receive after ngtcp2_conn_read_pkt has returned,
    // since no packet may be written from within a callback.
    bool hsCompleted_ = false, refuse_ = false;
};

// ---- set-up and handshake ---------------------------------------------------

QuicResult QuicSession::Impl::Setup() {
    // The two windows are the caps up to which the initial ones grow, so a cap below its starting
    // value is refused along with time-outs that are not positive.
    if (path_ == nullptr || cfg_.timeoutMs <= 0 || cfg_.keepaliveMs <= 0 ||
        cfg_.handshakeTimeoutMs <= 0 || cfg_.channelWindow < kInitialStreamWindow ||
        cfg_.sessionWindow < kInitialConnWindow)
        return QuicResult::kInvalidArg;
    if (!cfg_.device) {
        // The pin: 43 characters of base64url, 32 bytes.
        if (cfg_.pin.size() != 43) return QuicResult::kInvalidArg;
        // GnuTLS decodes the standard alphabet, so the two URL characters are mapped on a copy. A
        // '+', '/' or '=' in the pin itself fails the isalnum test.
        std::string s = cfg_.pin;
        for (char &c : s) {
            if (c == '-')
                c = '+';
            else if (c == '_')
                c = '/';
            else if (!std::isalnum(static_cast<unsigned char>(c)))
                return QuicResult::kInvalidArg;
        }
        s += "=";
        // 43 characters carry 258 bits for a 256-bit hash, so the last one has two spare bits.
        // Without the re-encoding test below, up to four texts would decode to the same hash,
        // while VerifyPeer compares text and would match just one of them.
        gnutls_datum_t in{reinterpret_cast<unsigned char *>(s.data()),
                          static_cast<unsigned>(s.size())};
        gnutls_datum_t out{nullptr, 0};
        // Canonical too (no stray bits in the last character), so that the
        // fingerprint's text can be compared as it is.
        bool ok = gnutls_base64_decode2(&in, &out) == 0 && out.size == 32 &&
                  Base64UrlEncode(out.data, out.size) == cfg_.pin;
        gnutls_free(out.data);
        if (!ok) return QuicResult::kInvalidArg;
    } else if (cfg_.identityPem.empty()) {
        return QuicResult::kNoIdentity;
    }
    info_ = path_->Info();
    localSa_.sin_family = AF_INET;
    localSa_.sin_port = info_.local.sin_port;
    localSa_.sin_addr.s_addr = info_.local.sin_addr;
    remoteSa_.sin_family = AF_INET;
    remoteSa_.sin_port = info_.remote.sin_port;
    remoteSa_.sin_addr.s_addr = info_.remote.sin_addr;
    npath_.local.addr = reinterpret_cast<ngtcp2_sockaddr *>(&localSa_);
    npath_.local.addrlen = sizeof localSa_;
    npath_.remote.addr = reinterpret_cast<ngtcp2_sockaddr *>(&remoteSa_);
    npath_.remote.addrlen = sizeof remoteSa_;

    // From here on a failure simply returns: the destructor frees whichever of the handles were
    // made.
    if (gnutls_certificate_allocate_credentials(&cred_) != 0) return QuicResult::kNoResources;
    // The same PEM text serves as certificate and as key, so it must contain both. A client may
    // come without an identity; a device was turned away above if it had none.
    if (!cfg_.identityPem.empty()) {
        gnutls_datum_t pem{
            reinterpret_cast<unsigned char *>(const_cast<char *>(cfg_.identityPem.data())),
            static_cast<unsigned>(cfg_.identityPem.size())};
        if (gnutls_certificate_set_x509_key_mem2(cred_, &pem, &pem, GNUTLS_X509_FMT_PEM, nullptr,
                                                 0) < 0)
            return QuicResult::kNoIdentity;
    }
    gnutls_certificate_set_verify_function(cred_, OnVerify);
    // No session tickets: a resumed session would skip the certificate, and
    // with it the pin and the client's key.
    if (gnutls_init(&tls_, (cfg_.device ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS) != 0)
        return QuicResult::kNoResources;
    // GnuTLS callbacks get from the session to connRef_ and from there to this object. GetConn
    // reads conn_ when it is called, so the connection that NewConn makes later on the I/O thread
    // is found as well.
    connRef_.get_conn = GetConn;
    connRef_.user_data = this;
    gnutls_session_set_ptr(tls_, &connRef_);
    int rc = cfg_.device ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                         : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    // The size leaves out the literal's terminating zero, which is not part of the protocol name.
    gnutls_datum_t alpn{const_cast<unsigned char *>(kAlpn), sizeof kAlpn - 1};
    if (rc != 0 || gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_) != 0 ||
        gnutls_alpn_set_protocols(tls_, &alpn, 1, cfg_.device ? GNUTLS_ALPN_MANDATORY : 0) != 0)
        return QuicResult::kTls;
    if (cfg_.device) {
        // Ask for a client key; a client without one still gets in (the
        // policy decides).
        gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUEST);
    } else if (!cfg_.did.empty() && gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, cfg_.did.data(),
                                                           cfg_.did.size()) != 0) {
        return QuicResult::kInvalidArg;
    }
    txBuf_.reset(new (std::nothrow) uint8_t[kTxBufBytes]);
    if (!txBuf_) return QuicResult::kNoResources;
    // The sink goes in before the thread starts. Datagrams that arrive in between gather in the
    // inbox with ioWake_ set, so the thread takes them at its first pass. sinkSet_ makes the
    // destructor leave the path even if the thread cannot be made.
    path_->SetSink(this);
    sinkSet_ = true;
    try {
        io_ = std::thread([this] { IoMain(); });
    } catch (...) {
        return QuicResult::kNoResources;  // ~Impl leaves the path
    }
    return QuicResult::kOk;
}

QuicResult QuicSession::Impl::WaitHandshake() {
    // With handshakeTimeoutMs at 5000 this waits 7 s at most. On kTimeout, Open destroys the Impl,
    // which stops the thread.
    qx::MutexLock lk(&hsMu_);
    // The I/O thread ends the handshake by ngtcp2's own time-out; the margin
    // here only covers a thread that cannot run.
    auto deadline =
        Clock::now() + std::chrono::milliseconds(cfg_.handshakeTimeoutMs) + std::chrono::seconds(2);
    if (!hsCv_.WaitUntil(hsMu_, deadline, [this]() REQUIRES(hsMu_) { return hsDone_; }))
        return QuicResult::kTimeout;
    return hsResult_;
}

// The first result counts and later calls change nothing, which lets IoMain call this on its way
// out whatever happened before. established_ is set for kOk alone and switches on data transfer
// and the silence check.
void QuicSession::Impl::FinishHandshake(QuicResult r) {
    {
        qx::MutexLock lk(&hsMu_);
        if (hsDone_) return;
        hsDone_ = true;
        hsResult_ = r;
    }
    if (r == QuicResult::kOk) established_.store(true);
    hsCv_.NotifyAll();
}

bool QuicSession::Impl::HandshakeDone() {
    qx::MutexLock lk(&hsMu_);
    return hsDone_;
}

// The order matters. The thread must be gone before conn_ is deleted, the sink must be off the
// path before the inbox disappears, and the connection goes before the TLS session it uses, which
// goes before its credentials.
QuicSession::Impl::~Impl() {
    {
        qx::MutexLock lk(&closeMu_);
        closeMode_ = 2;
    }
    Wake();
    {
        qx::MutexLock jl(&joinMu_);
        if (io_.joinable()) io_.join();
    }
    if (sinkSet_) path_->SetSink(nullptr);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

// ---- callbacks ----------------------------------------------------------------

ngtcp2_conn *QuicSession::Impl::GetConn(ngtcp2_crypto_conn_ref *ref) {
    return static_cast<Impl *>(ref->user_data)->conn_;
}

// Nonce-grade randomness is enough for what ngtcp2 asks of this callback. Connection ids and reset
// tokens, which outsiders must not predict, are drawn with GNUTLS_RND_RANDOM in OnNewCid and
// NewConn.
void QuicSession::Impl::OnRand(uint8_t *dest, size_t len, const ngtcp2_rand_ctx *) {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

int QuicSession::Impl::OnNewCid(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen,
                                void *) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    return 0;
}

// GnuTLS calls this with the peer's certificate, before it checks the
// peer's CertificateVerify: a fingerprint taken here counts only once the
// handshake completes.
int QuicSession::Impl::OnVerify(gnutls_session_t s) {
    auto *ref = static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(s));
    return static_cast<Impl *>(ref->user_data)->VerifyPeer(s);
}

// A non-zero return ends the handshake. The device lets a client without a certificate pass and
// rejects one whose key cannot be read. The client looks at the first certificate alone: its key
// against the pin, then its name against the did. Chain and dates play no part.
int QuicSession::Impl::VerifyPeer(gnutls_session_t s) {
    unsigned n = 0;
    const gnutls_datum_t *certs = gnutls_certificate_get_peers(s, &n);
    if (cfg_.device) {
        // Any client key is acceptable to TLS; the policy decides later.
        if (n > 0 && CertFingerprint(certs[0]).empty()) return -1;
        return 0;
    }
    gnutls_x509_crt_t crt = nullptr;
    std::string fp = n > 0 ? CertFingerprint(certs[0], &crt) : "";
    if (fp.empty()) {
        DebugLine("device %s: no usable certificate in the handshake", cfg_.did.c_str());
        verifyFailure_ = QuicResult::kKeyMismatch;
        return -1;
    }
    // Worked out before crt is freed, but judged after the pin, so a wrong key is reported as such
    // even when the name is wrong too.
    bool names = cfg_.did.empty() || CertNames(crt, cfg_.did);
    gnutls_x509_crt_deinit(crt);
    if (fp != cfg_.pin) {
        fprintf(stderr, "PeerLink: device %s: key SHA256 %s does not match the pin %s\n",
                cfg_.did.c_str(), fp.c_str(), cfg_.pin.c_str());
        verifyFailure_ = QuicResult::kKeyMismatch;
        return -1;
    }
    if (!names) {
        fprintf(stderr, "PeerLink: device %s: its certificate names another device\n",
                cfg_.did.c_str());
        verifyFailure_ = QuicResult::kKeyMismatch;
        return -1;
    }
    peerFp_ = fp;
    return 0;
}

// Device: the client's key (proved by now) against the policy.
bool QuicSession::Impl::CheckClient() {
    // A client without a certificate reaches the policy as an empty fingerprint, so the policy
    // must decide about that case as well. With no policy set, each client is let in.
    unsigned n = 0;
    const gnutls_datum_t *certs = gnutls_certificate_get_peers(tls_, &n);
    std::string fp = n > 0 ? CertFingerprint(certs[0]) : "";
    peerFp_ = fp;
    if (cfg_.clientPolicy && !cfg_.clientPolicy(fp)) {
        DebugLine("client key %s refused", fp.empty() ? "(none)" : fp.c_str());
        return false;
    }
    return true;
}

int QuicSession::Impl::OnHandshakeCompleted(ngtcp2_conn *, void *ud) {
    auto *self = static_cast<Impl *>(ud);
    self->hsCompleted_ = true;
    gnutls_datum_t proto{nullptr, 0};
    // The client's TLS set-up does not insist on ALPN, so the check here is what stops it from
    // talking to a server that chose no protocol or another one.
    if (gnutls_alpn_get_selected_protocol(self->tls_, &proto) != 0 ||
        proto.size != sizeof kAlpn - 1 || std::memcmp(proto.data, kAlpn, proto.size) != 0) {
        self->verifyFailure_ = QuicResult::kTls;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (self->cfg_.device) {
        if (!self->CheckClient()) self->refuse_ = true;
    } else {
        self->OpenStreams();
    }
    return 0;
}

int QuicSession::Impl::OnHandshakeConfirmed(ngtcp2_conn *, void *ud) {
    auto *self = static_cast<Impl *>(ud);
    // The client reports success here and not at completion. Confirmation comes from the device,
    // which sends its close instead when the policy refuses the key; so Open returns kRefused and
    // does not first succeed and then break.
    if (!self->cfg_.device) self->FinishHandshake(QuicResult::kOk);
    return 0;
}

// Client: the eight streams, each with its opening byte.
void QuicSession::Impl::OpenStreams() {
    // A QUIC peer learns of a stream when its first frame arrives. The opening byte therefore
    // makes all eight streams known to the device, which could otherwise not write on a channel
    // the client had not used yet.
    for (int i = 0; i < kChannels; ++i) {
        int64_t sid = -1;
        // Stream numbers follow from the order of opening, and the rest of the code relies on 4 *
        // i. A failure is only noted here; Receive sees verifyFailure_ after the read and ends the
        // session.
        if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) != 0 || sid != 4 * i) {
            verifyFailure_ = QuicResult::kTls;
            return;
        }
        Channel &c = ch_[i];
        Chunk k;
        k.data.reset(new uint8_t[1]);
        k.data[0] = static_cast<uint8_t>(i);
        k.len = 1;
        c.inflight.push_back(std::move(k));
        // This chunk bypasses pending, so it is counted here by hand; Advance will subtract it
        // like any other byte.
        c.ioUnsent.fetch_add(1);
        c.opened = true;
    }
}

int QuicSession::Impl::OnStreamOpen(ngtcp2_conn *, int64_t sid, void *ud) {
    auto *self = static_cast<Impl *>(ud);
    // The transport parameters allow the client eight bidirectional streams
    // and nothing else: ngtcp2 refuses any other.
    if ((sid & 3) != 0 || sid / 4 >= kChannels) return NGTCP2_ERR_CALLBACK_FAILURE;
    self->ch_[sid / 4].opened = true;
    return 0;
}

int QuicSession::Impl::OnRecvStreamData(ngtcp2_conn *, uint32_t, int64_t sid, uint64_t off,
                                        const uint8_t *data, size_t len, void *ud, void *) {
    auto *self = static_cast<Impl *>(ud);
    if ((sid & 3) != 0 || sid / 4 >= kChannels) return NGTCP2_ERR_CALLBACK_FAILURE;
    Channel &c = self->ch_[sid / 4];
    // The first byte on a stream must be its channel number, and it is not passed on. On stream 8
    // the bytes 2, 'a', 'b' are accepted, because 8 / 4 is 2, and "ab" reaches the reader. The
    // client has no such step, as the device sends no opening byte.
    if (self->cfg_.device && !c.preambleSeen && len > 0) {
        if (off != 0 || data[0] != static_cast<uint8_t>(sid / 4)) {
            DebugLine("stream %lld: wrong opening byte", static_cast<long long>(sid));
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c.preambleSeen = true;
        c.consumed.fetch_add(1);  // its credit goes back at once
        ++data;
        --len;
    }
    if (len == 0) return 0;
    {
        qx::MutexLock lk(&c.mu);
        if (!c.rx.Push(data, len)) return NGTCP2_ERR_CALLBACK_FAILURE;
        c.rxAvail.store(c.rx.Size(), std::memory_order_relaxed);
    }
    self->rxDirty_ |= 1u << (sid / 4);  // readers are woken once per batch
    return 0;
}

int QuicSession::Impl::OnAcked(ngtcp2_conn *, int64_t sid, uint64_t off, uint64_t len, void *ud,
                               void *) {
    auto *self = static_cast<Impl *>(ud);
    if ((sid & 3) != 0 || sid / 4 >= kChannels) return 0;
    Channel &c = self->ch_[sid / 4];
    // Acknowledgements come in order without overlap: every chunk that ends
    // at or before off + len is done with. Chunks not yet fully handed to
    // ngtcp2 (sendIdx and after) cannot be acknowledged.
    const uint64_t end = off + len;
    // Say inflightBase is 1, chunks of 100 and 50 bytes are both with ngtcp2 (sendIdx 2), and end
    // is 120. The first chunk ends at 101 and is freed; the second ends at 151 and stays whole.
    // That leaves inflightBase 101 and sendIdx 1, which shifts because the deque lost its front.
    while (c.sendIdx > 0 && c.inflightBase + c.inflight.front().len <= end) {
        c.inflightBase += c.inflight.front().len;
        c.inflight.pop_front();
        --c.sendIdx;
    }
    return 0;
}

int QuicSession::Impl::OnExtendMaxStreamData(ngtcp2_conn *, int64_t sid, uint64_t, void *ud,
                                             void *) {
    auto *self = static_cast<Impl *>(ud);
    // The peer enlarged this stream's window, so the channel may be tried again without waiting
    // for the next Flush to clear the mask.
    if ((sid & 3) == 0 && sid / 4 < kChannels) self->blocked_ &= ~(1u << (sid / 4));
    return 0;
}

bool QuicSession::Impl::NewConn(const ngtcp2_pkt_hd *hd, ngtcp2_tstamp ts) {
    // The client calls this with a null hd before it sends anything; the device calls it with the
    // header of the client's first Initial. Most callbacks are ngtcp2's own GnuTLS helpers, and
    // those declared in Impl receive this object as their user data.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = OnRand;
    cb.get_new_connection_id = OnNewCid;
    cb.handshake_completed = OnHandshakeCompleted;
    cb.handshake_confirmed = OnHandshakeConfirmed;
    cb.recv_stream_data = OnRecvStreamData;
    cb.acked_stream_data_offset = OnAcked;
    cb.stream_open = OnStreamOpen;
    cb.extend_max_stream_data = OnExtendMaxStreamData;
    if (cfg_.device)
        cb.client_initial = nullptr;
    else
        cb.recv_client_initial = nullptr;

    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = ts;
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    // QUIC needs a path that carries datagrams of 1200 bytes, so a smaller MaxDatagram is raised
    // to that; a value of 1452 is used as it is.
    s.max_tx_udp_payload_size = std::max<size_t>(1200, path_->MaxDatagram());
    s.handshake_timeout =
        static_cast<ngtcp2_duration>(cfg_.handshakeTimeoutMs) * NGTCP2_MILLISECONDS;
    s.max_window = cfg_.sessionWindow;
    s.max_stream_window = cfg_.channelWindow;

    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // Local and remote are seen from the end that sends the parameters: the client receives on
    // streams it opened itself, the device on streams the peer opened. Setting both the same lets
    // one block serve either role.
    p.initial_max_stream_data_bidi_local = kInitialStreamWindow;
    p.initial_max_stream_data_bidi_remote = kInitialStreamWindow;
    p.initial_max_data = kInitialConnWindow;
    // The client grants no streams, so the device cannot open any and the fixed numbering by
    // channel holds.
    p.initial_max_streams_bidi = cfg_.device ? kChannels : 0;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg_.timeoutMs) * NGTCP2_MILLISECONDS;
    // QUIC does not need to migrate. ngtcp2 sees the constant npath_, and a change of the real
    // route happens below, inside the DatagramPath.
    p.disable_active_migration = 1;

    ngtcp2_cid scid;
    scid.datalen = 16;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) return false;
    int rv;
    if (cfg_.device) {
        // The client checks this echo of the id it chose for its first packet, as QUIC's handshake
        // demands; without it the client would abort.
        p.original_dcid = hd->dcid;
        p.original_dcid_present = 1;
        p.stateless_reset_token_present = 1;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token,
                       sizeof p.stateless_reset_token) != 0)
            return false;
        rv = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &npath_, hd->version, &cb, &s, &p,
                                    nullptr, this);
    } else {
        ngtcp2_cid dcid;
        dcid.datalen = 18;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0) return false;
        rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &npath_, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                    nullptr, this);
    }
    if (rv != 0) {
        // Leaves no half-made pointer for the destructor to delete.
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(cfg_.keepaliveMs) * NGTCP2_MILLISECONDS);
    return true;
}

// ---- API threads --------------------------------------------------------------

void QuicSession::Impl::Wake() {
    // When a wake-up is already pending, the I/O thread has yet to look at the channels and will
    // see the caller's work too. Callers must therefore queue their work before they call this.
    if (wakePending_.exchange(true)) return;
    {
        qx::MutexLock lk(&ioMu_);
        ioWake_ = true;
    }
    ioCv_.NotifyOne();
}

void QuicSession::Impl::SetEnd(int32_t code) {
    int32_t expected = 0;
    // Only the change from 0 succeeds, so the first reason stays.
    if (!endCode_.compare_exchange_strong(expected, code)) return;
    // Taking and dropping the lock closes a gap: a reader that saw endCode_ as 0 still holds mu
    // until it sleeps. After the lock was free once, that reader is either asleep and gets the
    // notification, or it will test endCode_ afresh.
    for (auto &c : ch_) {
        { qx::MutexLock lk(&c.mu); }
        c.cv.NotifyAll();
    }
    wait_.Notify();
}

void QuicSession::Impl::OnDatagrams(const Datagram *d, size_t n) {
    size_t kept = 0;
    {
        qx::MutexLock lk(&ioMu_);
        for (size_t i = 0; i < n; ++i) {
            if (d[i].len == 0) continue;
            // The datagram that does not fit and the rest of its batch are dropped: with n at 10
            // and the limit hit at i = 7, drops_ grows by 3. The bytes that fit are copied, so d
            // need not outlive the call.
            if (inBytes_.size() + d[i].len > kInboxBytes) {
                drops_.fetch_add(n - i, std::memory_order_relaxed);
                break;
            }
            inBytes_.insert(inBytes_.end(), d[i].data, d[i].data + d[i].len);
            inLens_.push_back(static_cast<uint32_t>(d[i].len));
            ++kept;
        }
        if (kept > 0) ioWake_ = true;
    }
    if (kept > 0) {
        received_.fetch_add(kept, std::memory_order_relaxed);
        ioCv_.NotifyOne();
    }
}

void QuicSession::Impl::OnPathDown(int32_t reason) {
    {
        qx::MutexLock lk(&ioMu_);
        // 0 stands for a path that is up, so a reason of 0 is replaced; otherwise the I/O thread
        // would not notice the event.
        pathDown_ = reason != 0 ? reason : PEERLINK_ERR_LINK_RESET;
        ioWake_ = true;
    }
    ioCv_.NotifyOne();
}

// ---- I/O thread ---------------------------------------------------------------

void QuicSession::Impl::IoMain() {
    // Swapped with the inbox on each pass. The lock is held just for the swap, and the buffers'
    // capacity travels back and forth, which saves an allocation per batch.
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> lens;
    // The client speaks first. The device has no connection until Receive meets a valid Initial,
    // which is why the loop copes with conn_ being null.
    if (!cfg_.device) {
        if (!NewConn(nullptr, Now())) {
            FinishHandshake(QuicResult::kNoResources);
            return;
        }
        if (!Flush(Now())) return;
    }
    const auto hsDeadline = Clock::now() + std::chrono::milliseconds(cfg_.handshakeTimeoutMs);
    // One pass sleeps until a deadline or a wake-up, feeds the received datagrams to ngtcp2, wakes
    // readers, checks for the ends (path down, silence, timers, close), then returns credit,
    // collects written chunks and sends. Received packets come first so that acknowledgements and
    // new windows already count when sending.
    for (;;) {
        Clock::time_point deadline;
        if (conn_ != nullptr) {
            ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
            // UINT64_MAX means ngtcp2 has no timer set; the loop then looks around once a second.
            deadline = exp == UINT64_MAX ? Clock::now() + std::chrono::seconds(1) : FromTs(exp);
        } else {
            deadline = hsDeadline;
        }
        if (established_.load(std::memory_order_relaxed))
            deadline = std::min(deadline, lastHeard_ + std::chrono::milliseconds(cfg_.timeoutMs));
        if (txNext_ < txQueue_.size())  // the path took only part: try again soon
            deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(1));
        int mode;
        Clock::time_point closeBy;
        {
            qx::MutexLock lk(&closeMu_);
            mode = closeMode_;
            closeBy = closeDeadline_;
        }
        if (mode == 1) deadline = std::min(deadline, closeBy);
        int32_t down;
        {
            qx::MutexLock lk(&ioMu_);
            // A forced close does not sleep. In the other modes ioWake_ ends the wait, also when
            // it was set before the wait began.
            if (!ioWake_ && mode != 2)
                ioCv_.WaitUntil(ioMu_, deadline, [this]() REQUIRES(ioMu_) { return ioWake_; });
            ioWake_ = false;
            bytes.swap(inBytes_);
            lens.swap(inLens_);
            down = pathDown_;
        }
        // This has to come before the channels and the close mode are examined. A Wake skipped
        // earlier left its work before this point, so the passes below find it; a Wake after this
        // point sets ioWake_ again. Cleared later, a write in between would sit until some other
        // event.
        wakePending_.exchange(false);  // acquire: pairs with Wake's exchange
        {
            qx::MutexLock lk(&closeMu_);
            mode = closeMode_;
            closeBy = closeDeadline_;
        }
        ngtcp2_tstamp ts = Now();
        bool go = true;
        size_t off = 0;
        for (uint32_t n : lens) {
            // After a fatal packet the remaining ones are stepped over and not read.
            if (go) go = Receive(bytes.data() + off, n, ts);
            off += n;
        }
        bytes.clear();
        lens.clear();
        // Done before the loop can break, so that bytes received ahead of an error or a close
        // still reach waiting readers.
        WakeReaders();
        if (!go) break;
        // Tested after the inbox was processed, so datagrams that arrived before the path went
        // down still count.
        if (down != 0) {
            FinishHandshake(QuicResult::kPathDown);
            SetEnd(down);
            break;
        }
        // A device that still waits for a client. There is no peer to say goodbye to, so any close
        // request ends the loop at once.
        if (conn_ == nullptr) {
            if (mode != 0) break;
            if (Clock::now() >= hsDeadline) {
                FinishHandshake(QuicResult::kTimeout);
                break;
            }
            continue;
        }
        if (established_.load(std::memory_order_relaxed) &&
            Clock::now() - lastHeard_ >= std::chrono::milliseconds(cfg_.timeoutMs)) {
            SetEnd(PEERLINK_ERR_LINK_TIMEOUT);
            break;
        }
        ts = Now();
        // One call serves the timers ngtcp2 keeps: loss detection, delayed acknowledgements,
        // pacing, keep-alive, idle and handshake time-outs. ts was refreshed above because reading
        // a large batch takes time.
        if (ngtcp2_conn_get_expiry(conn_) <= ts) {
            int rv = ngtcp2_conn_handle_expiry(conn_, ts);
            // QUIC drops an idle connection silently, so no CONNECTION_CLOSE is sent here.
            // FinishHandshake has an effect only if the handshake was still open.
            if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                FinishHandshake(QuicResult::kTimeout);
                SetEnd(PEERLINK_ERR_LINK_TIMEOUT);
                break;
            }
            if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
                FinishHandshake(QuicResult::kTimeout);
                SetEnd(PEERLINK_ERR_LINK_TIMEOUT);
                break;
            }
            if (rv != 0) {
                Fail(rv, ts);
                break;
            }
        }
        // A graceful close ends when everything written is acknowledged or closeBy has passed, and
        // then lingers in case the close packet is lost. A forced close sends one packet and
        // leaves.
        if (mode == 2 || (mode == 1 && (AllAcked() || Clock::now() >= closeBy))) {
            ngtcp2_ccerr err;
            ngtcp2_ccerr_default(&err);
            ngtcp2_ccerr_set_application_error(&err, kAppNoError, nullptr, 0);
            SendClose(err, ts);
            if (mode == 1) Linger();
            FinishHandshake(QuicResult::kClosed);
            break;
        }
        if (established_.load(std::memory_order_relaxed)) {
            // Credit is handed over before Flush so that the window updates travel in the packets
            // written below.
            GiveCredit();
            TakePending();
        }
        const bool flushed = Flush(ts);
        // Notified once per pass rather than per packet, and also when Flush failed, since room
        // may have appeared before the failure.
        if (txMoved_) {
            txMoved_ = false;
            wait_.Notify();  // room on some channel
        }
        if (!flushed) break;
    }
    // These two catch the exits that recorded nothing themselves. Where a result or an end code is
    // already set, they change nothing.
    FinishHandshake(QuicResult::kClosed);
    SetEnd(PEERLINK_ERR_LINK_RESET);
    ngtcp2_conn_info ci;
    if (conn_) {
        ngtcp2_conn_get_conn_info(conn_, &ci);
        // Published when the loop ends, so Stats reports 0 lost bytes while the session is
        // running.
        lost_.store(ci.bytes_lost);
    }
}

bool QuicSession::Impl::Receive(const uint8_t *p, size_t n, ngtcp2_tstamp ts) {
    if (conn_ == nullptr) {
        // Device: wait for the client's Initial; anything else is dropped.
        ngtcp2_pkt_hd hd;
        // Returning true keeps the session waiting, so a stray datagram cannot end it. An accepted
        // Initial is not used up here: the same bytes go through ngtcp2_conn_read_pkt below.
        if (ngtcp2_accept(&hd, p, n) != 0) return true;
        if (!NewConn(&hd, ts)) {
            FinishHandshake(QuicResult::kNoResources);
            return false;
        }
    }
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &npath_, &pi, p, n, ts);
    // For an error that concerns one packet Fail returns true and the session goes on, but
    // lastHeard_ stays as it was: such a packet is no sign of life.
    if (rv != 0) return Fail(rv, ts);
    lastHeard_ = Clock::now();
    // CheckClient raised this during the read above. The close goes out before any Flush, so the
    // client gets the refusal and no confirmation of the handshake.
    if (refuse_) {
        ngtcp2_ccerr err;
        ngtcp2_ccerr_default(&err);
        ngtcp2_ccerr_set_application_error(&err, kAppRefused, nullptr, 0);
        SendClose(err, ts);
        FinishHandshake(QuicResult::kRefused);
        Linger();
        return false;
    }
    // For a QUIC server a completed handshake is a confirmed one, so the device does not wait for
    // another packet as the client does.
    if (cfg_.device && hsCompleted_ && !established_.load(std::memory_order_relaxed))
        FinishHandshake(QuicResult::kOk);
    // Catches a failure that a callback noted without returning an error, as OpenStreams does.
    if (verifyFailure_ != QuicResult::kOk && !HandshakeDone()) return Fail(NGTCP2_ERR_CRYPTO, ts);
    return true;
}

// An error from ngtcp2: close as QUIC wants, record why. Returns false (the
// session is over) unless the error was about one packet only.
bool QuicSession::Impl::Fail(int liberr, ngtcp2_tstamp ts) {
    // Draining means that the peer's CONNECTION_CLOSE came in. This is how a normal end arrives,
    // and nothing may be sent in reply.
    if (liberr == NGTCP2_ERR_DRAINING) {
        PeerClosed();
        return false;
    }
    if (liberr == NGTCP2_ERR_CLOSING) return false;
    if (!ngtcp2_err_is_fatal(liberr) && liberr != NGTCP2_ERR_CRYPTO &&
        liberr != NGTCP2_ERR_CALLBACK_FAILURE && liberr != NGTCP2_ERR_DROP_CONN)
        return true;
    DebugLine("connection error: %s", ngtcp2_strerror(liberr));
    // ngtcp2 asks for the connection to be dropped without a word, so no close packet is written.
    if (liberr == NGTCP2_ERR_DROP_CONN) {
        FinishHandshake(QuicResult::kTls);
        SetEnd(PEERLINK_ERR_LINK_RESET);
        return false;
    }
    ngtcp2_ccerr err;
    ngtcp2_ccerr_default(&err);
    // The TLS alert tells the peer more than the library's general crypto code, so it is sent when
    // there is one.
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (liberr == NGTCP2_ERR_CRYPTO && alert != 0)
        ngtcp2_ccerr_set_tls_alert(&err, alert, nullptr, 0);
    else
        ngtcp2_ccerr_set_liberr(&err, liberr, nullptr, 0);
    SendClose(err, ts);
    // During the handshake this result is what Open returns. On an established session
    // FinishHandshake does nothing, and the end code set next is what callers see.
    QuicResult r = verifyFailure_ != QuicResult::kOk ? verifyFailure_ : QuicResult::kTls;
    FinishHandshake(r);
    SetEnd(PEERLINK_ERR_PROTOCOL);
    return false;
}

void QuicSession::Impl::PeerClosed() {
    const ngtcp2_ccerr *e = ngtcp2_conn_get_ccerr(conn_);
    const bool app = e->type == NGTCP2_CCERR_TYPE_APPLICATION;
    if (!HandshakeDone()) {
        QuicResult r = QuicResult::kClosed;
        // QUIC replaces an application code by the transport's APPLICATION_ERROR in packets sent
        // before the 1-RTT keys, so that one counts as a refusal too. TLS alerts arrive as 0x100
        // plus the alert: alert 42 comes as 0x12a, and masking the low byte leaves 0x100, which
        // gives kTls.
        if ((app && e->error_code == kAppRefused) ||
            (!app && e->error_code == NGTCP2_APPLICATION_ERROR))
            r = QuicResult::kRefused;
        else if (!app && (e->error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR)
            r = QuicResult::kTls;
        DebugLine("peer closed during the handshake (%s code 0x%llx)", app ? "app" : "transport",
                  static_cast<unsigned long long>(e->error_code));
        FinishHandshake(r);
    }
    // Code zero of either kind is a clean end and becomes PEERLINK_ERR_FINAL; other codes count as
    // a protocol error.
    if ((app && e->error_code == kAppNoError) || (!app && e->error_code == NGTCP2_NO_ERROR))
        SetEnd(PEERLINK_ERR_FINAL);
    else
        SetEnd(PEERLINK_ERR_PROTOCOL);
}

void QuicSession::Impl::SendClose(const ngtcp2_ccerr &err, ngtcp2_tstamp ts) {
    if (conn_ == nullptr) return;
    // One close per connection. The packet is built in txBuf_, over whatever the path had not
    // taken yet; that is acceptable because the callers end the session afterwards. Linger works
    // from the copy in closePkt_.
    if (ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txBuf_.get(),
                                                        kTxBufBytes, &err, ts);
    if (n > 0) {
        closePkt_.assign(txBuf_.get(), txBuf_.get() + n);
        Datagram d{closePkt_.data(), closePkt_.size()};
        path_->Send(&d, 1);
        sent_.fetch_add(1, std::memory_order_relaxed);
        sendCalls_.fetch_add(1, std::memory_order_relaxed);
    }
}

// The closing period after our CONNECTION_CLOSE: while the peer still
// sends (it did not get the close), send the close again, for three probe
// time-outs (at least 30 ms, at most 1 s). Without it, one lost packet
// would leave the peer to its idle time-out instead of a clean end.
void QuicSession::Impl::Linger() {
    // Empty when no close packet was written, so there is nothing to repeat.
    if (closePkt_.empty()) return;
    // A probe time-out of 5 ms gives 15 ms, raised to 30; 25 ms gives 75 ms; 500 ms gives 1.5 s,
    // cut to 1 s.
    auto pto = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    auto until = Clock::now() + std::clamp<std::chrono::nanoseconds>(
                                    pto, std::chrono::milliseconds(30), std::chrono::seconds(1));
    for (;;) {
        bool got;
        {
            qx::MutexLock lk(&ioMu_);
            ioCv_.WaitUntil(ioMu_, until, [this]() REQUIRES(ioMu_) {
                return !inLens_.empty() || pathDown_ != 0;
            });
            got = !inLens_.empty();
            inBytes_.clear();
            inLens_.clear();
            if (pathDown_ != 0) return;
        }
        if (Clock::now() >= until) return;
        // One answer per wake-up, however many datagrams came in, so two ends do not flood each
        // other. Their content is not read.
        if (got) {
            Datagram d{closePkt_.data(), closePkt_.size()};
            path_->Send(&d, 1);
            sent_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void QuicSession::Impl::WakeReaders() {
    for (int i = 0; i < kChannels; ++i) {
        if (!(rxDirty_ & (1u << i))) continue;
        Channel &c = ch_[i];
        bool waiting;
        {
            // A reader counts itself in under this lock before it sleeps. So it is either seen
            // here and woken, or it took the lock after the bytes were queued and finds them.
            qx::MutexLock lk(&c.mu);
            waiting = c.readersWaiting > 0;
        }
        if (waiting) c.cv.NotifyAll();
    }
    if (rxDirty_ != 0) wait_.Notify();
    rxDirty_ = 0;
}

void QuicSession::Impl::GiveCredit() {
    for (int i = 0; i < kChannels; ++i) {
        Channel &c = ch_[i];
        // The exchange takes the count and zeroes it in one step, so bytes a concurrent Read adds
        // are kept for the next pass.
        uint64_t n = c.consumed.exchange(0);
        if (n == 0) continue;
        // Stream and connection have separate windows. Both must be extended, or the peer would
        // stall on the one left behind.
        ngtcp2_conn_extend_max_stream_offset(conn_, 4 * i, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
    }
}

void QuicSession::Impl::TakePending() {
    for (auto &c : ch_) {
        // Read without the lock to skip idle channels cheaply. A flag missed here does no harm:
        // Write calls Wake after setting it, which brings another pass.
        if (!c.hasPending.load(std::memory_order_relaxed)) continue;
        qx::MutexLock lk(&c.mu);
        for (auto &k : c.pending) c.inflight.push_back(std::move(k));
        c.pending.clear();
        c.ioUnsent.fetch_add(c.pendingBytes, std::memory_order_relaxed);
        c.pendingBytes = 0;
        c.hasPending.store(false, std::memory_order_relaxed);
    }
}

bool QuicSession::Impl::AllAcked() {
    // Chunks still in pending belong to the close's promise too, so they are moved over before
    // inflight is tested.
    TakePending();
    for (auto &c : ch_)
        if (!c.inflight.empty()) return false;
    return true;
}

int QuicSession::Impl::NextSendable() {
    // The search starts after the channel served last, so a busy channel cannot shut out the
    // others. With rr_ at 3 and data on channels 1 and 5, it returns 5 and sets rr_ to 6; the next
    // call passes 6, 7 and 0 and returns 1.
    for (int k = 0; k < kChannels; ++k) {
        int i = (rr_ + k) % kChannels;
        Channel &c = ch_[i];
        if (c.opened && !(blocked_ & (1u << i)) && c.sendIdx < c.inflight.size()) {
            rr_ = (i + 1) % kChannels;
            return i;
        }
    }
    return -1;
}

// Describes the unsent bytes without moving the send position: ngtcp2 may take fewer than offered,
// and Advance then moves on by what it took. Just the first piece can start inside a chunk, hence
// off goes to 0 after it.
size_t QuicSession::Impl::FillVec(Channel &c, ngtcp2_vec *v, size_t max) {
    size_t n = 0;
    size_t off = c.sendOff;
    for (size_t i = c.sendIdx; i < c.inflight.size() && n < max; ++i) {
        v[n].base = c.inflight[i].data.get() + off;
        v[n].len = c.inflight[i].len - off;
        ++n;
        off = 0;
    }
    return n;
}

// Moves the send position past n bytes that ngtcp2 took. With sendOff 20 in a chunk of 100 and n
// at 150, 80 bytes finish that chunk and 70 go into the next, leaving sendOff at 70. The chunks
// stay in inflight until OnAcked frees them. n must not exceed what FillVec offered.
void QuicSession::Impl::Advance(Channel &c, size_t n) {
    // Sequentially consistent: a waiter for room reads it after counting
    // itself in (pl_channel_wait.h).
    c.ioUnsent.fetch_sub(n);
    txMoved_ = true;
    while (n > 0) {
        size_t k = std::min(n, c.inflight[c.sendIdx].len - c.sendOff);
        c.sendOff += k;
        n -= k;
        if (c.sendOff == c.inflight[c.sendIdx].len) {
            ++c.sendIdx;
            c.sendOff = 0;
        }
    }
}

// One packet, with stream data of as many channels as fit (round robin).
ngtcp2_ssize QuicSession::Impl::WritePkt(ngtcp2_path *p, ngtcp2_pkt_info *pi, uint8_t *dest,
                                         size_t destlen, ngtcp2_tstamp ts) {
    for (;;) {
        int i = NextSendable();
        ngtcp2_vec v[kMaxVec];
        size_t nv = 0;
        int64_t sid = -1;
        uint32_t flags = 0;
        // Without a channel to serve, sid stays -1 and ngtcp2 still writes what it needs itself,
        // such as acknowledgements, window updates or handshake data.
        if (i >= 0) {
            nv = FillVec(ch_[i], v, kMaxVec);
            sid = 4 * i;
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        }
        ngtcp2_ssize datalen = -1;
        ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, p, pi, dest, destlen, &datalen, flags, sid, v, nv, ts);
        // The packet has room left and is not finished, so ngtcp2 must be called again with the
        // same buffer; the next round offers another channel's data. A channel of which nothing
        // was taken is blocked, or the loop would offer it again and again.
        if (n == NGTCP2_ERR_WRITE_MORE) {
            if (datalen > 0)
                Advance(ch_[i], static_cast<size_t>(datalen));
            else
                blocked_ |= 1u << i;
            continue;
        }
        // This stream cannot take data now, for want of window for instance. The channel sits out
        // the rest of the pass and the others still get their turn.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            blocked_ |= 1u << i;
            continue;
        }
        if (n < 0) return n;
        // The packet is finished, or n is 0 and nothing can go out now. datalen stays below 1 when
        // none of this channel's data went in.
        if (i >= 0) {
            if (datalen > 0)
                Advance(ch_[i], static_cast<size_t>(datalen));
            else
                blocked_ |= 1u << i;  // the connection's window or the packet is full
        }
        return n;
    }
}

// Writes and sends packets until ngtcp2 has nothing more to send now (or
// pacing says wait). False when the connection failed.
bool QuicSession::Impl::Flush(ngtcp2_tstamp ts) {
    // Packets left over from the last call go first and in order. They lie in txBuf_, so nothing
    // new may be written until the path has taken them; while some remain, IoMain comes back after
    // a millisecond.
    if (txNext_ < txQueue_.size()) {
        size_t k = path_->Send(txQueue_.data() + txNext_, txQueue_.size() - txNext_);
        sendCalls_.fetch_add(1, std::memory_order_relaxed);
        sent_.fetch_add(k, std::memory_order_relaxed);
        txNext_ += k;
        if (txNext_ < txQueue_.size()) return true;
    }
    txQueue_.clear();
    txNext_ = 0;
    // A new pass tries each channel again, since windows may have grown since the last one.
    blocked_ = 0;
    for (;;) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        size_t gsolen = 0;
        size_t room =
            rttUs_.load(std::memory_order_relaxed) > kLongPathRttUs ? kLongPathBurst : kTxBufBytes;
        // Calls WritePktCb repeatedly to fill the buffer with packets of gsolen bytes, of which
        // the last may be shorter. 0 means there is nothing to send now or that congestion control
        // or pacing holds it back; ngtcp2's expiry then says when to return.
        ngtcp2_ssize n = ngtcp2_conn_write_aggregate_pkt(conn_, &ps.path, &pi, txBuf_.get(), room,
                                                         &gsolen, WritePktCb, ts);
        if (n < 0) {
            Fail(static_cast<int>(n), ts);
            return false;
        }
        if (n == 0) return true;
        txQueue_.clear();
        // With n at 3000 and gsolen at 1400 this makes datagrams of 1400, 1400 and 200 bytes.
        for (size_t off = 0; off < static_cast<size_t>(n); off += gsolen) {
            size_t len = std::min(gsolen, static_cast<size_t>(n) - off);
            txQueue_.push_back(Datagram{txBuf_.get() + off, len});
        }
        size_t k = path_->Send(txQueue_.data(), txQueue_.size());
        sendCalls_.fetch_add(1, std::memory_order_relaxed);
        sent_.fetch_add(k, std::memory_order_relaxed);
        if (k < txQueue_.size()) {
            // The path is full: keep the rest (in txBuf_) for the next try;
            // nothing new is written meanwhile.
            txNext_ = k;
            return true;
        }
        txQueue_.clear();
        ngtcp2_conn_info ci;
        ngtcp2_conn_get_conn_info(conn_, &ci);
        // From nanoseconds to microseconds. The next round of this loop picks its run length by
        // it.
        rttUs_.store(ci.smoothed_rtt / 1000, std::memory_order_relaxed);
    }
}

// ---- the public face ----------------------------------------------------------

QuicSession::QuicSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicSession::~QuicSession() {
    // impl_ is destroyed after this and finds the thread already joined.
    if (impl_) ForceClose();
}

// Blocks until the handshake succeeded, failed or ran out of time, and returns a session for kOk
// alone. result may be null. The path stays the caller's and must outlive the session.
std::unique_ptr<QuicSession> QuicSession::Open(DatagramPath *path, QuicConfig cfg,
                                               QuicResult *result) {
    QuicResult dummy;
    if (result == nullptr) result = &dummy;
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl(path, std::move(cfg)));
    if (!impl) {
        *result = QuicResult::kNoResources;
        return nullptr;
    }
    QuicResult r = impl->Setup();
    if (r == QuicResult::kOk) r = impl->WaitHandshake();
    *result = r;
    if (r != QuicResult::kOk) return nullptr;  // ~Impl stops the I/O thread
    std::unique_ptr<QuicSession> s(new (std::nothrow) QuicSession(std::move(impl)));
    if (!s) *result = QuicResult::kNoResources;
    return s;
}

int32_t QuicSession::Write(uint8_t ch, const char *buf, int32_t len) {
    if (ch >= kChannels) return PEERLINK_ERR_INVALID_CHANNEL;
    if (len < 0 || (len > 0 && buf == nullptr)) return PEERLINK_ERR_INVALID_ARG;
    Chunk k;
    // The copy is made before the lock is taken, to keep the lock short. A length above kTxCap is
    // not copied, because the limit test below refuses it in any case.
    if (len > 0 && static_cast<size_t>(len) <= kTxCap) {
        k.data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(len)]);
        if (!k.data) return PEERLINK_ERR_NO_RESOURCES;
        std::memcpy(k.data.get(), buf, static_cast<size_t>(len));
        k.len = static_cast<size_t>(len);
    }
    Impl &m = *impl_;
    {
        Channel &c = m.ch_[ch];
        qx::MutexLock lk(&c.mu);
        if (int32_t e = m.endCode_.load()) return e;
        // An empty write queues nothing but still reports an ended session, as the end code was
        // tested first.
        if (len == 0) return 0;
        // All or nothing: a write that would pass the cap is refused whole, so the caller never
        // has to resend a part. With 16 MiB of unsent bytes, even one more byte gives
        // PEERLINK_ERR_QUEUE_FULL.
        if (c.pendingBytes + c.ioUnsent.load(std::memory_order_relaxed) + static_cast<size_t>(len) >
            kTxCap)
            return PEERLINK_ERR_QUEUE_FULL;
        c.pending.push_back(std::move(k));
        c.pendingBytes += static_cast<size_t>(len);
        c.hasPending.store(true, std::memory_order_relaxed);
    }
    m.Wake();
    return len;
}

int32_t QuicSession::Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs) {
    if (ch >= kChannels) return PEERLINK_ERR_INVALID_CHANNEL;
    if (size == nullptr || *size < 0 || (*size > 0 && buf == nullptr))
        return PEERLINK_ERR_INVALID_ARG;
    Impl &m = *impl_;
    Channel &c = m.ch_[ch];
    // Read tries to fill the whole buffer. It stops early when the session ends or time runs out,
    // and *size then tells how many bytes were copied alongside the error.
    const size_t want = static_cast<size_t>(*size);
    size_t got = 0;
    int32_t rc = 0;
    const bool forever = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    bool wake = false;
    qx::MutexLock lk(&c.mu);
    for (;;) {
        size_t n = c.rx.Pop(reinterpret_cast<uint8_t *>(buf) + got, want - got);
        if (n > 0) {
            got += n;
            c.rxAvail.store(c.rx.Size(), std::memory_order_relaxed);
            // Credit goes back through the I/O thread, which hands it over
            // whenever it runs; wake it when enough has gathered. (A peer
            // out of credit has a window, at least 256 KiB, waiting here:
            // reading it crosses the mark.)
            uint64_t before = c.consumed.fetch_add(n);
            // True for the one read that crosses the mark: with 10000 owed, reading 8000 gives
            // 18000, which passes 16384. Later reads stay quiet until the I/O thread has taken the
            // count.
            if (before < kConsumedWake && before + n >= kConsumedWake) wake = true;
        }
        // Tested before the end code, so bytes received before the session ended can still be
        // read, and a full read returns 0.
        if (got == want) break;
        if (int32_t e = m.endCode_.load()) {
            rc = e;
            break;
        }
        if (timeoutMs == 0) {
            rc = PEERLINK_ERR_TIME_OUT;
            break;
        }
        // The credit must go out before this thread sleeps, since the peer may be waiting for it
        // before it sends more. mu is released for the call, so bytes may have come meanwhile and
        // the loop starts over.
        if (wake) {
            lk.Unlock();
            m.Wake();
            wake = false;
            lk.Lock();
            continue;
        }
        // Counted under mu before sleeping, because WakeReaders notifies only channels that have a
        // waiting reader.
        ++c.readersWaiting;
        if (forever) {
            c.cv.Wait(c.mu);
        } else if (!c.cv.WaitUntil(c.mu, deadline) && c.rx.Size() == 0) {
            --c.readersWaiting;
            int32_t e = m.endCode_.load();
            rc = e != 0 ? e : PEERLINK_ERR_TIME_OUT;
            break;
        }
        --c.readersWaiting;
    }
    lk.Unlock();
    if (wake) m.Wake();
    *size = static_cast<int32_t>(got);
    return rc;
}

int32_t QuicSession::CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize) {
    if (ch >= kChannels) return PEERLINK_ERR_INVALID_CHANNEL;
    Impl &m = *impl_;
    Channel &c = m.ch_[ch];
    qx::MutexLock lk(&c.mu);
    int32_t e = m.endCode_.load();
    // The end is reported once the received bytes are used up; until then the caller still sees
    // how much is left to read.
    if (e != 0 && c.rx.Size() == 0) return e;
    if (writeSize)
        *writeSize =
            static_cast<uint32_t>(c.pendingBytes + c.ioUnsent.load(std::memory_order_relaxed));
    if (readSize) *readSize = static_cast<uint32_t>(c.rx.Size());
    return 0;
}

int32_t QuicSession::Wait(uint8_t readMask, uint8_t writeMask, uint32_t writeLimit,
                          int32_t timeoutMs, uint16_t *ready) {
    Impl &m = *impl_;
    // The predicate is evaluated by ChannelWait. The low byte of the result holds readable
    // channels, the high byte those with room: channel 2 readable and channel 0 with room give
    // 0x0104.
    return m.wait_.Wait(timeoutMs, ready, [&](int32_t *end) {
        uint16_t got = 0;
        for (int i = 0; i < kChannels; ++i) {
            const unsigned bit = 1u << i;
            if (!((readMask | writeMask) & bit)) continue;
            Channel &c = m.ch_[i];
            qx::MutexLock lk(&c.mu);
            if ((readMask & bit) && c.rx.Size() > 0) got = static_cast<uint16_t>(got | bit);
            // With a writeLimit of 0 the channel is ready once ngtcp2 has taken everything written
            // to it; that does not mean the peer has acknowledged it.
            if ((writeMask & bit) && c.pendingBytes + c.ioUnsent.load() <= writeLimit)
                got = static_cast<uint16_t>(got | (bit << 8));
        }
        *end = m.endCode_.load();
        return got;
    });
}

int32_t QuicSession::Check(st_PeerLink_SessionInfo *info) {
    Impl &m = *impl_;
    if (info != nullptr) {
        // The path as it is now: ICE may have moved to another pair (say,
        // from a relayed one to a direct one) since the session began.
        const PathInfo now = m.path_->Info();
        std::memset(info, 0, sizeof *info);
        // A session over a DatagramPath has no socket of its own to report.
        info->Skt = -1;
        info->RemoteAddr = now.remote;
        info->MyLocalAddr = now.local;
        info->MyWanAddr = now.wan;
        info->ConnectTime = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m.created_).count());
        // The structure was zeroed above and the last byte is left out of the copy, so a did that
        // is too long is cut but still terminated.
        std::strncpy(info->DID, m.cfg_.did.c_str(), sizeof info->DID - 1);
        info->bCorD = m.cfg_.device ? 1 : 0;
        info->bMode = now.relayed ? 1 : 0;
    }
    return m.endCode_.load();
}

void QuicSession::Close() {
    Impl &m = *impl_;
    // The end is recorded before the I/O thread can see the close: once it
    // sees it, it ends the loop and would record a reset of its own.
    m.SetEnd(PEERLINK_ERR_CLOSED_LOCALLY);
    {
        qx::MutexLock lk(&m.closeMu_);
        // A forced close already under way is not turned back into a graceful one, and a second
        // Close does not extend the deadline.
        if (m.closeMode_ == 0) {
            m.closeMode_ = 1;
            m.closeDeadline_ = Clock::now() + kCloseFlush;
        }
    }
    m.Wake();
    // Returns once the I/O thread has ended, so a Close can take as long as the flush and the
    // linger together.
    qx::MutexLock jl(&m.joinMu_);
    if (m.io_.joinable()) m.io_.join();
}

void QuicSession::ForceClose() {
    Impl &m = *impl_;
    // From here on, waiting readers and later calls get this code, unless the session had already
    // ended for another reason.
    m.SetEnd(PEERLINK_ERR_CLOSED_LOCALLY);  // first, as in Close
    {
        qx::MutexLock lk(&m.closeMu_);
        m.closeMode_ = 2;
    }
    {
        // Wake even if a Wake is pending: the I/O thread tests closeMode_
        // after it woke.
        qx::MutexLock lk(&m.ioMu_);
        m.ioWake_ = true;
    }
    m.ioCv_.NotifyOne();
    qx::MutexLock jl(&m.joinMu_);
    if (m.io_.joinable()) m.io_.join();
}

std::string QuicSession::PeerFingerprint() const {
    // Needs no lock: the I/O thread stored it before it reported the handshake under hsMu_, and
    // Open waited on that mutex. On the device it is empty when the client showed no certificate.
    return impl_->peerFp_;
}

QuicStats QuicSession::Stats() const {
    // The counters are loaded one by one while the I/O thread may be changing them, so the values
    // need not belong to the same instant.
    const Impl &m = *impl_;
    QuicStats s;
    s.datagramsSent = m.sent_.load(std::memory_order_relaxed);
    s.datagramsReceived = m.received_.load(std::memory_order_relaxed);
    s.inboxDrops = m.drops_.load(std::memory_order_relaxed);
    s.sendCalls = m.sendCalls_.load(std::memory_order_relaxed);
    s.bytesLost = m.lost_.load(std::memory_order_relaxed);
    s.smoothedRttUs = m.rttUs_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace pl::nat

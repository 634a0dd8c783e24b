// A PeerLink session over QUIC (ngtcp2 with GnuTLS, TLS 1.3, BBR): the
// eight channels of a session as eight bidirectional QUIC streams, over a
// DatagramPath (a UDP socket, an ICE stream).
//
// DESIGN
// - Threads. One I/O thread per session is the only one that touches the
//   ngtcp2 connection and the GnuTLS session: it reads the datagrams the
//   path delivered, runs timers (loss recovery, pacing, keep-alive, idle
//   time-out), writes packets and hands them to the path. The path's own
//   thread only copies received datagrams into the session's inbox (bounded:
//   past kInboxBytes datagrams are dropped, as a full socket buffer would)
//   and wakes the I/O thread. API threads (Write, Read, CheckBuffer, Check,
//   Close) touch only their channel's queues under that channel's mutex,
//   and wake the I/O thread; no mutex is held across a call into ngtcp2
//   except the channel mutex in the receive callback, which copies bytes.
// - Sending. ngtcp2 keeps no copy of stream data: it sends (and resends)
//   from our buffers. A Write's bytes go into the channel's pending queue;
//   the I/O thread moves them to its in-flight queue, hands slices of it to
//   ngtcp2, and frees a chunk once the peer acknowledged all of it. The
//   unsent count (CheckBuffer, the 16 MiB cap) is pending bytes plus
//   in-flight bytes ngtcp2 has not taken yet; bytes sent but not yet
//   acknowledged are bounded by the peer's windows and not counted.
// - Packets are written in runs of equal size (ngtcp2's aggregate writer,
//   paced by BBR), handed to the path in one Send so that a UDP path can
//   pass them to the kernel with one sendmmsg / UDP GSO call. A run is at
//   most 64 KiB, 16 KiB once the round trip passes 4 ms (long paths drop
//   long trains). When the path takes only part of a run, the rest is
//   offered again 1 ms later and nothing new is written meanwhile.
// - Receiving. The receive callback copies a stream's bytes into its
//   channel's queue; waiting readers are woken once per batch of
//   datagrams, not per packet. Flow control follows the reader: the stream's and the
//   connection's windows are extended only by what Read consumed, and
//   ngtcp2 grows them with the measured rate and round trip up to
//   channelWindow per channel and sessionWindow per session. Received
//   memory a peer can make us hold is therefore at most sessionWindow (plus
//   the bounded inbox).
// - Streams. Channel c is the client's bidirectional stream 4c. The client
//   opens all eight once the handshake completes and sends one byte, c, on
//   each, so that the device learns of every stream before it writes on it;
//   the device checks and drops that byte. No stream ends on its own: the
//   session ends with a CONNECTION_CLOSE (application code 0 on Close and
//   ForceClose, 0x50 when the device's policy refused the client). After a
//   Close (and a refusal) the I/O thread stays for a closing period of
//   three probe time-outs (30 ms to 1 s), sending the close again to a peer
//   that still sends.
// - endCode_ (atomic) is 0 while the session is usable; the first cause
//   that ends it is kept; waiters are notified under their channel's mutex.
// - Waiting on several channels (Wait) sleeps on one session-wide
//   condition variable that the I/O thread signals once per pass in which
//   bytes arrived or ngtcp2 took unsent bytes, and when the session ends.
//
// Identity: the device presents its identity (one PEM: Ed25519 key and
// self-signed certificate); the client accepts it only when the SHA-256 of
// its SubjectPublicKeyInfo (base64url, no padding) equals the pin and the
// certificate names the DID (subject CN or a DNS name, exactly). A client
// may present an identity of its own; the device hands its fingerprint (or
// "" when it presented none) to a policy that may refuse the session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "PeerLink_API.h"
#include "pl_datagram.h"

namespace pl::nat {

// Why a session could not be made. The integration maps these to
// PEERLINK_ERR_* codes.
enum class QuicResult : int {
    kOk = 0,
    kInvalidArg,   // a malformed configuration (no path, pin not 43 characters, ...)
    kNoIdentity,   // the identity PEM holds no usable key and certificate
    kNoResources,  // out of memory or threads
    kTimeout,      // no handshake within handshakeTimeoutMs
    kKeyMismatch,  // client: the device's key is not the pinned one, or its certificate
                   // names another device. Never worth a retry.
    kRefused,      // client: the device's policy refused our key; device: we refused it
    kTls,          // the TLS handshake failed otherwise (no common parameters, alert)
    kPathDown,     // the path went down during the handshake
    kClosed,       // the peer closed the connection during the handshake
};
const char *QuicResultText(QuicResult r);

// SHA-256 over a DER SubjectPublicKeyInfo, base64url without padding.
std::string SpkiFingerprint(const uint8_t *der, size_t len);

struct QuicConfig {
    bool device = false;      // true: the server role (answers the client's Initial)
    std::string did;          // the device's DID
    std::string identityPem;  // device: required; client: optional (a client key)
    std::string pin;          // client: the device's fingerprint, 43 characters
    // Device: decides on the client's fingerprint ("" when the client
    // presented no certificate); false refuses the session. Called on the
    // I/O thread once the client proved its key. Null accepts every client.
    std::function<bool(const std::string &clientFingerprint)> clientPolicy;
    int keepaliveMs = 5000;              // a PING when nothing was sent for this long
    int timeoutMs = 15000;               // idle time-out: silence this long ends the session
    int handshakeTimeoutMs = 10000;      // device: counts from Open, the wait for the client too
    uint64_t channelWindow = 8u << 20;   // receive window cap per channel
    uint64_t sessionWindow = 32u << 20;  // receive window cap for the session
};

// Counters for benchmarks and tests (read at any time, approximate).
struct QuicStats {
    uint64_t datagramsSent = 0, datagramsReceived = 0, inboxDrops = 0;
    uint64_t sendCalls = 0;  // DatagramPath::Send calls
    uint64_t bytesLost = 0;  // ngtcp2's count of stream bytes declared lost
    uint64_t smoothedRttUs = 0;
};

class QuicSession {
   public:
    // Makes a session over path and runs the handshake: the client sends
    // its Initial, the device waits for one. Blocks until the session is
    // usable (client: handshake confirmed; device: handshake complete and
    // the policy accepted the client), fails, or handshakeTimeoutMs passes.
    // path must outlive the session; the session sets itself as path's sink
    // and removes itself before it is destroyed. On failure returns null
    // and sets *result (never kOk); a kKeyMismatch or kRefused is final.
    static std::unique_ptr<QuicSession> Open(DatagramPath *path, QuicConfig cfg,
                                             QuicResult *result);
    ~QuicSession();  // ForceClose when still open, then joins the I/O thread
    QuicSession(const QuicSession &) = delete;
    QuicSession &operator=(const QuicSession &) = delete;

    // Never blocks; takes all len bytes or nothing and returns len.
    // PEERLINK_ERR_QUEUE_FULL when the channel's unsent bytes would pass
    // 16 MiB; the session's end code once it ended; _INVALID_CHANNEL,
    // _INVALID_ARG. The bytes of one Write are never interleaved with
    // another's on the same channel.
    int32_t Write(uint8_t ch, const char *buf, int32_t len);
    // Waits until *size bytes are placed (timeoutMs -1: no limit, 0: no
    // wait). 0 with all *size bytes; otherwise PEERLINK_ERR_TIME_OUT or the
    // session's end code (once the buffered bytes are used up), with *size
    // set to the bytes it did place.
    int32_t Read(uint8_t ch, char *buf, int32_t *size, int32_t timeoutMs);
    // *writeSize: bytes taken by Write and not yet handed to QUIC (waiting
    // for credit or congestion window included); *readSize: bytes waiting
    // for Read. Either may be null. 0, or the end code once the session
    // ended and the channel has nothing left to read.
    int32_t CheckBuffer(uint8_t ch, uint32_t *writeSize, uint32_t *readSize);
    // PeerLink_Wait: until a channel in readMask has bytes to read, one in
    // writeMask has at most writeLimit unsent bytes (CheckBuffer's count),
    // the session ended, or timeoutMs passed (-1: no limit, 0: no wait).
    // 0 with *ready set (read bits low, room bits high), the end code, or
    // PEERLINK_ERR_TIME_OUT. Sleeps until the I/O thread reports a change.
    int32_t Wait(uint8_t readMask, uint8_t writeMask, uint32_t writeLimit, int32_t timeoutMs,
                 uint16_t *ready);
    // 0 while healthy, else the code that ended the session: _FINAL (the
    // peer closed), _LINK_TIMEOUT (silence past timeoutMs), _CLOSED_LOCALLY,
    // _PROTOCOL (the peer broke QUIC or our stream rules), _LINK_RESET
    // (the connection was dropped), or the path's own code. Fills info
    // (may be null) either way, its addresses and bMode (relayed) from the
    // path as it is now; Skt is -1 (no socket of its own).
    int32_t Check(st_PeerLink_SessionInfo *info);
    // Flushes what is queued until the peer acknowledged it (up to 2 s),
    // then closes; the peer reads its buffered bytes, then PEERLINK_ERR_FINAL.
    // Waits for the I/O thread. Later calls return _CLOSED_LOCALLY.
    void Close();
    // Closes at once: one CONNECTION_CLOSE, queued bytes dropped.
    void ForceClose();

    // The peer's key fingerprint: the device's on the client, the client's
    // (or "") on the device.
    std::string PeerFingerprint() const;
    QuicStats Stats() const;

    struct Impl;

   private:
    explicit QuicSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pl::nat

/*
 * PeerLink_API.h - public interface of the PeerLink peer-to-peer transport.
 *
 * A session joins a client and a device; it carries eight channels (0..7),
 * each a reliable, ordered byte stream. Every function may be called from
 * several threads at once. Results are 0 (or a non-negative count/handle)
 * on success and one of the negative PEERLINK_ERR_* codes on failure.
 *
 * Any library exporting these functions with these prototypes can stand in
 * for this one at load time.
 */
#ifndef PEERLINK_API_H
#define PEERLINK_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(PEERLINK_API_BUILD)
#define PEERLINK_API __declspec(dllexport)
#else
#define PEERLINK_API __declspec(dllimport)
#endif
#else
#define PEERLINK_API __attribute__((visibility("default")))
#endif

/* Failure codes. -3 and -12 have fixed meanings that callers rely on; the
 * others each name one distinct cause. */
#define PEERLINK_ERR_OK 0                   /* success */
#define PEERLINK_ERR_NOT_INITIALIZED -1     /* PeerLink_Initialize not called (or failed) */
#define PEERLINK_ERR_ALREADY_INITIALIZED -2 /* PeerLink_Initialize called twice */
#define PEERLINK_ERR_TIME_OUT -3            /* the time-out of this call ran out */
#define PEERLINK_ERR_INVALID_ARG -4         /* a null pointer or out-of-range argument */
#define PEERLINK_ERR_INVALID_INIT -5        /* malformed init text or directory line */
#define PEERLINK_ERR_UNKNOWN_DID -6      /* no address known for this DID (init text, directory) */
#define PEERLINK_ERR_UNREACHABLE -7      /* the device's address did not answer */
#define PEERLINK_ERR_DEVICE_BUSY -8      /* the device refused: no room for another session */
#define PEERLINK_ERR_WRONG_DEVICE -9     /* the device there refused the DID: it is another */
#define PEERLINK_ERR_INVALID_SESSION -10 /* unknown, closed or stale session handle */
#define PEERLINK_ERR_CLOSED_LOCALLY -11  /* this end closed the session */
#define PEERLINK_ERR_FINAL -12           /* the remote end closed the session on purpose */
#define PEERLINK_ERR_LINK_TIMEOUT -13    /* the peer fell silent past the link time-out */
#define PEERLINK_ERR_LINK_RESET -14      /* the link was reset or lost without a close */
#define PEERLINK_ERR_PROTOCOL -15        /* the peer sent a malformed or forbidden frame */
#define PEERLINK_ERR_QUEUE_FULL -16      /* unsent bytes on the channel or session exceed a cap */
#define PEERLINK_ERR_BREAK -17           /* cancelled by PeerLink_Connect_Break / Listen_Break */
#define PEERLINK_ERR_NOT_SUPPORTED -18   /* this transport does not offer the function */
#define PEERLINK_ERR_INVALID_CHANNEL -19 /* channel outside 0..7 */
#define PEERLINK_ERR_NO_RESOURCES -20    /* out of memory, threads or sockets */
#define PEERLINK_ERR_LISTEN_FAILED -21   /* the listening address could not be bound */
#define PEERLINK_ERR_VERSION -22         /* the peer speaks another protocol version */
#define PEERLINK_ERR_NO_PIN -23          /* TLS on and no well-formed key pinned for this DID */
#define PEERLINK_ERR_KEY_MISMATCH -24    /* key is not the pinned one, or cert names another */
#define PEERLINK_ERR_TLS -25             /* the TLS handshake failed */
#define PEERLINK_ERR_TLS_MISMATCH -26    /* one side runs TLS and the other does not */
#define PEERLINK_ERR_NO_IDENTITY -27     /* no usable device or client identity (key file) */
#define PEERLINK_ERR_CLIENT_REFUSED -28  /* the device does not accept this client's key */
#define PEERLINK_ERR_DEVICE_OFFLINE -29  /* peer-to-peer: no device registered for this DID */
#define PEERLINK_ERR_NOT_ANSWERING -30   /* peer-to-peer: the device registered, did not answer */
#define PEERLINK_ERR_NO_PATH -31         /* peer-to-peer: ICE found no working path to the device */
#define PEERLINK_ERR_BROKER -32          /* peer-to-peer: broker unreachable or unusable */
#define PEERLINK_ERR_REFUSED -33         /* the device's address refused the connection */
#define PEERLINK_ERR_BROKER_REFUSED -34  /* peer-to-peer: the broker refused our credentials */
#define PEERLINK_ERR_BROKER_TLS -35      /* peer-to-peer: TLS handshake with the broker failed */

/* A short English text for a PEERLINK_ERR_* code. Inline, so callers need no
 * symbol beyond the prototypes below. */
static inline const char *PeerLink_ErrorText(int32_t code) {
    switch (code) {
        case PEERLINK_ERR_OK:
            return "success";
        case PEERLINK_ERR_NOT_INITIALIZED:
            return "transport not initialised";
        case PEERLINK_ERR_ALREADY_INITIALIZED:
            return "transport already initialised";
        case PEERLINK_ERR_TIME_OUT:
            return "time-out";
        case PEERLINK_ERR_INVALID_ARG:
            return "invalid argument";
        case PEERLINK_ERR_INVALID_INIT:
            return "invalid init text or directory file";
        case PEERLINK_ERR_UNKNOWN_DID:
            return "unknown device";
        case PEERLINK_ERR_UNREACHABLE:
            return "device unreachable";
        case PEERLINK_ERR_DEVICE_BUSY:
            return "device busy";
        case PEERLINK_ERR_WRONG_DEVICE:
            return "wrong device at that address";
        case PEERLINK_ERR_INVALID_SESSION:
            return "invalid session";
        case PEERLINK_ERR_CLOSED_LOCALLY:
            return "session closed by this end";
        case PEERLINK_ERR_FINAL:
            return "session closed by the remote end";
        case PEERLINK_ERR_LINK_TIMEOUT:
            return "link time-out";
        case PEERLINK_ERR_LINK_RESET:
            return "link reset";
        case PEERLINK_ERR_PROTOCOL:
            return "protocol error";
        case PEERLINK_ERR_QUEUE_FULL:
            return "write queue full";
        case PEERLINK_ERR_BREAK:
            return "cancelled";
        case PEERLINK_ERR_NOT_SUPPORTED:
            return "not supported";
        case PEERLINK_ERR_INVALID_CHANNEL:
            return "invalid channel";
        case PEERLINK_ERR_NO_RESOURCES:
            return "out of resources";
        case PEERLINK_ERR_LISTEN_FAILED:
            return "listen failed";
        case PEERLINK_ERR_VERSION:
            return "protocol version mismatch";
        case PEERLINK_ERR_NO_PIN:
            return "no usable key pinned for this device: missing or malformed";
        case PEERLINK_ERR_KEY_MISMATCH:
            return "the device's key does not match its pin, or its certificate names another "
                   "device";
        case PEERLINK_ERR_TLS:
            return "the TLS handshake failed";
        case PEERLINK_ERR_TLS_MISMATCH:
            return "one side runs TLS and the other does not";
        case PEERLINK_ERR_NO_IDENTITY:
            return "no usable identity (key file missing, unreadable or malformed)";
        case PEERLINK_ERR_CLIENT_REFUSED:
            return "the device does not accept this client's key (not among its authorized "
                   "clients, or none presented)";
        case PEERLINK_ERR_DEVICE_OFFLINE:
            return "the device is offline (not registered with the broker)";
        case PEERLINK_ERR_NOT_ANSWERING:
            return "the device is registered with the broker but did not answer";
        case PEERLINK_ERR_NO_PATH:
            return "no network path to the device was found (ICE checks failed)";
        case PEERLINK_ERR_BROKER:
            return "the rendezvous broker is unreachable, or its settings are unusable";
        case PEERLINK_ERR_REFUSED:
            return "connection refused (nothing listens at the device's address)";
        case PEERLINK_ERR_BROKER_REFUSED:
            return "the rendezvous broker refused the user and password of broker_credentials";
        case PEERLINK_ERR_BROKER_TLS:
            return "the TLS handshake with the rendezvous broker failed: its certificate is not "
                   "signed by broker_ca, or it offers no TLS";
        default:
            return "unknown error";
    }
}

/* An IPv4 socket address in the sockaddr_in layout (16 bytes). */
typedef struct st_PeerLink_SockAddr {
    uint16_t sin_family; /* address family, host order (2 = IPv4) */
    uint16_t sin_port;   /* port, network byte order */
    uint32_t sin_addr;   /* IPv4 address, network byte order */
    uint8_t sin_zero[8]; /* zero */
} st_PeerLink_SockAddr;

/* Report on one session, filled by PeerLink_Check (84 bytes). */
typedef struct st_PeerLink_SessionInfo {
    int32_t Skt;                      /* socket of the session's link */
    st_PeerLink_SockAddr RemoteAddr;  /* address of the other end */
    st_PeerLink_SockAddr MyLocalAddr; /* this end's LAN address */
    st_PeerLink_SockAddr MyWanAddr;   /* this end's WAN address as far as known */
    uint32_t ConnectTime;             /* seconds since the session was made */
    char DID[24];                     /* the device's DID, zero-terminated */
    int8_t bCorD;                     /* 0: this end is the client; otherwise the device */
    int8_t bMode;                     /* 0: direct path; otherwise relayed */
    int8_t Reserved[2];               /* not used */
} st_PeerLink_SessionInfo;

#define PEERLINK_MAX_NET_ADDR 8

/* Report on this host's network, filled by PeerLink_NetworkDetect. */
typedef struct st_PeerLink_NetInfo {
    uint32_t AddrCount;                                  /* entries used in LanAddr */
    st_PeerLink_SockAddr LanAddr[PEERLINK_MAX_NET_ADDR]; /* usable IPv4 addresses, port as asked */
    st_PeerLink_SockAddr WanAddr;                        /* public address if known, else zero */
    int8_t bWanKnown;                                    /* 1 when WanAddr is filled */
    int8_t Reserved[3];                                  /* zero */
} st_PeerLink_NetInfo;

/*
 * Contracts (libPeerLink_API; the frame format is in docs/peerlink-protocol.md).
 *
 * Sessions run inside TLS 1.3 (docs/peerlink-protocol.md): the device proves
 *   its identity (a key pair and a self-signed certificate naming its DID)
 *   and the client accepts it only when the SHA-256 of its public key equals
 *   the fingerprint pinned for that DID. There is no CA and no
 *   trust-on-first-use. A fingerprint is the SHA-256 over the DER
 *   SubjectPublicKeyInfo, in base64url without padding (43 characters).
 * Client keys: the client presents an identity of its own (the same kind of
 *   file, as a TLS client certificate) when it has one. Its file comes from
 *   the environment variable PEERLINK_CLIENT_IDENTITY=/path (read by
 *   Initialize; a path, not a secret) or else from a line "identity /path"
 *   of the dir= file (read by every Connect; no device may be called
 *   "identity" there). The file must be mode 600 and hold a key with its
 *   certificate, as a device's: otherwise Initialize (environment) or
 *   Connect (directory) fails with PEERLINK_ERR_NO_IDENTITY. A device given
 *   authorized_clients=/path accepts only the client keys listed there and
 *   refuses any other, or none, inside the TLS handshake: the client's
 *   Connect fails with PEERLINK_ERR_CLIENT_REFUSED, the device logs one line
 *   naming the key's fingerprint and the source address and calls the
 *   refusal callback (below). The list: one "FINGERPRINT NAME" a line (NAME
 *   the rest of the line), blank lines and lines starting with '#' skipped;
 *   read again when the file's time, size or identity changes (checked at
 *   each client handshake) or on PeerLink_ReloadAuthorizedClients. A list
 *   that cannot be read or parsed accepts nobody until it is fixed (logged
 *   with the line at fault). Without authorized_clients the device accepts
 *   any client key or none.
 * Initialize(text): once per process (again only after DeInitialize). Text
 *   of at most 1024 characters, "key=value" pairs separated by ';':
 *   peer=DID@host:port[#FINGERPRINT] (repeatable), dir=/path (lines
 *   "DID host:port [FINGERPRINT]", read afresh by every Connect),
 *   identity=/path (device side: one PEM file with the private key and the
 *   certificate, readable by its owner only), authorized_clients=/path
 *   (device side: the client keys it accepts, see above), tls=off (plain sessions; the
 *   peer must say so too; default on), listen=host:port, keepalive=S (5),
 *   timeout=S (15, > keepalive), connect_timeout=S (10), max_sessions=N (64,
 *   device sessions at once), window=KiB (256, 4..65536: the starting
 *   receive window per channel; it grows while the reader consumes a whole
 *   window within two round trips, doubling each time, up to 8 MiB per
 *   channel and 32 MiB for a session's eight channels together, the caps
 *   of the QUIC path's stream and session windows; a starting window of
 *   8 MiB or more stays as it is).
 *   Unknown keys or malformed values: PEERLINK_ERR_INVALID_INIT. An identity
 *   file that is missing, may be read or written by group or others, or
 *   holds no key with its matching certificate: PEERLINK_ERR_NO_IDENTITY.
 *   An authorized_clients file that cannot be read or does not parse:
 *   PEERLINK_ERR_INVALID_INIT.
 *   With tls=off it logs "PeerLink: TLS is off: sessions are not encrypted"
 *   once. No secret in the text is ever logged: the lines about a refused
 *   key name a device's DID, address and fingerprints, and a malformed text
 *   is refused with one line naming the key and what is wrong with its value
 *   (a pin's length or bad character, an unknown key).
 * DeInitialize: cancels Connect and Listen calls in progress, force-closes
 *   every session, closes the listening socket.
 * NetworkDetect(info, port): this host's IPv4 addresses that are up
 *   (loopback only when there is nothing else), each with `port`; the WAN
 *   address is unknown here (bWanKnown 0). Needs no Initialize.
 * Peer to peer (a device reached by its DID alone, through NATs that allow
 *   hole punching; not in the Windows build). The client's directory file
 *   names the device "DID p2p FINGERPRINT" (the word p2p in place of
 *   host:port; the fingerprint is required) and the rendezvous broker and
 *   STUN servers in lines of their own (these words are never DIDs there):
 *     broker_url tls://host:port[,tls://host:port...]  (repeatable: one list)
 *     broker_ca PATH           PEM file of the CA(s) of the broker servers
 *     broker_credentials PATH  "user = NAME" and "password = SECRET" lines,
 *                              a file of mode 600 (the broker's user for us)
 *     stun host:port           (repeatable) STUN server for our public address
 *   A malformed value there fails the Connect with PEERLINK_ERR_INVALID_INIT
 *   and a line naming the file and line. Every other line of the directory
 *   is a device line: one that cannot be (a misspelt setting, a device
 *   without a HOST:PORT or p2p) fails every Connect so, whatever DID it
 *   asks for; a well-formed one whose DID looks like a misspelt setting
 *   ("stunn HOST:PORT") is used as a device, with one notice asking whether
 *   the setting was meant. The device gives the same settings
 *   in its init text: broker_url=URL[,URL...] (repeatable), broker_ca=PATH,
 *   broker_credentials=PATH, stun=HOST:PORT[,HOST:PORT...] (repeatable); a
 *   client may give them there too (the directory's broker_url wins, with
 *   its broker_ca and broker_credentials). The DID must then be letters,
 *   digits, '-' and '_' (at most 23): one broker subject token.
 *   Connect(did) for such a device: the offer (ICE credentials and
 *   candidates: host addresses of this host's IPv4 interfaces and, with
 *   stun, the server-reflexive one) goes through the broker; the device's
 *   answer is signed with its identity key and checked against the pinned
 *   fingerprint before anything of it is used; then ICE checks and a QUIC
 *   session (TLS 1.3, the same identity, pin and client keys as the TCP
 *   path; keepalive= and timeout= are QUIC's keep-alive and idle time-out).
 *   One attempt, no retry. Codes besides those of the TCP path:
 *   PEERLINK_ERR_DEVICE_OFFLINE (the broker knows no listener: at once),
 *   _NOT_ANSWERING (registered, no answer: two attempts of 1.4 s),
 *   _NO_PATH (ICE found no working pair by connect_timeout), _BROKER (the
 *   broker is unreachable, or its settings are unusable), _BROKER_REFUSED
 *   (it refused the user and password of broker_credentials),
 *   _BROKER_TLS (the TLS handshake with it failed: its certificate does
 *   not chain to broker_ca, or it offers no TLS), _KEY_MISMATCH (the
 *   answer is not signed by the pinned key, or the QUIC certificate is not
 *   it), _CLIENT_REFUSED, _DEVICE_BUSY (the device refused the offer: too
 *   many in progress). Connect_Break and
 *   DeInitialize cancel it between steps and during the ICE checks; the
 *   broker request (at most 2.8 s) and the QUIC handshake (at most 5 s)
 *   finish first. The session record: Skt -1, bMode 0 for a direct pair, 1
 *   for a relayed one, MyWanAddr the server-reflexive address when known,
 *   RemoteAddr the peer's address on the pair. The session behaves as a TCP
 *   one for Write, Read, Check_Buffer, Check, Close and ForceClose.
 *   Device: with broker settings in the init text, the first Listen starts
 *   the device's registration (sig.dev.<DID>) and keeps it up, reconnecting
 *   (needs identity=); each offer is answered at once (a retried offer gets
 *   the same answer) and its ICE checks and QUIC handshake run in the
 *   background (at most 16 at once); the session then comes out of Listen
 *   like a TCP one (same DID, max_sessions, authorized_clients and refusal
 *   report). The TCP listener keeps working beside it; without a port (no
 *   listen= and Listen port 0) only the peer-to-peer path listens. Lines
 *   "PeerLink: device DID: registered with the broker at URL" and "... not
 *   registered with the broker (...)" tell each change. A build without the
 *   path (Windows) answers a p2p Connect with PEERLINK_ERR_NOT_SUPPORTED and
 *   the line "PeerLink: device DID: this build has no peer-to-peer path:
 *   ...", and ignores the device's broker settings with a line.
 * LoginStatus_Check(status): device side: *status 1 while registered with
 *   the broker, 0 while not; PEERLINK_ERR_NOT_SUPPORTED when no device
 *   registration runs (no broker settings, no Listen yet, or a build
 *   without the path); _INVALID_ARG for a null status; _NOT_INITIALIZED.
 * NetworkDetectByServer, QueryDID, Share_Bandwidth, ConnectByServer: no
 *   meaning fits them yet (the broker offers no lookup by name and learns
 *   no address; the relay comes later); they return
 *   PEERLINK_ERR_NOT_SUPPORTED.
 * Connect(did, flag, port): looks did up (peer= entries, then dir=), uses
 *   `port` instead of the entry's when not 0; flag is not used. With TLS
 *   and no (well-formed) fingerprint for did it fails at once with
 *   PEERLINK_ERR_NO_PIN, before any connection is made. Tries for
 *   connect_timeout: an attempt that is refused or gets no answer is
 *   repeated every 250 ms; the device's answer ends it at once, and so does
 *   a key or TLS failure (never retried). Returns a handle (> 0), or
 *   PEERLINK_ERR_UNKNOWN_DID, _NO_PIN, _KEY_MISMATCH (the key is not the
 *   pinned one, or the certificate does not name did), _TLS (the handshake
 *   failed), _CLIENT_REFUSED (the device does not accept this client's
 *   key, or wants one and there is none), _NO_IDENTITY (the directory's
 *   client identity is unusable), _TLS_MISMATCH (one side has tls=off), _WRONG_DEVICE,
 *   _DEVICE_BUSY, _VERSION (the device's refusal), _UNREACHABLE (nothing
 *   answered), _TIME_OUT (connected, no answer in time), _BREAK
 *   (cancelled). Every key and TLS failure is logged on stderr, one line
 *   starting "PeerLink: ", with or without PEERLINK_DEBUG.
 * Connect_Break: cancels the Connect calls in progress on the calling
 *   thread only. Calls on other threads are never affected, so ending one
 *   connection (Connect_Break then Close, on that connection's thread)
 *   cannot make another connection's Connect fail, to the same DID or
 *   another. Across threads, only DeInitialize cancels Connect.
 * Listen(did, timeoutSec, port, flag, licence): device side. Binds
 *   listen=host:port (or host:`port` when port is not 0; 0.0.0.0 when there
 *   is no listen= key) on the first call; the socket stays open across
 *   calls, and clients arriving between calls wait in its backlog. Returns
 *   the next session whose hello names did, refusing hellos for other DIDs
 *   while it waits; PEERLINK_ERR_TIME_OUT after timeoutSec (0: no limit);
 *   PEERLINK_ERR_BREAK on Listen_Break; PEERLINK_ERR_LISTEN_FAILED when the
 *   address cannot be bound; PEERLINK_ERR_NO_IDENTITY with TLS on and no
 *   identity=. Clients of the other TLS mode are refused and dropped while
 *   it waits, as are clients whose TLS handshake fails (each logged).
 *   Connections whose hello has not come yet are pending, and bounded: 256
 *   in all and 8 from one source address; a newcomer over a bound displaces
 *   the oldest pending connection of its own address (or, over the total,
 *   of the address holding the most), whose client sees the link drop and
 *   retries. A pending connection is dropped 10 s after accept (TLS
 *   handshake and hello together) or past 32 KiB received without a whole
 *   hello. These drops are counted in one line "PeerLink: pending
 *   connections dropped: ..." at most every 10 s. flag and licence are not
 *   used.
 * Listen_Break: every Listen waiting at that moment returns PEERLINK_ERR_BREAK.
 * SetClientRefusedCallback(fn, user): device side. fn(from, fingerprint,
 *   relayed, user) is called for every client refused for its key (fingerprint ""
 *   when it presented none), on the transport's listener thread, after the
 *   log line; it must return quickly and must not call DeInitialize or
 *   SetClientRefusedCallback. fn NULL removes it; once this returns, no call
 *   of the previous fn is in progress. Needs no Initialize and outlives
 *   DeInitialize. Returns 0.
 * ReloadAuthorizedClients: reads the authorized_clients file again now
 *   (logged). 0, also when there is no such file configured;
 *   PEERLINK_ERR_INVALID_INIT when it is unusable (then nobody is accepted);
 *   PEERLINK_ERR_NOT_INITIALIZED.
 * Write(s, ch, buf, len): never blocks; takes the whole buffer or nothing
 *   and returns len. The bytes of one Write are never interleaved with
 *   another's on the same channel. PEERLINK_ERR_QUEUE_FULL when the
 *   channel's unsent bytes would pass 16 MiB, or when all channels of the
 *   session together would hold more than 24 MiB, each Write counted as its
 *   length plus 64 bytes (so a peer that grants no credit holds one session
 *   to that, whatever it makes the application answer).
 * Read(s, ch, buf, *size, timeoutMs): waits until *size bytes are placed
 *   (timeoutMs -1: no limit, 0: no wait), consuming bytes as they arrive.
 *   Returns 0 with all *size bytes; otherwise the failure code with *size
 *   set to the bytes it did place (PEERLINK_ERR_TIME_OUT, or the session's
 *   code once the buffered bytes are used up).
 * Check_Buffer: *writeSize = bytes taken by Write and not yet handed to the
 *   socket (including those waiting for credit); *readSize = bytes waiting
 *   for Read. Either pointer may be null. Still 0 after the session ended
 *   while that channel has bytes to read.
 * Wait(s, readMask, writeMask, writeLimit, timeoutMs, *ready): waits on
 *   several channels of one session at once: until a channel in readMask
 *   (bit n: channel n) has bytes to read, or one in writeMask has at most
 *   writeLimit bytes unsent (Check_Buffer's writeSize), or the session ends;
 *   timeoutMs as Read's (-1 no limit, 0 no wait). 0 with *ready (may be
 *   null) holding the channels that are ready, bits 0..7 to read and bits
 *   8..15 with room; PEERLINK_ERR_TIME_OUT; PEERLINK_ERR_INVALID_ARG for two
 *   empty masks; the session's code once it has ended and no channel in
 *   readMask holds bytes. The agent library never calls it (a stand-in
 *   transport need not offer it); the device program does.
 * Check(s, info): 0 while healthy, else the code that ended the session
 *   (a TLS record that fails its integrity check ends it with
 *   PEERLINK_ERR_PROTOCOL; nothing of that record or after it is read);
 *   fills info (may be null) either way.
 * Close: flushes what is queued (up to 2 s), sends a close frame, waits for
 *   the link to end; the peer sees PEERLINK_ERR_FINAL after its buffered
 *   bytes. ForceClose: ends at once. After either, the handle is refused
 *   (PEERLINK_ERR_INVALID_SESSION) and its value is not handed out again
 *   for about two thousand million sessions.
 * Setting PEERLINK_DEBUG=1 in the environment prints rare diagnostic lines
 * on stderr (besides the always-on "PeerLink: " lines about TLS, keys and
 * identities); nothing is ever written to stdout.
 */
/* A client refused for its key: where it came from, its key's fingerprint
 * ("" when it presented none), and whether it came through a TURN relay
 * (relayed 1: from is the relayed address, which the TURN server's other
 * clients share but for its port). */
typedef void (*PeerLink_ClientRefusedFn)(const st_PeerLink_SockAddr *from, const char *fingerprint,
                                         int8_t relayed, void *user);

PEERLINK_API uint32_t PeerLink_GetAPIVersion(void);
PEERLINK_API int32_t PeerLink_Initialize(const char *initString);
PEERLINK_API int32_t PeerLink_DeInitialize(void);
PEERLINK_API int32_t PeerLink_NetworkDetect(st_PeerLink_NetInfo *netInfo, uint16_t port);
PEERLINK_API int32_t PeerLink_NetworkDetectByServer(st_PeerLink_NetInfo *netInfo, uint16_t port,
                                                    const char *serverString);
PEERLINK_API int32_t PeerLink_QueryDID(const char *name, char *did, int32_t didSize);
PEERLINK_API int32_t PeerLink_Share_Bandwidth(int8_t on);
PEERLINK_API int32_t PeerLink_Listen(const char *did, uint32_t timeoutSec, uint16_t port,
                                     int8_t flag, const char *licence);
PEERLINK_API int32_t PeerLink_Listen_Break(void);
PEERLINK_API int32_t PeerLink_LoginStatus_Check(int8_t *status);
PEERLINK_API int32_t PeerLink_Connect(const char *did, int8_t flag, uint16_t port);
PEERLINK_API int32_t PeerLink_ConnectByServer(const char *did, int8_t flag, uint16_t port,
                                              const char *serverString);
PEERLINK_API int32_t PeerLink_Connect_Break(void);
PEERLINK_API int32_t PeerLink_Check(int32_t session, st_PeerLink_SessionInfo *info);
PEERLINK_API int32_t PeerLink_Close(int32_t session);
PEERLINK_API int32_t PeerLink_ForceClose(int32_t session);
PEERLINK_API int32_t PeerLink_Write(int32_t session, uint8_t channel, const char *buffer,
                                    int32_t length);
PEERLINK_API int32_t PeerLink_Read(int32_t session, uint8_t channel, char *buffer, int32_t *size,
                                   int32_t timeoutMs);
PEERLINK_API int32_t PeerLink_Check_Buffer(int32_t session, uint8_t channel, uint32_t *writeSize,
                                           uint32_t *readSize);
PEERLINK_API int32_t PeerLink_Wait(int32_t session, uint8_t readMask, uint8_t writeMask,
                                   uint32_t writeLimit, int32_t timeoutMs, uint16_t *ready);
PEERLINK_API int32_t PeerLink_SetClientRefusedCallback(PeerLink_ClientRefusedFn fn, void *user);
PEERLINK_API int32_t PeerLink_ReloadAuthorizedClients(void);

#ifdef __cplusplus
}
#endif

#endif /* PEERLINK_API_H */

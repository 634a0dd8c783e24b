// Exported PeerLink_* functions: initialisation, the handle table, Connect
// (client side) and Listen (device side).
//
// DESIGN
// - State lock gMu guards: the initialised flag and epoch, the parsed
//   configuration, the handle table, the registry of Connect calls in
//   progress. It is held only for lookups and table edits, never across a
//   system call or a wait.
// - Handles: (generation << 10) | slot, slot 1..1023, generation 1..2^21-1,
//   so a handle is positive and never 0. Slots are handed out round-robin and
//   each reuse bumps the slot's generation: a closed handle is refused with
//   PEERLINK_ERR_INVALID_SESSION and its value comes back only after some two
//   thousand million sessions. Generations survive DeInitialize.
// - Connect runs on the caller's thread: non-blocking connect and hello
//   exchange, every wait a Poll of at most kSlice so a cancel is seen soon.
//   Connect_Break cancels only the Connect calls of the calling thread;
//   DeInitialize cancels all of them.
// - Listen: one listener thread per process (started by the first Listen,
//   ended by DeInitialize) owns the listening socket and the connections
//   whose hello is not read yet (pending: bounded in number, per source,
//   in time and in bytes; see "device side" below). It accepts only while
//   some Listen is waiting, so between calls new clients wait in the kernel
//   backlog. Lock order: Listener::mu before gMu. Listen callers wait on
//   Listener::cv.
// - TLS: Initialize builds the TLS contexts (the device's from identity=)
//   and they stay fixed until DeInitialize. Connect runs the client
//   handshake and the pin and DID checks on its own thread before the hello;
//   the listener thread runs each pending connection's handshake, without
//   blocking, beside the others. The TlsConn then moves into the session.
//   A first byte from the peer that cannot start a TLS record (or, on a
//   plain device, one that does) means the modes differ: the device answers
//   with a refusal in clear (reason 4) and drops the connection.
// - Client keys: the client presents the process's identity
//   (PEERLINK_CLIENT_IDENTITY, in the client context since Initialize) or
//   else the one the directory names (loaded by each attempt). A device
//   with authorized_clients refuses other keys inside the handshake (see
//   pl_tls.h); the listener logs the refusal and calls the device
//   program's hook under gRefusedMu, a lock of its own taken with no other
//   held (never l.mu nor gMu), so the hook may use the rest of the API but
//   DeInitialize and SetClientRefusedCallback.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <list>
#include <unordered_map>

#include "PeerLink_API.h"
#include "annotated_mutex.h"
#include "pl_config.h"
#include "pl_frame.h"
#include "pl_log.h"
#include "pl_os.h"
#include "pl_session.h"
#include "pl_session_api.h"
#include "pl_p2p.h"
#include "pl_tls.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static_assert(sizeof(st_PeerLink_SockAddr) == 16);
static_assert(sizeof(st_PeerLink_SessionInfo) == 84);
static_assert(offsetof(st_PeerLink_SessionInfo, RemoteAddr) == 4);
static_assert(offsetof(st_PeerLink_SessionInfo, MyLocalAddr) == 20);
static_assert(offsetof(st_PeerLink_SessionInfo, MyWanAddr) == 36);
static_assert(offsetof(st_PeerLink_SessionInfo, ConnectTime) == 52);
static_assert(offsetof(st_PeerLink_SessionInfo, DID) == 56);
static_assert(offsetof(st_PeerLink_SessionInfo, bCorD) == 80);
static_assert(offsetof(st_PeerLink_SessionInfo, bMode) == 81);

namespace pl {

std::atomic<bool> gDebug{false};

void DebugLine(const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "peerlink: %s\n", line);
}

namespace {

using std::chrono::milliseconds;

constexpr int kSlotBits = 10;
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr uint32_t kMaxGen = (1u << 21) - 1;
constexpr int kSlice = 50;                       // ms between cancel checks
constexpr auto kRetryEvery = milliseconds(250);  // Connect: pause between attempts
constexpr char kClientIdentityEnv[] = "PEERLINK_CLIENT_IDENTITY";

struct ConnectOp {
    std::thread::id thread;
    std::atomic<bool> cancel{false};
};

struct Slot {
    uint32_t gen = 0;
    std::shared_ptr<SessionApi> s;
};

struct State {
    qx::Mutex mu;
    bool initialized GUARDED_BY(mu) = false;
    uint64_t epoch GUARDED_BY(mu) = 0;  // bumped by Initialize and DeInitialize
    Config cfg GUARDED_BY(mu);
    Slot slots[kSlots] GUARDED_BY(mu);
    uint32_t nextSlot GUARDED_BY(mu) = 1;
    std::list<ConnectOp *> connects GUARDED_BY(mu);
    std::shared_ptr<TlsContext> tls GUARDED_BY(mu);  // null when tls=off
};

// Never destroyed: sessions may still run when the process exits.
State &G() {
    static State *s = new State;
    return *s;
}

std::shared_ptr<SessionApi> Find(int32_t h) {
    if (h <= 0) return nullptr;
    uint32_t idx = static_cast<uint32_t>(h) & (kSlots - 1);
    uint32_t gen = static_cast<uint32_t>(h) >> kSlotBits;
    if (idx == 0) return nullptr;
    State &g = G();
    qx::MutexLock lk(&g.mu);
    const Slot &s = g.slots[idx];
    return (s.s && s.gen == gen) ? s.s : nullptr;
}

std::shared_ptr<SessionApi> Remove(int32_t h) {
    if (h <= 0) return nullptr;
    uint32_t idx = static_cast<uint32_t>(h) & (kSlots - 1);
    uint32_t gen = static_cast<uint32_t>(h) >> kSlotBits;
    if (idx == 0) return nullptr;
    State &g = G();
    qx::MutexLock lk(&g.mu);
    Slot &s = g.slots[idx];
    if (!s.s || s.gen != gen) return nullptr;
    return std::move(s.s);
}

// Puts a started session in the table; on failure the caller closes it.
int32_t Insert(const std::shared_ptr<SessionApi> &sess, uint64_t epoch) {
    State &g = G();
    qx::MutexLock lk(&g.mu);
    if (!g.initialized || g.epoch != epoch) return PEERLINK_ERR_BREAK;
    for (uint32_t tries = 0; tries < kSlots - 1; ++tries) {
        uint32_t idx = g.nextSlot;
        g.nextSlot = idx + 1 == kSlots ? 1 : idx + 1;
        Slot &s = g.slots[idx];
        if (s.s) continue;
        s.gen = s.gen >= kMaxGen ? 1 : s.gen + 1;
        s.s = sess;
        return static_cast<int32_t>((s.gen << kSlotBits) | idx);
    }
    return PEERLINK_ERR_NO_RESOURCES;
}

int DeviceSessions() {
    State &g = G();
    qx::MutexLock lk(&g.mu);
    int n = 0;
    for (const Slot &s : g.slots) n += (s.s && s.s->IsDevice()) ? 1 : 0;
    return n;
}

template <class F>
int32_t Guarded(F f) {
    try {
        return f();
    } catch (...) {
        return PEERLINK_ERR_NO_RESOURCES;
    }
}

// ---- client side --------------------------------------------------------------

// Sends all of data before the deadline. 0, or a PEERLINK_ERR_* code.
int32_t SendAll(os::socket_t s, const uint8_t *data, size_t n, Clock::time_point deadline,
                const ConnectOp *op) {
    size_t off = 0;
    while (off < n) {
        if (op && op->cancel) return PEERLINK_ERR_BREAK;
        long r = os::Send(s, data + off, n - off);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        if (r != os::kWouldBlock) return PEERLINK_ERR_UNREACHABLE;
        auto now = Clock::now();
        if (now >= deadline) return PEERLINK_ERR_TIME_OUT;
        os::PollItem it{s, os::kOut, 0};
        os::Poll(&it, 1, kSlice);
    }
    return 0;
}

// Sends the ciphertext tls has ready.
int32_t FlushTls(os::socket_t s, TlsConn &tls, Clock::time_point deadline, const ConnectOp *op) {
    int32_t rc = SendAll(s, tls.OutData(), tls.OutPending(), deadline, op);
    if (rc == 0) tls.OutConsume(tls.OutPending());
    return rc;
}

// A TLS record starts with content type 22 (handshake) or 21 (alert) in
// the first flight; a PeerLink frame never does (types 1..8).
bool StartsTlsRecord(uint8_t first) {
    return first == 22 || first == 21;
}

// Reads until one whole frame is buffered (plaintext, through tls when not
// null). On success *f points into buf.
int32_t ReadFrame(os::socket_t s, TlsConn *tls, std::vector<uint8_t> &buf, ParsedFrame *f,
                  Clock::time_point deadline, const ConnectOp *op, const std::string &where) {
    for (;;) {
        ParseStatus st = ParseFrame(buf.data(), buf.size(), f);
        if (st == ParseStatus::kOk) return 0;
        if (st == ParseStatus::kError) return PEERLINK_ERR_PROTOCOL;
        if (op && op->cancel) return PEERLINK_ERR_BREAK;
        uint8_t tmp[4096];
        long r;
        if (tls != nullptr) {
            r = tls->Read(tmp, sizeof tmp);
            if (r > 0) {
                buf.insert(buf.end(), tmp, tmp + r);
                continue;
            }
            if (r == TlsConn::kFailed) {
                if (tls->RefusedByDevice(where)) return PEERLINK_ERR_CLIENT_REFUSED;
                NoticeLine(
                    "a TLS record from the device was rejected before the session "
                    "started (%s)",
                    tls->FailureText().c_str());
                return PEERLINK_ERR_TLS;
            }
            if (r < 0) return PEERLINK_ERR_UNREACHABLE;  // the device ended TLS: it dropped us
            uint8_t *dst = tls->InSpace(sizeof tmp);
            r = dst ? os::Recv(s, dst, sizeof tmp) : os::kIoError;
            if (r > 0) {
                tls->InCommit(static_cast<size_t>(r));
                continue;
            }
        } else {
            r = os::Recv(s, tmp, sizeof tmp);
            if (r > 0) {
                buf.insert(buf.end(), tmp, tmp + r);
                continue;
            }
        }
        if (r == 0 || r == os::kIoError) return PEERLINK_ERR_UNREACHABLE;
        auto now = Clock::now();
        if (now >= deadline) return PEERLINK_ERR_TIME_OUT;
        os::PollItem it{s, os::kIn, 0};
        os::Poll(&it, 1, kSlice);
    }
}

// The client's TLS handshake, then the device checks. 0 or a code; every
// failure but a dropped link is logged.
int32_t ClientTls(os::socket_t s, TlsConn &tls, const std::string &did, const uint8_t pin[32],
                  const std::string &where, Clock::time_point deadline, const ConnectOp &op) {
    bool sawByte = false;
    for (;;) {
        TlsConn::Step step = tls.Handshake();
        if (step == TlsConn::Step::kDone) return tls.VerifyDevice(did, pin, where);
        if (step == TlsConn::Step::kFailed) {
            if (tls.RefusedByDevice(where)) return PEERLINK_ERR_CLIENT_REFUSED;
            NoticeLine("device %s: the TLS handshake failed: %s", where.c_str(),
                       tls.FailureText().c_str());
            return PEERLINK_ERR_TLS;
        }
        if (int32_t rc = FlushTls(s, tls, deadline, &op)) return rc;
        if (op.cancel) return PEERLINK_ERR_BREAK;
        uint8_t *dst = tls.InSpace(16384);
        long r = dst ? os::Recv(s, dst, 16384) : os::kIoError;
        if (r > 0) {
            if (!sawByte && !StartsTlsRecord(dst[0])) {
                NoticeLine("device %s does not run TLS (it has tls=off)", where.c_str());
                return PEERLINK_ERR_TLS_MISMATCH;
            }
            sawByte = true;
            tls.InCommit(static_cast<size_t>(r));
            continue;
        }
        if (r == 0 || r == os::kIoError) return PEERLINK_ERR_UNREACHABLE;
        auto now = Clock::now();
        if (now >= deadline) return PEERLINK_ERR_TIME_OUT;
        os::PollItem it{s, os::kIn, 0};
        os::Poll(&it, 1, kSlice);
    }
}

// One attempt, speaking protocol `version`. A session handle, a device
// answer (final), or a cause to retry on (PEERLINK_ERR_UNREACHABLE,
// PEERLINK_ERR_REFUSED, PEERLINK_ERR_TIME_OUT, PEERLINK_ERR_BREAK).
int32_t Attempt(const Config &cfg, const TlsContext *tlsCtx, const std::string &did,
                const HostPort &hp, const uint8_t pin[32], const std::string &clientIdentity,
                uint16_t version, Clock::time_point deadline, ConnectOp &op, uint64_t epoch) {
    os::Endpoint ep;
    if (!os::ResolveIpv4(hp.host, hp.port, &ep)) return PEERLINK_ERR_UNREACHABLE;
    os::socket_t s = os::TcpSocket();
    if (s == os::kNoSocket) return PEERLINK_ERR_NO_RESOURCES;
    int32_t rc = 0;
    int err = 0;
    int st = os::ConnectStart(s, ep, &err);
    while (st == 1) {
        if (op.cancel) {
            rc = PEERLINK_ERR_BREAK;
            break;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            rc = PEERLINK_ERR_UNREACHABLE;
            break;
        }
        os::PollItem it{s, os::kOut, 0};
        int left =
            static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count()) + 1;
        if (os::Poll(&it, 1, std::min(kSlice, left)) > 0) {
            err = os::ConnectResult(s);
            st = err == 0 ? 0 : -1;
        }
    }
    if (rc == 0 && st != 0)
        rc = os::IsConnectionRefused(err) ? PEERLINK_ERR_REFUSED : PEERLINK_ERR_UNREACHABLE;
    std::vector<uint8_t> buf;
    ParsedFrame f;
    std::unique_ptr<TlsConn> tls;
    const std::string where = did + " at " + hp.host + ":" + std::to_string(hp.port);
    if (rc == 0) {
        os::SetNoDelay(s);
        if (tlsCtx != nullptr) {
            tls = TlsConn::NewClient(tlsCtx->Client(), did);
            rc = tls ? 0 : PEERLINK_ERR_NO_RESOURCES;
            if (rc == 0 && !clientIdentity.empty()) rc = tls->UseIdentity(clientIdentity);
            if (rc == 0) rc = ClientTls(s, *tls, did, pin, where, deadline, op);
        }
    }
    if (rc == 0) {
        std::vector<uint8_t> hello;
        AppendHello(hello, kHello, version, cfg.windowBytes, did);
        if (tls) {
            rc = tls->Write(hello.data(), hello.size()) ? FlushTls(s, *tls, deadline, &op)
                                                        : PEERLINK_ERR_TLS;
        } else {
            rc = SendAll(s, hello.data(), hello.size(), deadline, &op);
        }
    }
    if (rc == 0) rc = ReadFrame(s, tls.get(), buf, &f, deadline, &op, where);
    if (rc == PEERLINK_ERR_PROTOCOL && !tls && !buf.empty() && StartsTlsRecord(buf[0])) {
        NoticeLine("device %s runs TLS and this side has tls=off", where.c_str());
        rc = PEERLINK_ERR_TLS_MISMATCH;
    }
    HelloInfo acc;
    if (rc == 0) {
        if (f.h.type == kHelloRefuse) {
            uint8_t reason = f.payload[0];
            rc = reason == kRefuseBusy      ? PEERLINK_ERR_DEVICE_BUSY
                 : reason == kRefuseVersion ? PEERLINK_ERR_VERSION
                 : reason == kRefuseTlsMode ? PEERLINK_ERR_TLS_MISMATCH
                                            : PEERLINK_ERR_WRONG_DEVICE;
            if (rc == PEERLINK_ERR_TLS_MISMATCH)
                NoticeLine("device %s runs TLS and this side has tls=off", where.c_str());
        } else if (f.h.type != kHelloAccept || !ParseHello(f.payload, f.h.length, &acc)) {
            rc = PEERLINK_ERR_PROTOCOL;
        } else if (acc.version != version) {
            rc = PEERLINK_ERR_VERSION;
        } else if (acc.did != did) {
            rc = PEERLINK_ERR_WRONG_DEVICE;
        }
    }
    if (rc != 0) {
        os::Close(s);
        return rc;
    }
    SessionParams p;
    p.sock = s;
    p.isDevice = false;
    p.did = did;
    p.ownWindow = cfg.windowBytes;
    p.peerWindow = acc.window;
    p.growWindows = acc.version >= 2;
    p.keepaliveMs = cfg.keepaliveSec * 1000;
    p.timeoutMs = cfg.timeoutSec * 1000;
    p.initialIn.assign(buf.begin() + static_cast<std::ptrdiff_t>(f.total), buf.end());
    p.tls = std::move(tls);
    auto sess = std::make_shared<Session>(std::move(p));
    if (!sess->Start()) return PEERLINK_ERR_NO_RESOURCES;  // the destructor closes s
    int32_t h = Insert(TcpSessionApi(sess), epoch);
    if (h < 0) sess->Close(false);
    return h;
}

// A device the directory names by DID alone ("DID p2p FP"): one attempt
// through the rendezvous (pl_p2p.h). The broker, STUN and TURN settings come
// from the directory, else from the init text.
int32_t ConnectP2p(const Config &cfg, const PeerEntry &e, Clock::time_point deadline, ConnectOp &op,
                   uint64_t epoch) {
    if (!DecodeFingerprint(e.pin, nullptr)) {
        NoticeLine("device %s: %s (the peer-to-peer path always checks the device's key)",
                   e.did.c_str(),
                   e.pinMalformed ? "the fingerprint in the directory is malformed"
                                  : "no key pinned for it (the directory's third column)");
        return PEERLINK_ERR_NO_PIN;
    }
    P2pSettings ps;
    std::string err;
    if (!DirP2pSettings(cfg, &ps, &err)) {
        NoticeLine("%s", err.c_str());
        return PEERLINK_ERR_INVALID_INIT;
    }
    if (ps.brokerUrls.empty()) {
        ps.brokerUrls = cfg.p2p.brokerUrls;
        if (ps.brokerCa.empty()) ps.brokerCa = cfg.p2p.brokerCa;
        if (ps.brokerCredentials.empty()) ps.brokerCredentials = cfg.p2p.brokerCredentials;
    }
    if (ps.stun.empty()) ps.stun = cfg.p2p.stun;
    if (ps.turn.empty() && ps.turnCredentials.empty()) {
        ps.turn = cfg.p2p.turn;
        ps.turnCredentials = cfg.p2p.turnCredentials;
    }
    p2p::ConnectArgs a;
    a.did = e.did;
    a.pin = e.pin;
    if (!os::GetEnv(kClientIdentityEnv, &a.clientIdentityFile) || a.clientIdentityFile.empty())
        a.clientIdentityFile = DirClientIdentity(cfg);
    a.keepaliveSec = cfg.keepaliveSec;
    a.timeoutSec = cfg.timeoutSec;
    a.deadline = deadline;
    a.cancel = &op.cancel;
    std::shared_ptr<SessionApi> sess;
    int32_t rc = p2p::Connect(ps, a, &sess);
    if (rc != 0) return rc;
    int32_t h = Insert(sess, epoch);
    if (h < 0) sess->ForceClose();
    return h;
}

int32_t RunConnect(const Config &cfg, const TlsContext *tlsCtx, const std::string &did,
                   uint16_t port, ConnectOp &op, uint64_t epoch) {
    const auto deadline = Clock::now() + std::chrono::seconds(cfg.connectTimeoutSec);
    int32_t last = PEERLINK_ERR_UNREACHABLE;
    for (;;) {
        PeerEntry e;
        std::string dirErr;
        if (!LookupDid(cfg, did, &e, &dirErr)) {
            if (dirErr.empty()) return PEERLINK_ERR_UNKNOWN_DID;
            NoticeLine("%s", dirErr.c_str());
            return PEERLINK_ERR_INVALID_INIT;
        }
        if (e.p2p) return ConnectP2p(cfg, e, deadline, op, epoch);
        HostPort hp = e.addr;
        if (port != 0) hp.port = port;
        uint8_t pin[32] = {};
        if (tlsCtx != nullptr && !DecodeFingerprint(e.pin, pin)) {
            if (e.pinMalformed)
                NoticeLine("device %s: the fingerprint in the directory is malformed", did.c_str());
            else
                NoticeLine(
                    "device %s: no key pinned for it (give its fingerprint: "
                    "DID@host:port#FINGERPRINT or the directory's third column)",
                    did.c_str());
            return PEERLINK_ERR_NO_PIN;
        }
        // The process's client identity (PEERLINK_CLIENT_IDENTITY) is in the
        // context already; otherwise the directory may name one.
        std::string clientIdentity;
        if (tlsCtx != nullptr && !tlsCtx->HasClientIdentity())
            clientIdentity = DirClientIdentity(cfg);
        auto started = Clock::now();
        int32_t rc = Attempt(cfg, tlsCtx, did, hp, pin, clientIdentity, kProtocolVersion, deadline,
                             op, epoch);
        // A device of an older release refuses the newer hello: speak its
        // version (fixed windows) rather than fail.
        if (rc == PEERLINK_ERR_VERSION)
            rc = Attempt(cfg, tlsCtx, did, hp, pin, clientIdentity, kOldestProtocolVersion,
                         deadline, op, epoch);
        if (rc > 0) return rc;
        // Nothing there yet (a device starting late) is retried until the
        // deadline; the device's answer or a cancel is final.
        if (rc != PEERLINK_ERR_UNREACHABLE && rc != PEERLINK_ERR_REFUSED) return rc;
        last = rc;
        auto resume = std::min(started + kRetryEvery, deadline);
        while (Clock::now() < resume && !op.cancel)
            std::this_thread::sleep_for(
                std::min<Clock::duration>(resume - Clock::now(), milliseconds(kSlice)));
        if (op.cancel) return PEERLINK_ERR_BREAK;
        if (Clock::now() >= deadline) return last;
    }
}

// ---- device side --------------------------------------------------------------
//
// A connection is pending from accept until a Listen takes its hello (read
// after the TLS handshake, when TLS is on). It costs the TLS state of a
// handshake in progress and has proved nothing yet, so the listener bounds
// what pending connections can hold:
// - kMaxPending in all and kMaxPendingPerSource from one source address. A
//   busy device serves several agents and, after a restart, all of them
//   reconnecting within a second or two, some behind one NAT address; an
//   honest handshake lasts a round trip or two, so 8 at a time from one
//   address still pass dozens a second, and 256 in all leave room for 32
//   such addresses at once.
// - A newcomer over a bound replaces the oldest pending connection of its
//   own source (per-source bound) or of the source holding the most (total
//   bound). Whoever has waited longest without finishing is most likely
//   stalled, and a flood's sources hold the most, so stalled handshakes
//   cannot lock out an agent that comes after them (closing the newcomer
//   instead would let 8 stalled connections shut their address out for the
//   whole deadline, and 256 the device), and an agent from an address with
//   fewer pending is not the one to give way while another holds more.
// - kHandshakeDeadline from accept to a complete hello, and at most
//   kMaxPendingInput bytes received before it.
// A dropped connection's TLS state is freed at once, and after drops the
// allocator's free pages go back to the system (at most every kTrimEvery).
// Drops over the bounds and at the deadline are counted and reported in one
// line at most every kNoteEvery.
constexpr size_t kMaxPending = 256;
constexpr size_t kMaxPendingPerSource = 8;
constexpr auto kHandshakeDeadline = std::chrono::seconds(10);
constexpr size_t kMaxPendingInput = 32 * 1024;
constexpr auto kTrimEvery = std::chrono::seconds(1);
constexpr auto kNoteEvery = std::chrono::seconds(10);
// The kernel queue in front of the listener: a burst of connections waits
// there (not refused, not left to SYN retries) until the listener takes it,
// kAcceptsPerPass at a time between reads of the pending ones.
constexpr int kListenBacklog = 1024;
constexpr int kAcceptsPerPass = 256;

struct Waiter {
    std::string did;
    int32_t result = 0;
    bool done = false;
};

struct Pending {
    os::socket_t s = os::kNoSocket;
    std::unique_ptr<TlsConn> tls;  // TLS on: made when the first byte shows a TLS client
    bool tlsReady = false;         // the TLS handshake is done
    std::vector<uint8_t> in;       // plaintext
    Clock::time_point since;       // accepted
    uint32_t source = 0;           // the peer's address, network order (0: unknown)
    size_t received = 0;           // bytes read from the socket
    bool tooMuch = false;          // dropped for sending more than kMaxPendingInput
    bool ready = false;            // a whole hello is in `hello`
    HelloInfo hello;
    size_t helloEnd = 0;
};

// The pending connections, oldest first, and their count per source.
struct PendingSet {
    using It = std::list<Pending>::iterator;
    std::list<Pending> list;
    std::unordered_map<uint32_t, size_t> perSource;
    size_t freed = 0;  // connections dropped with their TLS state since the last trim

    void Add(Pending p) {
        ++perSource[p.source];
        list.push_back(std::move(p));
    }
    // Closes its socket, unless a session took it, and frees the rest.
    It Erase(It it) {
        auto c = perSource.find(it->source);
        if (--c->second == 0) perSource.erase(c);
        if (it->tls) ++freed;
        os::Close(it->s);
        return list.erase(it);
    }
    // The connection a newcomer from src replaces, or end() when there is
    // room for it.
    It Crowded(uint32_t src) {
        auto own = perSource.find(src);
        It it = list.begin();
        if (own != perSource.end() && own->second >= kMaxPendingPerSource) {
            while (it->source != src) ++it;
        } else if (list.size() >= kMaxPending) {
            size_t most = 0;
            for (auto &[a, n] : perSource) most = std::max(most, n);
            while (perSource.find(it->source)->second != most) ++it;
        } else {
            it = list.end();
        }
        return it;
    }
};

// Drops over the bounds and at the deadline, reported together at most
// every kNoteEvery.
struct DropNotes {
    size_t overBounds = 0, late = 0;
    uint32_t lastSource = 0;
    Clock::time_point next{};

    void Count(size_t &what, uint32_t source, Clock::time_point now) {
        ++what;
        lastSource = source;
        Report(now);
    }
    void Report(Clock::time_point now) {
        if (overBounds + late == 0 || now < next) return;
        const auto *a = reinterpret_cast<const uint8_t *>(&lastSource);
        using ull = unsigned long long;
        NoticeLine(
            "pending connections dropped: %llu over the bounds (%llu per source, %llu in all, %llu "
            "KiB before the hello), %llu without a hello after %llu s; the last from %u.%u.%u.%u",
            ull(overBounds), ull(kMaxPendingPerSource), ull(kMaxPending),
            ull(kMaxPendingInput / 1024), ull(late), ull(kHandshakeDeadline.count()), a[0], a[1],
            a[2], a[3]);
        overBounds = late = 0;
        next = now + kNoteEvery;
    }
};

struct Listener {
    qx::Mutex mu;
    qx::CondVar cv;
    std::thread thread GUARDED_BY(mu);
    bool stop GUARDED_BY(mu) = false;
    os::socket_t lfd GUARDED_BY(mu) = os::kNoSocket;
    os::Endpoint bound GUARDED_BY(mu){};
    std::list<Waiter *> waiters GUARDED_BY(mu);
    uint64_t breakGen GUARDED_BY(mu) = 0;
    Config cfg GUARDED_BY(mu);                       // copy taken when the thread starts
    std::shared_ptr<TlsContext> tls GUARDED_BY(mu);  // likewise; null when tls=off
    uint64_t epoch GUARDED_BY(mu) = 0;
    std::unique_ptr<os::Waker> waker;  // set before the thread starts, reset after it ends
    // Peer-to-peer sessions that came while no Listen for their DID waited.
    std::deque<std::shared_ptr<SessionApi>> p2pParked GUARDED_BY(mu);
};

Listener &L() {
    static Listener *l = new Listener;
    return *l;
}

std::string PeerText(os::socket_t s) {
    os::Endpoint ep;
    if (!os::PeerEndpoint(s, &ep)) return "?";
    const auto *a = reinterpret_cast<const uint8_t *>(&ep.addr);
    const auto *pt = reinterpret_cast<const uint8_t *>(&ep.port);
    char buf[32];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], (pt[0] << 8) | pt[1]);
    return buf;
}

// Sends what the pending connection's TLS has ready, without waiting.
// false: the link failed.
bool FlushPending(Pending &p) {
    while (p.tls && p.tls->OutPending() > 0) {
        long r = os::Send(p.s, p.tls->OutData(), p.tls->OutPending());
        if (r == os::kWouldBlock) return true;
        if (r < 0) return false;
        p.tls->OutConsume(static_cast<size_t>(r));
    }
    return true;
}

// The device program's hook for refused client keys (PeerLink_SetClientRefusedCallback).
// gRefusedMu is held while the hook runs, so replacing it waits for a call
// in progress.
qx::Mutex gRefusedMu;
PeerLink_ClientRefusedFn gRefusedFn GUARDED_BY(gRefusedMu) = nullptr;
void *gRefusedUser GUARDED_BY(gRefusedMu) = nullptr;

// A client whose key is not authorized (or who has none): one log line, the
// hook, and the connection is dropped by the caller. What the client sent
// after its certificate is read away first, so that closing sends a FIN
// behind the alert rather than a reset that could overtake it.
void ReportRefusedClient(Pending &p, const std::string &clientKey) {
    const std::string from = PeerText(p.s);
    if (clientKey.empty())
        NoticeLine("client at %s presented no client key: refused (authorized clients only)",
                   from.c_str());
    else
        NoticeLine("client at %s: key SHA256 %s is not an authorized client: refused", from.c_str(),
                   clientKey.c_str());
    uint8_t sink[4096];
    for (int i = 0; i < 16 && os::Recv(p.s, sink, sizeof sink) > 0; ++i) {
    }
    os::Endpoint ep;
    st_PeerLink_SockAddr addr{};
    if (os::PeerEndpoint(p.s, &ep)) {
        addr.sin_family = os::kFamilyIPv4;
        addr.sin_port = ep.port;
        addr.sin_addr = ep.addr;
    }
    qx::MutexLock lk(&gRefusedMu);
    if (gRefusedFn != nullptr) gRefusedFn(&addr, clientKey.c_str(), 0, gRefusedUser);
}

// Answers with a refusal (inside TLS once it is up, else in clear) and
// drops the connection.
void Refuse(Pending &p, uint8_t reason) {
    std::vector<uint8_t> out;
    AppendRefuse(out, reason);
    if (p.tls && p.tlsReady) {
        if (p.tls->Write(out.data(), out.size())) {
            p.tls->Shutdown();
            FlushPending(p);  // best effort: a few dozen bytes fit a fresh socket
        }
    } else {
        os::Send(p.s, out.data(), out.size());  // best effort: the socket is fresh, 9 bytes fit
    }
    os::Close(p.s);
    p.s = os::kNoSocket;
}

// Answers a complete hello. Returns false when it must stay parked (nobody
// is listening).
bool Dispatch(Listener &l, Pending &p) REQUIRES(l.mu) {
    if (l.waiters.empty()) return false;
    if (!SpokenVersion(p.hello.version)) {
        Refuse(p, kRefuseVersion);
        return true;
    }
    // A Listen that already has its session stays in the list until its
    // caller wakes: a hello for its DID then waits for that caller's next
    // Listen rather than being refused as unknown.
    Waiter *w = nullptr;
    bool known = false;
    for (Waiter *x : l.waiters) {
        if (x->did != p.hello.did) continue;
        known = true;
        if (!x->done) w = x;
    }
    if (w == nullptr) {
        if (known) return false;
        Refuse(p, kRefuseUnknownDid);
        return true;
    }
    if (DeviceSessions() >= l.cfg.maxSessions) {
        Refuse(p, kRefuseBusy);
        return true;
    }
    SessionParams sp;
    sp.sock = p.s;
    sp.isDevice = true;
    sp.did = p.hello.did;
    sp.ownWindow = l.cfg.windowBytes;
    sp.peerWindow = p.hello.window;
    sp.growWindows = p.hello.version >= 2;
    sp.keepaliveMs = l.cfg.keepaliveSec * 1000;
    sp.timeoutMs = l.cfg.timeoutSec * 1000;
    // The accept speaks the client's version: an older client keeps fixed windows.
    AppendHello(sp.initialOut, kHelloAccept, p.hello.version, l.cfg.windowBytes, p.hello.did);
    sp.initialIn.assign(p.in.begin() + static_cast<std::ptrdiff_t>(p.helloEnd), p.in.end());
    sp.tls = std::move(p.tls);
    p.s = os::kNoSocket;  // the session owns it now
    auto sess = std::make_shared<Session>(std::move(sp));
    int32_t h = sess->Start() ? Insert(TcpSessionApi(sess), l.epoch) : PEERLINK_ERR_NO_RESOURCES;
    if (h < 0) {
        sess->Close(false);
        return true;  // the client sees the link drop and retries
    }
    w->result = h;
    w->done = true;
    l.cv.NotifyAll();
    return true;
}

// ---- device side, peer-to-peer ---------------------------------------------------

constexpr size_t kMaxP2pParked = 16;

// A session the peer-to-peer path made: to the Listen waiting for its DID,
// else parked for the next one. false: not taken (the caller closes it).
bool DeliverP2p(std::shared_ptr<SessionApi> sess) {
    Listener &l = L();
    st_PeerLink_SessionInfo info{};
    sess->Check(&info);
    qx::MutexLock lk(&l.mu);
    if (l.stop || !l.thread.joinable()) return false;
    if (DeviceSessions() + static_cast<int>(l.p2pParked.size()) >= l.cfg.maxSessions) {
        NoticeLine("peer-to-peer client: refused, max_sessions (%d) reached", l.cfg.maxSessions);
        return false;
    }
    for (Waiter *w : l.waiters) {
        if (w->done || w->did != info.DID) continue;
        int32_t h = Insert(sess, l.epoch);
        if (h < 0) return false;
        w->result = h;
        w->done = true;
        l.cv.NotifyAll();
        return true;
    }
    if (l.p2pParked.size() >= kMaxP2pParked) return false;
    l.p2pParked.push_back(std::move(sess));
    return true;
}

// The device's client-key policy on the peer-to-peer path: the same list,
// log lines and refusal hook as the TLS path.
bool AcceptP2pClient(const std::shared_ptr<TlsContext> &tls, const std::string &fp,
                     const st_PeerLink_SockAddr &from, bool relayed) {
    AuthorizedClients *list = tls ? tls->Authorized() : nullptr;
    if (list == nullptr) return true;
    uint8_t raw[32];
    std::string name;
    if (DecodeFingerprint(fp, raw) && list->Find(raw, &name)) return true;
    const auto *a = reinterpret_cast<const uint8_t *>(&from.sin_addr);
    const auto *pt = reinterpret_cast<const uint8_t *>(&from.sin_port);
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], (pt[0] << 8) | pt[1]);
    if (fp.empty())
        NoticeLine("client at %s presented no client key: refused (authorized clients only)", text);
    else
        NoticeLine("client at %s: key SHA256 %s is not an authorized client: refused", text,
                   fp.c_str());
    qx::MutexLock lk(&gRefusedMu);
    if (gRefusedFn != nullptr) gRefusedFn(&from, fp.c_str(), relayed ? 1 : 0, gRefusedUser);
    return false;
}

// Starts the device's rendezvous endpoint when the init text has broker
// settings (once; later calls find it running). 0 or a code.
int32_t StartP2pDevice(const Config &cfg, const std::shared_ptr<TlsContext> &tls,
                       const std::string &did) {
    if (!cfg.p2p.HasBroker()) return 0;
    if (!cfg.tls || cfg.identityFile.empty()) {
        NoticeLine("the peer-to-peer path needs the device's identity (identity=PATH) and TLS");
        return PEERLINK_ERR_NO_IDENTITY;
    }
    p2p::DeviceArgs a;
    a.did = did;
    a.identityFile = cfg.identityFile;
    a.keepaliveSec = cfg.keepaliveSec;
    a.timeoutSec = cfg.timeoutSec;
    a.clientPolicy = [tls](const std::string &fp, const st_PeerLink_SockAddr &from,
                           bool relayed) { return AcceptP2pClient(tls, fp, from, relayed); };
    a.deliver = DeliverP2p;
    int32_t rc = p2p::StartDevice(cfg.p2p, a);
    // A build without the path still listens on TCP (the line said why).
    return rc == PEERLINK_ERR_NOT_SUPPORTED ? 0 : rc;
}

// A client that got this device's certificate and left before its hello:
// most often an agent that does not accept this device's key (it pins
// another key, or another device's), which it tells only itself by closing.
// One line each, at most kLeftLinesPer in kNoteEvery, the rest counted in
// the next one; the listener thread alone calls it.
constexpr int kLeftLinesPer = 10;

bool LeftInHandshake(const Pending &p) {
    static Clock::time_point windowEnd{};
    static int shown = 0;
    static unsigned long long hidden = 0;
    const auto now = Clock::now();
    if (now >= windowEnd) {
        windowEnd = now + kNoteEvery;
        shown = 0;
    }
    if (shown >= kLeftLinesPer) {
        ++hidden;
        return false;
    }
    ++shown;
    std::string more;
    if (hidden > 0) more = " (" + std::to_string(hidden) + " more such clients not shown)";
    hidden = 0;
    NoticeLine(
        "client at %s: the TLS handshake failed: it closed the connection after this device's "
        "certificate, before its hello: it may not accept this device's key (it pins another "
        "key or device)%s",
        PeerText(p.s).c_str(), more.c_str());
    return false;
}

// TLS on: moves the pending connection's ciphertext through the handshake
// and its plaintext into p.in. false: drop it.
bool ReadPendingTls(Pending &p, const TlsContext &ctx) {
    uint8_t tmp[2048];
    if (!p.tls) {
        long r = os::Recv(p.s, tmp, sizeof tmp);
        if (r == os::kWouldBlock) return true;
        if (r <= 0) return false;
        p.received += static_cast<size_t>(r);
        if (!StartsTlsRecord(tmp[0])) {
            NoticeLine("client at %s does not run TLS (it has tls=off): refused",
                       PeerText(p.s).c_str());
            Refuse(p, kRefuseTlsMode);
            return false;
        }
        p.tls = TlsConn::NewDevice(ctx.Device());
        uint8_t *dst = p.tls ? p.tls->InSpace(static_cast<size_t>(r)) : nullptr;
        if (dst == nullptr) return false;
        std::memcpy(dst, tmp, static_cast<size_t>(r));
        p.tls->InCommit(static_cast<size_t>(r));
    } else {
        uint8_t *dst = p.tls->InSpace(sizeof tmp);
        long r = dst ? os::Recv(p.s, dst, sizeof tmp) : os::kIoError;
        if (r == os::kWouldBlock) return true;
        if (r <= 0 && dst != nullptr && p.in.empty()) return LeftInHandshake(p);
        if (r <= 0) return false;
        p.tls->InCommit(static_cast<size_t>(r));
        p.received += static_cast<size_t>(r);
        if (p.received > kMaxPendingInput) {
            p.tooMuch = true;
            return false;
        }
    }
    if (!p.tlsReady) {
        TlsConn::Step st = p.tls->Handshake();
        if (!FlushPending(p)) return false;
        if (st == TlsConn::Step::kMore) return true;
        std::string clientKey;
        if (st == TlsConn::Step::kFailed && p.tls->RefusedClient(&clientKey)) {
            ReportRefusedClient(p, clientKey);
            return false;
        }
        if (st == TlsConn::Step::kFailed || !p.tls->AlpnAgreed()) {
            NoticeLine("client at %s: the TLS handshake failed: %s", PeerText(p.s).c_str(),
                       st == TlsConn::Step::kFailed ? p.tls->FailureText().c_str()
                                                    : "no agreed protocol name");
            return false;
        }
        p.tlsReady = true;
    }
    // Only the hello is read here; what follows it stays in TLS for the session.
    while (!p.ready && p.in.size() < kHeaderSize + kHelloMaxPayload) {
        long n =
            p.tls->Read(tmp, std::min(sizeof tmp, kHeaderSize + kHelloMaxPayload - p.in.size()));
        if (n == 0) return true;
        if (n < 0 && p.in.empty()) return LeftInHandshake(p);
        if (n < 0) return false;
        p.in.insert(p.in.end(), tmp, tmp + n);
        ParsedFrame f;
        ParseStatus st = ParseFrame(p.in.data(), p.in.size(), &f);
        if (st == ParseStatus::kNeedMore) continue;
        if (st == ParseStatus::kError || f.h.type != kHello ||
            !ParseHello(f.payload, f.h.length, &p.hello))
            return false;
        p.ready = true;
        p.helloEnd = f.total;
    }
    return p.ready || p.in.size() < kHeaderSize + kHelloMaxPayload;
}

// Reads what has arrived on a pending connection. false: drop it.
bool ReadPending(Pending &p, const TlsContext *ctx) {
    if (ctx != nullptr) return ReadPendingTls(p, *ctx);
    uint8_t tmp[2048];
    long r = os::Recv(p.s, tmp, sizeof tmp);
    if (r == os::kWouldBlock) return true;
    if (r <= 0) return false;
    p.in.insert(p.in.end(), tmp, tmp + r);
    if (p.ready) return true;
    if (StartsTlsRecord(p.in[0])) {
        NoticeLine("client at %s runs TLS and this device has tls=off: refused",
                   PeerText(p.s).c_str());
        Refuse(p, kRefuseTlsMode);
        return false;
    }
    ParsedFrame f;
    ParseStatus st = ParseFrame(p.in.data(), p.in.size(), &f);
    if (st == ParseStatus::kNeedMore) return p.in.size() < kHeaderSize + kHelloMaxPayload;
    if (st == ParseStatus::kError || f.h.type != kHello ||
        !ParseHello(f.payload, f.h.length, &p.hello))
        return false;
    p.ready = true;
    p.helloEnd = f.total;
    return true;
}

void ListenerMain() {
    Listener &l = L();
    PendingSet pending;
    DropNotes notes;
    auto nextTrim = Clock::now();
    for (;;) {
        std::vector<os::PollItem> items;
        std::shared_ptr<TlsContext> tls;
        {
            qx::MutexLock lk(&l.mu);
            if (l.stop) break;
            for (auto it = pending.list.begin(); it != pending.list.end();)
                it = it->ready && Dispatch(l, *it) ? pending.Erase(it) : std::next(it);
            items.push_back({l.waker->Handle(), os::kIn, 0});
            if (!l.waiters.empty() && l.lfd != os::kNoSocket) items.push_back({l.lfd, os::kIn, 0});
            tls = l.tls;
        }
        size_t firstPending = items.size();
        for (const Pending &p : pending.list) {
            bool out = p.tls && p.tls->OutPending() > 0;
            // A complete hello waits for a Listen: nothing more is read meanwhile.
            short ev = static_cast<short>((p.ready ? 0 : os::kIn) | (out ? os::kOut : 0));
            items.push_back({p.s, ev, 0});
        }
        os::Poll(items.data(), items.size(), 500);
        if (items[0].revents) l.waker->Drain();
        size_t i = firstPending;
        auto now = Clock::now();
        for (auto it = pending.list.begin(); it != pending.list.end(); ++i) {
            bool keep = now - it->since < kHandshakeDeadline;
            if (!keep && !it->ready) notes.Count(notes.late, it->source, now);
            if (keep && (items[i].revents & os::kOut)) keep = FlushPending(*it);
            if (keep && (items[i].revents & (os::kIn | os::kErr)))
                keep = ReadPending(*it, tls.get());
            if (it->tooMuch) notes.Count(notes.overBounds, it->source, now);
            if (keep && it->tls) it->tls->ReleaseIdleBuffers();
            it = keep ? std::next(it) : pending.Erase(it);
        }
        if (firstPending == 2 && items[1].revents) {
            for (int n = 0; n < kAcceptsPerPass; ++n) {
                os::socket_t s = os::Accept(items[1].s);
                if (s == os::kNoSocket) break;
                Pending p;
                p.s = s;
                p.since = now;
                os::Endpoint peer;
                if (os::PeerEndpoint(s, &peer)) p.source = peer.addr;
                auto old = pending.Crowded(p.source);
                if (old != pending.list.end()) {
                    notes.Count(notes.overBounds, old->source, now);
                    pending.Erase(old);
                }
                os::SetNoDelay(s);
                pending.Add(std::move(p));
            }
        }
        notes.Report(now);
        if (pending.freed > 0 && now >= nextTrim) {
            os::ReleaseFreeMemory();
            pending.freed = 0;
            nextTrim = now + kTrimEvery;
        }
    }
    while (!pending.list.empty()) pending.Erase(pending.list.begin());
    notes.next = {};
    notes.Report(Clock::now());
}

void StopListener() {
    Listener &l = L();
    std::thread t;
    {
        qx::MutexLock lk(&l.mu);
        l.stop = true;
        l.breakGen++;
        if (l.waker) l.waker->Signal();
        t = std::move(l.thread);
        l.cv.NotifyAll();
    }
    if (t.joinable()) t.join();
    std::deque<std::shared_ptr<SessionApi>> parked;
    {
        qx::MutexLock lk(&l.mu);
        parked.swap(l.p2pParked);
    }
    for (auto &s : parked) s->ForceClose();
    qx::MutexLock lk(&l.mu);
    os::Close(l.lfd);
    l.lfd = os::kNoSocket;
    l.bound = {};
    l.waker.reset();
    l.tls.reset();
    l.stop = false;
}

bool ValidDidArg(const char *did) {
    return did != nullptr && ValidDid(did, strnlen(did, kMaxDidLen + 1));
}

}  // namespace
}  // namespace pl

using namespace pl;

extern "C" {

PEERLINK_API uint32_t PeerLink_GetAPIVersion(void) {
    return 0x01000000u;
}

PEERLINK_API int32_t PeerLink_Initialize(const char *initString) {
    return Guarded([&] {
        Config cfg;
        if (!ParseInit(initString, &cfg)) return PEERLINK_ERR_INVALID_INIT;
        State &g = G();
        qx::MutexLock lk(&g.mu);
        if (g.initialized) return PEERLINK_ERR_ALREADY_INITIALIZED;
        if (!os::Startup()) return PEERLINK_ERR_NO_RESOURCES;
        std::shared_ptr<TlsContext> tls;
        if (cfg.tls) {
            int32_t err = PEERLINK_ERR_NO_RESOURCES;
            TlsSetup setup;
            setup.identityFile = cfg.identityFile;
            setup.authorizedClientsFile = cfg.authorizedClientsFile;
            os::GetEnv(kClientIdentityEnv, &setup.clientIdentityFile);
            tls = TlsContext::Create(setup, &err);
            if (!tls) return err;
        } else {
            NoticeLine("TLS is off: sessions are not encrypted");
        }
        const char *dbg = std::getenv("PEERLINK_DEBUG");
        gDebug = dbg != nullptr && std::strcmp(dbg, "1") == 0;
        g.cfg = std::move(cfg);
        g.tls = std::move(tls);
        g.initialized = true;
        g.epoch++;
        return PEERLINK_ERR_OK;
    });
}

PEERLINK_API int32_t PeerLink_DeInitialize(void) {
    return Guarded([&] {
        State &g = G();
        std::vector<std::shared_ptr<SessionApi>> all;
        {
            qx::MutexLock lk(&g.mu);
            if (!g.initialized) return PEERLINK_ERR_NOT_INITIALIZED;
            g.initialized = false;
            g.tls.reset();  // sessions and Connect calls keep their own references
            g.epoch++;
            for (ConnectOp *op : g.connects) op->cancel = true;
            for (Slot &s : g.slots)
                if (s.s) all.push_back(std::move(s.s));
        }
        StopListener();
        for (auto &s : all) s->ForceClose();
        all.clear();
        p2p::Stop();
        StopListener();  // what the device endpoint delivered meanwhile
        return PEERLINK_ERR_OK;
    });
}

PEERLINK_API int32_t PeerLink_NetworkDetect(st_PeerLink_NetInfo *netInfo, uint16_t port) {
    return Guarded([&] {
        if (netInfo == nullptr) return PEERLINK_ERR_INVALID_ARG;
        std::memset(netInfo, 0, sizeof *netInfo);
        std::vector<uint32_t> addrs = os::Ipv4Interfaces();
        for (uint32_t a : addrs) {
            if (netInfo->AddrCount == PEERLINK_MAX_NET_ADDR) break;
            st_PeerLink_SockAddr &s = netInfo->LanAddr[netInfo->AddrCount++];
            s.sin_family = os::kFamilyIPv4;
            const uint8_t portBe[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
            std::memcpy(&s.sin_port, portBe, 2);
            s.sin_addr = a;
        }
        return PEERLINK_ERR_OK;
    });
}

PEERLINK_API int32_t PeerLink_NetworkDetectByServer(st_PeerLink_NetInfo *, uint16_t, const char *) {
    return PEERLINK_ERR_NOT_SUPPORTED;
}

PEERLINK_API int32_t PeerLink_QueryDID(const char *, char *, int32_t) {
    return PEERLINK_ERR_NOT_SUPPORTED;
}

PEERLINK_API int32_t PeerLink_Share_Bandwidth(int8_t) {
    return PEERLINK_ERR_NOT_SUPPORTED;
}

PEERLINK_API int32_t PeerLink_LoginStatus_Check(int8_t *status) {
    return Guarded([&] {
        if (status == nullptr) return PEERLINK_ERR_INVALID_ARG;
        {
            State &g = G();
            qx::MutexLock lk(&g.mu);
            if (!g.initialized) return PEERLINK_ERR_NOT_INITIALIZED;
        }
        return p2p::LoginStatus(status);
    });
}

PEERLINK_API int32_t PeerLink_ConnectByServer(const char *, int8_t, uint16_t, const char *) {
    return PEERLINK_ERR_NOT_SUPPORTED;
}

PEERLINK_API int32_t PeerLink_Connect(const char *did, int8_t, uint16_t port) {
    return Guarded([&] {
        if (!ValidDidArg(did)) return PEERLINK_ERR_INVALID_ARG;
        State &g = G();
        ConnectOp op;
        op.thread = std::this_thread::get_id();
        Config cfg;
        std::shared_ptr<TlsContext> tls;
        uint64_t epoch;
        std::list<ConnectOp *>::iterator me;
        {
            qx::MutexLock lk(&g.mu);
            if (!g.initialized) return PEERLINK_ERR_NOT_INITIALIZED;
            cfg = g.cfg;
            tls = g.tls;
            epoch = g.epoch;
            me = g.connects.insert(g.connects.end(), &op);
        }
        int32_t rc;
        try {
            rc = RunConnect(cfg, tls.get(), did, port, op, epoch);
        } catch (...) {
            rc = PEERLINK_ERR_NO_RESOURCES;
        }
        qx::MutexLock lk(&g.mu);
        g.connects.erase(me);
        return rc;
    });
}

PEERLINK_API int32_t PeerLink_Connect_Break(void) {
    State &g = G();
    qx::MutexLock lk(&g.mu);
    if (!g.initialized) return PEERLINK_ERR_NOT_INITIALIZED;
    for (ConnectOp *op : g.connects)
        if (op->thread == std::this_thread::get_id()) op->cancel = true;
    return PEERLINK_ERR_OK;
}

PEERLINK_API int32_t PeerLink_Listen(const char *did, uint32_t timeoutSec, uint16_t port, int8_t,
                                     const char *) {
    return Guarded([&] {
        if (!ValidDidArg(did)) return PEERLINK_ERR_INVALID_ARG;
        Config cfg;
        std::shared_ptr<TlsContext> tls;
        uint64_t epoch;
        {
            State &g = G();
            qx::MutexLock lk(&g.mu);
            if (!g.initialized) return PEERLINK_ERR_NOT_INITIALIZED;
            cfg = g.cfg;
            tls = g.tls;
            epoch = g.epoch;
        }
        if (tls && tls->Device() == nullptr) {
            NoticeLine("Listen needs the device's identity (identity=PATH), or tls=off");
            return PEERLINK_ERR_NO_IDENTITY;
        }
        std::string host = cfg.hasListen ? cfg.listen.host : "0.0.0.0";
        uint16_t p = port != 0 ? port : (cfg.hasListen ? cfg.listen.port : 0);
        // A device with broker settings may be reachable by DID alone (no TCP port).
        const bool tcp = p != 0 || !cfg.p2p.HasBroker();
        os::Endpoint want;
        if (tcp && (p == 0 || !os::ResolveIpv4(host, p, &want))) return PEERLINK_ERR_LISTEN_FAILED;

        Listener &l = L();
        qx::MutexLock lk(&l.mu);
        if (tcp &&
            (l.lfd == os::kNoSocket || l.bound.addr != want.addr || l.bound.port != want.port)) {
            if (l.lfd != os::kNoSocket && !l.waiters.empty()) return PEERLINK_ERR_LISTEN_FAILED;
            os::Close(l.lfd);
            std::string why;
            l.lfd = os::ListenTcp(want, kListenBacklog, &why);
            if (l.lfd == os::kNoSocket) {
                NoticeLine("cannot listen on %s:%u: %s", host.c_str(), unsigned{p}, why.c_str());
                return PEERLINK_ERR_LISTEN_FAILED;
            }
            l.bound = want;
        }
        if (!l.thread.joinable()) {
            l.waker = std::make_unique<os::Waker>();
            if (!l.waker->Ok()) return PEERLINK_ERR_NO_RESOURCES;
            l.cfg = cfg;
            l.tls = tls;
            l.epoch = epoch;
            l.thread = std::thread(ListenerMain);
        }
        if (cfg.p2p.HasBroker()) {
            lk.Unlock();  // the endpoint's start may wait; DeliverP2p takes l.mu
            int32_t rc = StartP2pDevice(cfg, tls, did);
            if (rc != 0) return rc;
            lk.Lock();
            if (!l.thread.joinable()) return PEERLINK_ERR_BREAK;  // DeInitialize meanwhile
        }
        Waiter w;
        w.did = did;
        auto me = l.waiters.insert(l.waiters.end(), &w);
        for (auto it = l.p2pParked.begin(); it != l.p2pParked.end(); ++it) {
            st_PeerLink_SessionInfo info{};
            (*it)->Check(&info);
            if (did != info.DID) continue;
            std::shared_ptr<SessionApi> sess = std::move(*it);
            l.p2pParked.erase(it);
            w.result = Insert(sess, l.epoch);
            w.done = true;
            if (w.result < 0) {
                lk.Unlock();
                sess->ForceClose();
                lk.Lock();
            }
            break;
        }
        const uint64_t gen = l.breakGen;
        l.waker->Signal();
        auto pred = [&]() REQUIRES(l.mu) { return w.done || l.breakGen != gen; };
        if (timeoutSec == 0)
            l.cv.Wait(l.mu, pred);
        else
            l.cv.WaitFor(l.mu, std::chrono::seconds(timeoutSec), pred);
        l.waiters.erase(me);
        if (w.done) return w.result;
        return l.breakGen != gen ? PEERLINK_ERR_BREAK : PEERLINK_ERR_TIME_OUT;
    });
}

PEERLINK_API int32_t PeerLink_Listen_Break(void) {
    Listener &l = L();
    qx::MutexLock lk(&l.mu);
    l.breakGen++;
    l.cv.NotifyAll();
    return PEERLINK_ERR_OK;
}

PEERLINK_API int32_t PeerLink_SetClientRefusedCallback(PeerLink_ClientRefusedFn fn, void *user) {
    qx::MutexLock lk(&gRefusedMu);
    gRefusedFn = fn;
    gRefusedUser = user;
    return PEERLINK_ERR_OK;
}

PEERLINK_API int32_t PeerLink_ReloadAuthorizedClients(void) {
    return Guarded([&] {
        std::shared_ptr<TlsContext> tls;
        {
            State &g = G();
            qx::MutexLock lk(&g.mu);
            if (!g.initialized) return PEERLINK_ERR_NOT_INITIALIZED;
            tls = g.tls;
        }
        if (!tls || tls->Authorized() == nullptr) return PEERLINK_ERR_OK;
        return tls->Authorized()->Reload() ? PEERLINK_ERR_OK : PEERLINK_ERR_INVALID_INIT;
    });
}

PEERLINK_API int32_t PeerLink_Check(int32_t session, st_PeerLink_SessionInfo *info) {
    return Guarded([&] {
        auto s = Find(session);
        return s ? s->Check(info) : PEERLINK_ERR_INVALID_SESSION;
    });
}

PEERLINK_API int32_t PeerLink_Close(int32_t session) {
    return Guarded([&] {
        auto s = Remove(session);
        if (!s) return PEERLINK_ERR_INVALID_SESSION;
        s->Close();
        return PEERLINK_ERR_OK;
    });
}

PEERLINK_API int32_t PeerLink_ForceClose(int32_t session) {
    return Guarded([&] {
        auto s = Remove(session);
        if (!s) return PEERLINK_ERR_INVALID_SESSION;
        s->ForceClose();
        return PEERLINK_ERR_OK;
    });
}

PEERLINK_API int32_t PeerLink_Write(int32_t session, uint8_t channel, const char *buffer,
                                    int32_t length) {
    return Guarded([&] {
        if (channel >= kChannels) return PEERLINK_ERR_INVALID_CHANNEL;
        auto s = Find(session);
        return s ? s->Write(channel, buffer, length) : PEERLINK_ERR_INVALID_SESSION;
    });
}

PEERLINK_API int32_t PeerLink_Read(int32_t session, uint8_t channel, char *buffer, int32_t *size,
                                   int32_t timeoutMs) {
    return Guarded([&] {
        if (channel >= kChannels) return PEERLINK_ERR_INVALID_CHANNEL;
        auto s = Find(session);
        return s ? s->Read(channel, buffer, size, timeoutMs) : PEERLINK_ERR_INVALID_SESSION;
    });
}

PEERLINK_API int32_t PeerLink_Check_Buffer(int32_t session, uint8_t channel, uint32_t *writeSize,
                                           uint32_t *readSize) {
    return Guarded([&] {
        if (channel >= kChannels) return PEERLINK_ERR_INVALID_CHANNEL;
        auto s = Find(session);
        return s ? s->CheckBuffer(channel, writeSize, readSize) : PEERLINK_ERR_INVALID_SESSION;
    });
}

PEERLINK_API int32_t PeerLink_Wait(int32_t session, uint8_t readMask, uint8_t writeMask,
                                   uint32_t writeLimit, int32_t timeoutMs, uint16_t *ready) {
    return Guarded([&] {
        if (ready != nullptr) *ready = 0;
        if (readMask == 0 && writeMask == 0) return PEERLINK_ERR_INVALID_ARG;
        auto s = Find(session);
        return s ? s->Wait(readMask, writeMask, writeLimit, timeoutMs, ready)
                 : PEERLINK_ERR_INVALID_SESSION;
    });
}

}  // extern "C"

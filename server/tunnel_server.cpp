// DESIGN: the server's threads and what they share.
//
// Threads:
//   - the listen loop (RunServer, the caller's thread) takes sessions from
//     P2P_Listen, admits each (penalty, limits) and starts a worker for it;
//     a refused session is ended at once (ForceClose), so the loop is back
//     in P2P_Listen without waiting on the peer. It joins a worker before
//     the worker is reused and joins all at the end;
//   - one worker per session (ServeClient): the handshake, then the watch
//     of the session every 50 ms, then the teardown;
//   - per authenticated session, the library's thread_TCP_DATA_Read and
//     thread_P2P_CMD_Read on the slot's TunnelSession, started and joined by
//     its worker.
//
// Admission: a session first waits to authenticate; at most
// kWaitingPerSource of those from one address and kWaitingTotal in all.
// They hold no client slot: a slot (max_clients of them) is claimed only
// when CMD_AUTH is right, so sessions that never authenticate cannot keep
// agents out. Every session from a known source that ends before a right
// CMD_AUTH counts as a failure for the penalty; the penalty is checked when
// the session arrives and again when its CMD_AUTH does.
//
// Client slots live in one array sized by the client limit, allocated once
// and never moved: the wire table and the pending-wire registry of the
// shared code are keyed by the TunnelSession's address, so a slot's
// TunnelSession keeps its address for the life of the process. Workers live
// in another array, one for each session the limits let in at once
// (max_clients + kWaitingTotal), so an admitted session always finds one.
//
// Shared words:
//   Server::mu         - guards the admission counts (waiting per source and
//                        in all, authenticated), ClientSlot::busy and
//                        Worker::busy. A worker gives back all it holds
//                        (waiting place, slot, worker) in one step under it
//                        as its very last act; the listen loop hands a
//                        worker out under it.
//   TunnelSession      - owned by the worker that holds its slot. RunFlag and
//                        Session follow the library's rules (atomic_ref
//                        loads/stores; the tunnel threads change RUN only to
//                        BROKEN). The worker fills the rest before it starts
//                        the tunnel threads, and only reads it while they run.
//   the stop flag      - atomic, set by the signal thread.
//   Config             - read-only once the server runs.
//   PenaltyBox         - its own lock.
#include "tunnel_server.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/tunnel_hooks.h"
#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"
#include "app_log.h"
#include "app_support.h"
#include "auth_penalty.h"
#include "qx_platform.h"

namespace qxsrv {

void Log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    qxapp::log::Write(qxapp::log::Level::Info, fmt, ap);
    va_end(ap);
}

void Warn(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    qxapp::log::Write(qxapp::log::Level::Warn, fmt, ap);
    va_end(ap);
}

void Error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    qxapp::log::Write(qxapp::log::Level::Error, fmt, ap);
    va_end(ap);
}

namespace {

constexpr uint32_t kVersionWord = QX_SERVER_VERSION_WORD;
constexpr int kAuthTimeoutMs = 10000;   // CMD_AUTH must arrive within this
constexpr int kCountTimeoutMs = 10000;  // and the port-map count after the answer
constexpr int kReadSliceMs = 250;       // a stop is noticed within this in the handshake
constexpr uint32_t kWatchMs = 50;
constexpr int kStopped = 1;  // ReadExact: the server is stopping

// Sessions waiting to authenticate (connected, no right CMD_AUTH yet): at
// most this many from one address, and this many from all together. They
// are cheap to open and hold nothing an agent needs, so they are kept out
// of the client slots and bounded on their own.
constexpr int kWaitingPerSource = 2;
constexpr int kWaitingTotal = 32;

struct ClientSlot {
    TunnelSession ts;
    bool busy = false;  // guarded by Server::mu
};

struct Worker {
    std::thread thread;
    bool busy = false;  // guarded by Server::mu
};

// What one session holds of the server's bounded resources.
struct Place {
    uint32_t addr = 0;           // the peer's IPv4 address, network byte order
    bool waiting = false;        // counted among the sessions waiting to authenticate
    ClientSlot *slot = nullptr;  // its client slot, once authenticated
    Worker *worker = nullptr;
};

struct Server {
    Server(const Config &c, const std::atomic<bool> *s)
        : cfg(c),
          stop(s),
          penalty(kPenaltyFailures, kPenaltyWindowSeconds, c.penaltySeconds),
          slots(new ClientSlot[static_cast<size_t>(c.maxClients)]),
          workerCount(c.maxClients + kWaitingTotal),
          workers(new Worker[static_cast<size_t>(workerCount)]) {}

    const Config &cfg;
    const std::atomic<bool> *stop;
    PenaltyBox penalty;
    std::mutex mu;
    std::unique_ptr<ClientSlot[]> slots;
    const int workerCount;
    std::unique_ptr<Worker[]> workers;
    std::map<uint32_t, int> waitingFrom;  // guarded by mu: waiting sessions per source
    int waiting = 0;                      // guarded by mu: waiting sessions in all
    int authenticated = 0;                // guarded by mu: client slots in use
};

enum class Admission { Ok, SlotsFull, SourceLimit, TotalLimit };

// Gives a new session from addr a waiting place and a worker, or names the
// limit that refuses it. All client slots in use refuses it too: it could
// not be served.
Admission TakePlace(Server &srv, uint32_t addr, Place *p) {
    std::lock_guard<std::mutex> g(srv.mu);
    if (srv.authenticated >= srv.cfg.maxClients) return Admission::SlotsFull;
    auto it = srv.waitingFrom.find(addr);
    if (it != srv.waitingFrom.end() && it->second >= kWaitingPerSource)
        return Admission::SourceLimit;
    if (srv.waiting >= kWaitingTotal) return Admission::TotalLimit;
    Worker *w = nullptr;
    for (int i = 0; i < srv.workerCount && w == nullptr; ++i) {
        Worker &x = srv.workers[static_cast<size_t>(i)];
        if (!x.busy) w = &x;
    }
    // Busy workers are the waiting sessions plus the authenticated ones, so
    // one is free while both are under their limits.
    if (w == nullptr) return Admission::TotalLimit;
    ++srv.waitingFrom[addr];
    ++srv.waiting;
    w->busy = true;
    p->addr = addr;
    p->waiting = true;
    p->worker = w;
    return Admission::Ok;
}

// A session whose CMD_AUTH was right moves from waiting to a client slot.
// False, and nothing changes, when every slot is in use.
bool ClaimSlot(Server &srv, Place *p) {
    std::lock_guard<std::mutex> g(srv.mu);
    for (int i = 0; i < srv.cfg.maxClients; ++i) {
        ClientSlot &s = srv.slots[static_cast<size_t>(i)];
        if (s.busy) continue;
        s.busy = true;
        ++srv.authenticated;
        p->slot = &s;
        if (p->waiting) {
            auto it = srv.waitingFrom.find(p->addr);
            if (--it->second == 0) srv.waitingFrom.erase(it);
            --srv.waiting;
            p->waiting = false;
        }
        return true;
    }
    return false;
}

// Gives back all that p holds, in one step: a worker's last act.
void GiveBack(Server &srv, Place *p) {
    std::lock_guard<std::mutex> g(srv.mu);
    if (p->waiting) {
        auto it = srv.waitingFrom.find(p->addr);
        if (--it->second == 0) srv.waitingFrom.erase(it);
        --srv.waiting;
        p->waiting = false;
    }
    if (p->slot != nullptr) {
        p->slot->busy = false;
        --srv.authenticated;
        p->slot = nullptr;
    }
    if (p->worker != nullptr) {
        p->worker->busy = false;
        p->worker = nullptr;
    }
}

bool Stopping(const Server &srv) {
    return srv.stop->load(std::memory_order_acquire);
}

// Reads exactly len bytes on channel 0 within timeoutMs. 0 when they are
// there; P2P_ERR_TIME_OUT; a transport failure; kStopped.
int ReadExact(const Server &srv, int32_t session, uint8_t *buf, int32_t len, int timeoutMs) {
    int32_t got = 0;
    const uint64_t deadline = qxp::NowMs() + static_cast<uint64_t>(timeoutMs);
    while (got < len) {
        if (Stopping(srv)) return kStopped;
        uint64_t now = qxp::NowMs();
        if (now >= deadline) return P2P_ERR_TIME_OUT;
        int32_t slice = static_cast<int32_t>(deadline - now);
        if (slice > kReadSliceMs) slice = kReadSliceMs;
        int32_t size = len - got;
        int32_t r = P2P_Read(session, 0, reinterpret_cast<char *>(buf + got), &size, slice);
        if (r != 0 && r != P2P_ERR_TIME_OUT) return r;
        // A transport may return success with fewer bytes than asked.
        if (size > 0 && size <= len - got) got += size;
    }
    return 0;
}

std::string ErrText(int32_t r) {
    return std::to_string(r) + " (" + PeerLink_ErrorText(r) + ")";
}

// "ADDR:PORT" of the agent on a session, for the lines about its opens.
std::string PeerOf(int32_t session) {
    st_PeerLink_SessionInfo info;
    std::memset(&info, 0, sizeof info);
    if (P2P_Check(session, &info) != 0) return "a closed session";
    return qxapp::AddrText(info.RemoteAddr.sin_addr) + ":" +
           std::to_string(qxp::NetToHost16(info.RemoteAddr.sin_port));
}

std::string TargetText(const st_SockAddr_In &addr) {
    return qxapp::AddrText(addr.sin_addr) + ":" + std::to_string(qxp::NetToHost16(addr.sin_port));
}

// Every open the device answers with a failure is one line: the agent's
// address, the target and the reason, for the operator whose user sees
// only a refused connection.
bool WireOpenPolicy(const TunnelSession *ts, const st_SockAddr_In &addr, void *user) {
    const Server *srv = static_cast<const Server *>(user);
    if (qx::TargetsAllow(srv->cfg.allow, addr)) return true;
    const int32_t session = qx::LoadShared(ts->Session);
    Warn("session %d from %s: refused to connect to %s: not an allowed target%s", session,
         PeerOf(session).c_str(), TargetText(addr).c_str(),
         srv->cfg.allow.empty() ? " (this device allows none)" : "");
    return false;
}

void OnWireOpenFailed(const TunnelSession *ts, const st_SockAddr_In &addr, int err, void *) {
    const int32_t session = qx::LoadShared(ts->Session);
    std::string why;
    if (err == 0) {
        why = "the session's " + std::to_string(MAX_WIRE) + " connections are all in use";
    } else if (qxp::IsRefused(err)) {
        why = "nothing listening there (connection refused)";
    } else {
        qxp::ErrText t(err);
        why = std::string("cannot connect: ") + t.c_str();
    }
    Warn("session %d from %s: refused to connect to %s: %s", session, PeerOf(session).c_str(),
         TargetText(addr).c_str(), why.c_str());
}

void LogFailure(const Server &srv, int32_t session, const std::string &peer, const char *why,
                int n) {
    if (srv.penalty.Enabled() && n >= srv.penalty.Limit()) {
        Warn(
            "session %d from %s: %s; %d failures within a minute: refusing sessions from %s for "
            "%d s",
            session, peer.c_str(), why, n, peer.c_str(), srv.cfg.penaltySeconds);
    } else {
        Warn("session %d from %s: %s (%d of %d failures within a minute)", session, peer.c_str(),
             why, n, srv.penalty.Limit());
    }
}

// A session that ends before a right CMD_AUTH, for any reason: one failure
// of its source.
void Refuse(Server &srv, int32_t session, const std::string &peer, uint32_t peerAddr,
            const char *why) {
    LogFailure(srv, session, peer, why, srv.penalty.RecordFailure(peerAddr, qxp::NowMs()));
}

// The handshake, device side. On success the port-map count (0..8) and a
// client slot in p; a negative value when the session must be closed
// (already logged).
int Handshake(Server &srv, int32_t session, const std::string &peer, Place *p) {
    uint8_t version[4];
    qx::PutLe32(version, kVersionWord);
    int32_t r = P2P_Write(session, 0, reinterpret_cast<const char *>(version), 4);
    if (r < 0) {
        Refuse(srv, session, peer, p->addr, ("sending the version failed: " + ErrText(r)).c_str());
        return -1;
    }

    uint8_t auth[qx::kAuthMessageSize];
    std::memset(auth, 0, sizeof auth);
    r = ReadExact(srv, session, auth, sizeof auth, kAuthTimeoutMs);
    if (r == kStopped) return -1;
    if (r == P2P_ERR_TIME_OUT) {
        Refuse(srv, session, peer, p->addr, "no CMD_AUTH within 10 s");
        return -1;
    }
    if (r != 0) {
        Refuse(srv, session, peer, p->addr, ("reading CMD_AUTH failed: " + ErrText(r)).c_str());
        return -1;
    }
    // The penalty is checked again now: sessions opened together before it
    // started must not all have their guesses evaluated.
    char why[64] = "authentication failed";
    bool isAuth = true;
    const PenaltyBox::Verdict v = srv.penalty.Evaluate(p->addr, qxp::NowMs(), [&] {
        uint32_t word = qx::GetLe32(auth);
        if (word != qx::kWordAuth) {
            std::snprintf(why, sizeof why, "expected CMD_AUTH, got command word 0x%08X", word);
            isAuth = false;
            return false;
        }
        // The cipher reads a whole 16-byte key: the key text zero-filled, as
        // the agent fills its AESKey field (never the bytes past the string's
        // end).
        char key[17] = {};
        std::memcpy(key, srv.cfg.aesKey.data(), std::min<size_t>(srv.cfg.aesKey.size(), 16));
        AESDecodeDataIn(auth + qx::kCmdWordSize, qx::kAuthPayloadSize, key);
        volatile char *wipeKey = key;
        for (size_t i = 0; i < sizeof key; ++i) wipeKey[i] = 0;
        return qx::AuthCredentialsMatch(auth + qx::kCmdWordSize, srv.cfg.user.c_str(),
                                        srv.cfg.password.c_str());
    });
    volatile uint8_t *wipe = auth;
    for (size_t i = 0; i < sizeof auth; ++i) wipe[i] = 0;
    if (!v.evaluated) {
        Log("session %d from %s: CMD_AUTH not evaluated: too many failed authentications from %s "
            "(%llu s of penalty left)",
            session, peer.c_str(), qxapp::AddrText(p->addr).c_str(),
            static_cast<unsigned long long>((v.blockedMs + 999) / 1000));
        return -1;
    }
    if (!isAuth) {
        LogFailure(srv, session, peer, why, v.failures);
        return -1;
    }
    // Right credentials still need a free client slot; without one the
    // session ends unanswered, as when all were in use on arrival, and the
    // agent tries again.
    if (v.ok && !ClaimSlot(srv, p)) {
        Log("session %d: refused: all %d client slots are in use", session, srv.cfg.maxClients);
        return -1;
    }

    uint8_t resp[8];
    qx::PutLe32(resp, qx::kWordAuthResp);
    qx::EncodeAuthResp(v.ok ? 0 : 1, resp + 4);
    r = P2P_Write(session, 0, reinterpret_cast<const char *>(resp), sizeof resp);
    if (!v.ok) {
        LogFailure(srv, session, peer, why, v.failures);
        return -1;
    }
    if (r < 0) {
        Log("session %d from %s: sending CMD_AUTH_RESP failed: %s", session, peer.c_str(),
            ErrText(r).c_str());
        return -1;
    }

    uint8_t count[4] = {0, 0, 0, 0};
    r = ReadExact(srv, session, count, 4, kCountTimeoutMs);
    if (r == kStopped) return -1;
    if (r != 0) {
        Log("session %d from %s: reading the port-map count failed: %s", session, peer.c_str(),
            ErrText(r).c_str());
        return -1;
    }
    int32_t n = qx::GetLeI32(count);
    if (n < 0 || n > MAX_PORT_MAP) {
        Log("session %d from %s: port-map count %d is not 0..%d, closing", session, peer.c_str(), n,
            MAX_PORT_MAP);
        return -1;
    }
    return n;
}

}  // namespace

int ServeHandshake(const Config &cfg, int32_t session) {
    static const std::atomic<bool> kRunning{false};
    Server srv(cfg, &kRunning);
    Place p;
    if (TakePlace(srv, 0, &p) != Admission::Ok) return -1;
    int n = Handshake(srv, session, "peer", &p);
    GiveBack(srv, &p);
    return n;
}

namespace {

struct TunnelThreads {
    std::thread pump, reader;
    void JoinAll() {
        if (pump.joinable()) pump.join();
        if (reader.joinable()) reader.join();
    }
};

// Runs the library's tunnel threads on ts until the link breaks, a tunnel
// thread fails or the server stops; then takes everything down. Returns the
// reason for the log.
std::string RunTunnel(Server &srv, TunnelSession *ts, int32_t session) {
    TunnelThreads threads;
    std::string reason;
    int err = qxp::StartThread(threads.pump, [ts] { thread_TCP_DATA_Read(ts); });
    if (err == 0) err = qxp::StartThread(threads.reader, [ts] { thread_P2P_CMD_Read(ts); });
    if (err != 0) {
        qxp::ErrText t(err);
        reason = std::string("cannot start a tunnel thread: ") + t.c_str();
    }
    while (reason.empty()) {
        st_PeerLink_SessionInfo info;
        std::memset(&info, 0, sizeof info);
        int32_t r = P2P_Check(session, &info);
        if (Stopping(srv)) {
            reason = "server stopping";
        } else if (r == PEERLINK_ERR_FINAL) {
            // The agent closed the session on purpose: a normal end.
            reason = "the agent disconnected";
        } else if (r != 0) {
            reason = "link broken: " + ErrText(r);
        } else if (qx::LoadRunFlag(ts) != RUN_FLAG_RUN) {
            reason = "a tunnel thread failed";
        } else {
            mSleep(kWatchMs);
        }
    }
    // Flag off RUN first; closing the session wakes a reader blocked in the
    // transport; emptying the table shuts down the sockets a tunnel thread
    // may be blocked on (the thread closes them on release). Only then can
    // the threads be joined; what they left is ours alone afterwards.
    qx::StoreStop(ts);
    P2P_Close(session);
    WireInfo_Clean(ts->WireMap);
    threads.JoinAll();
    WireInfo_Clean(ts->WireMap);
    qx::PendingCloseAll(ts);
    qx::StoreShared<int32_t>(ts->Session, 0);
    return reason;
}

void ServeClient(Server &srv, Place p, int32_t session, const std::string &peer) {
    int count = Handshake(srv, session, peer, &p);
    if (count < 0) {
        P2P_Close(session);
        GiveBack(srv, &p);
        return;
    }
    Log("session %d from %s: authenticated as %s, %d port mapping(s)", session, peer.c_str(),
        srv.cfg.user.c_str(), count);

    TunnelSession *ts = &p.slot->ts;
    std::memset(ts, 0, sizeof *ts);
    ts->ChannelNum = static_cast<uint8_t>(count);
    std::memcpy(ts->AESKey, srv.cfg.aesKey.data(), srv.cfg.aesKey.size());
    qx::StoreShared<int32_t>(ts->Session, session);
    qx::StoreShared<uint8_t>(ts->RunFlag, RUN_FLAG_RUN);
    const uint64_t started = qxp::NowMs();
    std::string reason = RunTunnel(srv, ts, session);
    volatile char *key = ts->AESKey;
    for (size_t i = 0; i < sizeof ts->AESKey; ++i) key[i] = 0;
    const bool normal = reason == "the agent disconnected" || reason == "server stopping";
    (normal ? Log : Warn)("session %d from %s: ended after %llu s: %s", session, peer.c_str(),
                          static_cast<unsigned long long>((qxp::NowMs() - started) / 1000),
                          reason.c_str());
    GiveBack(srv, &p);
}

// Admits a session the transport accepted and starts its worker, or refuses
// it at once (logged). Runs on the listen loop: a refusal must not wait on
// the peer, so it is a ForceClose.
void AdmitSession(Server &srv, int32_t session) {
    st_PeerLink_SessionInfo info;
    std::memset(&info, 0, sizeof info);
    int32_t r = P2P_Check(session, &info);
    if (r != 0) {
        Warn("session %d: lost before the handshake: %s", session, ErrText(r).c_str());
        P2P_ForceClose(session);
        return;
    }
    const uint32_t peerAddr = info.RemoteAddr.sin_addr;
    const std::string source = qxapp::AddrText(peerAddr);
    std::string peer = source + ":" + std::to_string(qxp::NetToHost16(info.RemoteAddr.sin_port));

    uint64_t blocked = srv.penalty.BlockedFor(peerAddr, qxp::NowMs());
    if (blocked > 0) {
        Warn(
            "session %d from %s: refused: too many failed authentications from %s (%llu s of "
            "penalty left)",
            session, peer.c_str(), source.c_str(),
            static_cast<unsigned long long>((blocked + 999) / 1000));
        P2P_ForceClose(session);
        return;
    }
    Place place;
    switch (TakePlace(srv, peerAddr, &place)) {
        case Admission::Ok:
            break;
        case Admission::SlotsFull:
            Warn("session %d: refused: all %d client slots are in use", session,
                 srv.cfg.maxClients);
            P2P_ForceClose(session);
            return;
        case Admission::SourceLimit:
            Warn(
                "session %d from %s: refused: %d sessions from %s are already waiting to "
                "authenticate",
                session, peer.c_str(), kWaitingPerSource, source.c_str());
            P2P_ForceClose(session);
            return;
        case Admission::TotalLimit:
            Warn("session %d from %s: refused: %d sessions are already waiting to authenticate",
                 session, peer.c_str(), kWaitingTotal);
            P2P_ForceClose(session);
            return;
    }
    // A free worker has finished; its thread may not have been joined yet.
    Worker *w = place.worker;
    if (w->thread.joinable()) w->thread.join();
    int err = qxp::StartThread(w->thread, [&srv, place, session, peer = std::move(peer)] {
        ServeClient(srv, place, session, peer);
    });
    if (err != 0) {
        qxp::ErrText t(err);
        Warn("session %d: refused: cannot start its thread: %s", session, t.c_str());
        GiveBack(srv, &place);
        P2P_ForceClose(session);
    }
}

// The transport refused a client for its key (logged there, with the key):
// that counts as a failed authentication of its address.
void OnClientRefused(const st_PeerLink_SockAddr *from, const char *, void *user) {
    Server &srv = *static_cast<Server *>(user);
    int n = srv.penalty.RecordFailure(from->sin_addr, qxp::NowMs());
    if (srv.penalty.Enabled() && n == srv.penalty.Limit())
        Warn(
            "%s: client key refused; %d failures within a minute: refusing sessions from it for "
            "%d s",
            qxapp::AddrText(from->sin_addr).c_str(), n, srv.cfg.penaltySeconds);
}

std::string TargetList(const Config &cfg) {
    if (cfg.allow.empty()) return "none";
    std::string s;
    for (const Target &t : cfg.allow) {
        if (!s.empty()) s += ", ";
        s += t.anyLoopback ? "loopback:" + std::to_string(t.port) : t.text;
    }
    return s;
}

}  // namespace

int RunServer(const Config &cfg, const std::atomic<bool> *stop) {
    Server srv(cfg, stop);
    qx::SetWireOpenPolicy(WireOpenPolicy, &srv);
    qx::SetWireOpenFailedHook(OnWireOpenFailed, &srv);
    PeerLink_SetClientRefusedCallback(OnClientRefused, &srv);
    Log("version %u.%u.%u.%u, DID %s on %s; allowed targets: %s; up to %d clients",
        kVersionWord >> 24, (kVersionWord >> 16) & 0xFF, (kVersionWord >> 8) & 0xFF,
        kVersionWord & 0xFF, cfg.did.c_str(), cfg.listen.c_str(), TargetList(cfg).c_str(),
        cfg.maxClients);
    if (cfg.allow.empty()) {
        Warn(
            "no allowed target (--allow or 'allow'): every connection an agent opens will be "
            "refused");
    }
    if (cfg.user.size() + 1 + cfg.password.size() > qx::kAuthPayloadSize) {
        Warn(
            "note: only the first %u bytes of \"user:password\" are checked; use a shorter user "
            "name or rely on the AES key",
            static_cast<unsigned>(qx::kAuthPayloadSize));
    }

    int rc = 0;
    while (!Stopping(srv)) {
        // Finished workers are joined so they can be handed out again.
        for (int i = 0; i < srv.workerCount; ++i) {
            Worker &w = srv.workers[static_cast<size_t>(i)];
            bool done;
            {
                std::lock_guard<std::mutex> g(srv.mu);
                done = !w.busy;
            }
            if (done && w.thread.joinable()) w.thread.join();
        }
        // A time-out of 1 s bounds how long a stop that raced the break waits.
        int32_t session = P2P_Listen(cfg.did.c_str(), 1, 0, 0, "");
        if (session == P2P_ERR_TIME_OUT || session == PEERLINK_ERR_BREAK) continue;
        if (session < 0) {
            Error("cannot accept sessions on %s: %s%s", cfg.listen.c_str(),
                  ErrText(session).c_str(),
                  session == PEERLINK_ERR_LISTEN_FAILED
                      ? " (the transport's line above says why, e.g. address in use)"
                      : "");
            rc = 1;
            break;
        }
        if (Stopping(srv)) {
            P2P_Close(session);
            break;
        }
        AdmitSession(srv, session);
    }
    for (int i = 0; i < srv.workerCount; ++i) {
        Worker &w = srv.workers[static_cast<size_t>(i)];
        if (w.thread.joinable()) w.thread.join();
    }
    qx::SetWireOpenPolicy(nullptr, nullptr);
    qx::SetWireOpenFailedHook(nullptr, nullptr);
    PeerLink_SetClientRefusedCallback(nullptr, nullptr);
    Log("stopped");
    return rc;
}

}  // namespace qxsrv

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
// Client slots live in one array sized by the client limit; a slot only
// counts. Each authenticated session gets a TunnelSession of its own for its
// life: its runtime in the shared code (session_runtime.h) is reset when the
// tunnel threads have been joined and forgotten before the record is freed.
// The tunnel threads run the device pacing (tunnel_pacing.h): the reader
// waits on the channels (PeerLink_Wait) instead of the library's sleeps; the
// pump waits on readiness of its wire sockets (DevicePacingProfile).
// Workers live in another array, one for each session the limits let in at
// once (max_clients + kWaitingTotal), so an admitted session always finds
// one.
//
// Shared words:
//   Server::mu         - guards the admission counts (waiting per source and
//                        in all, authenticated) and which client slots and
//                        workers are busy. A worker gives back all it holds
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
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "P2PTunnel_Common/run_flag.h"
#include "P2PTunnel_Common/session_runtime.h"
#include "P2PTunnel_Common/tunnel_hooks.h"
#include "P2PTunnel_Common/tunnel_lifecycle.h"
#include "P2PTunnel_Common/tunnel_pacing.h"
#include "P2PTunnel_Proto/tunnel_handshake.h"
#include "QX_P2PTunnelAgent.h"
#include "annotated_mutex.h"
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
constexpr int kReadSliceMs = 250;  // a stop is noticed within this in the handshake
constexpr uint32_t kWatchMs = 50;

// Sessions waiting to authenticate (connected, no right CMD_AUTH yet): at
// most this many from one address, and this many from all together. They
// are cheap to open and hold nothing an agent needs, so they are kept out
// of the client slots and bounded on their own.
constexpr int kWaitingPerSource = 2;
constexpr int kWaitingTotal = 32;

struct ClientSlot {
    // Taken and given back under Server::mu, through Server::slotBusy.
};

// The tunnel threads' pacing on this side. The reader waits on the
// channels; the pump waits on readiness of its wire sockets and sends what a
// socket holds at once (P2PTUNNELSERVER_READINESS_PUMP=0 in the environment
// makes it walk the table as the library does, for comparison). What is
// paced is the answer to CMD_WIRE_OPEN, no faster than one per 4 ms per
// session (WireOpenGapMs): the agent library's pump notices a local
// client's close only when it next visits that wire, 4 ms per wire in use,
// so clients that open and close wires back to back against a device that
// answers at once leave closed wires behind faster than its pass comes
// round; its 20-entry table then overflows, and the library closes the
// client it cannot add (tests/reliability/test_churn.py sees that). The
// download never waits on that floor (the pump carries it); the reader's
// other messages wait at most one gap, and only behind such an open.
const qx::TunnelPacing &DevicePacingProfile() {
    static const qx::DevicePacing *p = [] {
        const char *v = std::getenv("P2PTUNNELSERVER_READINESS_PUMP");
        return new qx::DevicePacing(&PeerLink_Wait, v == nullptr || std::strcmp(v, "0") != 0);
    }();
    return *p;
}

struct Worker {
    std::thread thread;
};

// What one session holds of the server's bounded resources.
struct Place {
    SourceKey source = 0;        // who the peer is, for the penalty and the per-source limit
    std::string sourceText;      // the same for people: "ADDR" or "ADDR:PORT (relayed)"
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
          workers(new Worker[static_cast<size_t>(workerCount)]),
          slotBusy(static_cast<size_t>(c.maxClients)),
          workerBusy(static_cast<size_t>(workerCount)) {}

    const Config &cfg;
    const std::atomic<bool> *stop;
    PenaltyBox penalty;
    qx::Mutex mu;
    std::unique_ptr<ClientSlot[]> slots;
    const int workerCount;
    std::unique_ptr<Worker[]> workers;
    std::vector<bool> slotBusy GUARDED_BY(mu);           // by index into slots
    std::vector<bool> workerBusy GUARDED_BY(mu);         // by index into workers
    std::map<SourceKey, int> waitingFrom GUARDED_BY(mu);  // waiting sessions per source
    int waiting GUARDED_BY(mu) = 0;                      // waiting sessions in all
    int authenticated GUARDED_BY(mu) = 0;                // client slots in use
};

enum class Admission { Ok, SlotsFull, SourceLimit, TotalLimit };

// Gives a new session from source a waiting place and a worker, or names
// the limit that refuses it. All client slots in use refuses it too: it
// could not be served.
Admission TakePlace(Server &srv, SourceKey source, Place *p) {
    qx::MutexLock g(&srv.mu);
    if (srv.authenticated >= srv.cfg.maxClients) return Admission::SlotsFull;
    auto it = srv.waitingFrom.find(source);
    if (it != srv.waitingFrom.end() && it->second >= kWaitingPerSource)
        return Admission::SourceLimit;
    if (srv.waiting >= kWaitingTotal) return Admission::TotalLimit;
    size_t w = 0;
    while (w < srv.workerBusy.size() && srv.workerBusy[w]) ++w;
    // Busy workers are the waiting sessions plus the authenticated ones, so
    // one is free while both are under their limits.
    if (w == srv.workerBusy.size()) return Admission::TotalLimit;
    ++srv.waitingFrom[source];
    ++srv.waiting;
    srv.workerBusy[w] = true;
    p->source = source;
    p->waiting = true;
    p->worker = &srv.workers[w];
    return Admission::Ok;
}

// A session whose CMD_AUTH was right moves from waiting to a client slot.
// False, and nothing changes, when every slot is in use.
bool ClaimSlot(Server &srv, Place *p) {
    qx::MutexLock g(&srv.mu);
    for (size_t i = 0; i < srv.slotBusy.size(); ++i) {
        if (srv.slotBusy[i]) continue;
        srv.slotBusy[i] = true;
        ++srv.authenticated;
        p->slot = &srv.slots[i];
        if (p->waiting) {
            auto it = srv.waitingFrom.find(p->source);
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
    qx::MutexLock g(&srv.mu);
    if (p->waiting) {
        auto it = srv.waitingFrom.find(p->source);
        if (--it->second == 0) srv.waitingFrom.erase(it);
        --srv.waiting;
        p->waiting = false;
    }
    if (p->slot != nullptr) {
        srv.slotBusy[static_cast<size_t>(p->slot - srv.slots.get())] = false;
        --srv.authenticated;
        p->slot = nullptr;
    }
    if (p->worker != nullptr) {
        srv.workerBusy[static_cast<size_t>(p->worker - srv.workers.get())] = false;
        p->worker = nullptr;
    }
}

bool Stopping(const Server &srv) {
    return srv.stop->load(std::memory_order_acquire);
}

std::string ErrText(int32_t r) {
    return std::to_string(r) + " (" + PeerLink_ErrorText(r) + ")";
}

std::string PeerText(const st_PeerLink_SockAddr &a) {
    return qxapp::AddrText(a.sin_addr) + ":" + std::to_string(qxp::NetToHost16(a.sin_port));
}

// What a penalty or a per-source limit names (SourceOf): the address, or
// on a relayed path the relayed address with its port.
std::string SourceText(const st_PeerLink_SockAddr &a, bool relayed) {
    return relayed ? PeerText(a) + " (relayed)" : qxapp::AddrText(a.sin_addr);
}

// "ADDR:PORT" of the agent on a session, for the lines about its opens.
std::string PeerOf(int32_t session) {
    st_PeerLink_SessionInfo info;
    std::memset(&info, 0, sizeof info);
    if (P2P_Check(session, &info) != 0) return "a closed session";
    return PeerText(info.RemoteAddr);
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

void LogFailure(const Server &srv, int32_t session, const std::string &peer, const Place &p,
                const char *why, int n) {
    if (srv.penalty.Enabled() && n >= srv.penalty.Limit()) {
        Warn(
            "session %d from %s: %s; %d failures within a minute: refusing sessions from %s for "
            "%d s",
            session, peer.c_str(), why, n, p.sourceText.c_str(), srv.cfg.penaltySeconds);
    } else {
        Warn("session %d from %s: %s (%d of %d failures within a minute)", session, peer.c_str(),
             why, n, srv.penalty.Limit());
    }
}

// A session that ends before a right CMD_AUTH, for any reason: one failure
// of its source.
void Refuse(Server &srv, int32_t session, const std::string &peer, const Place &p,
            const char *why) {
    LogFailure(srv, session, peer, p, why, srv.penalty.RecordFailure(p.source, qxp::NowMs()));
}

// Channel 0 of an accepted session, for the device's half of the handshake:
// reads that notice a stop, and the decision on a CMD_AUTH under the
// penalty and the client limit.
class HandshakeIo final : public qx::DeviceHandshakeIo {
   public:
    HandshakeIo(Server &srv, int32_t session, const std::string &peer, Place *p)
        : srv_(srv), session_(session), peer_(peer), p_(p) {}

    int32_t Write(const uint8_t *data, int32_t len) override {
        return P2P_Write(session_, 0, reinterpret_cast<const char *>(data), len);
    }

    // In slices of kReadSliceMs so that a stop is noticed.
    int32_t ReadExact(uint8_t *buf, int32_t len, int32_t timeoutMs) override {
        int32_t got = 0;
        const uint64_t deadline = qxp::NowMs() + static_cast<uint64_t>(timeoutMs);
        while (got < len) {
            if (Stopping(srv_)) return qx::kHandshakeStopped;
            uint64_t now = qxp::NowMs();
            if (now >= deadline) return P2P_ERR_TIME_OUT;
            int32_t slice = static_cast<int32_t>(deadline - now);
            if (slice > kReadSliceMs) slice = kReadSliceMs;
            int32_t size = len - got;
            int32_t r = P2P_Read(session_, 0, reinterpret_cast<char *>(buf + got), &size, slice);
            if (r != 0 && r != P2P_ERR_TIME_OUT) return r;
            // A transport may return success with fewer bytes than asked.
            if (size > 0 && size <= len - got) got += size;
        }
        return 0;
    }

    // The penalty is checked again now: sessions opened together before it
    // started must not all have their guesses evaluated. Right credentials
    // still need a free client slot; without one the session ends
    // unanswered, as when all were in use on arrival, and the agent tries
    // again.
    qx::AuthDecision Decide(const qx::AuthAttempt &attempt) override {
        qx::AuthClaim claim = qx::AuthClaim::NotAuth;
        const PenaltyBox::Verdict v = srv_.penalty.Evaluate(p_->source, qxp::NowMs(), [&] {
            claim = attempt.Check();
            return claim == qx::AuthClaim::Right;
        });
        failures_ = v.failures;
        if (!v.evaluated) {
            Log("session %d from %s: CMD_AUTH not evaluated: too many failed authentications "
                "from %s (%llu s of penalty left)",
                session_, peer_.c_str(), p_->sourceText.c_str(),
                static_cast<unsigned long long>((v.blockedMs + 999) / 1000));
            return qx::AuthDecision::Drop;
        }
        if (claim == qx::AuthClaim::NotAuth) {
            char why[64];
            std::snprintf(why, sizeof why, "expected CMD_AUTH, got command word 0x%08X",
                          attempt.Word());
            LogFailure(srv_, session_, peer_, *p_, why, v.failures);
            return qx::AuthDecision::Drop;
        }
        if (v.ok && !ClaimSlot(srv_, p_)) {
            Log("session %d: refused: all %d client slots are in use", session_,
                srv_.cfg.maxClients);
            return qx::AuthDecision::Drop;
        }
        return v.ok ? qx::AuthDecision::Accept : qx::AuthDecision::Refuse;
    }

    int failures() const { return failures_; }

   private:
    Server &srv_;
    const int32_t session_;
    const std::string &peer_;
    Place *const p_;
    int failures_ = 0;
};

// The handshake, device side. On success the port-map count (0..8) and a
// client slot in p; a negative value when the session must be closed
// (already logged). Every session that ends before a right CMD_AUTH counts
// against its source.
int Handshake(Server &srv, int32_t session, const std::string &peer, Place *p) {
    HandshakeIo io(srv, session, peer, p);
    qx::DeviceCredentials cred;
    cred.user = srv.cfg.user.c_str();
    cred.password = srv.cfg.password.c_str();
    cred.key = srv.cfg.aesKey.data();
    cred.keyLen = srv.cfg.aesKey.size();
    qx::DeviceHandshake h;
    switch (qx::RunDeviceHandshake(io, kVersionWord, cred, &h)) {
        case qx::DeviceOutcome::Done:
            return h.portMapCount;
        case qx::DeviceOutcome::Stopped:
        case qx::DeviceOutcome::Dropped:  // logged by Decide
            return -1;
        case qx::DeviceOutcome::VersionWriteFailed:
            Refuse(srv, session, peer, *p,
                   ("sending the version failed: " + ErrText(h.r)).c_str());
            return -1;
        case qx::DeviceOutcome::AuthTimeout:
            Refuse(srv, session, peer, *p, "no CMD_AUTH within 10 s");
            return -1;
        case qx::DeviceOutcome::AuthReadFailed:
            Refuse(srv, session, peer, *p,
                   ("reading CMD_AUTH failed: " + ErrText(h.r)).c_str());
            return -1;
        case qx::DeviceOutcome::Refused:
            LogFailure(srv, session, peer, *p, "authentication failed", io.failures());
            return -1;
        case qx::DeviceOutcome::AnswerWriteFailed:
            Log("session %d from %s: sending CMD_AUTH_RESP failed: %s", session, peer.c_str(),
                ErrText(h.r).c_str());
            return -1;
        case qx::DeviceOutcome::CountReadFailed:
            Log("session %d from %s: reading the port-map count failed: %s", session, peer.c_str(),
                ErrText(h.r).c_str());
            return -1;
        case qx::DeviceOutcome::BadCount:
            Log("session %d from %s: port-map count %d is not 0..%d, closing", session,
                peer.c_str(), h.portMapCount, MAX_PORT_MAP);
            return -1;
    }
    return -1;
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

// Runs the library's tunnel threads on ts until the link breaks, a tunnel
// thread fails or the server stops; then takes everything down
// (TunnelLifecycle's order). Returns the reason for the log.
std::string RunTunnel(Server &srv, TunnelSession *ts, int32_t session) {
    qx::TunnelLifecycle life(ts);
    std::string reason;
    qx::TunnelLifecycle::StartError e;
    if (!life.Start(0, nullptr, nullptr, &e)) {
        qxp::ErrText t(e.err);
        reason = std::string("cannot start a tunnel thread: ") + t.c_str();
    }
    while (reason.empty()) {
        int32_t r = 0;
        const qx::TunnelLifecycle::Health health = life.Check(session, &r);
        if (Stopping(srv)) {
            reason = "server stopping";
        } else if (r == PEERLINK_ERR_FINAL) {
            // The agent closed the session on purpose: a normal end.
            reason = "the agent disconnected";
        } else if (health == qx::TunnelLifecycle::Health::LinkBroken) {
            reason = "link broken: " + ErrText(r);
        } else if (health != qx::TunnelLifecycle::Health::Healthy) {
            reason = "a tunnel thread failed";
        } else {
            mSleep(kWatchMs);
        }
    }
    life.TearDown(session, 0);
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

    auto record = std::make_unique<TunnelSession>();
    TunnelSession *ts = record.get();
    std::memset(ts, 0, sizeof *ts);
    qx::SetSessionPacing(ts, &DevicePacingProfile());
    ts->ChannelNum = static_cast<uint8_t>(count);
    std::memcpy(ts->AESKey, srv.cfg.aesKey.data(), srv.cfg.aesKey.size());
    qx::StoreShared<int32_t>(ts->Session, session);
    qx::StoreShared<uint8_t>(ts->RunFlag, RUN_FLAG_RUN);
    const uint64_t started = qxp::NowMs();
    std::string reason = RunTunnel(srv, ts, session);
    OPENSSL_cleanse(ts->AESKey, sizeof ts->AESKey);
    qx::SessionRuntimeForget(ts->WireMap);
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
    const bool relayed = info.bMode != 0;
    std::string peer = PeerText(info.RemoteAddr);
    Place place;
    place.source = SourceOf(info.RemoteAddr.sin_addr, info.RemoteAddr.sin_port, relayed);
    place.sourceText = SourceText(info.RemoteAddr, relayed);

    uint64_t blocked = srv.penalty.BlockedFor(place.source, qxp::NowMs());
    if (blocked > 0) {
        Warn(
            "session %d from %s: refused: too many failed authentications from %s (%llu s of "
            "penalty left)",
            session, peer.c_str(), place.sourceText.c_str(),
            static_cast<unsigned long long>((blocked + 999) / 1000));
        P2P_ForceClose(session);
        return;
    }
    switch (TakePlace(srv, place.source, &place)) {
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
                session, peer.c_str(), kWaitingPerSource, place.sourceText.c_str());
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
void OnClientRefused(const st_PeerLink_SockAddr *from, const char *, int8_t relayed, void *user) {
    Server &srv = *static_cast<Server *>(user);
    int n = srv.penalty.RecordFailure(SourceOf(from->sin_addr, from->sin_port, relayed != 0),
                                      qxp::NowMs());
    if (srv.penalty.Enabled() && n == srv.penalty.Limit())
        Warn(
            "%s: client key refused; %d failures within a minute: refusing sessions from it for "
            "%d s",
            SourceText(*from, relayed != 0).c_str(), n, srv.cfg.penaltySeconds);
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
    Log("version %s, DID %s on %s; allowed targets: %s; up to %d clients",
        qxapp::VersionText(kVersionWord).c_str(), cfg.did.c_str(), cfg.listen.c_str(),
        TargetList(cfg).c_str(), cfg.maxClients);
    if (cfg.allow.empty()) {
        Warn(
            "no allowed target (--allow or 'allow'): every connection an agent opens will be "
            "refused");
    }
    if (const std::string note = UncheckedPasswordNote(cfg); !note.empty())
        Warn("%s", note.c_str());

    int rc = 0;
    while (!Stopping(srv)) {
        // Finished workers are joined so they can be handed out again.
        for (int i = 0; i < srv.workerCount; ++i) {
            Worker &w = srv.workers[static_cast<size_t>(i)];
            bool done;
            {
                qx::MutexLock g(&srv.mu);
                done = !srv.workerBusy[static_cast<size_t>(i)];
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

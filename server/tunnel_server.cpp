// DESIGN: the server's threads and what they share.
//
// Threads:
//   - the listen loop (RunServer, the caller's thread) takes sessions from
//     P2P_Listen, claims a free client slot for each and starts its worker;
//     it joins a worker before its slot is reused and joins all at the end;
//   - one worker per client session (ServeClient): the handshake, then the
//     watch of the session every 50 ms, then the teardown;
//   - per authenticated session, the library's thread_TCP_DATA_Read and
//     thread_P2P_CMD_Read on the slot's TunnelSession, started and joined by
//     its worker.
//
// Client slots live in one array sized by the client limit, allocated once
// and never moved: the wire table and the pending-wire registry of the
// shared code are keyed by the TunnelSession's address, so a slot's
// TunnelSession keeps its address for the life of the process.
//
// Shared words:
//   ClientSlot::busy   - atomic; the listen loop sets it (false -> true) when
//                        it hands the slot to a new worker, the worker clears
//                        it as its very last act.
//   TunnelSession      - owned by its worker. RunFlag and Session follow the
//                        library's rules (atomic_ref loads/stores; the tunnel
//                        threads change RUN only to BROKEN). The worker fills
//                        the rest before it starts the tunnel threads, and
//                        only reads it while they run.
//   the stop flag      - atomic, set by the signal thread.
//   Config             - read-only once the server runs.
//   PenaltyBox         - its own lock.
#include "tunnel_server.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnel_Common/pending_wires.h"
#include "P2PTunnel_Common/tunnel_hooks.h"
#include "P2PTunnel_Proto/tunnel_proto.h"
#include "QX_P2PTunnelAgent.h"
#include "app_support.h"
#include "auth_penalty.h"
#include "qx_platform.h"

namespace qxsrv {

void Log(const char *fmt, ...) {
    char line[1024];
    int head = std::snprintf(line, sizeof line, "P2PTunnelServer: ");
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line + head, sizeof line - static_cast<size_t>(head) - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = static_cast<size_t>(head) + static_cast<size_t>(n);
    if (len > sizeof line - 2) len = sizeof line - 2;
    line[len++] = '\n';
    std::fwrite(line, 1, len, stderr);
}

namespace {

constexpr uint32_t kVersionWord = QX_SERVER_VERSION_WORD;
constexpr int kAuthTimeoutMs = 10000;   // CMD_AUTH must arrive within this
constexpr int kCountTimeoutMs = 10000;  // and the port-map count after the answer
constexpr int kReadSliceMs = 250;       // a stop is noticed within this in the handshake
constexpr uint32_t kWatchMs = 50;
constexpr int kStopped = 1;  // ReadExact: the server is stopping

struct ClientSlot {
    TunnelSession ts;
    std::atomic<bool> busy{false};
    std::thread worker;
};

struct Server {
    Server(const Config &c, const std::atomic<bool> *s)
        : cfg(c),
          stop(s),
          penalty(kPenaltyFailures, kPenaltyWindowSeconds, c.penaltySeconds),
          slots(new ClientSlot[static_cast<size_t>(c.maxClients)]) {}

    const Config &cfg;
    const std::atomic<bool> *stop;
    PenaltyBox penalty;
    std::unique_ptr<ClientSlot[]> slots;
};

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

bool TargetAllowed(const Config &cfg, const st_SockAddr_In &addr) {
    uint16_t port = qxp::NetToHost16(addr.sin_port);
    for (const Target &t : cfg.allow) {
        if (t.port != port) continue;
        if (t.anyLoopback ? qxapp::IsLoopback(addr.sin_addr) : t.addrNet == addr.sin_addr)
            return true;
    }
    return false;
}

bool WireOpenPolicy(const TunnelSession *ts, const st_SockAddr_In &addr, void *user) {
    const Server *srv = static_cast<const Server *>(user);
    if (TargetAllowed(srv->cfg, addr)) return true;
    Log("session %d: refused to connect to %s:%u: not an allowed target",
        qx::LoadShared(ts->Session), qxapp::AddrText(addr.sin_addr).c_str(),
        static_cast<unsigned>(qxp::NetToHost16(addr.sin_port)));
    return false;
}

void Refuse(Server &srv, int32_t session, const std::string &peer, uint32_t peerAddr,
            const char *why) {
    int n = srv.penalty.RecordFailure(peerAddr, qxp::NowMs());
    if (srv.penalty.Enabled() && n >= srv.penalty.Limit()) {
        Log("session %d from %s: %s; %d failures within a minute: refusing sessions from %s for "
            "%d s",
            session, peer.c_str(), why, n, peer.c_str(), srv.cfg.penaltySeconds);
    } else {
        Log("session %d from %s: %s (%d of %d failures within a minute)", session, peer.c_str(),
            why, n, srv.penalty.Limit());
    }
}

// The handshake, device side. On success the port-map count (0..8); a
// negative value when the session must be closed (already logged).
int Handshake(Server &srv, int32_t session, const std::string &peer, uint32_t peerAddr) {
    uint8_t version[4];
    qx::PutLe32(version, kVersionWord);
    int32_t r = P2P_Write(session, 0, reinterpret_cast<const char *>(version), 4);
    if (r < 0) {
        Log("session %d from %s: sending the version failed: %s", session, peer.c_str(),
            ErrText(r).c_str());
        return -1;
    }

    uint8_t auth[qx::kAuthMessageSize];
    std::memset(auth, 0, sizeof auth);
    r = ReadExact(srv, session, auth, sizeof auth, kAuthTimeoutMs);
    if (r == kStopped) return -1;
    if (r == P2P_ERR_TIME_OUT) {
        Refuse(srv, session, peer, peerAddr, "no CMD_AUTH within 10 s");
        return -1;
    }
    if (r != 0) {
        Log("session %d from %s: reading CMD_AUTH failed: %s", session, peer.c_str(),
            ErrText(r).c_str());
        return -1;
    }
    uint32_t word = qx::GetLe32(auth);
    if (word != qx::kWordAuth) {
        char why[64];
        std::snprintf(why, sizeof why, "expected CMD_AUTH, got command word 0x%08X", word);
        Refuse(srv, session, peer, peerAddr, why);
        return -1;
    }
    // The cipher reads a whole 16-byte key: the key text zero-filled, as the
    // agent fills its AESKey field (never the bytes past the string's end).
    char key[17] = {};
    std::memcpy(key, srv.cfg.aesKey.data(), std::min<size_t>(srv.cfg.aesKey.size(), 16));
    AESDecodeDataIn(auth + qx::kCmdWordSize, qx::kAuthPayloadSize, key);
    volatile char *wipeKey = key;
    for (size_t i = 0; i < sizeof key; ++i) wipeKey[i] = 0;
    bool ok = qx::AuthCredentialsMatch(auth + qx::kCmdWordSize, srv.cfg.user.c_str(),
                                       srv.cfg.password.c_str());
    volatile uint8_t *wipe = auth;
    for (size_t i = 0; i < sizeof auth; ++i) wipe[i] = 0;

    uint8_t resp[8];
    qx::PutLe32(resp, qx::kWordAuthResp);
    qx::EncodeAuthResp(ok ? 0 : 1, resp + 4);
    r = P2P_Write(session, 0, reinterpret_cast<const char *>(resp), sizeof resp);
    if (!ok) {
        Refuse(srv, session, peer, peerAddr, "authentication failed");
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
    return Handshake(srv, session, "peer", 0);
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

void ServeClient(Server &srv, ClientSlot &slot, int32_t session) {
    st_PeerLink_SessionInfo info;
    std::memset(&info, 0, sizeof info);
    int32_t r = P2P_Check(session, &info);
    if (r != 0) {
        Log("session %d: lost before the handshake: %s", session, ErrText(r).c_str());
        P2P_Close(session);
        slot.busy.store(false, std::memory_order_release);
        return;
    }
    const uint32_t peerAddr = info.RemoteAddr.sin_addr;
    const std::string peer = qxapp::AddrText(peerAddr) + ":" +
                             std::to_string(qxp::NetToHost16(info.RemoteAddr.sin_port));

    uint64_t blocked = srv.penalty.BlockedFor(peerAddr, qxp::NowMs());
    if (blocked > 0) {
        Log("session %d from %s: refused: too many failed authentications from %s (%llu s of "
            "penalty left)",
            session, peer.c_str(), qxapp::AddrText(peerAddr).c_str(),
            static_cast<unsigned long long>((blocked + 999) / 1000));
        P2P_Close(session);
        slot.busy.store(false, std::memory_order_release);
        return;
    }

    int count = Handshake(srv, session, peer, peerAddr);
    if (count < 0) {
        P2P_Close(session);
        slot.busy.store(false, std::memory_order_release);
        return;
    }
    Log("session %d from %s: authenticated as %s, %d port mapping(s)", session, peer.c_str(),
        srv.cfg.user.c_str(), count);

    TunnelSession *ts = &slot.ts;
    std::memset(ts, 0, sizeof *ts);
    ts->ChannelNum = static_cast<uint8_t>(count);
    std::memcpy(ts->AESKey, srv.cfg.aesKey.data(), srv.cfg.aesKey.size());
    qx::StoreShared<int32_t>(ts->Session, session);
    qx::StoreShared<uint8_t>(ts->RunFlag, RUN_FLAG_RUN);
    const uint64_t started = qxp::NowMs();
    std::string reason = RunTunnel(srv, ts, session);
    volatile char *key = ts->AESKey;
    for (size_t i = 0; i < sizeof ts->AESKey; ++i) key[i] = 0;
    Log("session %d from %s: ended after %llu s: %s", session, peer.c_str(),
        static_cast<unsigned long long>((qxp::NowMs() - started) / 1000), reason.c_str());
    slot.busy.store(false, std::memory_order_release);
}

// The transport refused a client for its key (logged there, with the key):
// that counts as a failed authentication of its address.
void OnClientRefused(const st_PeerLink_SockAddr *from, const char *, void *user) {
    Server &srv = *static_cast<Server *>(user);
    int n = srv.penalty.RecordFailure(from->sin_addr, qxp::NowMs());
    if (srv.penalty.Enabled() && n == srv.penalty.Limit())
        Log("%s: client key refused; %d failures within a minute: refusing sessions from it for "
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
    PeerLink_SetClientRefusedCallback(OnClientRefused, &srv);
    Log("version %u.%u.%u.%u, DID %s on %s; allowed targets: %s; up to %d clients",
        kVersionWord >> 24, (kVersionWord >> 16) & 0xFF, (kVersionWord >> 8) & 0xFF,
        kVersionWord & 0xFF, cfg.did.c_str(), cfg.listen.c_str(), TargetList(cfg).c_str(),
        cfg.maxClients);
    if (cfg.user.size() + 1 + cfg.password.size() > qx::kAuthPayloadSize) {
        Log("note: only the first %u bytes of \"user:password\" are checked; use a shorter user "
            "name or rely on the AES key",
            static_cast<unsigned>(qx::kAuthPayloadSize));
    }

    int rc = 0;
    while (!Stopping(srv)) {
        // Finished workers are joined so their slots can be handed out again.
        for (int i = 0; i < cfg.maxClients; ++i) {
            ClientSlot &s = srv.slots[static_cast<size_t>(i)];
            if (!s.busy.load(std::memory_order_acquire) && s.worker.joinable()) s.worker.join();
        }
        // A time-out of 1 s bounds how long a stop that raced the break waits.
        int32_t session = P2P_Listen(cfg.did.c_str(), 1, 0, 0, "");
        if (session == P2P_ERR_TIME_OUT || session == PEERLINK_ERR_BREAK) continue;
        if (session < 0) {
            Log("cannot accept sessions on %s: %s", cfg.listen.c_str(), ErrText(session).c_str());
            rc = 1;
            break;
        }
        if (Stopping(srv)) {
            P2P_Close(session);
            break;
        }
        ClientSlot *free = nullptr;
        for (int i = 0; i < cfg.maxClients && free == nullptr; ++i) {
            ClientSlot &s = srv.slots[static_cast<size_t>(i)];
            if (!s.busy.load(std::memory_order_acquire)) free = &s;
        }
        if (free == nullptr) {
            Log("session %d: refused: all %d client slots are in use", session, cfg.maxClients);
            P2P_Close(session);
            continue;
        }
        if (free->worker.joinable()) free->worker.join();
        free->busy.store(true, std::memory_order_release);
        ClientSlot *slot = free;
        int err = qxp::StartThread(slot->worker,
                                   [&srv, slot, session] { ServeClient(srv, *slot, session); });
        if (err != 0) {
            qxp::ErrText t(err);
            Log("session %d: refused: cannot start its thread: %s", session, t.c_str());
            slot->busy.store(false, std::memory_order_release);
            P2P_Close(session);
        }
    }
    for (int i = 0; i < cfg.maxClients; ++i) {
        ClientSlot &s = srv.slots[static_cast<size_t>(i)];
        if (s.worker.joinable()) s.worker.join();
    }
    qx::SetWireOpenPolicy(nullptr, nullptr);
    PeerLink_SetClientRefusedCallback(nullptr, nullptr);
    Log("stopped");
    return rc;
}

}  // namespace qxsrv

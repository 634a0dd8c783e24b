// DESIGN: the slot table.
//
// gAllP2PConn is exported and read by hosts, so it stays a plain array of the
// published records; what the records cannot hold lives in gSlotRt beside it.
// thread_mutex_P2PConn is statically initialised, so it works from load on;
// initGlobalData never re-creates it.
//
// A slot is claimable only when bUsed is 0 *and* the threads of its previous
// connection have ended (threadsAlive false). The connect request sets
// threadsAlive when it claims; the supervisor clears it as its very last act
// (MarkSlotThreadsEnded), after it has joined the tunnel threads and wiped
// the secrets. A disconnected slot whose supervisor is still inside a
// blocking transport call is thus passed over by the free-slot search, and
// the old threads never touch a new connection's fields.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

#include "P2PTunnelAgent/conn_runtime.h"
#include "P2PTunnelAgent/slot_table_internal.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

extern "C" {
QX_API P2PConn gAllP2PConn[MAX_P2P_CONN];
QX_API uint8_t gP2PInitialize = 0;
QX_API QX_Mutex thread_mutex_P2PConn = QX_MUTEX_INITIALIZER;
}

// Hosts compiled from the published record layout read gAllP2PConn[i] at
// these offsets: natural alignment, no packing.
static_assert(sizeof(st_PortMap) == 4 && offsetof(st_PortMap, RemotePort) == 2);
static_assert(sizeof(WireInfo) == 32 && offsetof(WireInfo, Addr) == 12 &&
              offsetof(WireInfo, bUsed) == 28);
static_assert(sizeof(TunnelSession) == 664 && offsetof(TunnelSession, ChannelNum) == 4 &&
              offsetof(TunnelSession, RunFlag) == 5 && offsetof(TunnelSession, AESKey) == 6 &&
              offsetof(TunnelSession, WireMap) == 24);
static_assert(sizeof(P2PConn) == 1004 && offsetof(P2PConn, ServerVersion) == 4 &&
              offsetof(P2PConn, PortMapNum) == 8 && offsetof(P2PConn, AgentState) == 12 &&
              offsetof(P2PConn, DID) == 16 && offsetof(P2PConn, InitString) == 49 &&
              offsetof(P2PConn, UserName) == 178 && offsetof(P2PConn, Password) == 243 &&
              offsetof(P2PConn, PortMap) == 308 && offsetof(P2PConn, Tunnel) == 340);
static_assert(sizeof(st_PeerLink_SessionInfo) == 84 &&
              offsetof(st_PeerLink_SessionInfo, ConnectTime) == 52 &&
              offsetof(st_PeerLink_SessionInfo, DID) == 56 &&
              offsetof(st_PeerLink_SessionInfo, bCorD) == 80 &&
              offsetof(st_PeerLink_SessionInfo, bMode) == 81);

namespace qx {

namespace {

struct SlotRuntime {
    bool threadsAlive GUARDED_BY(qxp::kTableLock) = false;  // thread_mutex_P2PConn
};

SlotRuntime gSlotRt[MAX_P2P_CONN];

// Signalled whenever a slot's threads end; only for waiters. Never
// destroyed: a detached supervisor may still be signalling it while the
// process exits.
struct EndedSignal {
    std::mutex mu;
    std::condition_variable cv;
};
EndedSignal &Ended() {
    static EndedSignal *e = new EndedSignal;
    return *e;
}

}  // namespace

int SlotIndexOf(const P2PConn *conn) {
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        if (conn == &gAllP2PConn[i]) return i;
    }
    return -1;
}

int ExistIndexLocked(const char *DID) {
    if (DID == nullptr || DID[0] == '\0') return -1;
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        if (LoadShared(gAllP2PConn[i].bUsed) == 1 && std::strcmp(gAllP2PConn[i].DID, DID) == 0) {
            return i;
        }
    }
    return -1;
}

int FreeIndexLocked() {
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        if (LoadShared(gAllP2PConn[i].bUsed) == 0 && !gSlotRt[i].threadsAlive) return i;
    }
    return -1;
}

void ClaimLocked(int index, const char *DID) {
    P2PConn *conn = &gAllP2PConn[index];
    clearP2PConnData(conn);
    std::snprintf(conn->DID, sizeof conn->DID, "%s", DID != nullptr ? DID : "");
    gSlotRt[index].threadsAlive = true;
    StoreShared<uint8_t>(conn->bUsed, 1);
}

void SetThreadsAliveLocked(int index, bool alive) {
    gSlotRt[index].threadsAlive = alive;
}
bool ThreadsAliveLocked(int index) {
    return gSlotRt[index].threadsAlive;
}

void MarkSlotThreadsEnded(const P2PConn *conn) {
    int index = SlotIndexOf(conn);
    if (index < 0) return;
    // The flag changes and the waiters are woken in one hold of Ended().mu,
    // so a waiter that sees the end cannot return (and let the process end)
    // while this thread is still inside notify_all.
    EndedSignal &e = Ended();
    std::lock_guard<std::mutex> lk(e.mu);
    {
        qxp::MutexGuard g(&thread_mutex_P2PConn);
        gSlotRt[index].threadsAlive = false;
    }
    e.cv.notify_all();
}

bool WaitSlotThreadsEnded(int index, int timeoutMs) {
    if (index < 0 || index >= MAX_P2P_CONN) return false;
    auto alive = [index] {
        qxp::MutexGuard g(&thread_mutex_P2PConn);
        return gSlotRt[index].threadsAlive;
    };
    EndedSignal &e = Ended();
    std::unique_lock<std::mutex> lk(e.mu);
    return e.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return !alive(); });
}

void WipeSecrets(P2PConn *conn) {
    OPENSSL_cleanse(conn->Password, sizeof conn->Password);
    OPENSSL_cleanse(conn->Tunnel.AESKey, sizeof conn->Tunnel.AESKey);
}

}  // namespace qx

extern "C" {

QX_API void initGlobalData(void) {
    st_info("P2PTunnelAgent", "initGlobalData");
    qxp::MutexGuard g(&thread_mutex_P2PConn);
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        // A slot whose threads still run is not ours to clear (cannot happen
        // before the first successful initialisation, but cheap to respect).
        if (qx::ThreadsAliveLocked(i)) continue;
        clearP2PConnData(&gAllP2PConn[i]);
    }
}

QX_API void clearP2PConnData(P2PConn *conn) {
    if (conn == nullptr) return;
    qx::StoreShared<uint8_t>(conn->bUsed, 0);
    qx::StoreShared<uint32_t>(conn->ServerVersion, 0);
    conn->PortMapNum = 0;
    qx::StoreShared<int32_t>(conn->AgentState, AGENT_STATE_IDLE);
    std::memset(conn->DID, 0, sizeof conn->DID);
    std::memset(conn->InitString, 0, sizeof conn->InitString);
    std::memset(conn->UserName, 0, sizeof conn->UserName);
    qx::WipeSecrets(conn);
    for (auto &pm : conn->PortMap) {
        pm.LocalPort = 0;
        pm.RemotePort = 0;
    }
    qx::StoreShared<int32_t>(conn->Tunnel.Session, 0);
    conn->Tunnel.ChannelNum = 0;
    qx::StoreShared<uint8_t>(conn->Tunnel.RunFlag, RUN_FLAG_STOP);
}

QX_API int32_t getP2PConnFreeIndex(void) {
    qxp::MutexGuard g(&thread_mutex_P2PConn);
    return qx::FreeIndexLocked();
}

QX_API int32_t getP2PConnExistIndex(const char *DID) {
    qxp::MutexGuard g(&thread_mutex_P2PConn);
    return qx::ExistIndexLocked(DID);
}

QX_API P2PConn *getP2PConnFromDID(const char *DID) {
    qxp::MutexGuard g(&thread_mutex_P2PConn);
    int i = qx::ExistIndexLocked(DID);
    return i < 0 ? nullptr : &gAllP2PConn[i];
}

QX_API void printAllP2PConn(void) {
    qxp::MutexGuard g(&thread_mutex_P2PConn);
    st_debug("P2PTunnelAgent", "printAllP2PConn");
    for (int i = 0; i < MAX_P2P_CONN; ++i) {
        char did[sizeof gAllP2PConn[i].DID];
        std::memcpy(did, gAllP2PConn[i].DID, sizeof did);
        did[sizeof did - 1] = '\0';
        st_debug("P2PTunnelAgent", "bUsed = %d, DID = %s",
                 static_cast<int>(qx::LoadShared(gAllP2PConn[i].bUsed)), did);
    }
}

}  // extern "C"

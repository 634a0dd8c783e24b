// The wire table of a connection: which local socket belongs to which
// socket at the other end, on which channel.
//
// DESIGN
// The exported WireInfo records keep their plain layout (hosts look at them
// through gAllP2PConn), so everything the table needs beyond them lives in
// the session's runtime (session_runtime.h): the one lock, and per entry a
// generation, a hold count, a closing and a draining mark. The rules of the
// shared words (bUsed, the entry fields) are written there.
//
// Holds (see wire_table_internal.h): a thread that uses an entry's socket
// outside the lock holds the entry. Removing a held entry (WireInfo_Remove,
// WireInfo_Clean, or WireRemoveRef / WireRemoveHeld while others hold it) does
// everything the removal shows - log lines, stdout newline, result - but
// only shuts the socket down to wake the holders and marks the entry
// closing; the last hold to end closes the socket and clears bUsed. So a
// socket is never closed while a thread waits on it, and its number is not
// handed out again (by the system or by Insert) while a holder may still
// name it.
//
// Draining (WireSetDraining): the other end closed a wire while the command
// reader still has bytes queued for its local client. The entry stays in use
// and its socket open until the reader has delivered them and removes it;
// meanwhile lookups by the other end's socket number, by our socket number
// and the pump's plain acquire pass it by.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "P2PTunnel_Common/session_runtime.h"
#include "P2PTunnel_Common/wire_table_internal.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

namespace qx {

namespace {

constexpr const char *kModule = "WireInfo";

using EntryState = WireEntryState;

uint8_t Used(const WireInfo &w) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(w.bUsed)).load(std::memory_order_acquire);
}

void SetUsed(WireInfo &w, uint8_t v) {
    std::atomic_ref<uint8_t>(w.bUsed).store(v, std::memory_order_release);
}

bool Live(const WireInfo &w, const EntryState &s) {
    return Used(w) != 0 && !s.closing;
}

bool ValidIndex(int i) {
    return i >= 0 && i < MAX_WIRE;
}

// Closes the socket, then frees the entry. Lock held, no holds left.
void Free(WireInfo &w, EntryState &s) {
    qxp::CloseSocket(w.MySkt);
    s.closing = false;
    SetUsed(w, 0);
}

// Takes the entry out of use: at once when nobody holds it, otherwise by
// shutting its socket down and leaving the close to the last hold.
void TakeOut(WireInfo &w, EntryState &s) {
    if (s.holds > 0) {
        s.closing = true;
        qxp::ShutdownBoth(w.MySkt);
    } else {
        Free(w, s);
    }
}

// The removal's log lines and the newline on standard output. Lock held.
void LogRemoved(int index, const WireInfo &w, int32_t keyMy, int32_t keyRemote) {
    st_info(kModule, "WireInfo_Remove: %d. Channel= %d, MySkt= %d, RemoteSkt= %d ", index,
            w.Channel, w.MySkt, w.RemoteSkt);
    st_info(kModule, "Tunnel WireMap: %d. Myskt: %d <--- Closed ---> Remote: %d\n", index, keyMy,
            keyRemote);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Fill(const WireInfo &w, const EntryState &s, int index, WireRef *out) {
    out->index = index;
    out->gen = s.gen;
    out->channel = w.Channel;
    out->mySkt = w.MySkt;
    out->remoteSkt = w.RemoteSkt;
}

}  // namespace

bool WireAcquire(SessionRuntime &rt, int index, WireRef *out, bool evenDraining) {
    if (out == nullptr || !ValidIndex(index)) return false;
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    EntryState &s = rt.entry[index];
    if (!Live(table[index], s) || ((s.draining || s.unanswered) && !evenDraining)) return false;
    ++s.holds;
    Fill(table[index], s, index, out);
    return true;
}

bool WireAcquireBySocket(SessionRuntime &rt, int32_t skt, WireRef *out) {
    if (out == nullptr) return false;
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    for (int i = 0; i < MAX_WIRE; ++i) {
        EntryState &s = rt.entry[i];
        if (Live(table[i], s) && !s.draining && table[i].MySkt == skt) {
            ++s.holds;
            Fill(table[i], s, i, out);
            return true;
        }
    }
    return false;
}

WireReleased WireRelease(SessionRuntime &rt, const WireRef &ref) {
    if (!ValidIndex(ref.index)) return WireReleased::ClosedByOther;
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    WireInfo &w = table[ref.index];
    EntryState &s = rt.entry[ref.index];
    // Not the hold it claims to be: that wire is gone.
    if (s.gen != ref.gen || s.holds <= 0 || Used(w) == 0) return WireReleased::ClosedByOther;
    --s.holds;
    if (!s.closing) return WireReleased::Kept;
    if (s.holds == 0) Free(w, s);
    return WireReleased::ClosedByOther;
}

int WireRemoveRef(SessionRuntime &rt, const WireRef &ref, bool asPeerClose) {
    if (!ValidIndex(ref.index)) return -1;
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    WireInfo &w = table[ref.index];
    EntryState &s = rt.entry[ref.index];
    if (s.gen != ref.gen || !Live(w, s)) return -1;
    TakeOut(w, s);
    LogRemoved(ref.index, w, asPeerClose ? -1 : ref.mySkt, asPeerClose ? ref.remoteSkt : -1);
    return ref.index;
}

int WireRemoveHeld(SessionRuntime &rt, const WireRef &ref, bool asPeerClose) {
    if (!ValidIndex(ref.index)) return -1;
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    WireInfo &w = table[ref.index];
    EntryState &s = rt.entry[ref.index];
    if (s.gen != ref.gen || s.holds <= 0 || Used(w) == 0) return -1;
    --s.holds;
    if (s.closing) {  // removed by another thread during the hold
        if (s.holds == 0) Free(w, s);
        return -1;
    }
    TakeOut(w, s);
    LogRemoved(ref.index, w, asPeerClose ? -1 : ref.mySkt, asPeerClose ? ref.remoteSkt : -1);
    return ref.index;
}

int WireRemoveByRemote(SessionRuntime &rt, int32_t channel, int32_t remoteSkt) {
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    // The entry on the close's own channel first; any channel otherwise.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < MAX_WIRE; ++i) {
            WireInfo &w = table[i];
            EntryState &s = rt.entry[i];
            if (!Live(w, s) || s.draining || w.RemoteSkt != remoteSkt) continue;
            if (pass == 0 && w.Channel != channel) continue;
            TakeOut(w, s);
            LogRemoved(i, w, -1, remoteSkt);
            return i;
        }
    }
    return -1;
}

int WireRemoveStale(SessionRuntime &rt, int32_t channel, int32_t remoteSkt) {
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    for (int i = 0; i < MAX_WIRE; ++i) {
        WireInfo &w = table[i];
        EntryState &s = rt.entry[i];
        if (!Live(w, s) || s.draining || w.RemoteSkt != remoteSkt || w.Channel != channel) continue;
        TakeOut(w, s);
        LogRemoved(i, w, -1, remoteSkt);
        return i;
    }
    return -1;
}

bool WireFindByRemote(SessionRuntime &rt, int32_t channel, int32_t remoteSkt, WireRef *out) {
    if (out == nullptr) return false;
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < MAX_WIRE; ++i) {
            const WireInfo &w = table[i];
            const EntryState &s = rt.entry[i];
            if (!Live(w, s) || s.draining || w.RemoteSkt != remoteSkt) continue;
            if (pass == 0 && w.Channel != channel) continue;
            Fill(w, s, i, out);
            return true;
        }
    }
    return false;
}

bool WireSetDraining(SessionRuntime &rt, const WireRef &ref) {
    if (!ValidIndex(ref.index)) return false;
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    EntryState &s = rt.entry[ref.index];
    if (s.gen != ref.gen || !Live(table[ref.index], s)) return false;
    s.draining = true;
    return true;
}

bool WireIsOwnSocket(SessionRuntime &rt, int32_t skt, int32_t *channelOut) {
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    for (int i = 0; i < MAX_WIRE; ++i) {
        if (Live(table[i], rt.entry[i]) && table[i].MySkt == skt) {
            if (channelOut != nullptr) *channelOut = table[i].Channel;
            return true;
        }
    }
    return false;
}

void WireTableForget(const WireInfo *table) {
    SessionRuntimeForget(table);
}

int WireHolds(SessionRuntime &rt, int index) {
    if (!ValidIndex(index)) return 0;
    SessionLock g(rt.mu);
    return rt.entry[index].holds;
}

bool WireIsClosing(SessionRuntime &rt, int index) {
    if (!ValidIndex(index)) return false;
    SessionLock g(rt.mu);
    return rt.entry[index].closing;
}

int32_t InsertEntry(SessionRuntime &rt, int32_t channel, int32_t mySkt, int32_t remoteSkt,
                    const st_SockAddr_In *addr, bool unanswered) {
    SessionLock g(rt.mu);
    WireInfo *table = rt.table;
    for (int i = 0; i < MAX_WIRE; ++i) {
        WireInfo &w = table[i];
        if (Used(w) != 0) continue;  // closing entries keep bUsed until freed
        w.Channel = channel;
        w.MySkt = mySkt;
        w.RemoteSkt = remoteSkt;
        if (addr != nullptr) {
            std::memcpy(&w.Addr, addr, sizeof w.Addr);
        } else {
            std::memset(&w.Addr, 0, sizeof w.Addr);
        }
        EntryState &s = rt.entry[i];
        ++s.gen;
        s.holds = 0;
        s.closing = false;
        s.draining = false;
        s.unanswered = unanswered;
        SetUsed(w, 1);
        // A pump waiting on the table's sockets takes this one in (an
        // unanswered one once it is answered).
        if (!unanswered) rt.wake.Signal();
        st_info(kModule, "Tunnel WireMap: %d. Myskt: %d <--- Set up ---> Remote: %d", i, mySkt,
                remoteSkt);
        return i;
    }
    return -1;
}

int32_t WireInsertUnanswered(SessionRuntime &rt, int32_t channel, int32_t mySkt, int32_t remoteSkt,
                             const st_SockAddr_In *addr) {
    return InsertEntry(rt, channel, mySkt, remoteSkt, addr, true);
}

void WireAnswered(SessionRuntime &rt, int index) {
    if (!ValidIndex(index)) return;
    SessionLock g(rt.mu);
    rt.entry[index].unanswered = false;
    rt.wake.Signal();
}

}  // namespace qx

extern "C" {

QX_API int32_t WireInfo_Insert(WireInfo *table, int32_t channel, int32_t mySkt, int32_t remoteSkt,
                               const st_SockAddr_In *addr) {
    if (table == nullptr) return -1;
    return qx::InsertEntry(qx::RuntimeOf(table), channel, mySkt, remoteSkt, addr, false);
}

QX_API int32_t WireInfo_Remove(WireInfo *table, int32_t mySkt, int32_t remoteSkt) {
    if (table == nullptr) return -1;
    qx::SessionRuntime &rt = qx::RuntimeOf(table);
    qx::SessionLock g(rt.mu);
    for (int i = 0; i < MAX_WIRE; ++i) {
        WireInfo &w = table[i];
        qx::EntryState &s = rt.entry[i];
        if (!qx::Live(w, s)) continue;
        if (w.RemoteSkt != remoteSkt && w.MySkt != mySkt) continue;
        qx::TakeOut(w, s);
        qx::LogRemoved(i, w, mySkt, remoteSkt);
        return i;
    }
    return -1;
}

QX_API uint16_t WireInfo_GetAppServerPort(WireInfo *table, int32_t mySkt, int32_t remoteSkt) {
    if (table == nullptr) return 0;
    qx::SessionRuntime &rt = qx::RuntimeOf(table);
    qx::SessionLock g(rt.mu);
    // Freed entries count too: a freed entry keeps its old values.
    for (int i = 0; i < MAX_WIRE; ++i) {
        const WireInfo &w = table[i];
        if (w.RemoteSkt == remoteSkt || w.MySkt == mySkt) return qxp::NetToHost16(w.Addr.sin_port);
    }
    return 0;
}

QX_API void WireInfo_Clean(WireInfo *table) {
    if (table == nullptr) return;
    qx::SessionRuntime &rt = qx::RuntimeOf(table);
    qx::SessionLock g(rt.mu);
    st_debug(qx::kModule, "WireInfo_Clean");
    for (int i = 0; i < MAX_WIRE; ++i) {
        WireInfo &w = table[i];
        qx::EntryState &s = rt.entry[i];
        if (!qx::Live(w, s) || w.MySkt <= 0) continue;
        st_debug(qx::kModule, "\t clean: %d. socket: %d", i, w.MySkt);
        qx::TakeOut(w, s);
    }
}

QX_API void DumpWireInfo(WireInfo *table) {
    if (table == nullptr) return;
    qx::SessionRuntime &rt = qx::RuntimeOf(table);
    qx::SessionLock g(rt.mu);
    for (int i = 0; i < MAX_WIRE; ++i) {
        const WireInfo &w = table[i];
        if (!qx::Live(w, rt.entry[i])) continue;
        char text[32];
        qxp::AddrText(w.Addr.sin_addr, text, sizeof text);
        st_debug(qx::kModule, "%d, MySkt= %d, RemoteSkt= %d, Addr= %s:%d\n", i, w.MySkt,
                 w.RemoteSkt, text, static_cast<int>(qxp::NetToHost16(w.Addr.sin_port)));
    }
}

}  // extern "C"

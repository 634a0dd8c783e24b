// The wire table of a connection: which local socket belongs to which
// socket at the other end, on which channel.
//
// DESIGN
// The exported WireInfo records keep their plain layout (hosts look at them
// through gAllP2PConn), so everything the table needs beyond them lives in a
// runtime block kept outside: one per table, found by the table's address in
// a small registry (a mutex-guarded map), created on first use and kept for
// the life of the process (WireTableForget drops one that nobody uses any
// more). The block holds the table's lock and, per entry, a generation, a
// hold count and a closing mark.
//
// Rules for the shared words:
//   - Every operation, exported or internal, runs entirely under the table's
//     lock: scans, changes, socket closes and the log lines.
//   - bUsed is read and written with std::atomic_ref. It is set (release)
//     only after Channel, MySkt, RemoteSkt and Addr are stored, and cleared
//     (release) only after MySkt is closed, so a thread that loads bUsed == 1
//     without the lock sees the entry's fields, and a freed entry's socket is
//     already closed.
//   - Channel, MySkt, RemoteSkt and Addr are written only under the lock and
//     only while bUsed is 0; threads other than the table's own code read
//     them under the lock (through the functions here), never in place.
//   - The runtime block's fields are guarded by its lock.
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
#include <map>
#include <mutex>

#include "P2PTunnel_Common/wire_table_internal.h"
#include "QX_P2PTunnelAgent.h"
#include "qx_platform.h"

namespace qx {

namespace {

constexpr const char *kModule = "WireInfo";

struct EntryState {
    uint32_t gen = 0;       // bumped by every insert into the entry
    int holds = 0;          // threads using the socket outside the lock
    bool closing = false;   // removed while held; freed by the last hold
    bool draining = false;  // the peer closed it; open until the reader's backlog is out
};

struct TableRuntime {
    std::mutex mu;
    EntryState entry[MAX_WIRE];  // guarded by mu
};

struct Registry {
    std::mutex mu;
    std::map<const WireInfo *, TableRuntime *> tables;  // guarded by mu
};

// Never destroyed: detached tunnel threads may still use a table while the
// process exits.
Registry &Reg() {
    static Registry *r = new Registry;
    return *r;
}

TableRuntime &RuntimeOf(const WireInfo *table) {
    Registry &r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    TableRuntime *&rt = r.tables[table];
    if (rt == nullptr) rt = new TableRuntime;
    return *rt;
}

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

bool WireAcquire(WireInfo *table, int index, WireRef *out, bool evenDraining) {
    if (table == nullptr || out == nullptr || !ValidIndex(index)) return false;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    EntryState &s = rt.entry[index];
    if (!Live(table[index], s) || (s.draining && !evenDraining)) return false;
    ++s.holds;
    Fill(table[index], s, index, out);
    return true;
}

bool WireAcquireBySocket(WireInfo *table, int32_t skt, WireRef *out) {
    if (table == nullptr || out == nullptr) return false;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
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

WireReleased WireRelease(WireInfo *table, const WireRef &ref) {
    if (table == nullptr || !ValidIndex(ref.index)) return WireReleased::ClosedByOther;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    WireInfo &w = table[ref.index];
    EntryState &s = rt.entry[ref.index];
    // Not the hold it claims to be: that wire is gone.
    if (s.gen != ref.gen || s.holds <= 0 || Used(w) == 0) return WireReleased::ClosedByOther;
    --s.holds;
    if (!s.closing) return WireReleased::Kept;
    if (s.holds == 0) Free(w, s);
    return WireReleased::ClosedByOther;
}

int WireRemoveRef(WireInfo *table, const WireRef &ref, bool asPeerClose) {
    if (table == nullptr || !ValidIndex(ref.index)) return -1;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    WireInfo &w = table[ref.index];
    EntryState &s = rt.entry[ref.index];
    if (s.gen != ref.gen || !Live(w, s)) return -1;
    TakeOut(w, s);
    LogRemoved(ref.index, w, asPeerClose ? -1 : ref.mySkt, asPeerClose ? ref.remoteSkt : -1);
    return ref.index;
}

int WireRemoveHeld(WireInfo *table, const WireRef &ref, bool asPeerClose) {
    if (table == nullptr || !ValidIndex(ref.index)) return -1;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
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

int WireRemoveByRemote(WireInfo *table, int32_t channel, int32_t remoteSkt) {
    if (table == nullptr) return -1;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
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

bool WireFindByRemote(WireInfo *table, int32_t channel, int32_t remoteSkt, WireRef *out) {
    if (table == nullptr || out == nullptr) return false;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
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

bool WireSetDraining(WireInfo *table, const WireRef &ref) {
    if (table == nullptr || !ValidIndex(ref.index)) return false;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    EntryState &s = rt.entry[ref.index];
    if (s.gen != ref.gen || !Live(table[ref.index], s)) return false;
    s.draining = true;
    return true;
}

bool WireIsOwnSocket(WireInfo *table, int32_t skt, int32_t *channelOut) {
    if (table == nullptr) return false;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    for (int i = 0; i < MAX_WIRE; ++i) {
        if (Live(table[i], rt.entry[i]) && table[i].MySkt == skt) {
            if (channelOut != nullptr) *channelOut = table[i].Channel;
            return true;
        }
    }
    return false;
}

void WireTableForget(const WireInfo *table) {
    Registry &r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.tables.find(table);
    if (it == r.tables.end()) return;
    delete it->second;
    r.tables.erase(it);
}

int WireHolds(WireInfo *table, int index) {
    if (table == nullptr || !ValidIndex(index)) return 0;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    return rt.entry[index].holds;
}

bool WireIsClosing(WireInfo *table, int index) {
    if (table == nullptr || !ValidIndex(index)) return false;
    TableRuntime &rt = RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    return rt.entry[index].closing;
}

}  // namespace qx

extern "C" {

QX_API int32_t WireInfo_Insert(WireInfo *table, int32_t channel, int32_t mySkt, int32_t remoteSkt,
                               const st_SockAddr_In *addr) {
    if (table == nullptr) return -1;
    qx::TableRuntime &rt = qx::RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    for (int i = 0; i < MAX_WIRE; ++i) {
        WireInfo &w = table[i];
        if (qx::Used(w) != 0) continue;  // closing entries keep bUsed until freed
        w.Channel = channel;
        w.MySkt = mySkt;
        w.RemoteSkt = remoteSkt;
        if (addr != nullptr) {
            std::memcpy(&w.Addr, addr, sizeof w.Addr);
        } else {
            std::memset(&w.Addr, 0, sizeof w.Addr);
        }
        qx::EntryState &s = rt.entry[i];
        ++s.gen;
        s.holds = 0;
        s.closing = false;
        s.draining = false;
        qx::SetUsed(w, 1);
        st_info(qx::kModule, "Tunnel WireMap: %d. Myskt: %d <--- Set up ---> Remote: %d", i, mySkt,
                remoteSkt);
        return i;
    }
    return -1;
}

QX_API int32_t WireInfo_Remove(WireInfo *table, int32_t mySkt, int32_t remoteSkt) {
    if (table == nullptr) return -1;
    qx::TableRuntime &rt = qx::RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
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
    qx::TableRuntime &rt = qx::RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
    // Freed entries count too: a freed entry keeps its old values.
    for (int i = 0; i < MAX_WIRE; ++i) {
        const WireInfo &w = table[i];
        if (w.RemoteSkt == remoteSkt || w.MySkt == mySkt) return qxp::NetToHost16(w.Addr.sin_port);
    }
    return 0;
}

QX_API void WireInfo_Clean(WireInfo *table) {
    if (table == nullptr) return;
    qx::TableRuntime &rt = qx::RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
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
    qx::TableRuntime &rt = qx::RuntimeOf(table);
    std::lock_guard<std::mutex> g(rt.mu);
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

// Runtime state of the connection slots that the exported P2PConn records do
// not hold, and the rules for the words of those records that several
// threads share.
//
// Shared words of a slot (each has exactly one rule):
//   bUsed          - written under thread_mutex_P2PConn, with atomic stores;
//                    read under the lock by the lookups, atomically elsewhere.
//   RunFlag        - atomic. RUN_FLAG_STOP is final: Disconnect and the
//                    supervisor's End store it; every other writer changes
//                    the flag only from the value it expects (CAS), so a stop
//                    is never overwritten.
//   Session, ServerVersion, AgentState - written by the supervisor only,
//                    with atomic stores; read atomically by everyone else.
//   every other field - written by the connect request before the
//                    supervisor starts (the thread start publishes them);
//                    read-only while the connection runs. Password and
//                    AESKey are wiped once its threads have ended.
//   SlotRuntime    - guarded by thread_mutex_P2PConn.
#pragma once

#include <atomic>
#include <cstdint>

#include "QX_P2PTunnelAgent.h"

namespace qx {

template <typename T>
inline T LoadShared(const T &word) {
    return std::atomic_ref<T>(const_cast<T &>(word)).load(std::memory_order_acquire);
}
template <typename T>
inline void StoreShared(T &word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

inline uint8_t LoadRunFlag(const TunnelSession *s) {
    return LoadShared(s->RunFlag);
}

// Changes the run flag from `expected` to `desired`; false (and no change)
// when it held something else.
inline bool SwapRunFlag(TunnelSession *s, uint8_t expected, uint8_t desired) {
    return std::atomic_ref<uint8_t>(s->RunFlag)
        .compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                 std::memory_order_acquire);
}

// The failing tunnel thread's report: RUN -> BROKEN, never over a stop.
inline void ReportBroken(TunnelSession *s) {
    SwapRunFlag(s, RUN_FLAG_RUN, RUN_FLAG_BROKEN);
}

inline void StoreStop(TunnelSession *s) {
    StoreShared<uint8_t>(s->RunFlag, RUN_FLAG_STOP);
}

// Index of conn in gAllP2PConn, or -1 for a record elsewhere.
int SlotIndexOf(const P2PConn *conn);

// The supervisor calls this as its last act: the slot's threads have all
// ended, so the slot may be claimed again.
void MarkSlotThreadsEnded(const P2PConn *conn);

// Waits until the threads of slot `index` have ended; false on time-out.
bool WaitSlotThreadsEnded(int index, int timeoutMs);

// Wipes the secrets of a slot whose connection is over.
void WipeSecrets(P2PConn *conn);

}  // namespace qx

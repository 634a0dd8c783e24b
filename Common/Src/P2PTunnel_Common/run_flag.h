// The run flag of a tunnel session and the shared-word helpers, for every
// thread of a session (supervisor, data pump, command reader, listener, the
// device program's worker).
//
// RunFlag - atomic. RUN_FLAG_STOP is final: the stop of a connection
//           (Disconnect, the supervisor's End, the device program's
//           teardown) stores it; every other writer changes the flag only
//           from the value it expects (compare-and-swap), so a stop is never
//           overwritten. A tunnel thread that fails reports RUN -> BROKEN.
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

}  // namespace qx

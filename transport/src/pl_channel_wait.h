// PeerLink_Wait's wake-up, one per session, the same on both paths (TCP
// with TLS frames, QUIC): a waiter sleeps until the session's I/O side
// reports a change, then looks at its channels again.
//
// Rule: whoever changes what a waiter looks at (bytes received, unsent
// bytes handed on, the session's end) calls Notify after the change. seq_
// counts notifications; waiters_ lets Notify skip the lock while nobody
// waits. A waiter counts itself in waiters_ before it looks, and Notify
// reads waiters_ after the change, both sequentially consistent, so either
// the waiter sees the change or Notify sees the waiter. A change published
// only through a relaxed atomic must therefore be a sequentially consistent
// store (or read-modify-write) for this to hold; one made under the
// channel's mutex is ordered by that mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "PeerLink_API.h"
#include "annotated_mutex.h"

namespace pl {

class ChannelWait {
   public:
    void Notify() {
        if (waiters_.load() == 0) return;
        qx::MutexLock lk(&mu_);
        ++seq_;
        cv_.NotifyAll();
    }

    // Until probe finds a channel ready or the session ended, or timeoutMs
    // passes (-1: no limit, 0: one look). probe(&end) returns the ready bits
    // (read bits low, room bits high) and sets end to the session's end code
    // (0 while it runs); it takes the channels' mutexes itself. Returns 0
    // with *ready set (when not null), the end code, or
    // PEERLINK_ERR_TIME_OUT; *ready is untouched unless channels are ready.
    template <class Probe>
    int32_t Wait(int32_t timeoutMs, uint16_t *ready, Probe probe) {
        using Clock = std::chrono::steady_clock;
        const bool forever = timeoutMs < 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
        waiters_.fetch_add(1);
        int32_t rc = 0;
        for (;;) {
            uint64_t seen;
            {
                qx::MutexLock lk(&mu_);
                seen = seq_;
            }
            int32_t end = 0;
            const uint16_t got = probe(&end);
            if (got != 0) {
                if (ready != nullptr) *ready = got;
                break;
            }
            if (end != 0) {
                rc = end;
                break;
            }
            if (timeoutMs == 0) {
                rc = PEERLINK_ERR_TIME_OUT;
                break;
            }
            qx::MutexLock lk(&mu_);
            bool timedOut = false;
            while (seq_ == seen && !timedOut) {
                if (forever) {
                    cv_.Wait(mu_);
                } else {
                    timedOut = !cv_.WaitUntil(mu_, deadline);
                }
            }
            if (timedOut && seq_ == seen) {
                rc = PEERLINK_ERR_TIME_OUT;
                break;
            }
        }
        waiters_.fetch_sub(1);
        return rc;
    }

   private:
    qx::Mutex mu_;
    qx::CondVar cv_;
    uint64_t seq_ GUARDED_BY(mu_) = 0;
    std::atomic<int> waiters_{0};
};

}  // namespace pl

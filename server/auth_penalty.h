// Per-source penalty for failed authentication: after `failures` failures
// from one remote IPv4 address within `windowSec`, sessions from it are
// refused for `penaltySec`. Time is passed in by the caller (monotonic
// milliseconds) so the rules can be exercised without waiting.
//
// Thread-safe: one mutex guards the table; every call is short.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace qxsrv {

class PenaltyBox {
   public:
    PenaltyBox(int failures, int windowSec, int penaltySec)
        : failures_(failures),
          windowMs_(uint64_t(windowSec) * 1000),
          penaltyMs_(uint64_t(penaltySec) * 1000) {}

    // Remaining milliseconds of a penalty on addr, 0 when it may connect.
    uint64_t BlockedFor(uint32_t addrNet, uint64_t nowMs);

    // Records one failure; returns the failures counted within the window
    // (the penalty starts when this reaches the limit).
    int RecordFailure(uint32_t addrNet, uint64_t nowMs);

    bool Enabled() const { return penaltyMs_ > 0; }
    int Limit() const { return failures_; }

   private:
    struct Source {
        std::deque<uint64_t> failures;  // times within the window
        uint64_t blockedUntil = 0;
    };
    void Prune(Source &s, uint64_t nowMs) const;

    const int failures_;
    const uint64_t windowMs_;
    const uint64_t penaltyMs_;
    std::mutex mu_;
    std::map<uint32_t, Source> sources_;  // guarded by mu_
};

}  // namespace qxsrv

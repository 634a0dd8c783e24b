// Per-source penalty for failed authentication: after `failures` failures
// from one source (SourceOf) within `windowSec`, sessions from it are
// refused for `penaltySec`. Time is passed in by the caller (monotonic
// milliseconds) so the rules can be exercised without waiting.
//
// Thread-safe: one mutex guards the table; every call is short.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "annotated_mutex.h"

namespace qxsrv {

// Who a session comes from, for the penalty and the per-source limit on
// sessions waiting to authenticate: its IPv4 address on a direct path. A
// relayed session arrives from the TURN server's address, which every
// client relayed by that server shares, so there the relayed address's
// port (the client's own allocation) is part of it: one client's failures
// do not lock out the others. Allocations need the TURN server's
// credentials, which bound how many one client can hold.
using SourceKey = uint64_t;
inline SourceKey SourceOf(uint32_t addrNet, uint16_t portNet, bool relayed) {
    return relayed ? (uint64_t{1} << 48) | (uint64_t{addrNet} << 16) | portNet : addrNet;
}

class PenaltyBox {
   public:
    PenaltyBox(int failures, int windowSec, int penaltySec)
        : failures_(failures),
          windowMs_(uint64_t(windowSec) * 1000),
          penaltyMs_(uint64_t(penaltySec) * 1000) {}

    // Remaining milliseconds of a penalty on source, 0 when it may connect.
    uint64_t BlockedFor(SourceKey source, uint64_t nowMs);

    // Records one failure of source, whatever it was: wrong credentials, a
    // session that ended before it authenticated, a client the transport
    // refused. Returns the failures counted within the window (the penalty
    // starts when this reaches the limit). Any thread may call it.
    int RecordFailure(SourceKey source, uint64_t nowMs);

    // The outcome of one authentication attempt (Evaluate).
    struct Verdict {
        bool evaluated = false;  // false: source is under a penalty, nothing was checked
        bool ok = false;         // the check's answer, when evaluated
        uint64_t blockedMs = 0;  // the penalty left, when not evaluated
        int failures = 0;        // failures within the window, this one included, when !ok
    };

    // Runs check() unless source is under a penalty, and records its failure,
    // in one step under the table's lock: attempts from one source that
    // arrive together get at most Limit() evaluations before the penalty
    // stops the rest. check must be short and must not call into this box.
    template <class Check>
    Verdict Evaluate(SourceKey source, uint64_t nowMs, Check &&check) {
        qx::MutexLock g(&mu_);
        Verdict v;
        v.blockedMs = BlockedForLocked(source, nowMs);
        if (v.blockedMs > 0) return v;
        v.evaluated = true;
        v.ok = check();
        if (!v.ok) v.failures = RecordFailureLocked(source, nowMs);
        return v;
    }

    bool Enabled() const { return penaltyMs_ > 0; }
    int Limit() const { return failures_; }

   private:
    struct Source {
        std::deque<uint64_t> failures;  // times within the window
        uint64_t blockedUntil = 0;
    };
    void Prune(Source &s, uint64_t nowMs) const;
    uint64_t BlockedForLocked(SourceKey source, uint64_t nowMs) REQUIRES(mu_);
    int RecordFailureLocked(SourceKey source, uint64_t nowMs) REQUIRES(mu_);

    const int failures_;
    const uint64_t windowMs_;
    const uint64_t penaltyMs_;
    qx::Mutex mu_;
    std::map<SourceKey, Source> sources_ GUARDED_BY(mu_);
};

}  // namespace qxsrv

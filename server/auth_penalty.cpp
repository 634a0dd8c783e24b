/*
 * Counts failures per source in a sliding window and turns too many into a timed block. The public
 * calls take the mutex and pass on to the Locked variants, which Evaluate also runs under one
 * lock; both drop expired failures before they judge.
 */
#include "auth_penalty.h"

namespace qxsrv {

// Times are appended as they come, so the oldest is in front. With a 60000 ms window a failure at
// 1000 goes at 61000.
void PenaltyBox::Prune(Source &s, uint64_t nowMs) const {
    while (!s.failures.empty() && nowMs - s.failures.front() >= windowMs_) s.failures.pop_front();
}

uint64_t PenaltyBox::BlockedFor(SourceKey source, uint64_t nowMs) {
    qx::MutexLock g(&mu_);
    return BlockedForLocked(source, nowMs);
}

int PenaltyBox::RecordFailure(SourceKey source, uint64_t nowMs) {
    qx::MutexLock g(&mu_);
    return RecordFailureLocked(source, nowMs);
}

uint64_t PenaltyBox::BlockedForLocked(SourceKey source, uint64_t nowMs) {
    if (penaltyMs_ == 0) return 0;
    auto it = sources_.find(source);
    if (it == sources_.end()) return 0;
    Source &s = it->second;
    Prune(s, nowMs);
    if (s.blockedUntil > nowMs) return s.blockedUntil - nowMs;
    if (s.failures.empty()) sources_.erase(it);  // nothing left to remember
    return 0;
}

int PenaltyBox::RecordFailureLocked(SourceKey source, uint64_t nowMs) {
    // Bound the table: forget sources with nothing pending once it grows.
    if (sources_.size() > 4096) {
        for (auto it = sources_.begin(); it != sources_.end();) {
            Prune(it->second, nowMs);
            if (it->second.failures.empty() && it->second.blockedUntil <= nowMs)
                it = sources_.erase(it);
            else
                ++it;
        }
    }
    Source &s = sources_[source];
    Prune(s, nowMs);
    s.failures.push_back(nowMs);
    int n = static_cast<int>(s.failures.size());
    if (penaltyMs_ > 0 && n >= failures_) {
        s.blockedUntil = nowMs + penaltyMs_;
        // Counting starts afresh after the penalty; n was taken before, so the caller still sees
        // the limit reached.
        s.failures.clear();
    }
    return n;
}

}  // namespace qxsrv

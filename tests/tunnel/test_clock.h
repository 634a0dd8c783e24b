// A fast clock for the supervisor and the listener (the pacing seam,
// tunnel_pacing.h): the pause after a retried failure, the watch tick and
// the listener's pause before a busy port is tried again take 1 ms instead
// of their real length, so a retry row costs milliseconds. Each pause is
// recorded with its asked length, and a hook can note the state at that
// moment (the state "during the pause").
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "P2PTunnel_Common/run_flag.h"
#include "P2PTunnel_Common/tunnel_pacing.h"
#include "QX_P2PTunnelAgent.h"

namespace tt {

class TestClock : public qx::TunnelPacing {
   public:
    void Pause(const TunnelSession *ts, uint32_t ms) const override {
        {
            std::lock_guard<std::mutex> g(mu_);
            pauses_.push_back(ms);
            if (onPause_) onPause_(ts, ms);
        }
        if (qx::LoadRunFlag(ts) != RUN_FLAG_STOP) mSleep(1);
    }
    void Sleep(uint32_t ms) const override { mSleep(ms < 1 ? ms : 1); }

    // Called, under the clock's lock, at the start of every Pause, with the
    // session that pauses (the fixture's conn_ may not be set yet then).
    void OnPause(std::function<void(const TunnelSession *ts, uint32_t ms)> f) {
        std::lock_guard<std::mutex> g(mu_);
        onPause_ = std::move(f);
    }
    std::vector<uint32_t> Pauses() const {
        std::lock_guard<std::mutex> g(mu_);
        return pauses_;
    }

   private:
    mutable std::mutex mu_;
    mutable std::vector<uint32_t> pauses_;
    std::function<void(const TunnelSession *, uint32_t)> onPause_;
};

// A pause hook for one scope (a test body): removed when the scope ends, so
// a late pause never calls into ended locals.
class ScopedPauseHook {
   public:
    ScopedPauseHook(TestClock &c, std::function<void(const TunnelSession *, uint32_t)> f) : c_(c) {
        c_.OnPause(std::move(f));
    }
    ~ScopedPauseHook() { c_.OnPause(nullptr); }
    ScopedPauseHook(const ScopedPauseHook &) = delete;
    ScopedPauseHook &operator=(const ScopedPauseHook &) = delete;

   private:
    TestClock &c_;
};

// Installs a TestClock as the process default for the life of the object.
class ScopedTestClock {
   public:
    ScopedTestClock() { qx::SetDefaultPacing(&clock_); }
    ~ScopedTestClock() {
        clock_.OnPause(nullptr);
        qx::SetDefaultPacing(nullptr);
    }
    TestClock &operator*() { return clock_; }
    TestClock *operator->() { return &clock_; }

   private:
    TestClock clock_;
};

}  // namespace tt

// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis can follow (thread_annotations.h): thin wrappers
// over std::mutex and std::condition_variable. Fields a Mutex guards are
// declared GUARDED_BY(it); a predicate handed to a wait reads them, so it is
// written [&]() REQUIRES(mu) { ... }.
//
// Header-only and free of the library's code: the transport and the
// programs use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_annotations.h"

namespace qx {

class CAPABILITY("mutex") Mutex {
   public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // Tells the analysis the caller holds this lock (where it cannot see so).
    void AssertHeld() ASSERT_CAPABILITY(this) {}

   private:
    friend class CondVar;
    std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock() and Lock() give it back and take it
// again inside the scope (around a call that must run without it).
class SCOPED_CAPABILITY MutexLock {
   public:
    explicit MutexLock(Mutex *mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mu_->Unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    void Unlock() RELEASE() {
        mu_->Unlock();
        held_ = false;
    }
    void Lock() ACQUIRE() {
        mu_->Lock();
        held_ = true;
    }

   private:
    Mutex *mu_;
    bool held_ = true;
};

// Waits on a held Mutex, as std::condition_variable does on a unique_lock:
// the lock is given up while waiting and held again on return.
class CondVar {
   public:
    CondVar() = default;
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;

    void Wait(Mutex &mu) REQUIRES(mu) {
        Adopted(mu, [&](std::unique_lock<std::mutex> &lk) {
            cv_.wait(lk);
            return true;
        });
    }
    template <class Pred>
    void Wait(Mutex &mu, Pred pred) REQUIRES(mu) {
        Adopted(mu, [&](std::unique_lock<std::mutex> &lk) {
            cv_.wait(lk, pred);
            return true;
        });
    }
    // False when the time ran out.
    template <class Rep, class Period>
    bool WaitFor(Mutex &mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
        return Adopted(mu, [&](std::unique_lock<std::mutex> &lk) {
            return cv_.wait_for(lk, d) == std::cv_status::no_timeout;
        });
    }
    template <class Clock, class Duration>
    bool WaitUntil(Mutex &mu, std::chrono::time_point<Clock, Duration> t) REQUIRES(mu) {
        return Adopted(mu, [&](std::unique_lock<std::mutex> &lk) {
            return cv_.wait_until(lk, t) == std::cv_status::no_timeout;
        });
    }
    // pred() at the end (false: the time ran out first).
    template <class Rep, class Period, class Pred>
    bool WaitFor(Mutex &mu, std::chrono::duration<Rep, Period> d, Pred pred) REQUIRES(mu) {
        return Adopted(mu,
                       [&](std::unique_lock<std::mutex> &lk) { return cv_.wait_for(lk, d, pred); });
    }
    template <class Clock, class Duration, class Pred>
    bool WaitUntil(Mutex &mu, std::chrono::time_point<Clock, Duration> t, Pred pred) REQUIRES(mu) {
        return Adopted(
            mu, [&](std::unique_lock<std::mutex> &lk) { return cv_.wait_until(lk, t, pred); });
    }

    void NotifyOne() { cv_.notify_one(); }
    void NotifyAll() { cv_.notify_all(); }

   private:
    // Runs wait(lock) on mu, which the caller holds and still holds after.
    template <class F>
    static bool Adopted(Mutex &mu, F wait) {
        std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
        const bool r = wait(lk);
        lk.release();
        return r;
    }

    std::condition_variable cv_;
};

}  // namespace qx

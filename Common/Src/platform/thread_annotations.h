// Clang's thread-safety annotations (-Wthread-safety), no-ops for other
// compilers. Locks are capabilities, fields say which lock guards them, and
// functions say which locks they need, take or give back; the clang pass of
// scripts/test.sh checks every use at compile time. std::mutex carries no
// annotations, so annotated code locks through qx::Mutex (annotated_mutex.h).
//
// Header-only and free of the library's code: the transport and the
// programs use it too.
#pragma once

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QX_THREAD_ANNOTATION(lock_returned(x))
// Turns off checking inside the function's body only; callers are still held to its REQUIRES.
#define NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)

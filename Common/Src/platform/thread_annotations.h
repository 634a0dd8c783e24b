// Clang thread-safety annotations; empty elsewhere.
#pragma once

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) QX_THREAD_ANNOTATION(guarded_by(x))
// Covers the data pointed to, not the pointer itself, which needs its own GUARDED_BY.
#define PT_GUARDED_BY(x) QX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock, for instance because the function takes it itself.
#define EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CAPABILITY(x) QX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
// Turns off checking inside the function's body only; callers are still held to its REQUIRES.
#define NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)

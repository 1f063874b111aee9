#pragma once
// Lock contracts that clang checks (-Wthread-safety) and other compilers ignore: a field says
// which mutex guards it, a function which mutexes its caller must or must not hold. The
// standard library's std::mutex carries no annotations: guard fields with quillet::Mutex and
// take it with quillet::MutexLock (common/mutex.h) so that clang can follow the locking.

#if defined(__clang__)
#define QUILLET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLET_THREAD_ANNOTATION(x)  // no-op
#endif

// A type that is a lock (a mutex wrapper).
#define CAPABILITY(x) QUILLET_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (a scoped locker).
#define SCOPED_CAPABILITY QUILLET_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only while the named mutex is held.
#define GUARDED_BY(x) QUILLET_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only while the named mutex is held.
#define PT_GUARDED_BY(x) QUILLET_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller must hold (REQUIRES) or must not hold (EXCLUDES) the named mutexes.
#define REQUIRES(...) QUILLET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (ACQUIRE) or gives back (RELEASE) the named mutexes, or its own object
// when none is named.
#define ACQUIRE(...) QUILLET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLET_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function returns the named mutex (an accessor of a lock kept elsewhere).
#define RETURN_CAPABILITY(x) QUILLET_THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis that the named mutex is held here (checked at run time, or known by
// construction).
#define ASSERT_CAPABILITY(x) QUILLET_THREAD_ANNOTATION(assert_capability(x))

// For the rare function whose locking the analysis cannot follow; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS QUILLET_THREAD_ANNOTATION(no_thread_safety_analysis)

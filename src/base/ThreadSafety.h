// Lock annotations for clang's thread-safety analysis (-Wthread-safety):
// they name which mutex guards a member and which a function takes, needs
// or must not hold, so that the compiler checks each header's locking rule.
// On compilers without the attributes they expand to nothing.
//
// Locking rule: none; these are declarations only.
#ifndef LORV_THREADSAFETY_H
#define LORV_THREADSAFETY_H

#if defined(__clang__)
#define LORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LORV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex), or a scoped guard of one (Mutex::Holder).
#define CAPABILITY(x) LORV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LORV_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the lock held; PT_ for what a pointer
// member points to.
#define GUARDED_BY(x) LORV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LORV_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken after (or before) the ones named.
#define ACQUIRED_AFTER(...) LORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) LORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds the lock (REQUIRES) or must not (EXCLUDES).
#define REQUIRES(...) LORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the lock and returns holding it, or lets go of it.
#define ACQUIRE(...) LORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// The function returns the lock it names (a getter of a mutex member).
#define RETURN_CAPABILITY(x) LORV_THREAD_ANNOTATION(lock_returned(x))

// Opts one function out of the analysis; each use says why beside it.
#define NO_THREAD_SAFETY_ANALYSIS LORV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // LORV_THREADSAFETY_H

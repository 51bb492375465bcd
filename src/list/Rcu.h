// RcuReadLock and rcuSynchronize: the read-copy-update primitives the
// allow-list is read with, from liburcu's "bulletproof" flavour.
//
// Readers take no lock and never wait for a writer: a reader marks a
// read-side section with an RcuReadLock, and a writer that unlinks memory
// frees it only after rcuSynchronize() has seen every section that began
// before the unlink end. The flavour registers each thread on its first
// section and forgets it when the thread exits, so threads do nothing before
// their first read; sections nest and cost a few nanoseconds.
//
// Locking rule: rcuSynchronize() waits for readers, so it is never called
// inside a read-side section, nor while holding a lock that some thread may
// wait for inside one. A read-side section never blocks (no I/O, no waits),
// since a writer's memory is held back for as long as it lasts.
#ifndef LORV_RCU_H
#define LORV_RCU_H

// The library's own read-side calls rather than its inline versions: those
// access the reader registry at an alignment the undefined-behaviour checker
// rejects, and a call costs a few nanoseconds.
#include <urcu-bp.h>

// ThreadSanitizer cannot see the ordering a grace period gives, so each
// section's end is announced to it as a release and each grace period's end
// as an acquire of one shared token.
#if defined(__SANITIZE_THREAD__)
#define LORV_RCU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LORV_RCU_TSAN 1
#endif
#endif
#ifdef LORV_RCU_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern char lorvRcuTsanToken;
#endif

class RcuReadLock {
 public:
  RcuReadLock() { urcu_bp_read_lock(); }
  ~RcuReadLock() {
#ifdef LORV_RCU_TSAN
    __tsan_release(&lorvRcuTsanToken);
#endif
    urcu_bp_read_unlock();
  }
  RcuReadLock(const RcuReadLock&) = delete;
  RcuReadLock& operator=(const RcuReadLock&) = delete;
};

// Returns once every read-side section that was open when it was called has
// ended.
void rcuSynchronize();

#endif  // LORV_RCU_H

// ProgressMark: when a part's loop last made progress, for the watchdog. A
// loop marks each piece of work it finished (a batch of verdicts given, a
// batch of changes synced) and each time it goes to wait with nothing left
// to do; an idle loop wakes at least every two seconds, so a mark much
// older than that is a loop that is stuck, however busy it looks. Busy
// turns that finish nothing (a send that keeps failing) are not marked.
//
// Locking rule: lock-free; mark() and markAt() from the loops' own threads,
// lastMs() from any thread.
#ifndef LORV_PROGRESSMARK_H
#define LORV_PROGRESSMARK_H

#include <stdint.h>

#include <atomic>

class ProgressMark {
 public:
  // Milliseconds of a monotonic clock.
  static int64_t nowMs();

  // Made now: a loop that has not run yet counts from its start.
  ProgressMark() : m_lastMs(nowMs()) {}
  ProgressMark(const ProgressMark&) = delete;
  ProgressMark& operator=(const ProgressMark&) = delete;

  void mark() { m_lastMs.store(nowMs(), std::memory_order_relaxed); }
  // For a part whose several loops share one mark: the slowest loop's time.
  void markAt(int64_t ms) { m_lastMs.store(ms, std::memory_order_relaxed); }
  int64_t lastMs() const { return m_lastMs.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> m_lastMs;
};

#endif  // LORV_PROGRESSMARK_H

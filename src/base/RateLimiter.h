// RateLimiter: lets through at most one event per interval and counts the
// ones it holds back, so that a log line a peer can provoke (a malformed
// request, a reset connection, an over-long control line) costs the log one
// line per second however often it happens. LimitedLog puts one in front of
// a log line and says how many were held back in the next line it lets out.
//
// Locking rule: RateLimiter is a plain value with no lock; its owner
// serialises the calls. LimitedLog guards its limiter with its own mutex and
// may be used from any thread; the lock is held only for the decision,
// never while formatting or logging.
#ifndef LORV_RATELIMITER_H
#define LORV_RATELIMITER_H

#include <stdarg.h>
#include <stdint.h>

#include <string>

#include "Mutex.h"

class RateLimiter {
 public:
  // Milliseconds on a clock that never goes back. A plain function, so that
  // a limiter at namespace scope stays usable until the process ends.
  typedef int64_t (*Clock)();
  static int64_t monotonicMs();

  explicit RateLimiter(int64_t intervalMs = 1000, Clock clock = monotonicMs);

  struct Decision {
    bool pass;
    // With pass: how many events were held back since the last one let
    // through.
    uint64_t heldBack;
  };
  // The first event passes; after that one per interval, measured from the
  // last event that passed.
  Decision admit();

 private:
  int64_t m_intervalMs;
  Clock m_clock;
  bool m_passedAny;
  int64_t m_lastPass;
  uint64_t m_held;
};

class LimitedLog {
 public:
  explicit LimitedLog(const std::string& name, RateLimiter::Clock clock = RateLimiter::monotonicMs);
  // At most one line per intervalMs.
  LimitedLog(const std::string& name, int64_t intervalMs, RateLimiter::Clock clock = RateLimiter::monotonicMs);
  LimitedLog(const LimitedLog&) = delete;
  LimitedLog& operator=(const LimitedLog&) = delete;

  // logMessage, at most once a second (or per interval); a line let through after held-back
  // ones ends in " (N more since the last line)". In debug mode every line
  // is written: the operator asked for all of them.
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same at logInfo's priority, for a routine line.
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void emit(bool routine, const char* format, va_list ap);

  Mutex m_mutex;
  RateLimiter m_limiter GUARDED_BY(m_mutex);
};

#endif  // LORV_RATELIMITER_H

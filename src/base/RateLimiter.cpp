#include "RateLimiter.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "Log.h"

int64_t RateLimiter::monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

RateLimiter::RateLimiter(int64_t intervalMs, Clock clock)
    : m_intervalMs(intervalMs), m_clock(clock), m_passedAny(false), m_lastPass(0), m_held(0) {}

RateLimiter::Decision RateLimiter::admit() {
  int64_t now = m_clock();
  // m_passedAny lets the first event through whatever the clock reads. With a 1000 ms interval and
  // a pass at 5000, an event at 5999 is held and one at 6000 passes.
  if (m_passedAny && now - m_lastPass < m_intervalMs) {
    ++m_held;
    return Decision{false, 0};
  }
  Decision d{true, m_held};
  m_passedAny = true;
  m_lastPass = now;
  m_held = 0;
  return d;
}

LimitedLog::LimitedLog(const std::string& name, RateLimiter::Clock clock)
    : m_mutex(name), m_limiter(1000, clock) {}

LimitedLog::LimitedLog(const std::string& name, int64_t intervalMs, RateLimiter::Clock clock)
    : m_mutex(name), m_limiter(intervalMs, clock) {}

void LimitedLog::log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(false, format, ap);
  va_end(ap);
}

void LimitedLog::info(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(true, format, ap);
  va_end(ap);
}

void LimitedLog::emit(bool routine, const char* format, va_list ap) {
  RateLimiter::Decision d{true, 0};
  if (!debugMode()) {
    Mutex::Holder hold(m_mutex);
    d = m_limiter.admit();
  }
  if (!d.pass) return;
  char message[4096];
  vsnprintf(message, sizeof message, format, ap);
  void (*out)(const char*, ...) = routine ? logInfo : logMessage;
  if (d.heldBack == 0) {
    out("%s", message);
  } else {
    out("%s (%s more since the last line)", message, std::to_string(d.heldBack).c_str());
  }
}

#include "SinceStart.h"

#include <stdint.h>

#include <atomic>

namespace lorv {

namespace {

// CLOCK_MONOTONIC_COARSE seconds at the start. Initialised on first use
// (thread-safe), which markStart makes happen in main before any part
// starts.
time_t startSeconds() {
  static const time_t start = [] {
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &mono);
    return mono.tv_sec;
  }();
  return start;
}

// The wall time of the stamp 0: a stamp shows as this plus the stamp. Kept
// while the wall clock agrees with it to the second, so that a stamp shows
// the same time in every reply (the two clocks tick at different moments of
// a second, and "now less the age" read afresh would move by one); set anew
// from the clock now once the two part by more, as after a step of the
// wall clock.
std::atomic<int64_t> g_wallAtZero{INT64_MIN};

}  // namespace

void markStart() { (void)startSeconds(); }

uint32_t secondsSinceStart() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(now.tv_sec - startSeconds()) + 1;
}

time_t wallTimeOf(uint32_t stamp) {
  if (stamp == 0) return 0;
  const int64_t nowStamp = secondsSinceStart();
  const int64_t nowWall = time(nullptr);
  int64_t zero = g_wallAtZero.load(std::memory_order_relaxed);
  if (zero == INT64_MIN || nowWall - (zero + nowStamp) > 1 || nowWall - (zero + nowStamp) < -1) {
    // Several readers may set it at once; each sets what the clocks say.
    zero = nowWall - nowStamp;
    g_wallAtZero.store(zero, std::memory_order_relaxed);
  }
  return static_cast<time_t>(zero + stamp);
}

std::string utcTextOf(uint32_t stamp) {
  if (stamp == 0) return "never";
  const time_t t = wallTimeOf(stamp);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace lorv

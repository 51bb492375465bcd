#include "SinceStart.h"

namespace lorv {

namespace {

struct Start {
  time_t monotonic;  // CLOCK_MONOTONIC_COARSE seconds at the start
  time_t wall;       // CLOCK_REALTIME seconds at the start
};

Start readStart() {
  timespec mono{}, wall{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &mono);
  clock_gettime(CLOCK_REALTIME, &wall);
  return Start{mono.tv_sec, wall.tv_sec};
}

// Initialised on first use (thread-safe), which markStart makes happen in
// main before any part starts.
const Start& start() {
  static const Start s = readStart();
  return s;
}

}  // namespace

void markStart() { (void)start(); }

uint32_t secondsSinceStart() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(now.tv_sec - start().monotonic) + 1;
}

time_t wallTimeOf(uint32_t stamp) {
  if (stamp == 0) return 0;
  return start().wall + static_cast<time_t>(stamp - 1);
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

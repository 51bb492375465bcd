#include "SinceStart.h"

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

}  // namespace

void markStart() { (void)startSeconds(); }

uint32_t secondsSinceStart() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(now.tv_sec - startSeconds()) + 1;
}

time_t wallTimeOf(uint32_t stamp) {
  if (stamp == 0) return 0;
  const int64_t age = static_cast<int64_t>(secondsSinceStart()) - static_cast<int64_t>(stamp);
  return time(nullptr) - static_cast<time_t>(age);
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

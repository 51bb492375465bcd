// The rate limiter on a clock the test moves, and the limited log line it
// puts in front of the log.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Log.h"
#include "RateLimiter.h"

namespace {

int64_t g_now = 0;
int64_t fakeClock() { return g_now; }

TEST(RateLimiterTest, OnePerIntervalAndTheCountOfHeldBackOnes) {
  struct Step {
    int64_t at;
    bool pass;
    uint64_t heldBack;
  };
  const std::vector<Step> steps = {
      {5000, true, 0},    // the first passes at once
      {5000, false, 0},   // the same instant
      {5999, false, 0},   // just short of the interval
      {6000, true, 2},    // the interval is up: two were held back
      {6001, false, 0},
      {9000, true, 1},    // a long pause still reports the one held back
      {10000, true, 0},   // exactly one interval later, none held back
      {10500, false, 0},
      {10600, false, 0},
      {10700, false, 0},
      {11000, true, 3},
  };
  RateLimiter limiter(1000, fakeClock);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    g_now = steps[i].at;
    RateLimiter::Decision d = limiter.admit();
    EXPECT_EQ(d.pass, steps[i].pass);
    EXPECT_EQ(d.heldBack, steps[i].heldBack);
  }
}

// The messages of captured log lines, without the date and process prefix.
std::vector<std::string> messages(const std::string& captured) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    std::string line = captured.substr(start, end - start);
    out.push_back(line.substr(line.find("]: ") + 3));
    start = end + 1;
  }
  return out;
}

TEST(RateLimiterTest, LimitedLogSaysHowManyLinesWereHeldBack) {
  g_now = 0;
  LimitedLog log("RateLimiterTest log", fakeClock);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) log.log("reset by peer %d", i);  // the first only
  g_now = 1000;
  log.log("reset by peer %d", 5);
  log.log("reset by peer %d", 6);
  // Debug mode lets every line through, and does not count them as held.
  setDebugMode(true);
  log.log("in debug mode %d", 7);
  log.log("in debug mode %d", 8);
  setDebugMode(false);
  log.log("reset by peer %d", 9);
  g_now = 2500;
  log.log("reset by peer %d", 10);
  EXPECT_EQ(messages(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"reset by peer 0", "reset by peer 5 (4 more since the last line)",
                                      "in debug mode 7", "in debug mode 8",
                                      "reset by peer 10 (2 more since the last line)"}));
}

}  // namespace

#include "SinceStart.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>

// Stamps are what the packet loops write and the control replies print:
// never 0 once the run has begun, never going back, and printed as the wall
// time they stand for.
TEST(SinceStartTest, StampsStartAtOneAndPrintAsTheirWallTime) {
  lorv::markStart();
  const time_t before = time(nullptr);
  const uint32_t first = lorv::secondsSinceStart();
  EXPECT_GE(first, 1u);
  EXPECT_GE(lorv::secondsSinceStart(), first);

  EXPECT_EQ(lorv::wallTimeOf(0), 0);
  EXPECT_EQ(lorv::utcTextOf(0), "never");
  // The coarse clock and the wall clock tick a moment apart: a stamp's wall
  // time is within a second or two of when it was taken, and stamps an hour
  // apart show an hour apart, give or take that tick.
  EXPECT_LE(std::llabs(static_cast<long long>(lorv::wallTimeOf(first) - before)), 2);
  EXPECT_NEAR(static_cast<double>(lorv::wallTimeOf(first + 3600) - lorv::wallTimeOf(first)), 3600.0, 1.0);

  const std::string text = lorv::utcTextOf(first);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << text;
  tm parsed{};
  ASSERT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr);
  EXPECT_NEAR(static_cast<double>(timegm(&parsed)), static_cast<double>(lorv::wallTimeOf(first)), 1.0);
}

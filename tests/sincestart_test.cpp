#include "SinceStart.h"

#include <gtest/gtest.h>
#include <time.h>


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
  // time is within a second or two of when it was taken.
  EXPECT_LE(std::llabs(static_cast<long long>(lorv::wallTimeOf(first) - before)), 2);
  EXPECT_EQ(lorv::wallTimeOf(first + 3600), lorv::wallTimeOf(first) + 3600);

  const std::string text = lorv::utcTextOf(first);
  // YYYY-MM-DDThh:mm:ssZ, every field two digits (four for the year).
  ASSERT_EQ(text.size(), 20u) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : '0';
    if (want == '0')
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    else
      EXPECT_EQ(text[i], want) << text;
  }
  tm parsed{};
  ASSERT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr);
  EXPECT_EQ(timegm(&parsed), lorv::wallTimeOf(first));
}

// Two replies that show one stamp show the same time, also when the two
// clocks have each ticked into a new second between them: a script compares
// what refused and explain print.
TEST(SinceStartTest, AStampShowsTheSameTimeAcrossTheClocksTicks) {
  lorv::markStart();
  const uint32_t stamp = lorv::secondsSinceStart();
  const std::string shown = lorv::utcTextOf(stamp);
  const time_t wallThen = time(nullptr);
  // Until both clocks have moved on (a second and a bit at most).
  while (lorv::secondsSinceStart() == stamp || time(nullptr) == wallThen) {
    EXPECT_EQ(lorv::utcTextOf(stamp), shown);
    if (HasFailure()) return;
  }
  EXPECT_EQ(lorv::utcTextOf(stamp), shown);
}

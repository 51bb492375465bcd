// HwAddrHash's statistics report: its exact text for tables of known shape,
// the mode and median rules, and the depth limit.
#include <gtest/gtest.h>

#include <string>

#include "HwAddrHash.h"
#include "HwAddrHashKeys.h"

namespace {

using hwaddrhash_testing::addrWithKey;

TEST(HwAddrHashStats, EmptyTableOfDefaultSize) {
  // The minimum of 1571 is rounded up to 3079 buckets, the figure the report shows, not 1571.
  HwAddrHash h(1571);
  EXPECT_EQ(h.generateStats(),
            "  Number of entries in hash: 0\n"
            "  Number of buckets: 3079\n"
            "  Bucket depth range: [0, 0]\n"
            "  Quantity of buckets at each depth:\n"
            "      3079 (100.00%) buckets of depth 0\n"
            "  Mean: 0.00\n"
            "  Median: 0\n"
            "  Mode: 0\n");
}

TEST(HwAddrHashStats, ThreeEntriesInThreeBuckets) {
  // A minimum of 0 gives 53 buckets. The three addresses differ only in their last byte and hash
  // to consecutive keys, so no two can share a bucket.
  HwAddrHash h(0);
  h.put(HwAddr(std::string("00:1a:2b:3c:4d:5e")), 1);
  h.put(HwAddr(std::string("00:1a:2b:3c:4d:5f")), 1);
  h.put(HwAddr(std::string("00:1a:2b:3c:4d:60")), 1);
  // The mean is entries over all buckets, empty ones included: 3 / 53 = 0.057, printed as 0.06.
  EXPECT_EQ(h.generateStats(),
            "  Number of entries in hash: 3\n"
            "  Number of buckets: 53\n"
            "  Bucket depth range: [0, 1]\n"
            "  Quantity of buckets at each depth:\n"
            "        50 ( 94.34%) buckets of depth 0\n"
            "         3 (  5.66%) buckets of depth 1\n"
            "  Mean: 0.06\n"
            "  Median: 0\n"
            "  Mode: 0\n");
}

TEST(HwAddrHashStats, TiedModeTakesTheSmallerDepthAndGapsGetALine) {
  HwAddrHash h(0);
  // Buckets 1-26 one entry each, bucket 27 three, the other 26 empty.
  for (uint64_t k = 1; k <= 26; ++k) h.put(addrWithKey(k), 1);
  // Keys 27, 80 and 133 all leave 27 modulo 53. The total of 29 entries stays below the growth
  // point, so the bucket count these remainders rely on holds.
  for (uint64_t k = 0; k < 3; ++k) h.put(addrWithKey(27 + 53 * k), 1);
  // Depths 0 and 1 tie at 26 buckets each, and the mode goes to 0. The median is the 27th of the
  // 53 sorted depths, just past the 26 zeros, hence 1. Depth 2 has no buckets but still gets its
  // line.
  EXPECT_EQ(h.generateStats(),
            "  Number of entries in hash: 29\n"
            "  Number of buckets: 53\n"
            "  Bucket depth range: [0, 3]\n"
            "  Quantity of buckets at each depth:\n"
            "        26 ( 49.06%) buckets of depth 0\n"
            "        26 ( 49.06%) buckets of depth 1\n"
            "         0 (  0.00%) buckets of depth 2\n"
            "         1 (  1.89%) buckets of depth 3\n"
            "  Mean: 0.55\n"
            "  Median: 1\n"
            "  Mode: 0\n");
}

TEST(HwAddrHashStats, ModeAndMedianFollowTheMostCommonDepth) {
  HwAddrHash h(0);
  // Buckets 1-52 one entry each, bucket 0 empty.
  for (uint64_t k = 1; k < 53; ++k) h.put(addrWithKey(k + 53), 1);
  // With 52 entries the table is still at 53 buckets; only the 54th entry would grow it and change
  // every figure here.
  EXPECT_EQ(h.generateStats(),
            "  Number of entries in hash: 52\n"
            "  Number of buckets: 53\n"
            "  Bucket depth range: [0, 1]\n"
            "  Quantity of buckets at each depth:\n"
            "         1 (  1.89%) buckets of depth 0\n"
            "        52 ( 98.11%) buckets of depth 1\n"
            "  Mean: 0.98\n"
            "  Median: 1\n"
            "  Mode: 1\n");
}

TEST(HwAddrHashStats, DepthLimitOf1000) {
  // 1543 buckets after growth; every key below is a multiple of 1543, so all
  // of them share bucket 0.
  HwAddrHash h(0);
  for (uint64_t k = 1; k <= 1000; ++k) h.put(addrWithKey(1543 * k), 1);
  const std::string full = h.generateStats();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(full.rfind("  Number of entries in hash: 1000\n"
                       "  Number of buckets: 1543\n"
                       "  Bucket depth range: [0, 1000]\n"
                       "  Quantity of buckets at each depth:\n"
                       "      1542 ( 99.94%) buckets of depth 0\n"
                       "         0 (  0.00%) buckets of depth 1\n",
                       0),
            0u)
      << full.substr(0, 400);
  const std::string tail =
      "         0 (  0.00%) buckets of depth 999\n"
      "         1 (  0.06%) buckets of depth 1000\n"
      "  Mean: 0.65\n"
      "  Median: 0\n"
      "  Mode: 0\n";
  // Must stop the test on failure: the subtraction below is unsigned and would wrap for a shorter
  // report.
  ASSERT_GE(full.size(), tail.size());
  EXPECT_EQ(full.substr(full.size() - tail.size()), tail);
  size_t lines = 0;
  for (char c : full) lines += c == '\n';
  // Four lines up to the quantity heading, one for each depth from 0 to 1000, then mean, median
  // and mode.
  EXPECT_EQ(lines, 4u + 1001u + 3u);

  // One entry more makes the chain 1001 deep, and the report then ends after the range line with a
  // message in place of the distribution.
  h.put(addrWithKey(1543 * 1001), 1);
  EXPECT_EQ(h.generateStats(),
            "  Number of entries in hash: 1001\n"
            "  Number of buckets: 1543\n"
            "  Bucket depth range: [0, 1001]\n"
            "  max depth > 1000??? BAD!\n");
}

}  // namespace

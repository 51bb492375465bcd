// The table of askers as plain functions: what one loop's table records of
// each address, which newcomer takes which way, a flood of fresh addresses
// against devices that keep asking, the merge of several loops' tables,
// and readers copying slots while their writers go on (the ThreadSanitizer
// run checks the slots' sequence protocol).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AskerTable.h"

namespace {

uint64_t key(uint64_t i) { return 0x020000000000ULL + i; }

AskerRecord record(const AskerTable& t, uint64_t address) {
  AskerRecord r;
  EXPECT_TRUE(t.find(address, r)) << std::hex << address;
  return r;
}

AskerRecord makeRecord(uint64_t address, uint64_t requests, uint64_t refused, uint32_t first, uint32_t last,
                       const char* tag) {
  AskerRecord r;
  r.address = address;
  r.requests = requests;
  r.refused = refused;
  r.firstSeen = first;
  r.lastSeen = last;
  strncpy(r.lastTag, tag, sizeof r.lastTag - 1);
  return r;
}

// A record as one comparable line.
std::string text(const AskerRecord& r) {
  char line[128];
  snprintf(line, sizeof line, "%012llx requests=%llu refused=%llu first=%u last=%u tag='%s'",
           static_cast<unsigned long long>(r.address), static_cast<unsigned long long>(r.requests),
           static_cast<unsigned long long>(r.refused), r.firstSeen, r.lastSeen, r.lastTag);
  return line;
}

uint64_t xorshift(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

TEST(AskerTableTest, CountsStampsAndTheTagWrittenLastOfEachAddress) {
  AskerTable t(64, 7);
  const uint64_t a = key(1), b = key(2);
  t.note(a, true, "boot1", 5);
  t.note(a, false, nullptr, 7);
  t.note(a, true, "", 9);  // accepted under an entry without a tag: boot1 stays
  t.note(b, false, nullptr, 3);
  t.note(b, false, nullptr, 4);

  EXPECT_EQ(text(record(t, a)), text(makeRecord(a, 3, 1, 5, 9, "boot1")));
  t.note(a, true, "abcdefghijklmnopqrstuvwxyz0123456789", 10);  // cut to 31 like any tag
  EXPECT_STREQ(record(t, a).lastTag, "abcdefghijklmnopqrstuvwxyz01234");

  EXPECT_EQ(text(record(t, b)), text(makeRecord(b, 2, 2, 3, 4, "")));

  AskerRecord none;
  EXPECT_FALSE(t.find(key(3), none));
  std::vector<AskerRecord> all;
  t.copyAll(all);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(t.unplaced(), 0u);
}

// One bucket (8 slots): its ways are filled with the given refused counts
// (ways 0..7 noted in that order, so way 0 is the least recently seen),
// then newcomers come, each refused once; which of the first eight remain.
TEST(AskerTableTest, ANewcomerTakesAFreeOrLightWayAndRarelyAHeavyOne) {
  struct Case {
    const char* name;
    std::vector<uint64_t> weights;  // refused requests of ways 0..7 (0: one accepted request)
    int newcomers;
    std::vector<int> evicted;  // of the first eight
    bool lastNewcomerHeld;
    int64_t unplaced;  // -1: some before the heavy way was taken, not many
  } cases[] = {
      {"a free way first", {5, 5, 5, 5, 5, 5, 5}, 1, {}, true, 0},
      {"all of weight 1: the least recently seen goes", {1, 1, 1, 1, 1, 1, 1, 1}, 1, {0}, true, 0},
      {"accepted-only addresses weigh nothing", {9, 9, 0, 9, 9, 0, 9, 9}, 2, {2, 5}, true, 0},
      {"weight 1 among heavy ones: only it goes, again and again", {40, 40, 40, 1, 40, 40, 40, 40}, 500, {3}, true,
       0},
      {"all heavy: nothing is placed, refused newcomers are counted", {40, 40, 40, 40, 40, 40, 40, 40}, 1000, {},
       false, 1000},
      {"weight 3 among heavy ones is taken in the end", {40, 40, 40, 40, 40, 3, 40, 40}, 2000, {5}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AskerTable t(8, 42);
    ASSERT_EQ(t.slots(), 8u);
    uint32_t now = 1;
    for (size_t w = 0; w < c.weights.size(); ++w) {
      if (c.weights[w] == 0) t.note(key(w), true, nullptr, now++);
      for (uint64_t k = 0; k < c.weights[w]; ++k) t.note(key(w), false, nullptr, now++);
    }
    for (int n = 0; n < c.newcomers; ++n) t.note(key(100 + n), false, nullptr, now++);
    for (size_t w = 0; w < c.weights.size(); ++w) {
      AskerRecord r;
      const bool gone = std::find(c.evicted.begin(), c.evicted.end(), static_cast<int>(w)) != c.evicted.end();
      EXPECT_EQ(t.find(key(w), r), !gone) << "way " << w;
      // What stays keeps its exact counts.
      if (!gone) {
        EXPECT_EQ(r.refused, c.weights[w]) << "way " << w;
      }
    }
    AskerRecord last;
    EXPECT_EQ(t.find(key(100 + c.newcomers - 1), last), c.lastNewcomerHeld);
    if (c.unplaced >= 0) {
      EXPECT_EQ(t.unplaced(), static_cast<uint64_t>(c.unplaced));
    } else {
      EXPECT_GT(t.unplaced(), 0u);
      EXPECT_LT(t.unplaced(), 200u);  // taken with probability 1/8 per try
    }
  }
}

TEST(AskerTableTest, AnEvictedAddressStartsAgainWhenItComesBack) {
  AskerTable t(8, 3);
  for (uint64_t w = 0; w < 8; ++w) t.note(key(w), false, nullptr, 10);
  t.note(key(0), false, nullptr, 11);  // weight 2 now; way 1 is the lightest and oldest
  t.note(key(50), false, nullptr, 12);
  AskerRecord r;
  EXPECT_FALSE(t.find(key(1), r));
  t.note(key(50), false, nullptr, 12);  // weight 2: no longer the lightest
  t.note(key(1), false, nullptr, 20);   // takes way 2's place (weight 1, oldest)
  r = record(t, key(1));
  EXPECT_EQ(r.requests, 1u);
  EXPECT_EQ(r.firstSeen, 20u);
  EXPECT_EQ(record(t, key(0)).refused, 2u);
  EXPECT_EQ(record(t, key(50)).refused, 2u);
  EXPECT_FALSE(t.find(key(2), r));
}

// The default table under 4 000 000 requests from fresh random addresses
// (each asking one to three times, as a DHCP client retries), while eight
// devices keep being refused, together once per 499 requests: some four
// newcomers land in a device's bucket between two of its requests, which
// would push it out of a table that keeps the most recent. A device that
// asked once or twice is about as light as the flood's addresses, but once
// the table holds three of its requests it is never pushed out, and at the
// end it shows the
// true count of its requests since it was placed (stamps count requests
// here).
TEST(AskerTableTest, AFloodOfRandomAddressesCannotPushOutADeviceThatKeepsAsking) {
  AskerTable t(4096, 99);
  const int kDevices = 8;
  uint64_t devices[kDevices];
  for (int d = 0; d < kDevices; ++d) devices[d] = 0x001A2B000000ULL + static_cast<uint64_t>(d) * 0x10101;
  std::vector<uint32_t> asked[kDevices];
  bool established[kDevices] = {};
  int pushedOut = 0;
  uint64_t rnd = 0x1234567;
  uint64_t flooder = 0;
  int repeats = 0;
  for (uint32_t i = 1; i <= 4000000; ++i) {
    if (i % 499 == 0) {
      const int d = static_cast<int>((i / 499) % kDevices);
      AskerRecord r;
      if (established[d] && !t.find(devices[d], r)) ++pushedOut;
      asked[d].push_back(i);
      t.note(devices[d], false, nullptr, i);
      established[d] = t.find(devices[d], r) && r.requests >= 3;
      continue;
    }
    if (repeats == 0) {
      flooder = (xorshift(rnd) & 0xFEFFFFFFFFFFULL) | 0x020000000000ULL;
      repeats = static_cast<int>(xorshift(rnd) % 3) + 1;
    }
    --repeats;
    t.note(flooder, false, nullptr, i);
  }
  EXPECT_EQ(pushedOut, 0);
  for (int d = 0; d < kDevices; ++d) {
    SCOPED_TRACE(d);
    AskerRecord r = record(t, devices[d]);
    const uint64_t since = static_cast<uint64_t>(
        asked[d].end() - std::lower_bound(asked[d].begin(), asked[d].end(), r.firstSeen));
    EXPECT_GT(since, asked[d].size() / 2);
    EXPECT_EQ(r.requests, since);
    EXPECT_EQ(r.refused, since);
    EXPECT_EQ(r.lastSeen, asked[d].back());
  }
  // And the devices are what `refused` shows first.
  std::vector<AskerRecord> all;
  t.copyAll(all);
  keepMostRefused(all, kDevices);
  ASSERT_EQ(all.size(), static_cast<size_t>(kDevices));
  for (const AskerRecord& r : all) EXPECT_NE(std::find(devices, devices + kDevices, r.address), devices + kDevices);
}

TEST(AskerTableTest, LoopsRecordsMergeByAddress) {
  // Loop 0 and loop 1 each saw a, with its tag written last by whichever
  // saw it later; b and c were seen by one loop only.
  const uint64_t a = key(1), b = key(2), c = key(3), d = key(4);
  struct Case {
    const char* name;
    std::vector<AskerRecord> in;
    std::vector<AskerRecord> out;
  } cases[] = {
      {"counts summed, earliest first, latest last with its tag",
       {makeRecord(a, 5, 2, 10, 40, "t0"), makeRecord(b, 1, 1, 7, 7, ""), makeRecord(a, 3, 3, 4, 30, "t1")},
       {makeRecord(a, 8, 5, 4, 40, "t0"), makeRecord(b, 1, 1, 7, 7, "")}},
      {"the later loop wrote no tag: the other's stands",
       {makeRecord(c, 2, 2, 50, 60, ""), makeRecord(c, 1, 0, 5, 6, "old")}, {makeRecord(c, 3, 2, 5, 60, "old")}},
      {"the later loop's tag wins",
       {makeRecord(d, 1, 0, 1, 2, "early"), makeRecord(d, 1, 0, 3, 9, "late")}, {makeRecord(d, 2, 0, 1, 9, "late")}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<AskerRecord> got = mergeAskerRecords(cs.in);
    std::vector<std::string> gotLines, wantLines;
    for (const AskerRecord& r : got) gotLines.push_back(text(r));
    for (const AskerRecord& r : cs.out) wantLines.push_back(text(r));
    EXPECT_EQ(gotLines, wantLines);
  }
}

TEST(AskerTableTest, MostRefusedFirstThenTheLaterLastThenTheAddress) {
  std::vector<AskerRecord> records = {
      makeRecord(key(9), 4, 0, 1, 99, ""),  // never refused: not shown
      makeRecord(key(5), 9, 3, 1, 20, ""), makeRecord(key(4), 3, 3, 1, 30, ""),
      makeRecord(key(3), 3, 3, 1, 20, ""), makeRecord(key(7), 8, 8, 1, 2, ""),
      makeRecord(key(6), 1, 1, 1, 50, ""),
  };
  std::vector<AskerRecord> all = records;
  keepMostRefused(all, 100);
  std::vector<uint64_t> order;
  for (const AskerRecord& r : all) order.push_back(r.address);
  EXPECT_EQ(order, (std::vector<uint64_t>{key(7), key(4), key(3), key(5), key(6)}));
  std::vector<AskerRecord> two = records;
  keepMostRefused(two, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].address, key(4));
}

TEST(AskerTableTest, TablesOfTwoLoopsAreReadAsOne) {
  // One bucket per loop. Loop 0 holds key 1 (refused 40 times) and seven
  // other heavy addresses, so newcomers find no room there; loop 1 saw key
  // 1 accepted with a tag, later, and key 2.
  AskerTables tables(8, 2);
  ASSERT_EQ(tables.loops(), 2u);
  for (int k = 0; k < 40; ++k) tables.loop(0).note(key(1), false, nullptr, 3);
  for (uint64_t w = 10; w < 17; ++w)
    for (int k = 0; k < 40; ++k) tables.loop(0).note(key(w), false, nullptr, 6);
  for (int k = 0; k < 3; ++k) tables.loop(0).note(key(30 + k), false, nullptr, 7);
  tables.loop(0).note(key(40), true, nullptr, 7);  // not placed, not refused: not counted
  tables.loop(1).note(key(1), true, "boot", 5);
  tables.loop(1).note(key(2), false, nullptr, 4);

  AskerRecord r;
  ASSERT_TRUE(tables.find(key(1), r));
  EXPECT_EQ(text(r), text(makeRecord(key(1), 41, 40, 3, 5, "boot")));
  std::vector<AskerRecord> top = tables.mostRefused(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].address, key(10));  // 40 refused, last seen later than key 1
  EXPECT_EQ(top[1].address, key(11));

  lorv::CounterList rows;
  tables.appendCounters(rows);
  EXPECT_EQ(rows, (lorv::CounterList{{"refused_table_addresses", 9}, {"refused_table_unplaced_total", 3}}));
}

// Two writers (one per loop's table) note requests of a few addresses,
// alternately refused and accepted, while readers merge and look them up
// as refused and explain do. Every copy a reader takes must be one the
// writer left whole: an address's refused count is then half its requests
// (rounded up) in each loop, and counts never go back.
TEST(AskerTableTest, ReadersSeeWholeSlotsWhileTheWritersGoOn) {
  AskerTables tables(64, 2);
  const uint64_t kAddresses = 4;
  const uint64_t kRounds = 100000;
  std::atomic<int> writing{2};
  auto writer = [&](unsigned loop) {
    AskerTable& t = tables.loop(loop);
    for (uint64_t i = 0; i < kRounds; ++i)
      for (uint64_t a = 0; a < kAddresses; ++a)
        t.note(key(a), i % 2 == 1, i % 2 == 1 ? "tag" : nullptr, static_cast<uint32_t>(i / 1000 + 1));
    writing.fetch_sub(1);
  };
  std::atomic<uint64_t> reads{0};
  std::atomic<bool> torn{false};
  auto reader = [&] {
    std::map<uint64_t, uint64_t> seen;
    while (writing.load() > 0 || reads.load() < 100) {
      for (const AskerRecord& r : tables.mostRefused(kAddresses)) {
        // Each loop's refused is ceil(requests / 2): so is the sum, within one.
        if (r.refused * 2 < r.requests || r.refused * 2 > r.requests + 2) torn = true;
        if (r.requests < seen[r.address]) torn = true;
        seen[r.address] = r.requests;
      }
      AskerRecord one;
      if (tables.find(key(0), one) && (one.refused * 2 < one.requests || one.lastSeen < one.firstSeen)) torn = true;
      reads.fetch_add(1);
    }
  };
  std::thread w0(writer, 0), w1(writer, 1), r0(reader), r1(reader);
  w0.join();
  w1.join();
  r0.join();
  r1.join();
  EXPECT_FALSE(torn.load());
  AskerRecord end;
  ASSERT_TRUE(tables.find(key(3), end));
  EXPECT_EQ(end.requests, 2 * kRounds);
  EXPECT_EQ(end.refused, kRounds);
  EXPECT_STREQ(end.lastTag, "tag");
}

}  // namespace

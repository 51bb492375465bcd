// Small commits that land in the published tables: the list becomes what
// the whole log makes of it (growth, emptied buckets, an address changed
// twice, prefixes), counts and reports included; running out of memory at
// any allocation of the commit leaves the list and the log as they were; a
// commit whose tables a listing reads is copied instead and the listing
// keeps its list; and readers running throughout never see part of a
// commit: each lookup and each count is of one list, a later lookup never
// of an older one, and a listing is all of one list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "HashManager.h"
#include "ListContents.h"
#include "ReplacedAllocator.h"

// This binary's operator new fails the n-th allocation of a thread once
// that thread has set its countdown to n.
namespace {
thread_local long allocationsToFailure = 0;
}  // namespace

bool allocationFails() { return allocationsToFailure > 0 && --allocationsToFailure == 0; }

namespace {

HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

// The i-th full address of a block.
HwAddr numbered(int block, int i, const std::string& tag = "") {
  unsigned char b[6] = {static_cast<unsigned char>(block), static_cast<unsigned char>(i >> 16),
                        static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 0, 1};
  HwAddr hw(b, 6);
  hw.setTag(tag.c_str());
  return hw;
}

struct Op {
  char kind;  // '+' or '-'
  HwAddr hw;
};

TEST(HashManagerLanding, ASmallCommitLandsAsTheWholeLogWould) {
  std::vector<Op> growing;  // 300 new entries into a table of 53 buckets
  for (int i = 0; i < 300; ++i) growing.push_back({'+', numbered(4, i, "g")});
  struct Case {
    const char* name;
    std::vector<Op> log;
  };
  const std::vector<Case> cases = {
      {"put, remove and put again: the last wins",
       {{'+', addr("0a:00:00:00:00:01", "one")},
        {'-', addr("0a:00:00:00:00:01")},
        {'+', addr("0a:00:00:00:00:01", "two")},
        {'+', addr("0a:00:00:00:00:02", "x")},
        {'-', addr("0a:00:00:00:00:02")}}},
      {"a tag replaced and one dropped",
       {{'+', numbered(2, 5, "new")}, {'+', numbered(2, 6)}, {'-', numbered(2, 7)}}},
      {"removes of what is not listed change nothing", {{'-', numbered(9, 1)}, {'-', addr("0b:0c")}}},
      {"every table at once",
       {{'+', addr("0c", "p1")},
        {'+', addr("0c:0d", "p2")},
        {'+', addr("0c:0d:0e", "p3")},
        {'-', addr("01:02")},
        {'+', addr("0c:0d:0e:0f:10", "p5")},
        {'+', numbered(2, 1, "full")}}},
      {"the table grows on the way", growing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HashManager m(1);
    Contents want;
    auto put = [&](const HwAddr& hw) {
      m.put(hw);
      want[hw.ascii()] = hw.getTag();
    };
    for (int i = 0; i < 40; ++i) put(numbered(2, i, "old"));
    put(addr("01:02", "prefix"));
    put(addr("0b:0c:0d:0e", "prefix"));

    HashManager::Staged staged(m);
    for (const Op& op : c.log) {
      if (op.kind == '+') {
        staged.put(op.hw);
        want[op.hw.ascii()] = op.hw.getTag();
      } else {
        staged.remove(op.hw);
        want.erase(op.hw.ascii());
      }
    }
    const size_t before = m.inPlaceCommits();
    m.commit(staged);
    EXPECT_EQ(m.inPlaceCommits(), before + 1) << "the commit was not landed in place";
    EXPECT_TRUE(staged.empty());
    EXPECT_EQ(contents(m), want);
    size_t counts[6] = {};
    size_t wantCounts[6] = {};
    for (const auto& e : want) ++wantCounts[addr(e.first).size() - 1];
    m.counts(counts);
    for (int size = 1; size <= 6; ++size) {
      EXPECT_EQ(counts[size - 1], wantCounts[size - 1]) << "size " << size;
      EXPECT_EQ(m.count(size), wantCounts[size - 1]) << "size " << size;
      const std::string line = "Number of entries in hash: " + std::to_string(wantCounts[size - 1]) + "\n";
      EXPECT_NE(m.generateStats(size).find(line), std::string::npos) << m.generateStats(size);
    }
    for (const auto& e : want) {
      HwAddr hw = addr(e.first);
      EXPECT_TRUE(m.exists(hw)) << e.first;
    }
    for (const Op& op : c.log) {
      if (!want.count(op.hw.ascii())) {
        EXPECT_FALSE(m.exists(op.hw)) << op.hw.ascii();
      }
    }
  }
}

TEST(HashManagerLanding, RunningOutOfMemoryAnywhereInACommitLeavesTheListAndTheLogAsTheyWere) {
  HashManager m(1);
  for (int i = 0; i < 200; ++i) m.put(numbered(2, i, "old"));
  m.put(addr("01:02:03", "prefix"));
  const Contents before = contents(m);
  std::vector<Op> log;
  for (int i = 0; i < 100; i += 2) log.push_back({'+', numbered(2, i, "new")});
  for (int i = 1; i < 100; i += 2) log.push_back({'-', numbered(2, i)});
  for (int i = 0; i < 80; ++i) {  // grows a table
    const unsigned char b[3] = {0x03, static_cast<unsigned char>(i), 0x07};
    log.push_back({'+', HwAddr(b, 3)});
  }
  log.push_back({'-', addr("01:02:03")});
  Contents after = before;
  for (const Op& op : log) {
    if (op.kind == '+') after[op.hw.ascii()] = op.hw.getTag();
    else after.erase(op.hw.ascii());
  }
  auto logOf = [](const HashManager::Staged& staged) {
    std::string out;
    staged.forEach([&out](char kind, const HwAddr& hw) { out += kind + hw.ascii() + hw.getTag() + " "; });
    return out;
  };

  bool landed = false;
  long failures = 0;
  for (long n = 1; !landed && n < 100000; ++n) {
    HashManager::Staged staged(m);
    for (const Op& op : log) {
      if (op.kind == '+') staged.put(op.hw);
      else staged.remove(op.hw);
    }
    const std::string staging = logOf(staged);
    allocationsToFailure = n;
    try {
      m.commit(staged);
      landed = true;
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    allocationsToFailure = 0;
    if (landed) break;
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    ASSERT_EQ(contents(m), before);
    ASSERT_EQ(logOf(staged), staging);
    ASSERT_EQ(m.count(3), 1u);
  }
  ASSERT_TRUE(landed);
  EXPECT_GT(failures, 0);
  EXPECT_EQ(m.inPlaceCommits(), 1u);
  EXPECT_EQ(contents(m), after);
  EXPECT_EQ(m.count(3), 80u);
  EXPECT_EQ(m.count(6), 150u);
}

TEST(HashManagerLanding, ACommitUnderAListingIsCopiedAndTheListingKeepsItsList) {
  HashManager m(1);
  for (int i = 0; i < 100; ++i) m.put(numbered(2, i, "old"));
  const Contents old = contents(m);
  HashManager::Listing listing(m, -1);
  AddrList seen;
  ASSERT_TRUE(listing.next(seen, 7));
  HashManager::Staged staged(m);
  for (int i = 0; i < 100; ++i) staged.put(numbered(2, i, "new"));
  const size_t before = m.inPlaceCommits();
  m.commit(staged);
  EXPECT_EQ(m.inPlaceCommits(), before) << "landed in the tables a listing was reading";
  while (listing.next(seen, 7)) {
  }
  Contents listed;
  for (const HwAddr& hw : seen) listed[hw.ascii()] = hw.getTag();
  EXPECT_EQ(listed, old);
  HwAddr probe = numbered(2, 3);
  ASSERT_TRUE(m.lookup(probe));
  EXPECT_STREQ(probe.getTag(), "new");
}

// Pairs that commits turn over, among 20 000 entries that stay: the full
// address F_j always listed, and a prefix P_j of it (2 to 5 bytes) listed
// in every even commit only. Commit k tags all it lists with k, so a lookup
// of F_j that tells the list's state k finds P_j when k is even and F_j
// when it is odd, never the other way round.
struct TurningList {
  static const int kPairs = 64;
  static const int kStaying = 20000;
  HwAddr full[kPairs];
  HwAddr prefix[kPairs];

  TurningList() {
    for (int j = 0; j < kPairs; ++j) {
      unsigned char b[6] = {0x0a, static_cast<unsigned char>(j), 1, 2, 3, 4};
      full[j] = HwAddr(b, 6);
      prefix[j] = HwAddr(full[j], 2 + j % 4);
    }
  }
  void stage(HashManager::Staged& s, int k) const {
    const std::string tag = std::to_string(k);
    for (int j = 0; j < kPairs; ++j) {
      HwAddr f = full[j];
      f.setTag(tag.c_str());
      s.put(f);
      HwAddr p = prefix[j];
      p.setTag(tag.c_str());
      if (k % 2 == 0) s.put(p);
      else s.remove(p);
    }
  }
  // The state k a lookup result tells, or -1 when no list ever had it.
  static int stateOf(bool hit, const HwAddr& found) {
    if (!hit) return -1;
    const int k = atoi(found.getTag());
    const bool byPrefix = found.size() < 6;
    return byPrefix == (k % 2 == 0) ? k : -1;
  }
  // The state k a listing is all of, or -1 for a mix.
  int stateOf(const Contents& c) const {
    if (c.size() < static_cast<size_t>(kStaying)) return -1;
    const auto f0 = c.find(full[0].ascii());
    if (f0 == c.end()) return -1;
    const int k = atoi(f0->second.c_str());
    const std::string tag = std::to_string(k);
    size_t turning = 0;
    for (int j = 0; j < kPairs; ++j) {
      const auto f = c.find(full[j].ascii());
      if (f == c.end() || f->second != tag) return -1;
      const auto p = c.find(prefix[j].ascii());
      if ((p != c.end()) != (k % 2 == 0)) return -1;
      if (p != c.end() && p->second != tag) return -1;
      turning += p != c.end() ? 2 : 1;
    }
    return c.size() == kStaying + turning ? k : -1;
  }
};

TEST(HashManagerLanding, ReadersNeverSeePartOfACommit) {
  const TurningList list;
  for (bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "lookups, counts and listings" : "lookups and counts");
    HashManager m(1);
    for (int i = 0; i < TurningList::kStaying; ++i) m.put(numbered(2, i));
    {
      HashManager::Staged s(m);
      list.stage(s, 0);
      m.commit(s);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0}, badLookups{0}, backwards{0}, badCounts{0}, listings{0}, badListings{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        int last = 0;
        for (int round = 0; !stop.load(); ++round) {
          // Forward and backward in turn, so that whatever order the chains
          // land in, some round reads against it.
          for (int n = 0; n < TurningList::kPairs; ++n) {
            const int j = (round + r) % 2 == 0 ? n : TurningList::kPairs - 1 - n;
            HwAddr hw = list.full[j];
            const int k = TurningList::stateOf(m.lookup(hw), hw);
            ++lookups;
            if (k < 0) ++badLookups;
            else if (k < last) ++backwards;
            else last = k;
          }
          size_t counts[6];
          m.counts(counts);
          const size_t prefixes = counts[1] + counts[2] + counts[3] + counts[4];
          if ((prefixes != 0 && prefixes != TurningList::kPairs) || counts[1] != prefixes / 4) ++badCounts;
        }
      });
    }
    if (listing) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          if (list.stateOf(contents(m)) < 0) ++badListings;
          ++listings;
        }
      });
    }
    const int kCommits = 400;
    for (int k = 1; k <= kCommits; ++k) {
      HashManager::Staged s(m);
      list.stage(s, k);
      m.commit(s);
    }
    // Readers past the last commit too.
    const long seen = lookups.load();
    while (lookups.load() < seen + 1000 || (listing && listings.load() < 10)) std::this_thread::yield();
    stop = true;
    for (std::thread& t : readers) t.join();

    EXPECT_EQ(badLookups.load(), 0) << "of " << lookups.load() << " lookups";
    EXPECT_EQ(backwards.load(), 0) << "of " << lookups.load() << " lookups";
    EXPECT_EQ(badCounts.load(), 0);
    EXPECT_EQ(badListings.load(), 0) << "of " << listings.load() << " listings";
    EXPECT_EQ(list.stateOf(contents(m)), kCommits);
    // Without listings every commit landed in place.
    if (!listing) {
      EXPECT_EQ(m.inPlaceCommits(), static_cast<size_t>(kCommits + 1));
    }
  }
}

}  // namespace

// HashManager commits: a staged replace of a million entries never refuses
// an address listed before and after it, to a reader probing throughout; a
// listing sees the list before or after a commit, whole, never a mix; a
// staged log applies to the list as it stands at commit (other writers'
// changes stay unless the log sets the same address); the superseded
// generations kept for listings stay bounded, and the listings on the
// oldest are ended instead.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HashManager.h"
#include "ListContents.h"

namespace {

HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

// The i-th full address of a block (first byte 02 or 06 by block).
HwAddr numbered(int block, int i, const char* tag = "") {
  unsigned char b[6] = {static_cast<unsigned char>(block), static_cast<unsigned char>(i >> 24),
                        static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                        static_cast<unsigned char>(i), 1};
  HwAddr hw(b, 6);
  hw.setTag(tag);
  return hw;
}

Contents drain(HashManager::Listing& listing) {
  Contents out;
  AddrList chunk;
  while (listing.next(chunk, 7)) {
    for (const HwAddr& hw : chunk) out[hw.ascii()] = hw.getTag();
    chunk.clear();
  }
  return out;
}

TEST(HashManagerCommit, AReplaceOfAMillionNeverRefusesAnAddressInBothLists) {
  const int kEntries = 1000000;
  const int kShared = kEntries / 2;
  HashManager m(1);
  // Old list: shared block 2 and old-only block 4; new list: block 2 and 6.
  for (int i = 0; i < kShared; ++i) m.put(numbered(2, i));
  for (int i = 0; i < kEntries - kShared; ++i) m.put(numbered(4, i));

  std::atomic<bool> committed{false};
  std::atomic<bool> stop{false};
  std::atomic<long> probes{0}, misses{0}, probesAfter{0};
  std::thread reader([&] {
    for (int i = 0; !stop.load(); i = (i + 7919) % kShared) {
      const bool after = committed.load();
      HwAddr client = numbered(2, i);
      if (!m.lookup(client)) ++misses;
      ++probes;
      if (after) ++probesAfter;
    }
  });

  HashManager::Staged staged(m);
  staged.clear();
  for (int i = 0; i < kShared; ++i) staged.put(numbered(2, i, "new"));
  for (int i = 0; i < kEntries - kShared; ++i) staged.put(numbered(6, i));
  // Until the commit nothing of it shows.
  HwAddr fresh = numbered(6, 0);
  EXPECT_FALSE(m.lookup(fresh));
  m.commit(staged);
  committed = true;
  while (probesAfter.load() < 1000) std::this_thread::yield();
  stop = true;
  reader.join();

  EXPECT_EQ(misses.load(), 0) << "of " << probes.load() << " probes";
  EXPECT_TRUE(staged.empty());
  size_t total = 0;
  for (int size = 1; size <= 6; ++size) total += m.count(size);
  EXPECT_EQ(total, static_cast<size_t>(kEntries));
  HwAddr gone = numbered(4, 0);
  EXPECT_FALSE(m.lookup(gone)) << "an old-only address survived the replace";
  HwAddr shared = numbered(2, 17);
  ASSERT_TRUE(m.lookup(shared));
  EXPECT_STREQ(shared.getTag(), "new");
  fresh = numbered(6, kEntries - kShared - 1);
  EXPECT_TRUE(m.lookup(fresh));
}

// Two lists over every table size, told apart by their tags and one address
// each; the listings made while one replaces the other must each be exactly
// one of them.
struct TwoLists {
  Contents a, b;
  TwoLists() {
    const char* texts[] = {"0a", "0b:0c", "0c:0d:0e", "0d:0e:0f:10", "0e:0f:10:11:12"};
    for (const char* t : texts) {
      a[addr(t).ascii()] = "a";
      b[addr(t).ascii()] = "b";
    }
    for (int i = 0; i < 3000; ++i) {
      a[numbered(2, i).ascii()] = "a";
      b[numbered(2, i).ascii()] = "b";
    }
    a[numbered(4, 1).ascii()] = "a";
    b[numbered(6, 1).ascii()] = "b";
  }
};

void stageAll(HashManager::Staged& staged, const Contents& list, bool replace, const Contents& current) {
  if (replace) {
    staged.clear();
  } else {
    for (const auto& e : current)
      if (!list.count(e.first)) staged.remove(addr(e.first));
  }
  for (const auto& e : list) staged.put(addr(e.first, e.second.c_str()));
}

TEST(HashManagerCommit, AListingIsAllOldOrAllNewAcrossCommits) {
  const TwoLists lists;
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replace (clear first)" : "log of changes");
    HashManager m(1);
    for (const auto& e : lists.a) m.put(addr(e.first, e.second.c_str()));

    // A listing begun before a commit ends on the old list.
    HashManager::Listing before(m, -1);
    AddrList first;
    ASSERT_TRUE(before.next(first, 7));
    HashManager::Staged staged(m);
    stageAll(staged, lists.b, replace, lists.a);
    m.commit(staged);
    Contents seen = drain(before);
    for (const HwAddr& hw : first) seen[hw.ascii()] = hw.getTag();
    EXPECT_EQ(seen, lists.a);
    EXPECT_FALSE(before.ended());
    EXPECT_EQ(contents(m), lists.b);

    // Listings in a loop on another thread while the lists trade places.
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, listings{0};
    std::thread lister([&] {
      while (!stop.load()) {
        HashManager::Listing l(m, -1);
        Contents c = drain(l);
        if (c != lists.a && c != lists.b) ++mixed;
        ++listings;
      }
    });
    for (int round = 0; round < 40 || listings.load() < 20; ++round) {
      HashManager::Staged s(m);
      const bool toA = round % 2 == 0;
      stageAll(s, toA ? lists.a : lists.b, replace, toA ? lists.b : lists.a);
      m.commit(s);
    }
    stop = true;
    lister.join();
    EXPECT_EQ(mixed.load(), 0) << "of " << listings.load() << " listings";
  }
}

TEST(HashManagerCommit, ALogAppliesToTheListAsItStandsAtCommit) {
  HashManager m(1);
  m.put(addr("00:00:00:00:00:0a", "a"));
  m.put(addr("00:00:00:00:00:0b"));
  m.put(addr("00:00:00:00:00:0c"));

  HashManager::Staged staged(m);
  staged.put(addr("00:00:00:00:00:0a", "txn"));  // also set by another writer
  staged.put(addr("00:00:00:00:00:0e", "txn"));
  staged.remove(addr("00:00:00:00:00:0f"));      // allowed by another writer
  staged.put(addr("11:22", "prefix"));           // another table
  EXPECT_EQ(contents(m).size(), 3u) << "staged changes showed before the commit";

  // Another connection's changes meanwhile.
  m.put(addr("00:00:00:00:00:0a", "other"));
  m.remove(addr("00:00:00:00:00:0b"));
  m.put(addr("00:00:00:00:00:0d", "other"));
  m.put(addr("00:00:00:00:00:0f", "other"));
  m.commit(staged);

  Contents want = {{"00:00:00:00:00:0A", "txn"},   {"00:00:00:00:00:0C", ""},
                   {"00:00:00:00:00:0D", "other"}, {"00:00:00:00:00:0E", "txn"},
                   {"11:22", "prefix"}};
  EXPECT_EQ(contents(m), want);

  // A clear staged after changes supersedes them: the list becomes exactly
  // what follows the clear, whatever others did meanwhile.
  HashManager::Staged replace(m);
  replace.put(addr("00:00:00:00:00:01"));
  replace.clear();
  replace.put(addr("00:00:00:00:00:02", "only"));
  m.put(addr("00:00:00:00:00:03"));
  m.commit(replace);
  EXPECT_EQ(contents(m), (Contents{{"00:00:00:00:00:02", "only"}}));
  size_t counts[6];
  m.counts(counts);
  EXPECT_EQ(counts[5], 1u);
  EXPECT_EQ(counts[1], 0u) << "the prefix 11:22 outlived the replace";
  std::string stats = m.generateStats(6);
  EXPECT_NE(stats.find("Number of entries in hash: 1\n"), std::string::npos) << stats;
}

TEST(HashManagerCommit, OnlyTwoSupersededGenerationsStayPinnedForListings) {
  HashManager m(1);
  auto replaceWith = [&m](const char* tag) {
    HashManager::Staged s(m);
    s.clear();
    for (int i = 0; i < 100; ++i) s.put(numbered(2, i, tag));
    m.commit(s);
  };
  replaceWith("g0");
  AddrList chunk;
  HashManager::Listing l0(m, -1);
  ASSERT_TRUE(l0.next(chunk, 1));
  replaceWith("g1");
  HashManager::Listing l1(m, -1);
  ASSERT_TRUE(l1.next(chunk, 1));
  replaceWith("g2");
  EXPECT_EQ(m.pinnedGenerations(), 2u);
  HashManager::Listing l2(m, -1);
  ASSERT_TRUE(l2.next(chunk, 1));
  // A third superseded generation: the listing on the oldest is ended.
  replaceWith("g3");
  EXPECT_EQ(m.pinnedGenerations(), 2u);
  EXPECT_FALSE(l0.next(chunk, 1000));
  EXPECT_TRUE(l0.ended());
  for (HashManager::Listing* l : {&l1, &l2}) {
    chunk.clear();
    while (l->next(chunk, 1000)) {
    }
    EXPECT_FALSE(l->ended());
    EXPECT_EQ(chunk.size(), 99u);
  }
  EXPECT_STREQ(chunk.front().getTag(), "g2");
  // A listing that has come to its end holds nothing any more.
  EXPECT_EQ(m.pinnedGenerations(), 0u);
  HashManager::Listing done(m, -1);
  drain(done);
  replaceWith("g4");
  EXPECT_EQ(m.pinnedGenerations(), 0u);
}

}  // namespace

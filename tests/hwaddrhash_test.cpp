// HwAddrHash: entries and replacement, the bucket policy (visible in the
// statistics report), table order and the listing walk, and concurrent use.
// The report's text and the bucket array's memory have files of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HwAddrHash.h"
#include "HwAddrHashKeys.h"

namespace {

using hwaddrhash_testing::addrWithKey;
using hwaddrhash_testing::bucketsLine;
using hwaddrhash_testing::nthAddr;


// The whole table in table order, through one walk.
AddrList walked(const HwAddrHash& h) {
  AddrList all;
  HwAddrHash::Cursor cursor;
  while (h.getChunk(cursor, all, 1024)) {
  }
  return all;
}

std::vector<std::string> listed(const HwAddrHash& h) {
  const AddrList all = walked(h);
  std::vector<std::string> out;
  for (const HwAddr& hw : all) out.push_back(hw.ascii());
  return out;
}

TEST(HwAddrHashEntries, PutGetReplaceRemove) {
  HwAddrHash h(1571);
  EXPECT_TRUE(h.empty());
  HwAddr a(std::string("00:1a:2b:3c:4d:5e"));
  a.setTag("first");
  h.put(a, 7);
  EXPECT_EQ(h.count(), 1);
  EXPECT_FALSE(h.empty());
  EXPECT_TRUE(h.exists(HwAddr(std::string("00:1A:2B:3C:4D:5E"))));

  // Putting the same bytes again replaces tag and value, not the count.
  HwAddr again(std::string("00:1a:2b:3c:4d:5e"));
  again.setTag("second");
  h.put(again, 9);
  EXPECT_EQ(h.count(), 1);

  // A hit overwrites the caller's size and tag with the stored ones.
  HwAddr probe(std::string("00:1a:2b:3c:4d:5e"));
  probe.setTag("caller");
  int val = 0;
  ASSERT_TRUE(h.get(probe, val));
  EXPECT_STREQ(probe.getTag(), "second");
  EXPECT_EQ(val, 9);

  // A miss leaves both alone.
  HwAddr absent(std::string("00:1a:2b:3c:4d:5f"));
  absent.setTag("keep");
  val = 42;
  EXPECT_FALSE(h.get(absent, val));
  EXPECT_STREQ(absent.getTag(), "keep");
  EXPECT_EQ(absent.ascii(), "00:1A:2B:3C:4D:5F");
  EXPECT_EQ(val, 42);

  EXPECT_FALSE(h.remove(absent));
  EXPECT_EQ(h.count(), 1);
  EXPECT_TRUE(h.remove(probe));
  EXPECT_FALSE(h.remove(probe));
  EXPECT_EQ(h.count(), 0);
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.exists(a));
}

TEST(HwAddrHashEntries, RemoveFindsEntriesAnywhereInAChain) {
  HwAddrHash h(0);  // 53 buckets
  // Four keys in bucket 5; remove the middle, the tail, then the head.
  std::vector<HwAddr> chain;
  for (uint64_t k = 0; k < 4; ++k) chain.push_back(addrWithKey(5 + 53 * k + 53));
  for (const HwAddr& hw : chain) h.put(hw, 1);
  ASSERT_EQ(h.count(), 4);
  EXPECT_TRUE(h.remove(chain[2]));
  EXPECT_TRUE(h.remove(chain[0]));
  EXPECT_TRUE(h.remove(chain[3]));
  EXPECT_EQ(h.count(), 1);
  EXPECT_FALSE(h.exists(chain[0]));
  EXPECT_TRUE(h.exists(chain[1]));
  EXPECT_EQ(listed(h), std::vector<std::string>{chain[1].ascii()});
}

// Entries of one chain share one block: tags of every length, and none, must
// stay with their own entries when a neighbour is replaced or removed and when
// growth relinks the chain.
TEST(HwAddrHashEntries, TagsStayWithTheirEntriesInSharedChains) {
  HwAddrHash h(0);  // 53 buckets
  auto tagFor = [](uint64_t k, int round) -> std::string {
    if ((k + round) % 3 == 0) return "";
    if ((k + round) % 3 == 1) return "t" + std::to_string(k) + "r" + std::to_string(round);
    return std::string(40, static_cast<char>('a' + k % 26));  // cut to 31
  };
  std::vector<HwAddr> keys;
  for (uint64_t k = 0; k < 12; ++k) keys.push_back(addrWithKey(5 + 53 * k));  // all in bucket 5
  std::map<std::string, std::string> model;
  auto putTagged = [&](size_t i, int round) {
    HwAddr hw = keys[i];
    hw.setTag(tagFor(i, round).c_str());
    h.put(hw, static_cast<int>(100 + i));
    model[hw.ascii()] = hw.getTag();
  };
  auto check = [&](const char* when) {
    for (size_t i = 0; i < keys.size(); ++i) {
      HwAddr probe = keys[i];
      int val = -1;
      const auto it = model.find(probe.ascii());
      ASSERT_EQ(h.get(probe, val), it != model.end()) << when << " " << i;
      if (it == model.end()) continue;
      EXPECT_STREQ(probe.getTag(), it->second.c_str()) << when << " " << i;
      EXPECT_EQ(val, static_cast<int>(100 + i)) << when << " " << i;
    }
    const AddrList all = walked(h);
    std::map<std::string, std::string> listedTags;
    for (const HwAddr& hw : all) listedTags[hw.ascii()] = hw.getTag();
    EXPECT_EQ(listedTags.size(), all.size()) << when;
    for (const auto& kv : model) {
      ASSERT_EQ(listedTags.count(kv.first), 1u) << when << " " << kv.first;
      EXPECT_EQ(listedTags[kv.first], kv.second) << when << " " << kv.first;
    }
  };
  for (size_t i = 0; i < keys.size(); ++i) putTagged(i, 0);
  check("filled");
  EXPECT_EQ(model[keys[2].ascii()].size(), 31u);
  for (size_t i : {4u, 7u, 9u}) putTagged(i, 1);  // each tag kind replaced by another
  check("replaced");
  for (size_t i : {0u, 5u, 10u}) {
    EXPECT_TRUE(h.remove(keys[i]));
    model.erase(keys[i].ascii());
  }
  check("removed");
  // Growth to 97 and then 193 buckets relinks the chain twice.
  for (uint64_t k = 0; h.count() < 100; ++k) {
    if (k % 53 != 5) h.put(addrWithKey(k + 1000), 1);
  }
  EXPECT_EQ(bucketsLine(h), "193");
  check("grown");
}

TEST(HwAddrHashBuckets, CountForMinimumFollowsThePrimeList) {
  const struct {
    int minimum;
    uint64_t buckets;
  } cases[] = {
      {0, 53},           {1, 53},           {53, 53},          {54, 97},
      {1543, 1543},      {1571, 3079},      {3080, 6151},      {2147483647, 3221225473ULL},
      {-1, 4294967291ULL}, {-2147483647 - 1, 4294967291ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(HwAddrHash::bucketCountFor(c.minimum), c.buckets) << c.minimum;
}

TEST(HwAddrHashBuckets, GrowsAtThe3080thEntryAndNeverShrinks) {
  HwAddrHash h(1571);
  EXPECT_EQ(bucketsLine(h), "3079");
  for (uint32_t i = 0; i < 3079; ++i) h.put(nthAddr(i), 1);
  EXPECT_EQ(bucketsLine(h), "3079");
  // Replacing an entry of a full table does not grow it.
  h.put(nthAddr(0), 1);
  EXPECT_EQ(bucketsLine(h), "3079");

  h.put(nthAddr(3079), 1);
  EXPECT_EQ(h.count(), 3080);
  EXPECT_EQ(bucketsLine(h), "6151");
  for (uint32_t i = 0; i < 3080; ++i) ASSERT_TRUE(h.exists(nthAddr(i))) << i;

  for (uint32_t i = 0; i < 3000; ++i) h.remove(nthAddr(i));
  EXPECT_EQ(bucketsLine(h), "6151");
  h.clear();
  EXPECT_EQ(h.count(), 0);
  const std::string stats = h.generateStats();
  EXPECT_NE(stats.find("  Number of entries in hash: 0\n"), std::string::npos) << stats;
  EXPECT_EQ(bucketsLine(h), "6151");
  // The cleared table is usable again.
  h.put(nthAddr(5), 1);
  EXPECT_TRUE(h.exists(nthAddr(5)));
  EXPECT_EQ(h.count(), 1);
}


TEST(HwAddrHashOrder, BucketsAscendingNewestFirstAndGrowthRelinksInOldOrder) {
  HwAddrHash h(0);  // 53 buckets
  // x and y share a bucket both at 53 and at 97 buckets (53 * 97 = 5141).
  const HwAddr x = addrWithKey(1);
  const HwAddr y = addrWithKey(1 + 5141);
  const HwAddr z = addrWithKey(3);  // bucket 3 at 53, and at 97
  h.put(z, 1);
  h.put(x, 1);
  h.put(y, 1);
  // Bucket 1 (y inserted last, at the head) comes before bucket 3.
  EXPECT_EQ(listed(h), (std::vector<std::string>{y.ascii(), x.ascii(), z.ascii()}));

  // Fill to 53 with keys of other buckets, then the 54th insertion grows the
  // table to 97; y is taken first off the old chain, so x ends in front.
  for (uint64_t k = 10; h.count() < 53; ++k) h.put(addrWithKey(k), 1);
  EXPECT_EQ(bucketsLine(h), "53");
  h.put(addrWithKey(200), 1);
  EXPECT_EQ(bucketsLine(h), "97");
  const std::vector<std::string> after = listed(h);
  ASSERT_EQ(after.size(), 54u);
  EXPECT_EQ(after[0], x.ascii());  // bucket 1 holds x, y; 0 is empty
  EXPECT_EQ(after[1], y.ascii());
}

TEST(HwAddrHashOrder, AWalkAppendsWithoutClearing) {
  HwAddrHash h(0);
  HwAddrHash::Cursor cursor;
  AddrList none;
  EXPECT_TRUE(h.getChunk(cursor, none, 1000));  // the walk of the empty table
  EXPECT_FALSE(h.getChunk(cursor, none, 1000));
  EXPECT_TRUE(none.empty());

  AddrList held{HwAddr(std::string("01:02"))};
  cursor.restart();
  while (h.getChunk(cursor, held, 1000)) {
  }
  EXPECT_EQ(held.size(), 1u);

  HwAddr tagged = addrWithKey(9);
  tagged.setTag("lab");
  h.put(tagged, 1);
  cursor.restart();
  while (h.getChunk(cursor, held, 1000)) {
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].ascii(), "01:02");
  EXPECT_EQ(held[1].ascii(), tagged.ascii());
  EXPECT_STREQ(held[1].getTag(), "lab");
}

// Collects a whole walk chunk by chunk; chunks[i] is what call i appended.
std::vector<AddrList> walkInChunks(const HwAddrHash& h, size_t maxEntries) {
  std::vector<AddrList> chunks;
  HwAddrHash::Cursor cursor;
  for (;;) {
    AddrList chunk;
    if (!h.getChunk(cursor, chunk, maxEntries)) break;
    chunks.push_back(chunk);
  }
  return chunks;
}

TEST(HwAddrHashOrder, ChunksOfWholeChainsMakeUpTheListing) {
  HwAddrHash h(0);
  for (uint64_t k = 0; k < 8; ++k) h.put(addrWithKey(7 + 97 * k), 1);  // a chain of 8
  for (uint32_t i = 0; i < 80; ++i) h.put(nthAddr(i), 1);              // grown to 97
  ASSERT_EQ(bucketsLine(h), "97");
  const std::vector<std::string> whole = listed(h);
  for (size_t maxEntries : {1u, 3u, 20u, 1000u}) {
    const std::vector<AddrList> chunks = walkInChunks(h, maxEntries);
    std::vector<std::string> joined;
    for (size_t c = 0; c < chunks.size(); ++c) {
      // Every chunk but the last is full, and none ends inside a chain.
      if (c + 1 < chunks.size()) {
        EXPECT_GE(chunks[c].size(), maxEntries) << maxEntries << " chunk " << c;
      }
      if (c > 0 && !chunks[c].empty() && !chunks[c - 1].empty()) {
        EXPECT_NE(chunks[c].front().hashkey() % 97, chunks[c - 1].back().hashkey() % 97) << maxEntries;
      }
      for (const HwAddr& hw : chunks[c]) joined.push_back(hw.ascii());
    }
    EXPECT_EQ(joined, whole) << maxEntries;
  }
}

// A walk paused between chunks keeps nothing of the table it was on: after a
// clear it goes on in the emptied table, so nothing the clear removed is
// listed any more, while what is added meanwhile may be.
TEST(HwAddrHashOrder, AWalkPausedAcrossAClearListsNothingItRemoved) {
  HwAddrHash h(0);  // 53 buckets
  for (uint32_t i = 0; i < 40; ++i) h.put(nthAddr(i), 1);
  HwAddrHash::Cursor cursor;
  AddrList before;
  ASSERT_TRUE(h.getChunk(cursor, before, 5));
  ASSERT_FALSE(before.empty());
  h.clear();
  h.put(nthAddr(1000), 1);
  AddrList after;
  while (h.getChunk(cursor, after, 5)) {
  }
  for (const HwAddr& hw : after) EXPECT_EQ(hw.ascii(), nthAddr(1000).ascii()) << "listed after its clear";
  EXPECT_FALSE(h.getChunk(cursor, after, 5));
  // A new walk sees the table as it is now.
  cursor.restart();
  AddrList now;
  while (h.getChunk(cursor, now, 1000)) {
  }
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].ascii(), nthAddr(1000).ascii());
}

// Between any two chunks of a walk the table may grow (several steps at
// once), be cleared and filled again, or lose and gain entries. Entries
// present from the walk's start to its end appear exactly once; every
// listed entry was present at some moment of the walk; none is listed
// twice. Keys are spread over many buckets and chains, and the changes come
// while the walk is anywhere in its table.
TEST(HwAddrHashOrder, AWalkListsWhatStaysExactlyOnceAcrossGrowthsAndClears) {
  int growths = 0;  // that came while a walk was under way
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    HwAddrHash h(0);  // 53 buckets, so a few hundred entries grow it often
    std::set<uint32_t> present;
    uint32_t nextKey = 0;
    const uint32_t initial = 20 + rng() % 200;
    for (; nextKey < initial; ++nextKey) {
      h.put(nthAddr(nextKey), 1);
      present.insert(nextKey);
    }
    std::set<uint32_t> throughout = present;  // present since the start
    std::set<uint32_t> ever = present;        // present at some moment
    HwAddrHash::Cursor cursor;
    AddrList seen;
    const size_t chunk = 1 + rng() % 12;
    while (h.getChunk(cursor, seen, chunk)) {
      switch (rng() % 6) {
        case 0: {  // grow, often by more than one step
          const std::string was = bucketsLine(h);
          // Up to a few thousand entries: more would only make the walk long.
          const uint32_t add = (present.size() < 3000 ? static_cast<uint32_t>(present.size()) : 0) + 1 + rng() % 400;
          for (uint32_t i = 0; i < add; ++i, ++nextKey) {
            h.put(nthAddr(nextKey), 1);
            present.insert(nextKey);
            ever.insert(nextKey);
          }
          if (bucketsLine(h) != was) ++growths;
          break;
        }
        case 1:  // cleared, then filled again with other keys
          if (rng() % 3 == 0) {
            h.clear();
            present.clear();
            throughout.clear();
            for (uint32_t i = 0; i < 30; ++i, ++nextKey) {
              h.put(nthAddr(nextKey), 1);
              present.insert(nextKey);
              ever.insert(nextKey);
            }
          }
          break;
        case 2:  // some leave, one comes back under its old address
          for (int i = 0; i < 3 && !present.empty(); ++i) {
            auto it = present.begin();
            std::advance(it, rng() % present.size());
            const uint32_t key = *it;
            EXPECT_TRUE(h.remove(nthAddr(key)));
            present.erase(it);
            throughout.erase(key);
            if (i == 0) {
              h.put(nthAddr(key), 1);  // present again, but not throughout
              present.insert(key);
            }
          }
          break;
        default:  // nothing changes
          break;
      }
    }
    std::map<std::string, int> times;
    for (const HwAddr& hw : seen) ++times[hw.ascii()];
    std::set<std::string> everText;
    for (uint32_t key : ever) everText.insert(nthAddr(key).ascii());
    for (const auto& t : times) {
      EXPECT_EQ(t.second, 1) << "seed " << seed << ": listed " << t.second << " times: " << t.first;
      EXPECT_EQ(everText.count(t.first), 1u) << "seed " << seed << ": never present: " << t.first;
    }
    for (uint32_t key : throughout) {
      EXPECT_EQ(times.count(nthAddr(key).ascii()), 1u) << "seed " << seed << ": present throughout, not listed";
    }
    EXPECT_EQ(h.count(), static_cast<int>(present.size()));
  }
  EXPECT_GT(growths, 40);
}


TEST(HwAddrHashConcurrency, ParallelWritersAndReadersKeepEveryEntry) {
  HwAddrHash h(0);  // small start, so the writers also race through growth
  const int kWriters = 4;
  const uint32_t kPerWriter = 3000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&h, w] {
      for (uint32_t i = 0; i < kPerWriter; ++i) h.put(nthAddr(w * kPerWriter + i), w);
      // Odd entries go again, so removals race with the other writers too.
      for (uint32_t i = 1; i < kPerWriter; i += 2) EXPECT_TRUE(h.remove(nthAddr(w * kPerWriter + i)));
    });
  }
  threads.emplace_back([&h] {
    for (int round = 0; round < 20; ++round) {
      const AddrList all = walked(h);
      EXPECT_LE(all.size(), static_cast<size_t>(kWriters * kPerWriter));
      (void)h.generateStats();
      HwAddr probe = nthAddr(round);
      int val;
      (void)h.get(probe, val);
      (void)h.count();
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(h.count(), static_cast<int>(kWriters * kPerWriter / 2));
  const AddrList all = walked(h);
  EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kPerWriter / 2));
  for (int w = 0; w < kWriters; ++w) {
    for (uint32_t i = 0; i < kPerWriter; ++i) {
      HwAddr hw = nthAddr(w * kPerWriter + i);
      int val = -1;
      ASSERT_EQ(h.get(hw, val), i % 2 == 0) << w << "/" << i;
      if (i % 2 == 0) {
        ASSERT_EQ(val, w);
      }
    }
  }
}

// Two writers own the even and the odd keys and change them at random, each
// put carrying a new version in both its tag and its value; between rounds
// the table is cleared. Readers meanwhile must only ever see whole entries:
// the tag and value of one put, never older than what they saw before nor
// newer than what was written. Run under ThreadSanitizer this also checks
// that retired memory is only freed once no reader can hold it.
TEST(HwAddrHashConcurrency, ReadersSeeWholeEntriesWhileWritersGrowAndClear) {
  const uint32_t kKeys = 2000;
  const int kRounds = 3;
  const int kOpsPerRound = 4000;
  HwAddrHash h(0);  // grows through seven sizes in the first round
  std::vector<std::atomic<int>> latest(kKeys);
  for (auto& v : latest) v.store(0);
  std::atomic<bool> done(false);

  // The writers meet between rounds so that the clear comes at a known point.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  int generation = 0;
  auto meet = [&] {
    std::unique_lock<std::mutex> lock(m);
    const int g = generation;
    if (++arrived == 2) {
      arrived = 0;
      ++generation;
      cv.notify_all();
    } else {
      cv.wait(lock, [&] { return generation != g; });
    }
  };

  auto tagged = [](uint32_t i, int v) {
    HwAddr hw = nthAddr(i);
    hw.setTag(("k" + std::to_string(i) + "v" + std::to_string(v)).c_str());
    return hw;
  };
  std::vector<std::map<uint32_t, int>> models(2);
  auto writer = [&](int w) {
    std::mt19937 rng(77 + w);
    std::map<uint32_t, int>& model = models[w];
    for (int round = 0; round < kRounds; ++round) {
      for (int op = 0; op < kOpsPerRound; ++op) {
        const uint32_t i = 2 * (rng() % (kKeys / 2)) + w;
        if (rng() % 10 < 7) {
          const int v = latest[i].load() + 1;
          latest[i].store(v);  // before the put, so no reader sees it first
          h.put(tagged(i, v), v);
          model[i] = v;
        } else {
          EXPECT_EQ(h.remove(nthAddr(i)), model.erase(i) == 1);
        }
      }
      if (round + 1 == kRounds) break;
      meet();
      if (w == 0) h.clear();
      model.clear();
      meet();
    }
  };
  auto reader = [&](int r) {
    std::mt19937 rng(991 + r);
    std::vector<int> lastSeen(kKeys, 0);
    long hits = 0;
    for (long n = 0; !done.load() || n < 1000; ++n) {
      const uint32_t i = rng() % kKeys;
      HwAddr probe = nthAddr(i);
      int val = -1;
      if (h.get(probe, val)) {
        ++hits;
        ASSERT_STREQ(probe.getTag(), tagged(i, val).getTag()) << "tag and value of different puts";
        ASSERT_GE(val, lastSeen[i]) << "an older version after a newer one, key " << i;
        ASSERT_LE(val, latest[i].load()) << "a version never written, key " << i;
        lastSeen[i] = val;
      }
      if (n % 500 == 0) {
        const AddrList all = walked(h);
        std::set<std::string> unique;
        for (const HwAddr& hw : all) ASSERT_TRUE(unique.insert(hw.ascii()).second) << hw.ascii();
        const std::string stats = h.generateStats();
        ASSERT_EQ(stats.rfind("  Number of entries in hash: ", 0), 0u) << stats;
      }
    }
    EXPECT_GT(hits, 0);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) readers.emplace_back(reader, r);
  std::thread w0(writer, 0);
  std::thread w1(writer, 1);
  w0.join();
  w1.join();
  done.store(true);
  for (std::thread& t : readers) t.join();

  // The table ends as the two models say.
  std::map<std::string, std::string> expected;
  for (const auto& model : models) {
    for (const auto& kv : model) expected[nthAddr(kv.first).ascii()] = tagged(kv.first, kv.second).getTag();
  }
  const AddrList all = walked(h);
  std::map<std::string, std::string> actual;
  for (const HwAddr& hw : all) actual[hw.ascii()] = hw.getTag();
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(h.count(), static_cast<int>(expected.size()));
}

}  // namespace

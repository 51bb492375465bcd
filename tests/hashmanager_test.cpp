// HashManager: prefix lookup (shortest first), routing by size, listing
// order, the combined report, clearing, and agreement with a plain reference
// model under random use.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HashManager.h"
#include "Sanitized.h"

namespace {

// Accepts either letter case; ascii() gives upper case, which is what the expectations below spell
// out.
HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

// Everything a listing of size gives, in its order.
AddrList listAll(const HashManager& m, int size, size_t maxEntries = 256) {
  AddrList all;
  HashManager::Listing listing(m, size);
  while (listing.next(all, maxEntries)) {
  }
  return all;
}

// Keeps the listing's order, so comparing with a vector checks the order as well as the content.
std::vector<std::string> listed(const HashManager& m, int size) {
  const AddrList all = listAll(m, size);
  std::vector<std::string> out;
  for (const HwAddr& hw : all) out.push_back(hw.ascii());
  return out;
}

// The report of an empty table without its title line. The 3079 buckets belong to a manager made
// with 1571; one made with 0 starts at 53 and would not match.
const char kEmptyDefaultSection[] =
    "  Number of entries in hash: 0\n"
    "  Number of buckets: 3079\n"
    "  Bucket depth range: [0, 0]\n"
    "  Quantity of buckets at each depth:\n"
    "      3079 (100.00%) buckets of depth 0\n"
    "  Mean: 0.00\n"
    "  Median: 0\n"
    "  Mode: 0\n";

TEST(HashManagerLookup, ShortestListedPrefixWinsWithItsSizeAndTag) {
  HashManager m(1571);
  // Put longest first, then 3 and 2 bytes, so neither the first nor the last put being favoured
  // can pass for the shortest winning throughout.
  m.put(addr("00:1a:2b:3c:4d:5e", "b"));
  m.put(addr("00:1a:2b", "c"));
  m.put(addr("00:1a", "a"));

  HwAddr client = addr("00:1A:2B:3C:4D:5E");
  // On a hit lookup overwrites its argument with the matched entry: the client's size drops from 6
  // to 2 and it takes the entry's tag.
  ASSERT_TRUE(m.lookup(client));
  EXPECT_EQ(client.size(), 2);
  EXPECT_EQ(client.ascii(), "00:1A");
  EXPECT_STREQ(client.getTag(), "a");

  // Without the 2-byte prefix the 3-byte one decides, then the full address.
  EXPECT_TRUE(m.remove(addr("00:1a")));
  // Has to be built anew, as the hit above cut the client down to 00:1A.
  client = addr("00:1A:2B:3C:4D:5E");
  ASSERT_TRUE(m.lookup(client));
  EXPECT_EQ(client.ascii(), "00:1A:2B");
  EXPECT_STREQ(client.getTag(), "c");

  EXPECT_TRUE(m.remove(addr("00:1a:2b")));
  client = addr("00:1A:2B:3C:4D:5E");
  ASSERT_TRUE(m.lookup(client));
  EXPECT_EQ(client.size(), 6);
  EXPECT_EQ(client.ascii(), "00:1A:2B:3C:4D:5E");
  EXPECT_STREQ(client.getTag(), "b");
}

TEST(HashManagerLookup, MissLeavesTheClientUnchanged) {
  HashManager m(1571);
  m.put(addr("00:1a", "a"));
  m.put(addr("00:1a:2b:3c:4d:5e", "b"));
  // The first client departs from both entries in its second byte, the second in its first byte,
  // so neither the prefix nor the full address applies.
  for (const char* text : {"00:1b:2b:3c:4d:5e", "01:1a:2b:3c:4d:5e"}) {
    HwAddr client = addr(text, "mine");
    EXPECT_FALSE(m.lookup(client)) << text;
    EXPECT_EQ(client.ascii(), HwAddr(std::string(text)).ascii());
    EXPECT_EQ(client.size(), 6);
    EXPECT_STREQ(client.getTag(), "mine");
  }
  // A prefix entry matches only from the first byte on.
  m.clear();
  m.put(addr("1a:2b"));
  // The entry's bytes stand at the second and third place of this client; a search at an offset
  // other than 0 would find them.
  HwAddr shifted = addr("00:1a:2b:3c:4d:5e");
  EXPECT_FALSE(m.lookup(shifted));
}

TEST(HashManagerLookup, OneBytePrefixCoversItsWholeRange) {
  HashManager m(1571);
  m.put(addr("02", "lab"));
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // A first byte of 02 also keeps the address valid whatever the random tail, since the
    // constructor refuses all-zero and all-ones addresses.
    unsigned char b[6] = {0x02};
    for (int j = 1; j < 6; ++j) b[j] = static_cast<unsigned char>(rng());
    HwAddr client(b, 6);
    ASSERT_TRUE(m.lookup(client)) << client.ascii();
    EXPECT_EQ(client.ascii(), "02");
    EXPECT_STREQ(client.getTag(), "lab");
    // Same five tail bytes under another first byte, so the first byte alone decides the miss.
    b[0] = 0x03;
    HwAddr other(b, 6);
    EXPECT_FALSE(m.lookup(other));
  }
}

TEST(HashManagerEntries, RoutesBySizeAndReplacesTags) {
  HashManager m(1571);
  m.put(addr("01:02:03", "x"));
  m.put(addr("01:02:03", "y"));
  // Size -1 lists the tables of sizes 1 to 6. The second put must have replaced the tag in place,
  // not added an entry.
  EXPECT_EQ(listed(m, -1), std::vector<std::string>{"01:02:03"});
  const AddrList all = listAll(m, 3);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_STREQ(all[0].getTag(), "y");

  // exists is exact: neither a longer address nor a shorter prefix counts.
  EXPECT_TRUE(m.exists(addr("01:02:03")));
  EXPECT_FALSE(m.exists(addr("01:02")));
  EXPECT_FALSE(m.exists(addr("01:02:03:04:05:06")));
  // remove is exact too: a 4-byte address under the listed 3-byte prefix removes nothing and
  // returns false, and the prefix is still there for the next line.
  EXPECT_FALSE(m.remove(addr("01:02:03:04")));
  EXPECT_TRUE(m.remove(addr("01:02:03")));
  EXPECT_FALSE(m.exists(addr("01:02:03")));
}

TEST(HashManagerEntries, SizesOutsideOneToSixAreRefused) {
  HashManager m(1571);
  const HwAddr source = addr("01:02:03:04:05:06");
  const HwAddr zero(source, 0);  // the prefix constructor does not validate
  const HwAddr negative(source, -3);
  for (const HwAddr* hw : {&zero, &negative}) {
    // One operation per pass, because the expected throw skips whatever follows it in the try
    // block.
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) m.put(*hw);
        if (op == 1) m.remove(*hw);
        if (op == 2) m.exists(*hw);
        // FAIL returns from the test rather than throwing, so the catch below cannot swallow it.
        FAIL() << "size " << hw->size() << " accepted by operation " << op;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "HwAddr has invalid size");
      }
    }
  }
  // The refusal must come before anything is stored.
  EXPECT_EQ(listed(m, -1).size(), 0u);
}

TEST(HashManagerListing, ShortEntriesFirstAndSingleSizes) {
  HashManager m(1571);
  // Put in mixed order, with one entry per size, so the expected sequence depends on the sizes
  // alone and not on the order inside a table.
  m.put(addr("0a:0b:0c:0d:0e:0f"));
  m.put(addr("0a:0b:0c"));
  m.put(addr("0a"));
  m.put(addr("0b:0c:0d:0e:0f"));
  m.put(addr("0c:0d"));
  m.put(addr("0d:0e:0f:10"));
  EXPECT_EQ(listed(m, -1), (std::vector<std::string>{"0A", "0C:0D", "0A:0B:0C", "0D:0E:0F:10", "0B:0C:0D:0E:0F",
                                                      "0A:0B:0C:0D:0E:0F"}));
  EXPECT_EQ(listed(m, 3), std::vector<std::string>{"0A:0B:0C"});
  EXPECT_EQ(listed(m, 6), std::vector<std::string>{"0A:0B:0C:0D:0E:0F"});

  // A listing of an invalid size can be constructed and simply ends at once, where put, remove and
  // exists throw.
  for (int bad : {0, 7, -2}) {
    AddrList none;
    HashManager::Listing listing(m, bad);
    EXPECT_FALSE(listing.next(none, 1000)) << bad;
    EXPECT_TRUE(none.empty());
  }
  // Appends to what the caller holds, and leaves it when nothing is added.
  AddrList held{addr("01:01")};
  HashManager::Listing invalid(m, 7);
  // The result tells whether this call added something, not whether the list holds entries: here
  // it is false although one is held.
  EXPECT_FALSE(invalid.next(held, 1000));
  EXPECT_EQ(held.size(), 1u);
  HashManager::Listing ones(m, 1);
  EXPECT_TRUE(ones.next(held, 1000));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].ascii(), "0A");
}

TEST(HashManagerListing, EveryChunkSizeGivesTheWholeListInOneOrder) {
  HashManager m(0);
  std::mt19937 rng(5);
  std::map<std::string, std::string> model;  // listed entry text -> its tag
  for (int i = 0; i < 600; ++i) {
    unsigned char b[6];
    for (unsigned char& x : b) x = static_cast<unsigned char>(rng());
    // Brings the first byte into 1 to 200 (255 becomes 56), so even a one-byte entry is neither
    // all zeros nor all ones and the constructor accepts it.
    b[0] = static_cast<unsigned char>(1 + b[0] % 200);
    // Sizes cycle through 1 to 6, a hundred puts each. Repeats are likely among the one-byte
    // entries; the model, like the manager, then keeps the last tag.
    HwAddr hw(b, 1 + i % 6);
    if (i % 4 == 0) hw.setTag(("t" + std::to_string(i)).c_str());
    m.put(hw);
    model[hw.ascii()] = hw.getTag();
  }
  for (int size : {-1, 1, 3, 6, 0, 7}) {
    const AddrList whole = listAll(m, size, SIZE_MAX);
    std::map<std::string, std::string> expected;
    for (const auto& kv : model) {
      // An entry of n bytes prints as 3n - 1 characters: "0A:0B:0C" has 8, and (8 + 1) / 3 gives
      // 3.
      const int entrySize = static_cast<int>(kv.first.size() + 1) / 3;
      if (size == -1 || size == entrySize) expected.insert(kv);
    }
    std::map<std::string, std::string> got;
    for (const HwAddr& hw : whole) got[hw.ascii()] = hw.getTag();
    // The map folds repeated addresses together, so a smaller count than the listing's reveals a
    // duplicate.
    EXPECT_EQ(got.size(), whole.size()) << size << ": an entry listed twice";
    EXPECT_EQ(got, expected) << size;
    // Chunks of 1, 7 and 1024 must reproduce the order of the one-call listing, so stopping and
    // resuming may neither skip, repeat nor reorder entries.
    for (size_t maxEntries : {1u, 7u, 1024u}) {
      HashManager::Listing listing(m, size);
      AddrList chunked;
      size_t calls = 0;
      while (listing.next(chunked, maxEntries)) ++calls;
      ASSERT_EQ(chunked.size(), whole.size()) << size << "/" << maxEntries;
      for (size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(chunked[i].ascii(), whole[i].ascii()) << size << "/" << maxEntries << " at " << i;
        ASSERT_STREQ(chunked[i].getTag(), whole[i].getTag());
      }
      if (maxEntries == 1) {
        // maxEntries is not a hard limit: the check tolerates an average of two entries per call
        // at a limit of one.
        EXPECT_GE(calls, whole.size() / 2) << "one call copied far more than a chunk";
      }
      // A finished listing stays finished when asked again.
      EXPECT_FALSE(listing.next(chunked, maxEntries));
    }
  }
}

TEST(HashManagerStats, SixSectionsSingleSizesAndInvalidSizes) {
  HashManager m(1571);
  std::string expected;
  for (int n = 1; n <= 6; ++n) {
    expected += "*** MAC Hash Statistics, MAC size: " + std::to_string(n) + " ***\n";
    expected += kEmptyDefaultSection;
  }
  EXPECT_EQ(m.generateStats(-1), expected);

  m.put(addr("00:1a:2b:3c:4d:5e"));
  const std::string six = m.generateStats(6);
  // rfind with position 0 tests for a leading match, so only the title and the entry count are
  // compared here.
  EXPECT_EQ(six.rfind("*** MAC Hash Statistics, MAC size: 6 ***\n  Number of entries in hash: 1\n", 0), 0u) << six;
  // The put of a full address must leave the report of the 2-byte table untouched.
  EXPECT_EQ(m.generateStats(2), std::string("*** MAC Hash Statistics, MAC size: 2 ***\n") + kEmptyDefaultSection);

  // Invalid sizes come back as a text, not as an exception; -1 is the one negative size with a
  // meaning.
  EXPECT_EQ(m.generateStats(0), "Invalid size: 0");
  EXPECT_EQ(m.generateStats(7), "Invalid size: 7");
  EXPECT_EQ(m.generateStats(-5), "Invalid size: -5");
}

TEST(HashManagerClear, EmptiesEveryTableButKeepsTheirBucketCounts) {
  HashManager m(0);  // 53 buckets per table
  // 60 entries outgrow the 53 buckets of the 6-byte table, which moves on to 97. For these numbers
  // i / 256 is 0, so the last two bytes run from 00:01 to 00:3c.
  for (int i = 1; i <= 60; ++i) {
    char text[32];
    snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    m.put(addr(text));
  }
  m.put(addr("02:01"));
  m.clear();
  HwAddr client = addr("02:00:00:00:00:01");
  EXPECT_FALSE(m.lookup(client));
  // Would still hit if clear had emptied the 6-byte table but left the prefix 02:01 in its own.
  HwAddr prefixed = addr("02:01:00:00:00:01");
  EXPECT_FALSE(m.lookup(prefixed));
  EXPECT_TRUE(listed(m, -1).empty());

  const std::string stats = m.generateStats(-1);
  const std::string six = m.generateStats(6);
  // Zero entries but 97 buckets: clear keeps the grown size. The 2-byte table, with its single
  // entry, never grew from 53.
  EXPECT_NE(six.find("  Number of entries in hash: 0\n  Number of buckets: 97\n"), std::string::npos) << six;
  const std::string two = m.generateStats(2);
  EXPECT_NE(two.find("  Number of entries in hash: 0\n  Number of buckets: 53\n"), std::string::npos) << two;
  EXPECT_EQ(stats.find("Number of entries in hash: 1"), std::string::npos) << stats;
}

// Random use against a reference: a map from the listed byte strings to
// their tags, looked up by the client's prefixes, shortest first. A small
// byte alphabet makes prefixes of every length collide often.
TEST(HashManagerModel, AgreesWithAReferenceUnderRandomUse) {
  // With 00 and ff in the alphabet, all-zero and all-ones strings do come up; toAddr throws on
  // them, and the step is skipped for manager and model alike.
  const unsigned char alphabet[] = {0x00, 0x5a, 0xa5, 0xff};
  std::mt19937 rng(20240611);
  auto randomBytes = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(alphabet[rng() % 4]));
    return s;
  };
  auto randomEntrySize = [&]() {
    // Mostly long entries: short prefixes of a 4-letter alphabet cover a
    // large share of all clients.
    static const int sizes[] = {1, 2, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6};
    return sizes[rng() % (sizeof sizes / sizeof sizes[0])];
  };
  auto toAddr = [](const std::string& bytes) {
    return HwAddr(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  };

  HashManager m(0);
  std::map<std::string, std::string> model;
  int hits = 0;
  int misses = 0;
  for (int step = 0; step < 20000; ++step) {
    // 0 to 2 put and 3 removes. A 4 clears once in 400 times, about five times in the whole run,
    // and otherwise joins 5 to 9 as a lookup, so roughly six steps in ten are lookups.
    const unsigned op = rng() % 10;
    if (op < 3) {
      const std::string bytes = randomBytes(randomEntrySize());
      HwAddr hw;
      try {
        hw = toAddr(bytes);
      } catch (const std::invalid_argument&) {
        continue;  // all-zero or all-ones: never listable
      }
      const std::string tag = "t" + std::to_string(step);
      hw.setTag(tag.c_str());
      m.put(hw);
      model[bytes] = tag;
    } else if (op < 4) {
      const std::string bytes = randomBytes(randomEntrySize());
      HwAddr hw;
      try {
        hw = toAddr(bytes);
      } catch (const std::invalid_argument&) {
        continue;
      }
      // Manager and model drop the entry together, and remove must report whether there was one.
      ASSERT_EQ(m.remove(hw), model.erase(bytes) == 1);
    } else if (op < 5 && rng() % 400 == 0) {
      m.clear();
      model.clear();
    } else {
      const std::string bytes = randomBytes(6);
      HwAddr client;
      try {
        client = toAddr(bytes);
      } catch (const std::invalid_argument&) {
        continue;
      }
      client.setTag("client");
      // Kept because a hit overwrites the client; it serves the failure messages and the check
      // that a miss changes nothing.
      const HwAddr before = client;
      std::string matchBytes;
      const std::string* matchTag = nullptr;
      // Tries the prefixes from one byte up and stops at the first one listed: with 5a and 5a:a5
      // both in the model, a client 5a:a5:... must get 5a.
      for (int i = 1; i <= 6 && matchTag == nullptr; ++i) {
        auto it = model.find(bytes.substr(0, i));
        if (it != model.end()) {
          matchBytes = it->first;
          // The pointer stays valid through the checks, as the model is not changed again within
          // this step.
          matchTag = &it->second;
        }
      }
      const bool found = m.lookup(client);
      ASSERT_EQ(found, matchTag != nullptr) << before.ascii();
      if (found) {
        ++hits;
        ASSERT_EQ(client.size(), static_cast<int>(matchBytes.size())) << before.ascii();
        ASSERT_EQ(client.ascii(), toAddr(matchBytes).ascii());
        ASSERT_STREQ(client.getTag(), matchTag->c_str());
      } else {
        ++misses;
        ASSERT_EQ(client.ascii(), before.ascii());
        ASSERT_STREQ(client.getTag(), "client");
      }
    }
  }
  // Both outcomes were exercised often enough to mean something.
  EXPECT_GT(hits, 1000);
  EXPECT_GT(misses, 1000);

  // The listing holds exactly the model's entries, sizes ascending.
  const AddrList all = listAll(m, -1);
  // Together with the map comparison at the end this rules out duplicates, which the map alone
  // would hide.
  ASSERT_EQ(all.size(), model.size());
  std::map<std::string, std::string> listedEntries;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) {
      ASSERT_LE(all[i - 1].size(), all[i].size());
    }
    std::string bytes;
    // Rebuilds the raw byte string, since the model is keyed by bytes and not by the printed text.
    for (int j = 0; j < all[i].size(); ++j) bytes.push_back(static_cast<char>(all[i][j]));
    listedEntries[bytes] = all[i].getTag();
  }
  EXPECT_EQ(listedEntries, model);
}

// Lookups, listings and reports running against writers that change, grow
// and shrink the list. Entries listed before the readers start and never
// touched must be found every time with their own tag; addresses under no
// entry never; each writer's own addresses only with a tag that writer put.
// Afterwards the list is exactly the reference the writers kept.
TEST(HashManagerConcurrency, LookupsAgreeWithAReferenceWhileWritersChangeAndGrowTheList) {
  // Starting from the smallest tables makes the writers' puts grow them while the readers run.
  HashManager m(0);
  const int kStable = 300;
  // First byte 02 belongs to no writer, so these entries stay put for the whole run.
  auto stable = [](int i) {
    const unsigned char b[6] = {
        0x02, 0x10, 0x20, 0x30, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    return HwAddr(b, 6);
  };
  for (int i = 0; i < kStable; ++i) {
    HwAddr hw = stable(i);
    hw.setTag(("s" + std::to_string(i)).c_str());
    m.put(hw);
  }
  m.put(addr("0a:0b:0c", "pfx"));

  const int kWriters = 3;
  const uint32_t kKeysPerWriter = 1500;
  // Writer w owns 04+w:00:00:00:hi:lo as full addresses and 04+w:hi:lo as
  // 3-byte prefixes (of none of its full addresses: hi >= 0x80).
  auto owned = [](int w, uint32_t i) {
    // A fifth of the keys are prefixes. For writer 0, key 300 (0x12c) is the prefix 04:81:2C and
    // key 301 the address 04:00:00:00:01:2D, whose second byte 00 no prefix of this writer shares.
    const bool prefix = i % 5 == 0;
    const unsigned char b[6] = {
        static_cast<unsigned char>(0x04 + w),       static_cast<unsigned char>(prefix ? 0x80 | (i >> 8) : 0),
        static_cast<unsigned char>(prefix ? i : 0), 0,
        static_cast<unsigned char>(i >> 8),         static_cast<unsigned char>(i)};
    return HwAddr(b, prefix ? 3 : 6);
  };
  // Key 42 of writer 1 in version 7 reads "w1k42v7". The "v" closes the key number, so a reader's
  // stem for key 4 does not match key 42.
  auto tagOf = [](int w, uint32_t i, int v) {
    return "w" + std::to_string(w) + "k" + std::to_string(i) + "v" + std::to_string(v);
  };
  // Needs no lock: writer w touches models[w] alone, and the main thread reads them after the
  // joins.
  std::vector<std::map<uint32_t, int>> models(kWriters);
  std::atomic<int> writersLeft(kWriters);

  auto writer = [&](int w) {
    std::mt19937 rng(300 + w);
    for (int op = 0; op < 6000; ++op) {
      const uint32_t i = rng() % kKeysPerWriter;
      HwAddr hw = owned(w, i);
      if (rng() % 10 < 7) {
        const int v = op + 1;
        hw.setTag(tagOf(w, i, v).c_str());
        m.put(hw);
        models[w][i] = v;
      } else {
        // The exact answer is known even under concurrency, because no other thread puts or
        // removes this writer's keys.
        EXPECT_EQ(m.remove(hw), models[w].erase(i) == 1);
      }
    }
    --writersLeft;
  };
  auto reader = [&](int r) {
    std::mt19937 rng(900 + r);
    // Runs until the writers are done, but at least 1000 rounds, so a reader scheduled late still
    // checks something.
    for (long n = 0; writersLeft.load() > 0 || n < 1000; ++n) {
      const int i = static_cast<int>(rng() % kStable);
      HwAddr client = stable(i);
      // A failed ASSERT leaves this lambda only: the reader ends, the failure is recorded and the
      // other threads carry on.
      ASSERT_TRUE(m.lookup(client)) << i;
      ASSERT_STREQ(client.getTag(), ("s" + std::to_string(i)).c_str());

      // No entry starts with 03. Below, the same tail under 0a:0b:0c must hit the 3-byte prefix
      // instead.
      unsigned char b[6] = {0x03, 0, 0, 0, static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng())};
      HwAddr unlisted(b, 6);
      ASSERT_FALSE(m.lookup(unlisted)) << unlisted.ascii();

      b[0] = 0x0a;
      b[1] = 0x0b;
      b[2] = 0x0c;
      HwAddr prefixed(b, 6);
      ASSERT_TRUE(m.lookup(prefixed));
      ASSERT_EQ(prefixed.ascii(), "0A:0B:0C");

      const int w = static_cast<int>(rng() % kWriters);
      const uint32_t k = rng() % kKeysPerWriter;
      const HwAddr key = owned(w, k);
      unsigned char full[6];
      for (int j = 0; j < 6; ++j) full[j] = key[j];
      if (key.size() == 3) full[5] = 0x55;  // some address under the prefix
      HwAddr theirs(full, 6);
      // Whether the key is listed at this moment is up to its writer, so a miss proves nothing and
      // just a hit is checked.
      if (m.lookup(theirs)) {
        ASSERT_EQ(theirs.ascii(), key.ascii());
        const std::string tag = theirs.getTag();
        const std::string stem = "w" + std::to_string(w) + "k" + std::to_string(k) + "v";
        ASSERT_EQ(tag.compare(0, stem.size(), stem), 0) << tag << " for " << key.ascii();
      }
      // The costly checks run once in 400 rounds. A listing taken amid changes must not repeat an
      // entry and must hold the sampled stable ones, nine of the 300 at steps of 37.
      if (n % 400 == 0) {
        const AddrList all = listAll(m, -1);
        std::set<std::string> unique;
        for (const HwAddr& hw : all) ASSERT_TRUE(unique.insert(hw.ascii()).second) << hw.ascii();
        for (int s = 0; s < kStable; s += 37) ASSERT_EQ(unique.count(stable(s).ascii()), 1u);
        // Checks just the opening title, as the figures after it shift with the writers.
        ASSERT_EQ(m.generateStats(-1).rfind("*** MAC Hash Statistics, MAC size: 1 ***\n", 0), 0u);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) threads.emplace_back(reader, r);
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  // The joins must precede the reads of models below, which nothing else synchronises.
  for (std::thread& t : threads) t.join();

  std::map<std::string, std::string> expected;
  for (int i = 0; i < kStable; ++i) expected[stable(i).ascii()] = "s" + std::to_string(i);
  expected["0A:0B:0C"] = "pfx";
  for (int w = 0; w < kWriters; ++w) {
    for (const auto& kv : models[w]) expected[owned(w, kv.first).ascii()] = tagOf(w, kv.first, kv.second);
  }
  const AddrList all = listAll(m, -1);
  std::map<std::string, std::string> actual;
  for (const HwAddr& hw : all) actual[hw.ascii()] = hw.getTag();
  // Equal sizes show that no address was listed twice, which the map would otherwise hide.
  EXPECT_EQ(actual.size(), all.size());
  EXPECT_EQ(actual, expected);
}

#ifndef LORV_SANITIZED
// Address-space size of this process in bytes.
unsigned long long virtualSize() {
  // The first number in statm is the total program size in pages. A result of 0 stands for a
  // failed read, which the caller asserts against.
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0;
  if (fscanf(f, "%llu", &pages) != 1) pages = 0;
  fclose(f);
  return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}
#endif

TEST(HashManagerMemory, TablesThatDoNotFitThrowAndLeakNothing) {
#ifdef LORV_SANITIZED
  GTEST_SKIP() << "sanitizers reserve address space, so an address-space limit cannot be used";
#else
  // 50331653 buckets take 384 MiB per table: with room for about one and a
  // half, the second table fails and the first must be given back.
  const int minBuckets = 50331653;
  // One pointer per bucket: 50331653 times 8 bytes is about 384 MiB on a 64-bit system.
  const unsigned long long table = 50331653ULL * sizeof(void*);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  const unsigned long long before = virtualSize();
  ASSERT_GT(before, 0u);
  struct rlimit tight = old;
  // Room for one and a half tables beyond what is in use, about 576 MiB. Only the soft limit
  // moves; the hard one keeps its value, so the old setting can be restored.
  tight.rlim_cur = before + table + table / 2;
  // A soft limit that is already lower stays as it is rather than being raised.
  if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < tight.rlim_cur) tight.rlim_cur = old.rlim_cur;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  // Recorded and checked later, so that a failed expectation is not reported while memory is still
  // limited.
  bool threw = false;
  try {
    HashManager m(minBuckets);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  // Measured after the failed constructor has unwound, when a table it had already allocated must
  // be gone.
  const unsigned long long after = virtualSize();
  // Restored before the expectations, whose messages need memory, and so that later tests in the
  // process run without the limit.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_TRUE(threw);
  // A quarter of a table, about 96 MiB, is allowed for unrelated growth; one leaked table of 384
  // MiB would exceed it clearly.
  EXPECT_LT(after, before + table / 4) << "address space before " << before << ", after " << after;
#endif
}

}  // namespace

// When each entry last decided a request: a lookup with a stamp marks the
// entry that decides (the shortest match) and none it shadows; the stamp
// stays across every change that rebuilds the entry's chain or table
// without changing the entry (neighbours put and removed, small commits
// landing in place, commits applied to copies, growth, a replace that
// brings it back with the same tag), and an entry put again, removed and
// put, or brought by a replace new or with another tag starts unseen. A listing
// with decidedBy gives exactly the entries stamped at most that. And under
// ThreadSanitizer: lookups stamping while a writer changes and commits and
// a reader lists by stamp.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HashManager.h"
#include "HwAddrHashKeys.h"

namespace {

using hwaddrhash_testing::addrWithKey;
using hwaddrhash_testing::nthAddr;

HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

HwAddr tagged(HwAddr hw, const char* tag) {
  hw.setTag(tag);
  return hw;
}

// The entries of the listing with decidedBy, as address text.
std::set<std::string> listedBy(const HashManager& m, uint32_t decidedBy) {
  std::set<std::string> out;
  HashManager::Listing listing(m, -1, decidedBy);
  AddrList chunk;
  while (listing.next(chunk, 5)) {
    for (const HwAddr& hw : chunk) out.insert(hw.ascii());
    chunk.clear();
  }
  return out;
}

const uint32_t kEarly = 10;
const uint32_t kLate = 20;
const uint32_t kLater = HwAddrHash::kAnyStamp;  // stamped after kLate
const int64_t kGone = -1;                       // not listed

// Each entry's stamp as the listings tell it: the least of 0, kEarly - 1
// (any stamp before kEarly), kEarly and kLate that lists it, else kLater.
std::map<std::string, int64_t> stampsOf(const HashManager& m) {
  std::map<std::string, int64_t> out;
  for (uint32_t by : {kLater, kLate, kEarly, kEarly - 1, 0u}) {
    for (const std::string& a : listedBy(m, by)) out[a] = by;
  }
  return out;
}

// A list of 53 buckets a table where a and its neighbour n share a chain,
// t is tagged in another, and the prefix p shadows the longer entry s; a
// and t decided a request at kEarly, p one from a client s matches too at
// kLate.
struct Stamped {
  Stamped() {
    for (const HwAddr& hw : {a, n, t, p, s}) m.put(hw);
    HwAddr client = a;
    EXPECT_TRUE(m.lookup(client, kEarly));
    client = t;
    EXPECT_TRUE(m.lookup(client, kEarly));
    client = addr("0A:0B:0C:0D:0E:0F");
    EXPECT_TRUE(m.lookup(client, kLate));
    EXPECT_EQ(client.ascii(), "0A:0B");
  }

  // Commits what f stages; true when it landed in place.
  bool commitLog(const std::function<void(HashManager::Staged&)>& f) {
    const size_t before = m.inPlaceCommits();
    HashManager::Staged staged(m);
    f(staged);
    m.commit(staged);
    return m.inPlaceCommits() > before;
  }

  HashManager m{1};
  const HwAddr a = addrWithKey(5);
  const HwAddr n = addrWithKey(5 + 53);
  const HwAddr t = tagged(addrWithKey(7), "boot1");
  const HwAddr p = addr("0A:0B");
  const HwAddr s = addr("0A:0B:0C:0D:0E:0F", "long");
};

TEST(HashManagerStamps, KeptAcrossChangesOfOtherEntriesAndResetForTheEntryItself) {
  struct Case {
    const char* what;
    std::function<void(Stamped&)> change;
    // The stamps of a, n, t, p and s afterwards.
    int64_t a, n, t, p, s;
  };
  const std::vector<Case> cases = {
      {"nothing: the deciding entries are stamped, not the shadowed one", [](Stamped&) {}, kEarly, 0, kEarly, kLate,
       0},
      {"a lookup without a stamp",
       [](Stamped& x) {
         HwAddr c = x.n;
         EXPECT_TRUE(x.m.lookup(c));
       },
       kEarly, 0, kEarly, kLate, 0},
      {"a later stamp moves it on, an earlier one leaves it",
       [](Stamped& x) {
         HwAddr c = x.a;
         x.m.lookup(c, kLate + 1);
         c = x.t;
         x.m.lookup(c, 1);
       },
       kLater, 0, kEarly, kLate, 0},
      {"put of a neighbour in a's chain", [](Stamped& x) { x.m.put(addrWithKey(5 + 2 * 53)); }, kEarly, 0, kEarly,
       kLate, 0},
      {"remove of a's neighbour", [](Stamped& x) { x.m.remove(x.n); }, kEarly, kGone, kEarly, kLate, 0},
      {"a allowed again", [](Stamped& x) { x.m.put(x.a); }, 0, 0, kEarly, kLate, 0},
      {"t allowed again with another tag", [](Stamped& x) { x.m.put(tagged(x.t, "boot2")); }, kEarly, 0, 0, kLate,
       0},
      {"p denied and allowed again",
       [](Stamped& x) {
         x.m.remove(x.p);
         x.m.put(x.p);
       },
       kEarly, 0, kEarly, 0, 0},
      {"table growth by single puts",
       [](Stamped& x) {
         for (uint32_t i = 0; i < 200; ++i) x.m.put(nthAddr(i));
       },
       kEarly, 0, kEarly, kLate, 0},
      {"small commit beside a, landing in place",
       [](Stamped& x) {
         EXPECT_TRUE(x.commitLog([&](HashManager::Staged& st) {
           st.put(addrWithKey(5 + 2 * 53));
           st.remove(x.n);
           st.put(addr("0A:0C"));
           st.put(x.s);  // shadowed, and put again as it was
           st.put(x.t);
         }));
       },
       kEarly, kGone, 0, kLate, 0},
      {"small commit that allows a again and grows the table in place",
       [](Stamped& x) {
         EXPECT_TRUE(x.commitLog([&](HashManager::Staged& st) {
           st.put(x.a);
           for (uint32_t i = 0; i < 100; ++i) st.put(nthAddr(i));
         }));
       },
       0, 0, kEarly, kLate, 0},
      {"commit under a listing, applied to copies of the tables",
       [](Stamped& x) {
         HashManager::Listing open(x.m, -1);
         EXPECT_FALSE(x.commitLog([&](HashManager::Staged& st) {
           st.put(addrWithKey(5 + 2 * 53));
           st.put(tagged(x.t, "boot2"));
         }));
       },
       kEarly, 0, 0, kLate, 0},
      {"log too large to land, applied to grown copies",
       [](Stamped& x) {
         EXPECT_FALSE(x.commitLog([&](HashManager::Staged& st) {
           for (uint32_t i = 0; i < 1000; ++i) st.put(nthAddr(i));
           st.remove(x.p);
         }));
       },
       kEarly, 0, kEarly, kGone, 0},
      {"replace with the same entries: each keeps its stamp",
       [](Stamped& x) {
         EXPECT_FALSE(x.commitLog([&](HashManager::Staged& st) {
           st.clear();
           for (const HwAddr& hw : {x.a, x.n, x.t, x.p, x.s}) st.put(hw);
         }));
       },
       kEarly, 0, kEarly, kLate, 0},
      {"replace that changes t's tag, tags p, leaves a out and brings a new entry into a's chain",
       [](Stamped& x) {
         const HwAddr fresh = addrWithKey(5 + 2 * 53);
         EXPECT_FALSE(x.commitLog([&](HashManager::Staged& st) {
           st.clear();
           for (const HwAddr& hw : {x.n, tagged(x.t, "boot2"), tagged(x.p, "pxe"), x.s, fresh}) st.put(hw);
         }));
         EXPECT_EQ(listedBy(x.m, 0).count(fresh.ascii()), 1u);
       },
       kGone, 0, 0, 0, 0},
      {"replace that drops t's tag and leaves p out: s, shadowed, still decided nothing",
       [](Stamped& x) {
         EXPECT_FALSE(x.commitLog([&](HashManager::Staged& st) {
           st.clear();
           for (const HwAddr& hw : {x.a, x.n, tagged(x.t, ""), x.s}) st.put(hw);
         }));
       },
       kEarly, 0, 0, kGone, 0},
      {"replace too large for the tables it follows, grown while staged",
       [](Stamped& x) {
         EXPECT_FALSE(x.commitLog([&](HashManager::Staged& st) {
           st.clear();
           for (uint32_t i = 0; i < 5000; ++i) st.put(nthAddr(i));
           for (const HwAddr& hw : {x.a, x.t, x.p, x.s}) st.put(hw);
         }));
         EXPECT_EQ(x.m.count(6), 5003u);
       },
       kEarly, kGone, kEarly, kLate, 0},
      {"replace of a list grown large, into tables sized like it",
       [](Stamped& x) {
         for (uint32_t i = 0; i < 5000; ++i) x.m.put(nthAddr(i));
         HwAddr c = nthAddr(7);
         EXPECT_TRUE(x.m.lookup(c, kLate));
         EXPECT_FALSE(x.commitLog([&](HashManager::Staged& st) {
           st.clear();
           for (uint32_t i = 0; i < 5000; ++i) st.put(nthAddr(i));
           for (const HwAddr& hw : {x.a, x.n, x.t, x.p, x.s}) st.put(hw);
         }));
         EXPECT_EQ(stampsOf(x.m).at(nthAddr(7).ascii()), kLate);
         EXPECT_EQ(listedBy(x.m, kLate).size(), 5005u);
         EXPECT_EQ(listedBy(x.m, 0).size(), 5005u - 4);
       },
       kEarly, 0, kEarly, kLate, 0},
      {"replace, then allowed again by single puts with and without the same tag",
       [](Stamped& x) {
         EXPECT_FALSE(x.commitLog([&](HashManager::Staged& st) {
           st.clear();
           for (const HwAddr& hw : {x.a, x.n, x.t, x.p, x.s}) st.put(hw);
         }));
         x.m.put(x.a);
         x.m.put(tagged(x.p, "pxe"));
       },
       0, 0, kEarly, 0, 0},
      {"clear, then the same entries",
       [](Stamped& x) {
         x.m.clear();
         for (const HwAddr& hw : {x.a, x.n, x.t, x.p, x.s}) x.m.put(hw);
       },
       0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stamped x;
    c.change(x);
    const std::map<std::string, int64_t> got = stampsOf(x.m);
    const std::pair<const HwAddr&, int64_t> want[] = {{x.a, c.a}, {x.n, c.n}, {x.t, c.t}, {x.p, c.p}, {x.s, c.s}};
    for (const auto& w : want) {
      auto found = got.find(w.first.ascii());
      EXPECT_EQ(found == got.end() ? kGone : found->second, w.second) << w.first.ascii();
    }
  }
}

TEST(HashManagerStamps, AListingByStampGivesExactlyTheEntriesStampedAtMostThat) {
  Stamped x;
  const std::string a = x.a.ascii(), n = x.n.ascii(), t = x.t.ascii(), p = x.p.ascii(), s = x.s.ascii();
  EXPECT_EQ(listedBy(x.m, 0), (std::set<std::string>{n, s}));
  EXPECT_EQ(listedBy(x.m, kEarly - 1), (std::set<std::string>{n, s}));
  EXPECT_EQ(listedBy(x.m, kEarly), (std::set<std::string>{a, n, t, s}));
  EXPECT_EQ(listedBy(x.m, kLate), (std::set<std::string>{a, n, t, p, s}));
  // One table only, and in list order: the filter drops entries, nothing else.
  AddrList sizeTwo, all, filtered;
  for (auto* out : {&sizeTwo, &all, &filtered}) {
    HashManager::Listing listing(x.m, out == &sizeTwo ? 2 : -1, out == &all ? kLater : kEarly);
    while (listing.next(*out, 2)) {
    }
  }
  EXPECT_TRUE(sizeTwo.empty());  // p, the only entry of two bytes, decided at kLate
  AddrList kept;
  for (const HwAddr& hw : all) {
    if (!(hw == x.p)) kept.push_back(hw);
  }
  ASSERT_EQ(filtered.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(filtered[i].ascii(), kept[i].ascii()) << i;
}

// Packet threads stamping while a writer changes the list every way it
// can (replaces among them) and a reader lists by stamp: run under ThreadSanitizer, no report.
// The entries no writer touches decide every lookup throughout, and once
// the writer is done a last round of stamps reaches every one of them.
TEST(HashManagerStampsConcurrency, LookupsStampWhileAWriterCommitsAndAReaderLists) {
  HashManager m(1);
  const uint32_t kStable = 300;
  for (uint32_t i = 0; i < kStable; ++i) m.put(nthAddr(i));
  std::atomic<bool> stop{false};
  std::atomic<long> misses{0};
  std::atomic<uint32_t> clock{1};
  std::vector<std::thread> lookups;
  for (int k = 0; k < 2; ++k) {
    lookups.emplace_back([&, k] {
      for (uint32_t i = static_cast<uint32_t>(k); !stop.load(); i = (i + 1) % kStable) {
        HwAddr hw = nthAddr(i);
        if (!m.lookup(hw, clock.load())) ++misses;
      }
    });
  }
  std::atomic<long> listings{0};
  std::thread reader([&] {
    while (!stop.load()) {
      listedBy(m, clock.load() / 2);
      ++listings;
    }
  });
  for (uint32_t round = 0; round < 60; ++round) {
    clock.store(round + 2);
    m.put(addrWithKey(1000 + round));  // single changes of neighbours
    m.remove(addrWithKey(1000 + round / 2));
    HashManager::Staged small(m);
    small.put(addrWithKey(5000 + round));
    small.remove(addrWithKey(5000 + round / 2));
    m.commit(small);
    HashManager::Staged large(m);  // copies, and growth in them
    for (uint32_t i = 0; i < 700; ++i) large.put(addrWithKey(100000 + round * 1000 + i));
    m.commit(large);
    if (round % 10 == 9) {
      // A replace that keeps the stable entries takes their stamps while
      // lookups store into the generation it supersedes.
      HashManager::Staged replace(m);
      replace.clear();
      for (uint32_t i = 0; i < kStable; ++i) replace.put(nthAddr(i));
      replace.put(addrWithKey(7000 + round));
      m.commit(replace);
    }
  }
  while (listings.load() < 3) std::this_thread::yield();
  stop.store(true);
  for (std::thread& t : lookups) t.join();
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_GT(m.inPlaceCommits(), 0u);

  const uint32_t kFinal = 1000;
  std::set<std::string> stable;
  for (uint32_t i = 0; i < kStable; ++i) {
    HwAddr hw = nthAddr(i);
    stable.insert(hw.ascii());
    ASSERT_TRUE(m.lookup(hw, kFinal));
  }
  const std::set<std::string> older = listedBy(m, kFinal - 1);
  EXPECT_EQ(older.size(), m.count(6) - kStable);
  for (const std::string& a : older) EXPECT_EQ(stable.count(a), 0u) << a << " kept an older stamp";
}

}  // namespace

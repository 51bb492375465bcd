// The allow-list under load: lookup (hit and miss) and put with 1 000,
// 100 000 and 1 000 000 full addresses plus 1 000 prefixes of 1 to 5 bytes,
// side by side with a baseline that runs the same shortest-prefix-first
// lookup over six std::unordered_map tables with the same keys, hash and
// equality (and no locks). The Memory benchmarks report the resident memory
// per entry of a list of 1 000 000 full addresses. The _Sequential variants
// list 1 000 000 consecutive addresses from 02:00:00:00:00:00 upwards, as a
// vendor's block is assigned: they share 65 536 hash keys, so every chain is
// 16 deep; their misses are the addresses right after the block.
//
// Listed full addresses start with a byte below 0x80 and prefixes with a byte
// of 0x80 or more, so every lookup of a full address passes all six tables:
// hits are found in the last one, misses in none. The _Stamped variants
// look up as the packet path does: the clock read, the deciding entry
// stamped.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HashManager.h"
#include "SinceStart.h"

namespace {

const int kDefaultMinBuckets = 1571;
const size_t kMissKeys = 1 << 16;

HwAddr fullAddr(std::mt19937_64& rng) {
  for (;;) {
    const uint64_t r = rng();
    unsigned char b[6];
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(r >> (8 * i));
    b[0] &= 0x7f;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0) continue;
    return HwAddr(b, 6);
  }
}

uint64_t packed(const HwAddr& hw) {
  uint64_t v = static_cast<uint64_t>(hw.size()) << 48;
  for (int i = 0; i < hw.size(); ++i) v |= static_cast<uint64_t>(hw[i]) << (8 * i);
  return v;
}

// 100 one-byte prefixes and 225 of each of the sizes 2 to 5, all distinct,
// each starting with a byte of 0x80 to 0xFE.
std::vector<HwAddr> makePrefixes(std::mt19937_64& rng) {
  std::vector<HwAddr> out;
  std::set<uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    const unsigned char b = static_cast<unsigned char>(0x80 + i);
    out.push_back(HwAddr(&b, 1));
  }
  for (int size = 2; size <= 5; ++size) {
    for (int made = 0; made < 225;) {
      unsigned char b[6] = {};
      const uint64_t r = rng();
      for (int i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(r >> (8 * i));
      b[0] = static_cast<unsigned char>(0x80 + b[0] % 0x7f);
      HwAddr hw(b, size);
      if (!seen.insert(packed(hw)).second) continue;
      out.push_back(hw);
      ++made;
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    char tag[32];
    snprintf(tag, sizeof tag, "prefix-%zu", i);
    out[i].setTag(tag);
  }
  return out;
}

// The same lookup over standard containers, as a yardstick.
class BaselineAllowList {
 public:
  void put(const HwAddr& hw) {
    Table& t = m_tables[hw.size() - 1];
    t.erase(hw);
    t.emplace(hw, 1);
  }
  bool lookup(HwAddr& hw) const {
    for (int i = 1; i <= hw.size(); ++i) {
      const Table& t = m_tables[i - 1];
      if (t.empty()) continue;
      HwAddr smallHw(hw, i);
      auto it = t.find(smallHw);
      if (it != t.end()) {
        hw = it->first;
        return true;
      }
    }
    return false;
  }

 private:
  struct Hash {
    size_t operator()(const HwAddr& hw) const { return hw.hashkey(); }
  };
  struct Equal {
    bool operator()(const HwAddr& a, const HwAddr& b) const { return a == b; }
  };
  typedef std::unordered_map<HwAddr, int, Hash, Equal> Table;
  Table m_tables[6];
};

struct Keys {
  std::vector<HwAddr> full;      // listed, in insertion order
  std::vector<HwAddr> prefixes;  // listed
  std::vector<HwAddr> hits;      // the listed full addresses, shuffled
  std::vector<HwAddr> misses;    // full addresses matching no entry
};

// The address 02:00:00:00:00:00 + i.
HwAddr sequentialAddr(uint64_t i) {
  const uint64_t v = 0x020000000000ULL + i;
  unsigned char b[6];
  for (int j = 0; j < 6; ++j) b[j] = static_cast<unsigned char>(v >> (8 * (5 - j)));
  return HwAddr(b, 6);
}

const Keys& keysFor(size_t n, bool sequential) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<Keys>> cache;
  std::unique_ptr<Keys>& slot = cache[std::make_pair(n, sequential)];
  if (slot) return *slot;
  slot.reset(new Keys);
  Keys& k = *slot;
  std::mt19937_64 rng(0x5eed0000 + n);
  if (sequential) {
    for (size_t i = 0; i < n; ++i) k.full.push_back(sequentialAddr(i));
    for (size_t i = 0; i < kMissKeys; ++i) k.misses.push_back(sequentialAddr(n + i));
  } else {
    std::set<uint64_t> seen;
    while (k.full.size() < n) {
      HwAddr hw = fullAddr(rng);
      if (seen.insert(packed(hw)).second) k.full.push_back(hw);
    }
    while (k.misses.size() < kMissKeys) {
      HwAddr hw = fullAddr(rng);
      if (seen.count(packed(hw)) == 0) k.misses.push_back(hw);
    }
  }
  k.prefixes = makePrefixes(rng);
  k.hits = k.full;
  std::shuffle(k.hits.begin(), k.hits.end(), rng);
  return k;
}

template <class List>
void fill(List& list, const Keys& k) {
  for (const HwAddr& hw : k.prefixes) list.put(hw);
  for (const HwAddr& hw : k.full) list.put(hw);
}

template <class List>
const List& filledFor(size_t n, bool sequential) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<List>> cache;
  std::unique_ptr<List>& slot = cache[std::make_pair(n, sequential)];
  if (!slot) {
    slot.reset(new List(kDefaultMinBuckets));
    fill(*slot, keysFor(n, sequential));
  }
  return *slot;
}

struct Baseline : BaselineAllowList {
  explicit Baseline(int) {}
};

// stamped: as the packet path looks up, reading the clock and stamping the
// entry that decides (HashManager only).
bool lookupIn(const HashManager& list, HwAddr& hw, bool stamped) {
  return stamped ? list.lookup(hw, lorv::secondsSinceStart()) : list.lookup(hw);
}
bool lookupIn(const Baseline& list, HwAddr& hw, bool) { return list.lookup(hw); }

template <class List>
void lookupLoop(benchmark::State& state, bool hit, bool sequential, bool stamped = false) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keysFor(n, sequential);
  const List& list = filledFor<List>(n, sequential);
  const std::vector<HwAddr>& probes = hit ? k.hits : k.misses;
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    HwAddr hw = probes[i];
    found += lookupIn(list, hw, stamped);
    benchmark::DoNotOptimize(hw);
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (found != (hit ? static_cast<size_t>(state.iterations()) : 0)) state.SkipWithError("wrong lookup result");
}

void BM_Lookup_Hit(benchmark::State& state, bool seq) { lookupLoop<HashManager>(state, true, seq); }
void BM_Lookup_Miss(benchmark::State& state, bool seq) { lookupLoop<HashManager>(state, false, seq); }
void BM_Lookup_Hit_Stamped(benchmark::State& state, bool seq) { lookupLoop<HashManager>(state, true, seq, true); }
void BM_Baseline_Lookup_Hit(benchmark::State& state, bool seq) { lookupLoop<Baseline>(state, true, seq); }
void BM_Baseline_Lookup_Miss(benchmark::State& state, bool seq) { lookupLoop<Baseline>(state, false, seq); }

// Filling an empty list, growth included; time per put.
template <class List>
void putLoop(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keysFor(n, false);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<List> list(new List(kDefaultMinBuckets));
    state.ResumeTiming();
    fill(*list, k);
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n + k.prefixes.size()));
}

void BM_Put(benchmark::State& state) { putLoop<HashManager>(state); }
void BM_Baseline_Put(benchmark::State& state) { putLoop<Baseline>(state); }

size_t residentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  fclose(f);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory added by a list of n full addresses (plus the prefixes),
// per full address. Freed memory is handed back first so that earlier
// benchmarks' leftovers do not hide the growth.
template <class List>
void memoryLoop(benchmark::State& state, bool sequential) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keysFor(n, sequential);
  double perEntry = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = residentBytes();
    std::unique_ptr<List> list(new List(kDefaultMinBuckets));
    fill(*list, k);
    const size_t after = residentBytes();
    perEntry = static_cast<double>(after - before) / static_cast<double>(n);
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_entry"] = perEntry;
}

void BM_Memory(benchmark::State& state, bool seq) { memoryLoop<HashManager>(state, seq); }
void BM_Baseline_Memory(benchmark::State& state, bool seq) { memoryLoop<Baseline>(state, seq); }

}  // namespace

int main(int argc, char** argv) {
  // Memory first, before the other benchmarks' caches of filled lists
  // exist; then each measurement next to its baseline, size by size.
  for (bool seq : {false, true}) {
    const std::string suffix = seq ? "_Sequential" : "";
    benchmark::RegisterBenchmark(("Memory" + suffix).c_str(), BM_Memory, seq)
        ->Arg(1000000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Baseline_Memory" + suffix).c_str(), BM_Baseline_Memory, seq)
        ->Arg(1000000)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (int n : {1000, 100000, 1000000}) {
    benchmark::RegisterBenchmark("Lookup_Hit", BM_Lookup_Hit, false)->Arg(n);
    benchmark::RegisterBenchmark("Lookup_Hit_Stamped", BM_Lookup_Hit_Stamped, false)->Arg(n);
    benchmark::RegisterBenchmark("Baseline_Lookup_Hit", BM_Baseline_Lookup_Hit, false)->Arg(n);
    benchmark::RegisterBenchmark("Lookup_Miss", BM_Lookup_Miss, false)->Arg(n);
    benchmark::RegisterBenchmark("Baseline_Lookup_Miss", BM_Baseline_Lookup_Miss, false)->Arg(n);
    benchmark::RegisterBenchmark("Put", BM_Put)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Baseline_Put", BM_Baseline_Put)->Arg(n)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("Lookup_Hit_Sequential", BM_Lookup_Hit, true)->Arg(1000000);
  benchmark::RegisterBenchmark("Lookup_Hit_Sequential_Stamped", BM_Lookup_Hit_Stamped, true)->Arg(1000000);
  benchmark::RegisterBenchmark("Baseline_Lookup_Hit_Sequential", BM_Baseline_Lookup_Hit, true)->Arg(1000000);
  benchmark::RegisterBenchmark("Lookup_Miss_Sequential", BM_Lookup_Miss, true)->Arg(1000000);
  benchmark::RegisterBenchmark("Baseline_Lookup_Miss_Sequential", BM_Baseline_Lookup_Miss, true)->Arg(1000000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// What the table of askers costs a packet loop per request: AskerTable::note
// for the default 4096 slots, for a device that keeps asking (a hit in its
// way), for a stream of fresh accepted addresses (each one placed) and for
// a flood of fresh refused ones (placed, or weighed against the heavy ways
// and turned away); beside it, as the baseline, the same counts kept in a
// plain std::unordered_map reserved in advance (which the packet path could
// not use: it grows without bound and allocates per new address). One
// request at full speed costs lorv some 4 microseconds of a loop at a full
// queue (bench/full_queue.sh), against which these figures are read.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "AskerTable.h"

namespace {

const size_t kSlots = 4096;
const size_t kAddresses = 1 << 20;

std::vector<uint64_t> addresses() {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> out(kAddresses);
  for (uint64_t& a : out) a = (rng() & 0xFEFFFFFFFFFFULL) | 0x020000000000ULL;
  return out;
}

void BM_AskerTableNote_SameDevice(benchmark::State& state) {
  AskerTable t(kSlots, 1);
  uint32_t now = 1;
  for (auto _ : state) t.note(0x001A2B3C4D5EULL, false, nullptr, now);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AskerTableNote_SameDevice);

void BM_AskerTableNote_FreshAccepted(benchmark::State& state) {
  const std::vector<uint64_t> a = addresses();
  AskerTable t(kSlots, 1);
  size_t i = 0;
  for (auto _ : state) {
    t.note(a[i], true, "boot1", 1);
    i = (i + 1) & (kAddresses - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AskerTableNote_FreshAccepted);

void BM_AskerTableNote_FreshRefused(benchmark::State& state) {
  const std::vector<uint64_t> a = addresses();
  AskerTable t(kSlots, 1);
  size_t i = 0;
  for (auto _ : state) {
    t.note(a[i], false, nullptr, 1);
    i = (i + 1) & (kAddresses - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AskerTableNote_FreshRefused);

// The baseline: the same count per address in a plain map with room for
// every address reserved up front.
void BM_PlainMapCount_FreshRefused(benchmark::State& state) {
  const std::vector<uint64_t> a = addresses();
  std::unordered_map<uint64_t, uint64_t> counts;
  counts.reserve(kAddresses);
  size_t i = 0;
  for (auto _ : state) {
    ++counts[a[i]];
    i = (i + 1) & (kAddresses - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMapCount_FreshRefused);

}  // namespace

BENCHMARK_MAIN();

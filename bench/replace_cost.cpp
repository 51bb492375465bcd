// What a commit costs: the time and peak memory of replacing a list of
// 1 000 000 full addresses by another 1 000 000 (half of them the same), as
// one staged transaction that begins with a clear, against a plain load of
// 1 000 000 into an empty list; the time of a transaction of 1 000 changes
// without a clear on that list (its tables are copied); and what a staged
// log of 1 000 000 changes holds. Baselines in the same run: the same keys
// into a std::unordered_map, and a copy of that map.
//
// Peak memory is the process's VmHWM, reset before each step through
// /proc/self/clear_refs, over the VmRSS with the one list loaded.
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "HashManager.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

long statusKiB(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  const size_t n = strlen(field);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, field, n) == 0) v = atol(line + n + 1);
  }
  fclose(f);
  return v;
}

void resetPeak() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f != nullptr) {
    fputs("5", f);
    fclose(f);
  }
}

HwAddr numbered(int block, int i) {
  unsigned char b[6] = {static_cast<unsigned char>(block), static_cast<unsigned char>(i >> 24),
                        static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                        static_cast<unsigned char>(i), 1};
  return HwAddr(b, 6);
}

uint64_t key(const HwAddr& hw) {
  uint64_t k = 0;
  for (int i = 0; i < 6; ++i) k = (k << 8) | hw[i];
  return k;
}

// Bytes the allocator has handed out, mapped blocks included.
size_t heapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main() {
  const int kEntries = 1000000;
  const int kHalf = kEntries / 2;
  // Random order, as an inventory's file comes.
  std::vector<int> order(kEntries);
  for (int i = 0; i < kEntries; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(1));

  HashManager list(1);
  const long rssEmpty = statusKiB("VmRSS:");
  double t0 = now();
  for (int i : order) list.put(numbered(2, i));
  const double load = now() - t0;
  const long rssOne = statusKiB("VmRSS:");

  // Replace: half the same (block 2, lower half), half new (block 6).
  resetPeak();
  t0 = now();
  {
    HashManager::Staged staged(list);
    staged.clear();
    for (int i : order) staged.put(i < kHalf ? numbered(2, i) : numbered(6, i));
    const double staging = now() - t0;
    printf("RSS with both lists, before the commit: %ld KiB\n", statusKiB("VmRSS:"));
    const double c0 = now();
    list.commit(staged);
    printf("replace of %d over %d (half the same): staging %.3f s, commit %.3f s\n", kEntries, kEntries, staging,
           now() - c0);
  }
  const double replace = now() - t0;
  const long peakReplace = statusKiB("VmHWM:");

  // A log of 1 000 changes without a clear: the full-address table is copied.
  t0 = now();
  {
    HashManager::Staged staged(list);
    for (int i = 0; i < 1000; ++i) staged.put(numbered(8, i));
    list.commit(staged);
  }
  const double smallLog = now() - t0;

  // What a staged log of 1 000 000 puts holds (bytes the allocator handed out).
  const size_t heapBeforeLog = heapBytes();
  HashManager::Staged log(list);
  for (int i : order) log.put(numbered(10, i));
  const size_t logBytes = heapBytes() - heapBeforeLog;

  // Last, so that the memory the map frees is not counted in the figures above.
  // Baseline: the keys into a plain map, and a copy of it.
  t0 = now();
  std::unordered_map<uint64_t, int> plain;
  for (int i : order) plain[key(numbered(2, i))] = 1;
  const double plainLoad = now() - t0;
  t0 = now();
  std::unordered_map<uint64_t, int> plainCopy(plain);
  const double plainCopyTime = now() - t0;
  plain.clear();
  plainCopy.clear();
  std::unordered_map<uint64_t, int>().swap(plain);
  std::unordered_map<uint64_t, int>().swap(plainCopy);
  malloc_trim(0);


  const double listKiB = rssOne - rssEmpty;
  printf("plain map load of %d: %.3f s; plain map copy: %.3f s\n", kEntries, plainLoad, plainCopyTime);
  printf("load of %d into an empty list: %.3f s\n", kEntries, load);
  printf("replace: %.3f s = %.2fx the load (goal: at most 1.5x and 2 s)\n", replace, replace / load);
  printf("RSS with one list: %ld KiB (%.1f bytes per entry); peak during the replace: %ld KiB = %.2fx (goal: at "
         "most 2.2x)\n",
         rssOne, listKiB * 1024 / kEntries, peakReplace, static_cast<double>(peakReplace) / rssOne);
  printf("transaction of 1000 puts without a clear on a list of %d: %.3f s\n", kEntries, smallLog);
  printf("staged log of %d puts (no clear): %zu KiB (%.1f bytes per change)\n", kEntries, logBytes / 1024,
         static_cast<double>(logBytes) / kEntries);
  return 0;
}

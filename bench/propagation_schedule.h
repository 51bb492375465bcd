// The changes of the etcd propagation benchmark, known alike to the driver
// that makes them and to the probers that watch the verdicts change: change
// i is planned at start + i / rate and touches addresses of its own, so that
// each probed address changes exactly once. Plain functions, no state, no
// locking.
//
// Four kinds, in turn, each a verdict change a prober sees from outside:
//   new      put of an address not listed          drop        -> tag n<i>
//   retag    put of a listed address, another tag  tag a<i>    -> tag b<i>
//   delete   delete of a listed address            tag d<i>    -> drop
//   uncover  delete of a 5-byte prefix above a     tag p<i>    -> tag u<i>
//            listed address (lookups try the shortest prefix first, so the
//            prefix's tag hid the address's until then)
#ifndef LORV_BENCH_PROPAGATION_SCHEDULE_H
#define LORV_BENCH_PROPAGATION_SCHEDULE_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

namespace propagation {

// The schedule's clock, the same in every namespace of the machine.
inline int64_t monoNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

inline void sleepUntil(int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

enum Kind { kNew = 0, kRetag = 1, kDelete = 2, kUncover = 3 };
constexpr int kKinds = 4;
constexpr const char* kKindNames[kKinds] = {"new", "retag", "delete", "uncover"};

// An address every prober's rounds end with: listed before the changes
// begin, never changed, so its arrival marks the end of a round.
constexpr unsigned char kSentinel[6] = {0x0E, 0xEE, 0xEE, 0xEE, 0xEE, 0x01};
constexpr const char* kSentinelText = "0E:EE:EE:EE:EE:01";
constexpr const char* kSentinelTag = "sentinel";

inline std::string hex(const unsigned char* b, int n) {
  std::string s;
  char x[4];
  for (int k = 0; k < n; ++k) {
    snprintf(x, sizeof x, k ? ":%02X" : "%02X", b[k]);
    s += x;
  }
  return s;
}

struct Change {
  Kind kind;
  unsigned char probe[6];  // the address whose verdict changes
  std::string key;         // under the prefix: what the change puts or deletes
  bool isDelete;
  std::string value;       // put: the new tag
  std::string before;      // the verdict before: a tag, or "" for drop
  std::string after;       // and after
  // Entries (key, tag) listed before the changes start, for this change.
  std::vector<std::pair<std::string, std::string>> initial;
};

inline Change change(long i) {
  Change c;
  c.kind = static_cast<Kind>(i % kKinds);
  // 0A:kind:i:01, i in three bytes: the first five bytes are the change's
  // own, so that a covering prefix covers its address alone.
  const unsigned char a[6] = {0x0A, static_cast<unsigned char>(c.kind), static_cast<unsigned char>(i >> 16),
                              static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 0x01};
  for (int k = 0; k < 6; ++k) c.probe[k] = a[k];
  const std::string addr = hex(a, 6), n = std::to_string(i);
  c.key = addr;
  c.isDelete = false;
  switch (c.kind) {
    case kNew:
      c.value = c.after = "n" + n;
      break;
    case kRetag:
      c.value = c.after = "b" + n;
      c.before = "a" + n;
      c.initial.emplace_back(addr, c.before);
      break;
    case kDelete:
      c.isDelete = true;
      c.before = "d" + n;
      c.initial.emplace_back(addr, c.before);
      break;
    case kUncover:
      c.isDelete = true;
      c.key = hex(a, 5);
      c.before = "p" + n;
      c.after = "u" + n;
      c.initial.emplace_back(c.key, c.before);
      c.initial.emplace_back(addr, c.after);
      break;
  }
  return c;
}

// Changes have addresses of their own up to this many.
constexpr long kMaxChanges = 1L << 24;

// Nanoseconds from the start at which change i is planned.
inline int64_t plannedNs(long i, double rate) { return static_cast<int64_t>(i * 1e9 / rate); }

}  // namespace propagation

#endif

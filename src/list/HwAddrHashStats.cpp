// The statistics report of an HwAddrHash: entries, buckets and how deep
// their chains are, gathered from one bucket array without holding up its
// writers.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "BucketArray.h"
#include "HwAddrHash.h"
#include "Rcu.h"

using hwaddrhash::BucketArray;
using hwaddrhash::BucketArrayPin;
using hwaddrhash::Chain;
using hwaddrhash::kSectionBuckets;

namespace {

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

BucketArray* HwAddrHash::pinCurrent() const {
  // Inside a section the published array cannot be released, so the count
  // is still positive when it is raised.
  RcuReadLock section;
  BucketArray* t = m_table.load(std::memory_order_acquire);
  t->refs.fetch_add(1, std::memory_order_relaxed);
  return t;
}

std::string HwAddrHash::generateStats() const {
  // Depths beyond this end the report early, so only these are counted.
  const uint32_t kMaxReportedDepth = 1000;

  std::string out;
  out.reserve(500);

  uint32_t size;
  uint32_t nbuckets;
  uint32_t minDepth = UINT32_MAX;
  uint32_t maxDepth = 0;
  // bucketsOfDepth[d] = number of buckets whose chain holds d nodes. This is
  // all the median needs too, so the per-bucket depths are never stored.
  std::vector<uint32_t> bucketsOfDepth;
  {
    // The array gathered from stays the same throughout (a growth or clear
    // meanwhile is not seen); it is read a section of buckets at a time.
    BucketArrayPin pin(pinCurrent());
    const BucketArray* t = pin.get();
    size = static_cast<uint32_t>(t->count.load(std::memory_order_relaxed));
    nbuckets = static_cast<uint32_t>(t->nbuckets);
    for (uint64_t i = 0; i < t->nbuckets;) {
      RcuReadLock section;
      const uint64_t end = t->nbuckets - i > kSectionBuckets ? i + kSectionBuckets : t->nbuckets;
      for (; i < end; ++i) {
        const Chain* c = t->bucket(i);
        const uint32_t depth = c == nullptr ? 0 : c->count;
        if (depth < minDepth) minDepth = depth;
        if (depth > maxDepth) maxDepth = depth;
        if (depth <= kMaxReportedDepth) {
          if (depth >= bucketsOfDepth.size()) bucketsOfDepth.resize(depth + 1, 0);
          ++bucketsOfDepth[depth];
        }
      }
    }
  }
  if (minDepth == UINT32_MAX) minDepth = 0;

  // Unsigned conversions: a bucket count above INT_MAX must not print as a
  // negative number.
  appendf(out, "  Number of entries in hash: %u\n", size);
  appendf(out, "  Number of buckets: %u\n", nbuckets);
  appendf(out, "  Bucket depth range: [%d, %d]\n", static_cast<int>(minDepth), static_cast<int>(maxDepth));
  if (maxDepth > kMaxReportedDepth) {
    out.append("  max depth > 1000??? BAD!\n");
    return out;
  }
  bucketsOfDepth.resize(maxDepth + 1, 0);

  out.append("  Quantity of buckets at each depth:\n");
  long modeval = -1;
  int mode = -1;
  for (uint32_t d = 0; d <= maxDepth; ++d) {
    const uint32_t c = bucketsOfDepth[d];
    appendf(out, "    %6d (%6.2f%%) buckets of depth %d\n", static_cast<int>(c), c * 100.0 / nbuckets,
            static_cast<int>(d));
    if (static_cast<long>(c) > modeval) {
      modeval = c;
      mode = static_cast<int>(d);
    }
  }

  // The depth at index nbuckets / 2 of the ascending list of all depths.
  const uint64_t middle = nbuckets / 2;
  uint64_t seen = 0;
  int median = 0;
  for (uint32_t d = 0; d <= maxDepth; ++d) {
    seen += bucketsOfDepth[d];
    if (seen > middle) {
      median = static_cast<int>(d);
      break;
    }
  }

  appendf(out, "  Mean: %.2f\n", static_cast<double>(size) / nbuckets);
  appendf(out, "  Median: %d\n", median);
  appendf(out, "  Mode: %d\n", mode);
  return out;
}

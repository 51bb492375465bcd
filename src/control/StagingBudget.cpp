#include "StagingBudget.h"

#include <string.h>

#include "HwAddr.h"

namespace {

// A staged put or remove: its packed word, and its share of a staged
// table (entry and bucket) should a clear come first.
const uint64_t kChangeBytes = 24;
// A clear starts tables sized like the list's: about a bucket of 16 bytes
// per entry.
const uint64_t kClearBytesPerEntry = 16;
const uint64_t kClearBytes = 4096;

}  // namespace

const char StagingBudget::kFull[] = "the open transactions have reached the staging limit (--staging-limit)";

uint64_t StagingBudget::putCost(const HwAddr& hw) {
  const size_t tag = strnlen(hw.getTag(), 31);
  return kChangeBytes + (tag > 0 ? tag + 1 : 0);
}

uint64_t StagingBudget::removeCost() { return kChangeBytes; }

uint64_t StagingBudget::clearCost(size_t listEntries) {
  return kClearBytes + kClearBytesPerEntry * static_cast<uint64_t>(listEntries);
}

bool StagingBudget::take(uint64_t bytes) {
  uint64_t used = m_used.load(std::memory_order_relaxed);
  do {
    if (bytes > m_limit || used > m_limit - bytes) return false;
  } while (!m_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

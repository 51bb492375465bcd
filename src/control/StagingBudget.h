// StagingBudget: the bound on what every open transaction together may
// stage, so that connections that begin and never commit cannot take the
// memory that the list, the packet path and other connections need. Each
// staged change is counted at what it may cost while staged: a put or
// remove a packed word, its share of a staged table and its tag; a clear
// the fresh tables it starts, about a bucket per entry of the list. What a
// transaction took is given back when it commits or aborts (also when its
// connection ends).
//
// Locking rule: lock-free; one atomic count shared by every connection.
#ifndef LORV_STAGINGBUDGET_H
#define LORV_STAGINGBUDGET_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

class HwAddr;

class StagingBudget {
 public:
  // The text of the error line at the bound.
  static const char kFull[];

  explicit StagingBudget(uint64_t limitBytes) : m_limit(limitBytes) {}
  StagingBudget(const StagingBudget&) = delete;
  StagingBudget& operator=(const StagingBudget&) = delete;

  // What staging a change counts.
  static uint64_t putCost(const HwAddr& hw);
  static uint64_t removeCost();
  static uint64_t clearCost(size_t listEntries);

  // Takes bytes; false, with nothing taken, when that would pass the bound.
  bool take(uint64_t bytes);
  void give(uint64_t bytes) { m_used.fetch_sub(bytes, std::memory_order_relaxed); }
  uint64_t used() const { return m_used.load(std::memory_order_relaxed); }
  uint64_t limit() const { return m_limit; }

 private:
  const uint64_t m_limit;
  std::atomic<uint64_t> m_used{0};
};

#endif  // LORV_STAGINGBUDGET_H

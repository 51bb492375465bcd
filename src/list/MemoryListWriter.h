// MemoryListWriter: the list writer without a state file. Every change is
// made in the list before the call returns, and its ticket is kMade; a
// change that cannot be made throws (std::bad_alloc) instead of failing
// later, so that there is never a failure to take.
//
// Locking rule: none of its own; the list locks itself.
#ifndef LORV_MEMORYLISTWRITER_H
#define LORV_MEMORYLISTWRITER_H

#include "ListWriter.h"

class MemoryListWriter : public ListWriter {
 public:
  explicit MemoryListWriter(HashManager& list) : ListWriter(list) {}

  Ticket put(const HwAddr& hw) override;
  Ticket remove(const HwAddr& hw) override;
  Ticket clear() override;
  Ticket commit(std::unique_ptr<HashManager::Staged> staged, int64_t revision, bool together) override;
  int64_t revision() const override { return 0; }

  void wait(Ticket) override {}
  std::string takeFailure(Ticket) override { return std::string(); }
  bool failedBetween(Ticket, Ticket) const override { return false; }
};

#endif  // LORV_MEMORYLISTWRITER_H

#include "MemoryListWriter.h"

ListWriter::Ticket MemoryListWriter::put(const HwAddr& hw) {
  list().put(hw);
  return kMade;
}

ListWriter::Ticket MemoryListWriter::remove(const HwAddr& hw) {
  list().remove(hw);
  return kMade;
}

ListWriter::Ticket MemoryListWriter::clear() {
  list().clear();
  return kMade;
}

ListWriter::Ticket MemoryListWriter::commit(std::unique_ptr<HashManager::Staged> staged, int64_t,
                                            bool together) {
  if (!together && !staged->cleared()) applyStagedInPlace(list(), *staged);
  else list().commit(*staged);
  return kMade;
}

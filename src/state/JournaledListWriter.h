// JournaledListWriter: the list writer with a state file (--state). Each
// change is recorded in the journal and reaches the list once it is on disk
// (StateJournal.h); a ticket is the change's sequence number, decided when
// the journal's writer has synced it or failed it.
//
// Locking rule: none of its own; the journal locks itself. The journal
// outlives the writer's last use (the daemon closes it once no part changes
// the list any more).
#ifndef LORV_JOURNALEDLISTWRITER_H
#define LORV_JOURNALEDLISTWRITER_H

#include "ListWriter.h"

class StateJournal;

class JournaledListWriter : public ListWriter {
 public:
  // journal keeps list.
  JournaledListWriter(HashManager& list, StateJournal& journal) : ListWriter(list), m_journal(journal) {}

  Ticket put(const HwAddr& hw) override;
  Ticket remove(const HwAddr& hw) override;
  Ticket clear() override;
  Ticket commit(std::unique_ptr<HashManager::Staged> staged, int64_t revision, bool together) override;
  int64_t revision() const override;

  void wait(Ticket ticket) override;
  std::string takeFailure(Ticket ticket) override;
  bool failedBetween(Ticket first, Ticket last) const override;

 private:
  StateJournal& m_journal;
};

#endif  // LORV_JOURNALEDLISTWRITER_H

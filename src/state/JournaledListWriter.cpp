#include "JournaledListWriter.h"

#include <utility>

#include "StateJournal.h"

ListWriter::Ticket JournaledListWriter::put(const HwAddr& hw) { return m_journal.put(hw); }

ListWriter::Ticket JournaledListWriter::remove(const HwAddr& hw) { return m_journal.remove(hw); }

ListWriter::Ticket JournaledListWriter::clear() { return m_journal.clear(); }

ListWriter::Ticket JournaledListWriter::commit(std::unique_ptr<HashManager::Staged> staged, int64_t revision,
                                               bool together) {
  return m_journal.commit(std::move(staged), revision, together);
}

int64_t JournaledListWriter::revision() const { return m_journal.revision(); }

void JournaledListWriter::wait(Ticket ticket) { m_journal.waitDurable(ticket); }

std::string JournaledListWriter::takeFailure(Ticket ticket) { return m_journal.takeFailure(ticket); }

bool JournaledListWriter::failedBetween(Ticket first, Ticket last) const {
  return m_journal.failedBetween(first, last);
}

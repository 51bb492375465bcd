#include "JournalPart.h"

#include <new>

#include "Log.h"
#include "StateJournal.h"

JournalPart::JournalPart(const std::string& path, HashManager& list) : m_path(path), m_list(list) {}

JournalPart::~JournalPart() { join(); }

bool JournalPart::start() {
  try {
    StateJournal::Options options;
    // The writer gone, no change can be recorded: the run ends.
    options.writerStopped = [this] { stoppedByItself(); };
    m_journal.reset(new StateJournal(m_path, m_list, options));
  } catch (const StateJournal::Error& e) {
    logMessage("%s", e.what());
    return false;
  } catch (const std::bad_alloc&) {
    logMessage("StateJournal: not enough memory to load the state file %s", m_path.c_str());
    return false;
  }
  return true;
}

bool JournalPart::progress(PartProgress& out) const {
  if (!m_journal) return false;
  out = PartProgress{"journal writer", m_journal->writerProgress().lastMs()};
  return true;
}

void JournalPart::join() {
  // Null after a failed start or an earlier join, so the destructor may join again.
  if (!m_journal) return;
  m_journal->close();
  m_journal.reset();
}

// JournalPart: the state journal (--state) as a part of the daemon. Its
// start loads the state file into the list and starts the journal's writer;
// its join, which the daemon runs once no connection can record a change
// any more, syncs what is left and closes the file, and with it the file's
// lock, so that the next lorv can open it at once.
//
// Locking rule: start() and join() on the main thread; the journal locks
// itself.
#ifndef LORV_JOURNALPART_H
#define LORV_JOURNALPART_H

#include <memory>
#include <string>

#include "Service.h"

class HashManager;
class StateJournal;

class JournalPart : public Service {
 public:
  JournalPart(const std::string& path, HashManager& list);
  ~JournalPart() override;

  const char* name() const override { return "StateJournal"; }
  bool start() override;
  void stop() override {}
  void join() override;
  // The journal writer's progress.
  bool progress(PartProgress& out) const override;
  // Null until started, and again once joined.
  StateJournal* journal() const { return m_journal.get(); }

 private:
  const std::string m_path;
  HashManager& m_list;
  std::unique_ptr<StateJournal> m_journal;
};

#endif  // LORV_JOURNALPART_H

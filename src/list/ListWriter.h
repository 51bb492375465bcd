// ListWriter: where every change of the allow-list goes, whoever makes it: a
// control command, a transaction's commit, the etcd follower. The daemon
// builds one writer for its run: in memory (MemoryListWriter), a change is
// made in the list before the call returns; journaled (JournaledListWriter,
// with --state), it is made once it is on disk. Each change, or staged set
// of changes, handed to the writer returns a ticket, and wait() or
// outcome() tells how it ended, so that no source of changes asks which
// writer it has.
//
// Tickets: kMade is a change already made (every ticket of the in-memory
// writer). Others are decided in ticket order: waiting for the last of
// several covers them all.
//
// Locking rule: none in this interface; each implementation locks itself,
// and every call may come from any thread.
#ifndef LORV_LISTWRITER_H
#define LORV_LISTWRITER_H

#include <stdint.h>

#include <memory>
#include <string>

#include "HashManager.h"

class ListWriter {
 public:
  typedef uint64_t Ticket;
  static const Ticket kMade = 0;

  explicit ListWriter(HashManager& list) : m_list(list) {}
  virtual ~ListWriter() {}
  ListWriter(const ListWriter&) = delete;
  ListWriter& operator=(const ListWriter&) = delete;

  // The list every change goes into; read it directly.
  HashManager& list() const { return m_list; }

  // One change. put and remove throw std::invalid_argument for sizes
  // outside 1-6; all three std::bad_alloc (nothing changed, nothing
  // recorded) when memory runs out.
  virtual Ticket put(const HwAddr& hw) = 0;
  virtual Ticket remove(const HwAddr& hw) = 0;
  virtual Ticket clear() = 0;
  // The staged changes (staged from list()) as one group: all of them are
  // made, or none. revision (above 0): the list then holds etcd's revision,
  // as revision() tells once the group is made. together false: a group
  // without a clear reaches the list change by change rather than at once
  // (no table is copied: for a stream of small groups over a large list);
  // a lack of memory may then leave part of it made while it fails.
  // std::bad_alloc from the in-memory writer leaves the list as it was.
  virtual Ticket commit(std::unique_ptr<HashManager::Staged> staged, int64_t revision = 0,
                        bool together = true) = 0;
  // The etcd revision the list holds as recorded; 0 when none is (always,
  // in memory: nothing outlives the run).
  virtual int64_t revision() const = 0;

  // Returns once ticket, and every one before it, is decided.
  virtual void wait(Ticket ticket) = 0;
  // For a decided ticket: empty when its change was made, otherwise why not
  // ("No space left on device"). Once: the reason is then forgotten.
  virtual std::string takeFailure(Ticket ticket) = 0;
  // Whether a ticket from first to last (all decided) failed and its
  // failure has not been taken yet.
  virtual bool failedBetween(Ticket first, Ticket last) const = 0;

  // Waits for ticket and takes its failure: empty when its change was made.
  std::string outcome(Ticket ticket) {
    wait(ticket);
    return takeFailure(ticket);
  }

 private:
  HashManager& m_list;
};

// Makes staged changes (without a clear) in the published tables one by
// one, as single changes are, instead of copying every table they touch;
// leaves staged empty. std::bad_alloc part way leaves those before made.
void applyStagedInPlace(HashManager& list, HashManager::Staged& staged);

#endif  // LORV_LISTWRITER_H

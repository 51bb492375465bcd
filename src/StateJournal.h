// StateJournal: keeps the allow-list in a state file (the --state option).
// Opening it loads the file into the list; afterwards every change is
// recorded as one journal record (StateFile) and reaches the list only once
// its record is on disk, in record order. A change is therefore visible to
// packets and to listings exactly when it would survive a crash, and a change
// that cannot be written or synced is simply never applied: the list and the
// file always agree.
//
// Group commit: record() only adds the change to an in-memory batch and
// returns its sequence number; waitDurable() writes and fdatasyncs every
// change recorded so far in one go. One thread at a time does the I/O for
// everyone ("the file holder"); the others wait until it has covered their
// changes. A failed write or sync cuts the file back to its last good end
// and fails every change of that batch; later changes are tried afresh.
//
// Compaction: when the journal part of the file holds more than twice as
// many records as the list has entries (and more than a floor), a thread of
// the journal's own writes a snapshot of the list to a temporary file beside
// the state file, appends the records written meanwhile, and renames it over
// the state file. Only the last short step (the final records, one sync and
// the rename) holds the file.
//
// Locking rule: m_condx's mutex guards every member below it in the class.
// It is never held during file I/O, syncing or while the list is changed;
// m_busy marks the one thread (syncer or compaction's switch) that may touch
// the file descriptor and apply batches. The list's own locks are taken only
// by the file holder (applying) and by the compaction thread (reading).
#ifndef LORV_STATEJOURNAL_H
#define LORV_STATEJOURNAL_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "StateFile.h"

class HashManager;
class HwAddr;

class StateJournal {
 public:
  // A state file that cannot be used; the text is the whole log line.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct Options {
    // Compaction waits until the journal part holds more records than this.
    uint64_t compactFloor = 65536;
  };

  // Opens path, creating it (empty) when it does not exist, and loads it into
  // list, which should be empty. A torn last record is dropped and logged.
  // Throws Error when the file cannot be created, opened or locked, is not a
  // state file, or is damaged.
  StateJournal(const std::string& path, HashManager& list, Options options);
  StateJournal(const std::string& path, HashManager& list);
  // Waits for a running compaction. Changes not yet made durable are lost,
  // as none of them was acknowledged.
  ~StateJournal();

  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;

  // Records a change and returns its sequence number; it reaches the list
  // once waitDurable() has covered it.
  uint64_t put(const HwAddr& hw);
  uint64_t remove(const HwAddr& hw);
  uint64_t clear();

  // Returns once change seq is on disk and applied, or has failed.
  void waitDurable(uint64_t seq);
  // For a change that waitDurable() has covered: empty if it was recorded,
  // otherwise why not ("No space left on device").
  std::string failure(uint64_t seq) const;

  // Figures for tests and benchmarks.
  uint64_t journalRecords() const;
  uint64_t liveEntries() const;
  uint64_t compactions() const;
  // Waits until no compaction runs.
  void waitForCompaction();

 private:
  uint64_t record(const statefile::Change& change);
  void load();
  void createEmpty();
  // With m_condx held and m_busy clear: writes, syncs and applies the
  // pending batch.
  void syncBatchLocked();
  // With m_condx held: whether a compaction should start now; claims it.
  bool claimCompactionLocked();
  void startCompaction();
  void compact();
  // Waits until the file is free and takes it; with m_condx held.
  void holdFileLocked();
  void releaseFileLocked();

  const std::string m_path;
  const std::string m_dir;
  HashManager& m_list;
  const Options m_options;
  std::thread m_compactor;  // used only by the thread that claimed compaction

  mutable ConditionVar m_condx;
  int m_fd = -1;
  bool m_busy = false;      // a thread holds the file
  std::string m_buffer;     // records not yet written
  std::vector<statefile::Change> m_pending;  // their changes, in order
  uint64_t m_recordedSeq = 0;  // last sequence number handed out
  uint64_t m_decidedSeq = 0;   // last one written and applied, or failed
  uint64_t m_end = 0;          // length of the good part of the file
  bool m_tailDirty = false;    // bytes past m_end could not be cut off
  uint64_t m_fileRecords = 0;  // journal records in the file
  uint64_t m_live = 0;         // entries in the list
  bool m_failing = false;      // the last batch failed (logged once)
  struct Failure {
    uint64_t first, last;
    std::string reason;
  };
  std::vector<Failure> m_failures;
  bool m_compacting = false;
  uint64_t m_compactAfter = 0;  // no compaction before this many records
  uint64_t m_compactions = 0;
};

#endif  // LORV_STATEJOURNAL_H

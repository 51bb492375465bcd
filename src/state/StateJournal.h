// StateJournal: keeps the allow-list in a state file (the --state option).
// Opening it loads the file into the list; afterwards every change is
// recorded as one journal record (StateFile) and reaches the list only once
// its record is on disk, in record order. A change is therefore visible to
// packets and to listings exactly when it would survive a crash, and a change
// that cannot be written or synced is simply never applied: the list and the
// file always agree.
//
// Group commit: record() only adds the change to an in-memory batch and
// returns its sequence number; waitDurable() asks the journal's writer thread
// to write and fdatasync every change recorded so far, in one go for all
// connections, and waits until that covers its change. The writer also
// applies each synced batch to the list, so that the list is changed by one
// thread only. A failed write or sync cuts the file back to its last good
// end, syncs that cut, and only then fails every change of that batch;
// later changes are tried afresh. While such a cut cannot be made durable,
// nothing is written and every change fails, until a batch is recorded
// cleanly. A change that cannot be applied for lack of memory fails with
// the rest of its batch, and the file is cut back to the changes before it.
//
// Should the writer itself fail (memory runs out where no change can be
// failed alone), it logs one line and stops: every change not yet decided,
// and every later one, fails (kWriterStopped), and Options::writerStopped
// tells the owner. A failure is kept until whoever recorded the change has
// taken it (takeFailure), so that only the failures still to be told are.
//
// Failures: opening throws Error, whose text is the whole log line for the
// opener to log; afterwards a change that cannot be made throws nothing
// (std::bad_alloc alone, when it cannot be recorded): its sequence number
// carries the outcome and takeFailure() the reason, and the journal logs the
// file's trouble itself. Inside, file calls return 0 or an errno.
//
// Transactions: commit() records a staged set of changes as one group (a
// "{" record, its changes, a "}" commit record) that is written and synced
// with the batch it joins and then committed to the list at once; loading
// applies a group whole, and drops one that lost its commit record.
//
// etcd: a group may carry an "@ REVISION" record, the etcd revision the list
// holds once it is applied; loading keeps the last one, and a compaction
// writes the revision of its cut after the snapshot.
//
// Compaction: when the journal part of the file holds more than twice as
// many records as the list has entries, or more dead records (replaced or
// removed entries) than half the entries, and more records than a floor, a
// thread of the journal's own writes a snapshot of the list to a temporary
// file beside the state file, appends the records written meanwhile, and
// renames it over the state file. Only the last short step (the final
// records, one sync, the rename and the directory's sync) holds the file.
// The snapshot walks the list without holding up its writers: an entry
// changed during the walk has its record after the cut, and the records
// from the cut on are copied behind the snapshot, so loading ends with the
// last record's word on it.
//
// Locking rule: m_mutex guards every member below it in the class (m_work
// wakes the writer, m_done the waiters). It is never held during file I/O,
// syncing or while the list is changed; m_busy marks the one thread (the
// writer, or compaction's last step) that holds the file. Of the list's
// locks (each table's writer lock) only the thread that loads the file and
// then the writer take any, while they apply changes; compaction reads the
// list through a HashManager::Listing, which takes none. File I/O lets go of
// m_mutex through a scope guard (Unlocked) that takes it again on the way out.
#ifndef LORV_STATEJOURNAL_H
#define LORV_STATEJOURNAL_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <deque>
#include <functional>
#include <memory>

#include "HashManager.h"
#include "Mutex.h"
#include "ProgressMark.h"
#include "StateFile.h"
#include "Thread.h"

class HwAddr;

class StateJournal {
 public:
  // A state file that cannot be used; the text is the whole log line.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct Options {
    // Compaction waits until the journal part holds more records than this
    // (some 700 kB): a larger floor alone would let the file of a list of
    // 50 000 entries grow past three times its snapshot.
    uint64_t compactFloor = 16384;
    // Called on the writer's thread should the writer fail (memory ran out
    // where no change can be failed alone): from then on every change
    // fails with kWriterStopped.
    std::function<void()> writerStopped;
  };
  // Why changes fail once the writer has stopped.
  static const char kWriterStopped[];

  // Opens path, creating it (empty) when it does not exist, and loads it into
  // list, which should be empty. A path that is a symbolic link is followed
  // once, here: the file it leads to is the one written and compacted. A
  // torn tail is dropped, logged and cut off. Throws Error when the file's
  // directory (or the link's), or one above it, may be written by users
  // other than root (RootOnlyDirectory), or the file cannot be created,
  // opened or locked, is not a state file, is damaged, or does not fit in
  // memory. The files made beside it (FILE.new for the first header,
  // FILE.compact at compaction) replace whatever has their name and are
  // created exclusively, never through a link, before they are renamed over
  // the state file.
  StateJournal(const std::string& path, HashManager& list, Options options);
  StateJournal(const std::string& path, HashManager& list);
  // Waits for a running compaction. Changes not yet made durable are lost,
  // as none of them was acknowledged.
  ~StateJournal();
  // The orderly end: makes every change recorded so far durable (or failed),
  // ends the writer and any compaction, finishes a directory sync still
  // owed, and closes the file, which lets go of its lock. Once no thread
  // records or waits any more; the journal is of no use afterwards.
  void close();

  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;

  // Records a change and returns its sequence number; it reaches the list
  // once waitDurable() has covered it.
  uint64_t put(const HwAddr& hw);
  uint64_t remove(const HwAddr& hw);
  uint64_t clear();
  // Records the staged changes as one group and returns its sequence
  // number; once waitDurable() has covered it, all of them are in the list
  // and on disk, or (failure()) none is. Staged must belong to this
  // journal's list; std::bad_alloc leaves nothing recorded.
  // revision (above 0): the group also records that the list then holds
  // etcd's revision, as revision() reports once the group is applied.
  // together false: the group is still one on disk, but a group without a
  // clear reaches the list change by change rather than at once (cheaper
  // for a large list: no table is copied); a lack of memory may then leave
  // part of it applied while the whole group fails.
  uint64_t commit(std::unique_ptr<HashManager::Staged> staged, int64_t revision = 0, bool together = true);
  // The etcd revision the list holds, as the last applied revision record
  // (loaded, or of a group since) says; 0 when none was ever recorded.
  int64_t revision() const;

  // Returns once change seq is on disk and applied, or has failed.
  // From any thread.
  void waitDurable(uint64_t seq);
  // For a change that waitDurable() has covered: empty if it was recorded,
  // otherwise why not ("No space left on device").
  std::string failure(uint64_t seq) const;
  // As failure(), for the one that recorded the change, once: the reason is
  // then forgotten, so that the reasons kept are only those still to be
  // told (a disk that keeps filling and emptying would grow them for ever).
  std::string takeFailure(uint64_t seq);
  // Whether any change from first to last (covered) failed and its failure
  // has not been taken yet.
  bool failedBetween(uint64_t first, uint64_t last) const;

  // The writer's progress, for the watchdog: each batch synced, each idle
  // wait (at least every two seconds).
  const ProgressMark& writerProgress() const { return m_writerProgress; }

  // Figures for tests and benchmarks.
  uint64_t journalRecords() const;
  uint64_t liveEntries() const;
  uint64_t compactions() const;
  // The runs of failed changes whose failures are still to be taken.
  size_t failureRuns() const;
  // Waits until no compaction runs.
  void waitForCompaction();

 private:
  // A staged group waiting for its batch, and the records it wrote.
  struct Group {
    std::unique_ptr<HashManager::Staged> staged;
    uint64_t records;
    int64_t revision;  // 0: none
    bool together;     // its changes reach the list at once
  };
  uint64_t record(const statefile::Change& change);
  // Applies batch[k] (a COMMIT applies the next of groups) and keeps the
  // counts; std::bad_alloc leaves the list and counts as they were.
  void applyPending(const statefile::Change& c, std::deque<Group>& groups, uint64_t& live, uint64_t& dead,
                    uint64_t& records, int64_t& revision);
  void load();
  void createEmpty();
  void writerRun();
  void writeBatches();
  // With m_mutex held and m_busy clear: writes, syncs and applies the
  // pending batch.
  void syncBatchLocked() REQUIRES(m_mutex);
  // With m_mutex held: whether a compaction should start now; claims it.
  bool claimCompactionLocked() REQUIRES(m_mutex);
  void startCompaction();
  void compact();
  void compactOnce();
  // Waits until the file is free and takes it; with m_mutex held.
  void holdFileLocked() REQUIRES(m_mutex);
  void releaseFileLocked() REQUIRES(m_mutex);
  // Ends the threads and closes the file; what the destructor and close()
  // share.
  void shutDown();

  const std::string m_path;
  const std::string m_dir;
  HashManager& m_list;
  const Options m_options;
  ProgressMark m_writerProgress;
  Thread m_writer{"StateJournal writer"};
  // One per compaction, started and joined by the writer thread (made anew
  // each time: a Thread starts once).
  std::unique_ptr<Thread> m_compactor;
  // The batch being written and applied: used by the writer only.
  std::string m_writing;
  std::vector<statefile::Change> m_applying;
  std::deque<Group> m_applyingGroups;  // the COMMITs' groups of m_applying, in order

  mutable Mutex m_mutex;
  ConditionVar m_work;
  ConditionVar m_done;
  bool m_closing GUARDED_BY(m_mutex) = false;
  uint64_t m_wanted GUARDED_BY(m_mutex) = 0;  // highest sequence number someone waits for
  int m_fd GUARDED_BY(m_mutex) = -1;
  bool m_busy GUARDED_BY(m_mutex) = false;      // a thread holds the file
  std::string m_buffer GUARDED_BY(m_mutex);     // records not yet written
  std::vector<statefile::Change> m_pending GUARDED_BY(m_mutex);  // their changes, in order
  std::deque<Group> m_pendingGroups GUARDED_BY(m_mutex);         // one per COMMIT in m_pending
  uint64_t m_recordedSeq GUARDED_BY(m_mutex) = 0;  // last sequence number handed out
  uint64_t m_decidedSeq GUARDED_BY(m_mutex) = 0;   // last one written and applied, or failed
  uint64_t m_end GUARDED_BY(m_mutex) = 0;          // length of the good part of the file
  bool m_tailDirty GUARDED_BY(m_mutex) = false;    // bytes past m_end could not be cut off
  bool m_dirPending GUARDED_BY(m_mutex) = false;   // the directory still needs its sync after a rename
  uint64_t m_fileRecords GUARDED_BY(m_mutex) = 0;  // journal records in the file
  uint64_t m_live GUARDED_BY(m_mutex) = 0;         // entries in the list
  uint64_t m_dead GUARDED_BY(m_mutex) = 0;         // lines and records of the file that no longer count
  int64_t m_revision GUARDED_BY(m_mutex) = 0;      // the etcd revision the list holds (0: none recorded)
  bool m_failing GUARDED_BY(m_mutex) = false;      // the last batch failed (logged once)
  bool m_refusing GUARDED_BY(m_mutex) = false;     // m_tailDirty after a failure: changes are refused (logged once)
  struct Failure {
    uint64_t first, last;
    std::string reason;
    uint64_t taken;  // of its changes' failures; at last - first + 1 it goes
  };
  std::vector<Failure> m_failures GUARDED_BY(m_mutex);
  bool m_compacting GUARDED_BY(m_mutex) = false;
  bool m_compactionHolds GUARDED_BY(m_mutex) = false;  // compaction's last step holds the file
  bool m_writerGone GUARDED_BY(m_mutex) = false;       // the writer failed: every change after m_goneAfter fails
  uint64_t m_goneAfter GUARDED_BY(m_mutex) = 0;
  uint64_t m_compactAfter GUARDED_BY(m_mutex) = 0;  // no compaction before this many records
  uint64_t m_compactions GUARDED_BY(m_mutex) = 0;
};

#endif  // LORV_STATEJOURNAL_H

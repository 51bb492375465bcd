#include "StateJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "Fd.h"
#include "FreeMemory.h"
#include "HashManager.h"
#include "HwAddrHash.h"
#include "Log.h"
#include "ListWriter.h"
#include "RootOnlyDirectory.h"
#include "PartFailure.h"
#include "Text.h"

namespace {

using statefile::Change;

// Compaction holds the file only for the records written after its last
// catch-up round, which it lets become no larger than this.
const uint64_t kSmallCatchUp = 256 * 1024;

// Entries turned into snapshot text at a time (a whole number of groups).
const size_t kSnapshotPiece = 16 * statefile::kGroupEntries;

std::string dirOf(const std::string& path) {
  std::string copy = path;
  return dirname(&copy[0]);
}

// 0, or the errno of the failure (ENOSPC for a write that stopped short).
int writeAll(int fd, const char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return 0;
}

// Cuts the file back to length and makes the cut durable: 0, or the errno
// of the failure.
int cutBack(int fd, uint64_t length) {
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) return errno;
  return fdatasync(fd) == 0 ? 0 : errno;
}

// The path with every symbolic link of its last part followed: the file that
// is written, and beside which the new file of a compaction is renamed (a
// rename over the link would replace the link, not its target).
std::string resolvedPath(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[4096];
    ssize_t n = readlink(p.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) break;
    std::string t(target, static_cast<size_t>(n));
    p = t[0] == '/' ? t : dirOf(p) + "/" + t;
  }
  return p;
}

// Makes path anew for writing. Whatever is at that name (a leftover of a
// run that died before its rename, or a link someone planted) is removed,
// never written through or truncated, and the file is then created
// exclusively, without following a link: one that appears in between fails
// the create. -1 with errno set on failure.
int createFresh(const std::string& path, int flags) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Refuses to keep the state file at path when users other than root could
// plant links or files beside it.
void checkDirectory(const std::string& path) {
  DirectoryFault fault = findDirectoryFault(path);
  if (fault.directory.empty()) return;
  if (fault.err != 0)
    throw StateJournal::Error("StateJournal: cannot use the directory of the state file " + path + ": " +
                              errnoString(fault.err));
  throw StateJournal::Error("StateJournal: the state directory " + fault.directory +
                            " can be written by users other than root: refusing to keep the state file " + path +
                            " there");
}

int syncDir(const std::string& dir) {
  Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return errno;
  return fsync(d.get()) == 0 ? 0 : errno;
}

// Copies bytes [from, to) of src to the end of dst (at dstOffset).
int copyRange(int src, uint64_t from, uint64_t to, int dst, uint64_t dstOffset) {
  char buf[1 << 16];
  while (from < to) {
    size_t want = to - from < sizeof buf ? static_cast<size_t>(to - from) : sizeof buf;
    ssize_t r = pread(src, buf, want, static_cast<off_t>(from));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    int err = writeAll(dst, buf, static_cast<size_t>(r), dstOffset);
    if (err != 0) return err;
    from += static_cast<uint64_t>(r);
    dstOffset += static_cast<uint64_t>(r);
  }
  return 0;
}

// Lets go of a held lock for the scope (file I/O must not hold it).
class SCOPED_CAPABILITY Unlocked {
 public:
  explicit Unlocked(Mutex& m) RELEASE(m) : m_m(m) { m_m.unlock(); }
  // RELEASE(): the end of the scope, which for a scope that let go of m
  // takes it back.
  ~Unlocked() RELEASE() { m_m.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  Mutex& m_m;
};

// Applies one change to the list, keeping the count of its entries and of
// the lines and records in the file that no longer count (replaced or
// removed entries, removes and clears themselves). A change that throws
// (std::bad_alloc) has left the list and both counts as they were.
void applyChange(HashManager& list, const Change& c, uint64_t& live, uint64_t& dead) {
  switch (c.kind) {
    case Change::PUT: {
      bool had = list.exists(c.hw);
      list.put(c.hw);
      if (had) ++dead;
      else ++live;
      break;
    }
    case Change::REMOVE:
      if (list.remove(c.hw)) {
        --live;
        ++dead;
      }
      ++dead;
      break;
    case Change::CLEAR:
      list.clear();
      dead += live + 1;
      live = 0;
      break;
    case Change::BEGIN:
    case Change::COMMIT:
      break;  // a group is committed whole, by commitGroup
    case Change::REVISION:
      ++dead;  // names no entry
      break;
  }
}

// Commits a group of records records (its two markers included) to the
// list, keeping both counts: every line or record of the file counts as
// live or dead, and the entries of the list are the live ones.
//
// inPlace: the group's changes go into the published tables one by one, as
// single changes do, instead of into a copy of every table they touch that
// is then published at once. For loading, when nothing reads the list yet,
// and for groups whose changes need not appear together (a batch of etcd
// events, each of which etcd itself made visible on its own): a commit
// copies whole tables, which a stream of small groups cannot afford.
void commitGroup(HashManager& list, HashManager::Staged& staged, uint64_t records, uint64_t& live, uint64_t& dead,
                 bool inPlace) {
  if (inPlace && !staged.cleared()) applyStagedInPlace(list, staged);
  else list.commit(staged);
  uint64_t now = 0;
  for (int size = 1; size <= 6; ++size) now += list.count(size);
  dead = live + dead + records - now;
  live = now;
}

statefile::Change::Kind kindOf(char kind) {
  return kind == '+' ? Change::PUT : kind == '-' ? Change::REMOVE : Change::CLEAR;
}

}  // namespace

const char StateJournal::kWriterStopped[] = "the state journal's writer has stopped";

StateJournal::StateJournal(const std::string& path, HashManager& list)
    : StateJournal(path, list, Options()) {}

// A function try block: running out of memory anywhere in the start, the
// members' own copies included, ends in the one error that names the file.
StateJournal::StateJournal(const std::string& path, HashManager& list, Options options) try
    : m_path(resolvedPath(path)),
      m_dir(dirOf(m_path)),
      m_list(list),
      m_options(options),
      m_mutex("StateJournal::m_mutex"),
      m_work("StateJournal::m_work", &m_mutex),
      m_done("StateJournal::m_done", &m_mutex) {
  try {
    // The link's directory and its target's: either could be swapped.
    checkDirectory(path);
    if (m_path != path) {
      checkDirectory(m_path);
      logInfo("StateJournal: the state file %s is a link: the state is kept in %s", path.c_str(), m_path.c_str());
    }
    load();
    m_compactAfter = m_options.compactFloor;
    if (!m_writer.start([this] { writerRun(); })) {
      throw Error(std::string("StateJournal: cannot start the writer thread: ") +
                  std::generic_category().message(m_writer.startError()));
    }
  } catch (...) {
    if (m_fd >= 0) ::close(m_fd);  // and with it the lock
    throw;
  }
} catch (const std::bad_alloc&) {
  throw Error("StateJournal: not enough memory to load the state file " + path);
}

StateJournal::~StateJournal() { shutDown(); }

void StateJournal::close() {
  uint64_t last;
  {
    Mutex::Holder hold(m_mutex);
    last = m_recordedSeq;
  }
  if (last > 0) waitDurable(last);
  shutDown();
}

void StateJournal::shutDown() {
  {
    Mutex::Holder hold(m_mutex);
    m_closing = true;
    m_work.signal();
  }
  m_writer.join();
  if (m_compactor) m_compactor->join();
  int fd;
  bool dirty, dirPending;
  uint64_t end;
  {
    Mutex::Holder hold(m_mutex);
    fd = m_fd;
    m_fd = -1;
    dirty = m_tailDirty;
    dirPending = m_dirPending;
    end = m_end;
  }
  if (fd >= 0) {
    // A last try to take failed changes off the file before the next start
    // reads them, and to make a compaction's rename stand.
    if (dirty) cutBack(fd, end);
    if (dirPending) syncDir(m_dir);
    ::close(fd);
  }
}

void StateJournal::createEmpty() {
  // The header goes to a file of its own that is renamed into place, so
  // that a crash never leaves a state file without its header.
  const std::string tmp = m_path + ".new";
  Fd fd(createFresh(tmp, O_WRONLY));
  int err = fd.get() < 0 ? errno : 0;
  if (err == 0) err = writeAll(fd.get(), statefile::kHeader, strlen(statefile::kHeader), 0);
  if (err == 0 && fsync(fd.get()) != 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), m_path.c_str()) != 0) err = errno;
  if (err == 0) err = syncDir(m_dir);
  if (err != 0) {
    unlink(tmp.c_str());
    throw Error("StateJournal: cannot create the state file " + m_path + ": " + errnoString(err));
  }
  logInfo("StateJournal: created the state file %s", m_path.c_str());
}

void StateJournal::load() {
  int raw = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    createEmpty();
    raw = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
  }
  Fd fd(raw);
  if (fd.get() < 0) throw Error("StateJournal: cannot open the state file " + m_path + ": " + errnoString(errno));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK)
      throw Error("StateJournal: the state file " + m_path + " is in use by another process");
    throw Error("StateJournal: cannot lock the state file " + m_path + ": " + errnoString(err));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0)
    throw Error("StateJournal: cannot read the state file " + m_path + ": " + errnoString(errno));
  if (!S_ISREG(st.st_mode)) throw Error("StateJournal: the state file " + m_path + " is not a regular file");

  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = pread(fd.get(), &bytes[got], bytes.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("StateJournal: cannot read the state file " + m_path + ": " + errnoString(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);

  uint64_t live = 0, dead = 0;
  // The changes of a group are staged and committed at its commit record;
  // a group left open at the end is dropped with the staged set.
  std::unique_ptr<HashManager::Staged> staged;
  uint64_t groupRecords = 0;
  int64_t revision = 0, groupRevision = 0;  // the etcd revision the list holds; a group's until its commit
  // Tags that allow now refuses, written by a lorv that took them.
  uint64_t oddTags = 0;
  HwAddr firstOdd;
  statefile::ReadResult r = statefile::read(bytes, [&](const Change& c) {
    if (c.kind == Change::PUT && HwAddr::badTagByte(c.hw.getTag()) != std::string::npos && oddTags++ == 0)
      firstOdd = c.hw;
    if (c.kind == Change::BEGIN) {
      staged.reset(new HashManager::Staged(m_list));
      groupRecords = 1;
      return;
    }
    if (!staged) {
      applyChange(m_list, c, live, dead);
      if (c.kind == Change::REVISION) revision = c.revision;
      return;
    }
    ++groupRecords;
    switch (c.kind) {
      case Change::PUT: staged->put(c.hw); break;
      case Change::REMOVE: staged->remove(c.hw); break;
      case Change::CLEAR: staged->clear(); break;
      case Change::REVISION: groupRevision = c.revision; break;
      case Change::COMMIT:
        commitGroup(m_list, *staged, groupRecords, live, dead, true);
        staged.reset();
        if (groupRevision > 0) revision = groupRevision;
        groupRevision = 0;
        break;
      case Change::BEGIN: break;
    }
  });
  staged.reset();
  switch (r.status) {
    case statefile::ReadResult::NOT_STATE_FILE:
      throw Error("StateJournal: " + m_path + " is not a lorv state file (byte offset " +
                  std::to_string(r.offset) + ": " + r.what + ")");
    case statefile::ReadResult::DAMAGED:
      throw Error("StateJournal: the state file " + m_path + " is damaged at byte offset " +
                  std::to_string(r.offset) + " (" + r.what + "); not starting with a partial allow-list");
    case statefile::ReadResult::TORN_TAIL:
      // The record was cut short by a crash while it was being written, so
      // it was never synced and never acknowledged.
      if (ftruncate(fd.get(), static_cast<off_t>(r.goodEnd)) != 0 || fsync(fd.get()) != 0)
        throw Error("StateJournal: cannot cut the torn last record off " + m_path + ": " + errnoString(errno));
      if (r.uncommittedGroup)
        logMessage("StateJournal: dropped the uncommitted transaction at byte offset %s of %s",
                   std::to_string(r.offset).c_str(), m_path.c_str());
      else
        logMessage("StateJournal: dropped the torn last record at byte offset %s of %s",
                   std::to_string(r.offset).c_str(), m_path.c_str());
      break;
    case statefile::ReadResult::OK:
      break;
  }
  // Kept as they are: refusing the start would stop DHCP on an upgrade, and
  // dropping the entries or their tags would change who gets in or what
  // they boot. The line tells the operator which to replace.
  if (oddTags > 0)
    logMessage("StateJournal: the state file %s holds %s entries or records with a tag that holds a control or "
               "non-ASCII character, kept as they are (the first: %s '%s'); allow them again with a printable tag",
               m_path.c_str(), std::to_string(oddTags).c_str(), firstOdd.ascii().c_str(),
               HwAddr::escapedTag(firstOdd.getTag()).c_str());
  Mutex::Holder hold(m_mutex);  // no writer yet, but these are written under the lock alone
  m_end = r.goodEnd;
  m_fileRecords = r.records;
  m_live = live;
  m_dead = dead;
  m_revision = revision;
  m_fd = fd.release();
  logInfo("StateJournal: loaded %s entries from %s", std::to_string(live).c_str(), m_path.c_str());
}

uint64_t StateJournal::record(const Change& change) {
  Mutex::Holder hold(m_mutex);
  // The record and its change go in together or not at all (std::bad_alloc):
  // a record without its change would be written and never applied.
  const size_t before = m_buffer.size();
  m_pending.push_back(change);
  try {
    statefile::appendRecord(m_buffer, change);
  } catch (...) {
    m_buffer.resize(before);
    m_pending.pop_back();
    throw;
  }
  return ++m_recordedSeq;
}

uint64_t StateJournal::put(const HwAddr& hw) { return record(Change{Change::PUT, hw}); }
uint64_t StateJournal::remove(const HwAddr& hw) { return record(Change{Change::REMOVE, hw}); }
uint64_t StateJournal::clear() { return record(Change{Change::CLEAR, HwAddr()}); }

uint64_t StateJournal::commit(std::unique_ptr<HashManager::Staged> staged, int64_t revision, bool together) {
  // The group's records are made without the lock (a replace of the whole
  // list makes a record per entry) and joined to the buffer under it.
  std::string bytes;
  uint64_t records = 2;
  statefile::appendRecord(bytes, Change{Change::BEGIN, HwAddr()});
  staged->forEach([&](char kind, const HwAddr& hw) {
    statefile::appendRecord(bytes, Change{kindOf(kind), hw});
    ++records;
  });
  if (revision > 0) {
    Change rev{Change::REVISION, HwAddr()};
    rev.revision = revision;
    statefile::appendRecord(bytes, rev);
    ++records;
  }
  statefile::appendRecord(bytes, Change{Change::COMMIT, HwAddr()});
  Mutex::Holder hold(m_mutex);
  const size_t before = m_buffer.size();
  m_pending.push_back(Change{Change::COMMIT, HwAddr()});
  try {
    m_pendingGroups.push_back(Group{std::move(staged), records, revision, together});
    try {
      // Taken whole when nothing else waits, rather than copied.
      if (m_buffer.empty()) m_buffer.swap(bytes);
      else m_buffer += bytes;
    } catch (...) {
      m_buffer.resize(before);
      m_pendingGroups.pop_back();
      throw;
    }
  } catch (...) {
    m_pending.pop_back();
    throw;
  }
  return ++m_recordedSeq;
}

void StateJournal::applyPending(const Change& c, std::deque<Group>& groups, uint64_t& live, uint64_t& dead,
                                uint64_t& records, int64_t& revision) {
  if (c.kind != Change::COMMIT) {
    applyChange(m_list, c, live, dead);
    ++records;
    return;
  }
  Group& g = groups.front();
  commitGroup(m_list, *g.staged, g.records, live, dead, !g.together);
  if (g.revision > 0) revision = g.revision;
  records += g.records;
  groups.pop_front();  // its staged set is spent
}

void StateJournal::holdFileLocked() {
  while (m_busy) m_done.wait();
  m_busy = true;
}

void StateJournal::releaseFileLocked() {
  m_busy = false;
  m_done.broadcast();
  m_work.signal();
}

void StateJournal::waitDurable(uint64_t seq) {
  Mutex::Holder hold(m_mutex);
  if (seq > m_wanted) {
    m_wanted = seq;
    m_work.signal();
  }
  while (m_decidedSeq < seq && !m_writerGone) m_done.wait();
}

void StateJournal::writerRun() {
  pthread_setname_np(pthread_self(), "lorv-journal");  // for operators (top -H)
  if (runCatching("StateJournal writer", [this] { writeBatches(); })) return;
  {
    Mutex::Holder hold(m_mutex);
    // Whatever was not decided fails, and so does every later change: none
    // is told recorded that might not be. The bytes past the good end go
    // when the file is closed, and the file is free for a compaction.
    m_writerGone = true;
    m_goneAfter = m_decidedSeq;
    m_decidedSeq = m_recordedSeq;
    m_tailDirty = true;
    m_busy = false;
    m_done.broadcast();
  }
  if (m_options.writerStopped) m_options.writerStopped();
}

void StateJournal::writeBatches() {
  // Syncs only when someone waits for it: the changes recorded meanwhile
  // (by every connection) join the batch.
  Mutex::Holder hold(m_mutex);
  for (;;) {
    // Wakes every two seconds when idle, so that the watchdog can tell an
    // idle writer from a stuck one (ProgressMark.h).
    while (!m_closing && (m_wanted <= m_decidedSeq || m_busy)) {
      m_writerProgress.mark();
      m_work.waitFor(2000);
    }
    m_writerProgress.mark();
    if (m_closing) return;
    syncBatchLocked();
    if (claimCompactionLocked()) {
      Unlocked unlocked(m_mutex);
      startCompaction();
    }
  }
}

void StateJournal::syncBatchLocked() {
  m_busy = true;
  // The two pairs of buffers trade places batch after batch, so that their
  // memory is reused rather than allocated anew for every batch.
  std::string& bytes = m_writing;
  std::vector<Change>& batch = m_applying;
  bytes.clear();
  batch.clear();
  bytes.swap(m_buffer);
  batch.swap(m_pending);
  std::deque<Group>& groups = m_applyingGroups;
  groups.clear();
  groups.swap(m_pendingGroups);
  const uint64_t first = m_decidedSeq + 1;
  const uint64_t last = m_recordedSeq;
  const uint64_t end = m_end;
  const int fd = m_fd;
  bool dirty = m_tailDirty;
  bool dirPending = m_dirPending;
  uint64_t live = m_live, dead = m_dead;
  int64_t revision = m_revision;
  int err = 0;
  bool refused = false;  // an earlier failure's bytes could not be cut off
  size_t applied = 0;    // changes of the batch in the list
  uint64_t appliedRecords = 0;  // their records (a group has several)
  uint64_t keep = end;   // the good part of the file afterwards
  int cutErr = 0;        // why the bytes of failed changes could not be cut off
  {
    Unlocked unlocked(m_mutex);
    if (dirty) {
      // Until the bytes of a failed batch are durably off the file, nothing
      // is written after them: a crash would bring them back.
      err = cutBack(fd, end);
      if (err == 0) dirty = false;
      else refused = true;
    }
    if (err == 0) err = writeAll(fd, bytes.data(), bytes.size(), end);
    if (err == 0 && fdatasync(fd) != 0) err = errno;
    if (err == 0 && dirPending) {
      err = syncDir(m_dir);
      dirPending = err != 0;
    }
    if (err == 0) {
      try {
        for (; applied < batch.size(); ++applied) applyPending(batch[applied], groups, live, dead, appliedRecords, revision);
      } catch (const std::bad_alloc&) {
        // This change, and those after it in the batch, fail: the list
        // holds the ones before it, and the file is cut back to them. A
        // group fails whole.
        err = ENOMEM;
      }
    }
    // The staged sets of groups that failed are freed here, not under the lock.
    groups.clear();
    keep = end + (applied == batch.size() ? bytes.size() : statefile::recordsLength(bytes, appliedRecords));
    if (err != 0 && !refused) {
      // Whatever part of the failed changes reached the file goes again, and
      // durably so before they are told that they failed, so that the file
      // holds exactly the changes that were applied.
      cutErr = cutBack(fd, keep);
      if (cutErr != 0) {
        dirty = true;
        refused = true;
      }
    }
  }
  if (cutErr != 0 && !m_refusing)
    logMessage("StateJournal: cannot cut unrecorded changes off %s: %s; refusing every change until one is "
               "recorded cleanly",
               m_path.c_str(), errnoString(cutErr).c_str());
  m_tailDirty = dirty;
  m_dirPending = dirPending;
  m_end = keep;
  m_fileRecords += appliedRecords;
  m_live = live;
  m_dead = dead;
  m_revision = revision;
  if (err == 0) {
    if (m_failing) logInfo("StateJournal: changes are recorded in %s again", m_path.c_str());
    m_failing = false;
    m_refusing = false;
  } else {
    if (refused) m_refusing = true;
    std::string reason = errnoString(err);
    if (!m_failing) logMessage("StateJournal: cannot record changes in %s: %s", m_path.c_str(), reason.c_str());
    m_failing = true;
    const uint64_t failedFirst = first + applied;
    if (!m_failures.empty() && m_failures.back().last + 1 == failedFirst && m_failures.back().reason == reason)
      m_failures.back().last = last;
    else
      m_failures.push_back(Failure{failedFirst, last, reason, 0});
  }
  m_decidedSeq = last;
  releaseFileLocked();
}

bool StateJournal::failedBetween(uint64_t first, uint64_t last) const {
  Mutex::Holder hold(m_mutex);
  if (m_writerGone && last > m_goneAfter) return true;
  for (auto it = m_failures.rbegin(); it != m_failures.rend(); ++it) {
    if (it->last < first) break;
    if (it->first <= last) return true;
  }
  return false;
}

std::string StateJournal::failure(uint64_t seq) const {
  Mutex::Holder hold(m_mutex);
  if (m_writerGone && seq > m_goneAfter) return kWriterStopped;
  for (auto it = m_failures.rbegin(); it != m_failures.rend(); ++it) {
    if (seq > it->last) break;
    if (seq >= it->first) return it->reason;
  }
  return std::string();
}

std::string StateJournal::takeFailure(uint64_t seq) {
  Mutex::Holder hold(m_mutex);
  if (m_writerGone && seq > m_goneAfter) return kWriterStopped;
  for (auto it = m_failures.rbegin(); it != m_failures.rend(); ++it) {
    if (seq > it->last) break;
    if (seq < it->first) continue;
    std::string reason = it->reason;
    if (++it->taken > it->last - it->first) m_failures.erase(std::next(it).base());
    return reason;
  }
  return std::string();
}

size_t StateJournal::failureRuns() const {
  Mutex::Holder hold(m_mutex);
  return m_failures.size();
}

bool StateJournal::claimCompactionLocked() {
  if (m_compacting || m_fileRecords <= m_compactAfter) return false;
  // Records carry more bytes than snapshot lines, so the count of records
  // alone would let churn grow the file to some four times a snapshot; with
  // dead records at half the live entries it stays near twice one, and a
  // load of new entries (nothing dead) is never compacted.
  if (m_fileRecords <= 2 * m_live && 2 * m_dead <= m_live) return false;
  m_compacting = true;
  return true;
}

void StateJournal::startCompaction() {
  // Called by the writer thread only. The previous compaction thread has
  // cleared m_compacting as its last step, so this join returns at once.
  if (m_compactor) m_compactor->join();
  std::string whyNot;
  try {
    m_compactor.reset(new Thread("StateJournal compaction"));
    if (!m_compactor->start([this] { compact(); })) whyNot = std::generic_category().message(m_compactor->startError());
  } catch (const std::exception& e) {
    whyNot = e.what();
  }
  if (!whyNot.empty()) {
    // Out of threads or memory: the file grows until a later try succeeds.
    {
      Mutex::Holder hold(m_mutex);
      m_compactAfter = m_fileRecords + m_options.compactFloor;
      m_compacting = false;
      m_done.broadcast();  // for waitForCompaction()
    }
    logMessage("StateJournal: cannot start a compaction: %s", whyNot.c_str());
  }
}

void StateJournal::compact() {
  if (runCatching("StateJournal compaction", [this] { compactOnce(); })) return;
  // A compaction that could not finish is tried again later, as after any
  // failure: the state file is as it was, and the file is free again.
  unlink((m_path + ".compact").c_str());
  Mutex::Holder hold(m_mutex);
  if (m_compactionHolds) releaseFileLocked();
  m_compactionHolds = false;
  m_compactAfter = m_fileRecords + m_options.compactFloor;
  m_compacting = false;
  m_done.broadcast();
}

void StateJournal::compactOnce() {
  const std::string tmp = m_path + ".compact";
  uint64_t cutEnd, cutRecords, cutDead;
  int64_t cutRevision;
  int src;  // only this thread replaces m_fd, so it stays valid until then
  {
    // Every record before the cut has been applied (m_end moves only after
    // its batch is in the list). The snapshot may also show later changes;
    // their records follow the cut and are copied after it, and replaying a
    // put or remove over a state that already has it changes nothing.
    Mutex::Holder hold(m_mutex);
    cutEnd = m_end;
    cutRecords = m_fileRecords;
    cutDead = m_dead;
    cutRevision = m_revision;
    src = m_fd;
  }
  int err = 0;
  bool holding = false;
  bool dirPending = false;
  uint64_t size = 0;
  Fd fd(createFresh(tmp, O_RDWR));
  if (fd.get() < 0) err = errno;
  if (err == 0 && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) err = errno;
  if (err == 0) {
    std::string out = statefile::kHeader;
    // Copied and written a piece at a time, so that a compaction never
    // holds a second copy of the list in memory.
    HashManager::Listing listing(m_list, -1);
    AddrList entries;
    bool more = true;
    while (more && err == 0) {
      more = listing.next(entries, kSnapshotPiece);
      // Commits went past the walk and ended it: the snapshot would miss
      // entries, so this compaction fails and a later one tries again.
      if (listing.ended()) {
        err = EAGAIN;
        break;
      }
      statefile::appendSnapshot(out, entries.data(), entries.size());
      // The header goes with the first piece, also when the list is empty.
      if (out.empty()) continue;
      err = writeAll(fd.get(), out.data(), out.size(), size);
      size += out.size();
      out.clear();
      entries.clear();
    }
  }
  // The revision the records before the cut brought the list to: the
  // snapshot holds at least their changes, and a later revision record
  // among those copied after it has the last word.
  const bool withRevision = cutRevision > 0;
  if (err == 0 && withRevision) {
    std::string rec;
    Change rev{Change::REVISION, HwAddr()};
    rev.revision = cutRevision;
    statefile::appendRecord(rec, rev);
    err = writeAll(fd.get(), rec.data(), rec.size(), size);
    size += rec.size();
  }
  // Records written meanwhile are copied and synced in rounds while changes
  // go on, until what is left is small; only that last part is copied and
  // synced while the file is held.
  uint64_t copied = cutEnd;
  for (int round = 0; round < 8 && err == 0; ++round) {
    uint64_t target;
    {
      Mutex::Holder hold(m_mutex);
      target = m_end;
    }
    if (round > 0 && target - copied < kSmallCatchUp) break;
    err = copyRange(src, copied, target, fd.get(), size);
    size += target - copied;
    copied = target;
    if (err == 0 && fdatasync(fd.get()) != 0) err = errno;
  }
  if (err == 0) {
    Mutex::Holder hold(m_mutex);
    holdFileLocked();
    holding = true;
    m_compactionHolds = true;
    const uint64_t end = m_end;
    {
      Unlocked unlocked(m_mutex);
      err = copyRange(src, copied, end, fd.get(), size);
      size += end - copied;
      copied = end;
      if (err == 0 && fdatasync(fd.get()) != 0) err = errno;
      if (err == 0 && rename(tmp.c_str(), m_path.c_str()) != 0) err = errno;
      // The rename stands once the directory is synced. The new file holds
      // everything, so it is used even if that fails; the sync is then
      // retried before any later change is acknowledged.
      if (err == 0 && syncDir(m_dir) != 0) dirPending = true;
    }
    if (err == 0) {
      ::close(src);
      m_fd = fd.release();
      m_end = size;
      m_tailDirty = false;
      m_fileRecords -= cutRecords;
      m_dead -= cutDead;
      if (withRevision) {
        ++m_fileRecords;
        ++m_dead;
      }
      m_dirPending = dirPending;
      ++m_compactions;
      logInfo("StateJournal: compacted %s to %s bytes", m_path.c_str(), std::to_string(size).c_str());
    }
  }
  if (err != 0) {
    unlink(tmp.c_str());
    logMessage("StateJournal: compaction of %s failed: %s", m_path.c_str(), errnoString(err).c_str());
  }
  // The copy of the list was freed into this thread's heap, which the
  // allocator would otherwise keep for good.
  lorv::returnFreeMemory();
  Mutex::Holder hold(m_mutex);
  if (holding) releaseFileLocked();
  m_compactionHolds = false;
  // After a failure, try again only once as many records again have come.
  m_compactAfter = err != 0 ? m_fileRecords + m_options.compactFloor : m_options.compactFloor;
  m_compacting = false;
  m_done.broadcast();
}

void StateJournal::waitForCompaction() {
  Mutex::Holder hold(m_mutex);
  while (m_compacting) m_done.wait();
}

uint64_t StateJournal::journalRecords() const {
  Mutex::Holder hold(m_mutex);
  return m_fileRecords;
}

uint64_t StateJournal::liveEntries() const {
  Mutex::Holder hold(m_mutex);
  return m_live;
}

uint64_t StateJournal::compactions() const {
  Mutex::Holder hold(m_mutex);
  return m_compactions;
}

int64_t StateJournal::revision() const {
  Mutex::Holder hold(m_mutex);
  return m_revision;
}

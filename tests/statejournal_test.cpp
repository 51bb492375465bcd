// StateJournal on a real file in a scratch directory: changes reach the list
// only through waitDurable and in record order; a journal reopened after
// many connections changed the same addresses at once, or after compactions
// that ran while changes went on, gives back exactly the list it had; files
// that cannot be used refuse with the path (and the offset); a compaction of
// an empty list, a link as the path, a torn tail of zeros; and the failures
// of a bad day, injected: syncs and truncates that fail, memory that runs out
// while a batch is applied or while the file loads.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HashManager.h"
#include "ReplacedAllocator.h"
#include "StateJournal.h"

// --- Injected failures ---------------------------------------------------------
// This binary's own fdatasync, ftruncate and pwrite come first in symbol
// lookup, so the journal's calls pass through them; each forwards to the C
// library's unless a failure is armed. Likewise its operator new fails one
// allocation when armed: on any thread but the arming one (the journal's
// writer), or the n-th one on the arming thread.
namespace inject {
std::atomic<int> syncFailures{0};      // the next so many fdatasync calls fail (EIO)
std::atomic<int> truncateFailures{0};  // the next so many ftruncate calls fail (EIO)
std::atomic<int> writes{0};            // pwrite calls seen
std::atomic<bool> recording{false};
std::mutex callsMutex;
std::string calls;  // while recording: "sync-fail truncate sync ..." in call order

std::atomic<bool> allocFailArmed{false};
std::atomic<bool> allocOnArmingThread{false};
std::atomic<long> allocCountdown{0};
pthread_t armingThread;

void note(const char* what) {
  if (!recording.load()) return;
  std::lock_guard<std::mutex> lock(callsMutex);
  calls += what;
  calls += ' ';
}

// Whether this allocation is the one to fail.
bool failThisAllocation() {
  if (!allocFailArmed.load(std::memory_order_relaxed)) return false;
  bool mine = pthread_equal(pthread_self(), armingThread);
  if (allocOnArmingThread.load()) {
    if (!mine || --allocCountdown > 0) return false;
  } else if (mine) {
    return false;
  }
  return allocFailArmed.exchange(false);
}

// Fails one allocation of another thread from now on.
void failAllocationElsewhere() {
  armingThread = pthread_self();
  allocOnArmingThread = false;
  allocFailArmed = true;
}

// Fails the n-th allocation of this thread from now on.
void failAllocationHere(long n) {
  armingThread = pthread_self();
  allocCountdown = n;
  allocOnArmingThread = true;
  allocFailArmed = true;
}

void disarm() { allocFailArmed = false; }
}  // namespace inject

bool allocationFails() { return inject::failThisAllocation(); }

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  if (inject::syncFailures.load() > 0 && inject::syncFailures.fetch_sub(1) > 0) {
    inject::note("sync-fail");
    errno = EIO;
    return -1;
  }
  int r = real(fd);
  inject::note(r == 0 ? "sync" : "sync-fail");
  return r;
}

extern "C" int ftruncate(int fd, off_t length) {
  static auto real = reinterpret_cast<int (*)(int, off_t)>(dlsym(RTLD_NEXT, "ftruncate"));
  if (inject::truncateFailures.load() > 0 && inject::truncateFailures.fetch_sub(1) > 0) {
    inject::note("truncate-fail");
    errno = EIO;
    return -1;
  }
  int r = real(fd, length);
  inject::note(r == 0 ? "truncate" : "truncate-fail");
  return r;
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite"));
  ++inject::writes;
  return real(fd, buf, n, offset);
}


namespace {

class StateJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lorv-journal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_path = m_dir + "/allow.state";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string m_dir;
  std::string m_path;
};

std::string fileBytes(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::trunc);
  out << bytes;
}

std::string hexAddr(int i) {
  char text[32];
  snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
  return text;
}

HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

std::map<std::string, std::string> contents(const HashManager& list) {
  AddrList all;
  HashManager::Listing listing(list, -1);
  while (listing.next(all, 256)) {
  }
  std::map<std::string, std::string> out;
  for (const HwAddr& hw : all) out[hw.ascii()] = hw.getTag();
  return out;
}

std::map<std::string, std::string> reopened(const std::string& path) {
  HashManager list(1);
  StateJournal journal(path, list);
  return contents(list);
}

std::string errorOf(const std::string& path) {
  HashManager list(1);
  try {
    StateJournal journal(path, list);
  } catch (const StateJournal::Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(StateJournalTest, ChangesReachTheListOnceDurableAndSurviveAReopen) {
  HashManager list(1);
  {
    StateJournal journal(m_path, list);
    uint64_t a = journal.put(addr("00:1a:2b:3c:4d:5e", "boot1"));
    journal.put(addr("0a"));
    uint64_t c = journal.remove(addr("0a"));
    EXPECT_FALSE(list.exists(addr("00:1a:2b:3c:4d:5e"))) << "visible before it is on disk";
    journal.waitDurable(c);
    EXPECT_TRUE(list.exists(addr("00:1a:2b:3c:4d:5e")));
    EXPECT_FALSE(list.exists(addr("0a")));
    EXPECT_EQ(journal.failure(a), "");
    EXPECT_EQ(journal.liveEntries(), 1u);
    journal.waitDurable(journal.clear());
    journal.waitDurable(journal.put(addr("11:22", "t")));
  }
  std::map<std::string, std::string> want = {{"11:22", "t"}};
  EXPECT_EQ(contents(list), want);
  EXPECT_EQ(reopened(m_path), want);
}

// Many threads change one small set of addresses at once; whatever order the
// journal chose, the file replays to the list that was built in memory.
TEST_F(StateJournalTest, ConcurrentChangesReplayInTheOrderTheyWereApplied) {
  HashManager list(1);
  StateJournal::Options options;
  options.compactFloor = 2000;  // compactions run during the churn as well
  {
    StateJournal journal(m_path, list, options);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&journal, t] {
        std::mt19937 rng(t);
        for (int batch = 0; batch < 200; ++batch) {
          uint64_t last = 0;
          for (int i = 0; i < 1 + static_cast<int>(rng() % 50); ++i) {
            char text[32];
            snprintf(text, sizeof text, "02:00:00:00:00:%02X", static_cast<unsigned>(rng() % 40));
            std::string tag = "t" + std::to_string(t) + "b" + std::to_string(batch);
            last = rng() % 3 == 0 ? journal.remove(addr(text)) : journal.put(addr(text, tag.c_str()));
          }
          journal.waitDurable(last);
          EXPECT_EQ(journal.failure(last), "");
        }
      });
    }
    for (std::thread& th : threads) th.join();
    journal.waitForCompaction();
    EXPECT_GT(journal.compactions(), 0u);
    EXPECT_EQ(journal.liveEntries(), contents(list).size());
  }
  EXPECT_FALSE(contents(list).empty());
  EXPECT_EQ(reopened(m_path), contents(list));
}

TEST_F(StateJournalTest, CompactionKeepsTheListAndShrinksTheFile) {
  HashManager list(1);
  StateJournal::Options options;
  options.compactFloor = 1000;
  {
    StateJournal journal(m_path, list, options);
    uint64_t last = 0;
    for (int i = 0; i < 20000; ++i) {
      char text[32];
      snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (i % 300) >> 8, (i % 300) & 0xff);
      last = i % 7 == 0 ? journal.remove(addr(text)) : journal.put(addr(text, std::to_string(i).c_str()));
      if (i % 100 == 99) journal.waitDurable(last);
    }
    journal.waitDurable(last);
    journal.waitForCompaction();
    EXPECT_GT(journal.compactions(), 0u);
    EXPECT_LT(journal.journalRecords(), 2 * options.compactFloor + 2 * journal.liveEntries() + 100);
  }
  struct stat st;
  ASSERT_EQ(stat(m_path.c_str(), &st), 0);
  // 20 000 records would take some 600 kB.
  EXPECT_LT(st.st_size, 150000);
  EXPECT_EQ(access((m_path + ".compact").c_str(), F_OK), -1) << "the temporary file was left behind";
  EXPECT_EQ(reopened(m_path), contents(list));
}

TEST_F(StateJournalTest, UnusableFilesRefuseWithPathAndOffset) {
  // A second journal on the same file while the first holds it.
  {
    HashManager list(1);
    StateJournal first(m_path, list);
    EXPECT_EQ(errorOf(m_path), "StateJournal: the state file " + m_path + " is in use by another process");
  }
  std::string good;
  {
    HashManager list(1);
    StateJournal journal(m_path, list);
    uint64_t last = 0;
    for (int i = 0; i < 10; ++i) last = journal.put(addr("1" + std::to_string(i)));
    journal.waitDurable(last);
  }
  {
    std::ifstream in(m_path);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto write = [this](const std::string& bytes) {
    std::ofstream out(m_path, std::ios::trunc);
    out << bytes;
  };
  std::string damaged = good;
  // Header 15 bytes, then records of 17 ("J" 2 8 " " "+ 10" "\n").
  damaged[15 + 17 + 5] ^= 1;  // inside the second record
  write(damaged);
  EXPECT_EQ(errorOf(m_path), "StateJournal: the state file " + m_path +
                                 " is damaged at byte offset 32 (record checksum mismatch); not starting with a "
                                 "partial allow-list");
  write("00:11:22:33:44:55\n");
  EXPECT_EQ(errorOf(m_path), "StateJournal: " + m_path + " is not a lorv state file (byte offset 0: no lorv state header)");
  EXPECT_EQ(errorOf(m_dir + "/missing/allow.state"),
            "StateJournal: cannot create the state file " + m_dir + "/missing/allow.state: No such file or directory");
  ASSERT_EQ(mkdir((m_dir + "/dir").c_str(), 0700), 0);
  EXPECT_EQ(errorOf(m_dir + "/dir"), "StateJournal: cannot open the state file " + m_dir + "/dir: Is a directory");

  // A torn tail is cut off and the rest kept.
  write(good.substr(0, good.size() - 3));
  std::map<std::string, std::string> list = reopened(m_path);
  EXPECT_EQ(list.size(), 9u);
  EXPECT_EQ(list.count("19"), 0u);
}

// After a clear the list is empty and the journal long: its compaction
// writes a file of just the header, which later changes extend and a restart
// reads.
TEST_F(StateJournalTest, ACompactionToAnEmptyListKeepsAStateFile) {
  HashManager list(1);
  StateJournal::Options options;
  options.compactFloor = 100;
  {
    StateJournal journal(m_path, list, options);
    uint64_t last = 0;
    for (int i = 0; i < 300; ++i) last = journal.put(addr(hexAddr(i), "t"));
    journal.waitDurable(last);
    journal.waitDurable(journal.clear());
    journal.waitForCompaction();
    ASSERT_EQ(journal.compactions(), 1u);
    EXPECT_EQ(fileBytes(m_path), statefile::kHeader);
    journal.waitDurable(journal.put(addr("0a", "after")));
  }
  std::map<std::string, std::string> want = {{"0A", "after"}};
  EXPECT_EQ(reopened(m_path), want);
  {
    HashManager again(1);
    StateJournal journal(m_path, again, options);
    journal.waitDurable(journal.put(addr("0b")));
  }
  want["0B"] = "";
  EXPECT_EQ(reopened(m_path), want);
}

// A power cut during a multi-page append: the last record cut inside its
// head and zeros to the page end. The tail is cut off at the record before
// anything new is written after it.
TEST_F(StateJournalTest, ATornTailOfZerosIsCutBeforeNewRecords) {
  {
    HashManager list(1);
    StateJournal journal(m_path, list);
    uint64_t last = 0;
    for (int i = 0; i < 20; ++i) last = journal.put(addr(hexAddr(i)));
    journal.waitDurable(last);
  }
  std::string good = fileBytes(m_path);
  const size_t lastStart = good.rfind('J');
  std::string torn = good.substr(0, lastStart + 10);
  torn.resize(4096, '\0');
  writeFile(m_path, torn);
  {
    HashManager list(1);
    StateJournal journal(m_path, list);
    EXPECT_EQ(list.count(6), 19u);
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), lastStart) << "the torn tail was not cut off";
    journal.waitDurable(journal.put(addr("0a", "new")));
  }
  std::map<std::string, std::string> list = reopened(m_path);
  EXPECT_EQ(list.size(), 20u);
  EXPECT_EQ(list.count(hexAddr(19)), 0u);
  EXPECT_EQ(list["0A"], "new");
}

// A state path that is a symbolic link: the file is created, compacted and
// renamed beside the link's target, and the link stays.
TEST_F(StateJournalTest, ALinkedPathKeepsTheStateInItsTarget) {
  ASSERT_EQ(mkdir((m_dir + "/real").c_str(), 0700), 0);
  const std::string target = m_dir + "/real/allow.state";
  struct Case {
    const char* what;
    bool targetExists;
  };
  for (const Case& c : {Case{"a link to a state file", true}, Case{"a link to a file yet to be made", false}}) {
    const std::string link = m_dir + "/link.state";
    unlink(link.c_str());
    unlink(target.c_str());
    if (c.targetExists) {
      HashManager list(1);
      StateJournal journal(target, list);
      journal.waitDurable(journal.put(addr("0a", "before")));
    }
    ASSERT_EQ(symlink("real/allow.state", link.c_str()), 0);
    HashManager list(1);
    StateJournal::Options options;
    options.compactFloor = 100;
    {
      ::testing::internal::CaptureStderr();
      StateJournal journal(link, list, options);
      std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(log.find("StateJournal: the state file " + link + " is a link: the state is kept in " + target),
                std::string::npos)
          << c.what << ": " << log;
      uint64_t last = 0;
      for (int i = 0; i < 400; ++i) last = i % 2 ? journal.remove(addr(hexAddr(i / 2))) : journal.put(addr(hexAddr(i / 2)));
      journal.waitDurable(last);
      journal.waitDurable(journal.put(addr("0b", "after")));
      journal.waitForCompaction();
      EXPECT_GT(journal.compactions(), 0u) << c.what;
    }
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what << ": the link was replaced by a file";
    ASSERT_EQ(lstat(target.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(access((target + ".compact").c_str(), F_OK), -1) << c.what;
    EXPECT_EQ(access((link + ".compact").c_str(), F_OK), -1) << c.what;
    EXPECT_EQ(reopened(target), contents(list)) << c.what;
    EXPECT_EQ(contents(list).count("0B"), 1u) << c.what;
    EXPECT_EQ(contents(list).count("0A"), c.targetExists ? 1u : 0u) << c.what;
  }
}

// Whatever stands at the name of a file made beside the state file (a
// leftover, or a link or a second name of another file that root or a
// mistake put there) is replaced, never written through: the file it leads
// to keeps its bytes, and the state stays in a file of its own.
TEST_F(StateJournalTest, FilesMadeBesideTheStateFileNeverWriteThroughWhatStandsAtTheirName) {
  const std::string victim = m_dir + "/victim";
  const std::string victimBytes = "root's own file\n";
  struct Case {
    const char* what;
    const char* suffix;  // the file made: .new at the first start, .compact at a compaction
    bool hardLink;       // a second name of the victim rather than a symbolic link to it
  };
  const Case cases[] = {
      {"a symbolic link at FILE.new", ".new", false},
      {"a second name of another file at FILE.new", ".new", true},
      {"a symbolic link at FILE.compact", ".compact", false},
      {"a second name of another file at FILE.compact", ".compact", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(m_path.c_str());
    unlink((m_path + c.suffix).c_str());
    writeFile(victim, victimBytes);
    const bool compaction = strcmp(c.suffix, ".compact") == 0;
    if (compaction) reopened(m_path);  // the state file exists before the name is taken
    const std::string planted = m_path + c.suffix;
    ASSERT_EQ(c.hardLink ? link(victim.c_str(), planted.c_str()) : symlink(victim.c_str(), planted.c_str()), 0);
    HashManager list(1);
    StateJournal::Options options;
    options.compactFloor = 100;
    {
      StateJournal journal(m_path, list, options);
      uint64_t last = 0;
      for (int i = 0; i < 400; ++i) last = journal.put(addr("0a", i % 2 ? "odd" : "even"));
      journal.waitDurable(last);
      journal.waitForCompaction();
      if (compaction) {
        EXPECT_GE(journal.compactions(), 1u);
      }
    }
    EXPECT_EQ(fileBytes(victim), victimBytes);
    struct stat st;
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the second name still stands";
    EXPECT_EQ(access(planted.c_str(), F_OK), -1);
    EXPECT_EQ(reopened(m_path), (std::map<std::string, std::string>{{"0A", "odd"}}));
  }
}

// A file from a lorv that took tags with control bytes loads whole (the
// entries admitted devices before), but not silently: one line names how
// many there are and the first, escaped.
TEST_F(StateJournalTest, TagsWithControlBytesLoadAsTheyAreWithALineThatNamesThem) {
  std::string bytes = statefile::kHeader;
  const HwAddr snapshot[] = {addr("0a", "a\x1b[2J"), addr("0c", "plain")};
  statefile::appendSnapshot(bytes, snapshot, 2);
  statefile::appendRecord(bytes, statefile::Change{statefile::Change::PUT, addr("0b", "\x01\x7f\xc3\xa9")});
  writeFile(m_path, bytes);
  ::testing::internal::CaptureStderr();
  std::map<std::string, std::string> list = reopened(m_path);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(list, (std::map<std::string, std::string>{{"0A", "a\x1b[2J"}, {"0B", "\x01\x7f\xc3\xa9"}, {"0C", "plain"}}));
  EXPECT_NE(log.find("StateJournal: the state file " + m_path +
                     " holds 2 entries or records with a tag that holds a control or non-ASCII character, kept as "
                     "they are (the first: 0A 'a\\x1b[2J'); allow them again with a printable tag\n"),
            std::string::npos)
      << log;
  // A file without such tags says nothing of them.
  unlink(m_path.c_str());
  writeFile(m_path, std::string(statefile::kHeader));
  ::testing::internal::CaptureStderr();
  reopened(m_path);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("control or non-ASCII"), std::string::npos) << log;
}

// A state file lives where nobody but root can put a file or a link: its
// directory (and a link's target's), and those above it but for sticky ones.
TEST_F(StateJournalTest, DirectoriesOthersMayWriteAreRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* what;
    std::string dir;  // made under the scratch directory with this mode
    mode_t mode;
    std::string path;     // the state path given
    std::string linkTo;   // when set, path is made a link to this
    std::string refused;  // the directory the refusal names; empty: accepted
    std::string named;    // the state file it names
  };
  const std::string d = m_dir;
  const Case cases[] = {
      {"a directory everyone may write", "/w", 0777, d + "/w/s", "", d + "/w", d + "/w/s"},
      {"a sticky one, as /tmp is", "/t", 01777, d + "/t/s", "", d + "/t", d + "/t/s"},
      {"one its group may write", "/g", 0770, d + "/g/s", "", d + "/g", d + "/g/s"},
      {"a root-only one below a sticky one", "/t/ok", 0700, d + "/t/ok/s", "", "", ""},
      {"a root-only one below one everyone may write", "/w/in", 0700, d + "/w/in/s", "", d + "/w", d + "/w/in/s"},
      {"a link in a root-only directory to a sticky one", "/r", 0700, d + "/r/s", d + "/t/s", d + "/t", d + "/t/s"},
      {"a link in a sticky directory to a root-only one", "/r2", 0700, d + "/t/l", d + "/r2/s", d + "/t", d + "/t/l"},
      {"a root-only directory", "/r3", 0700, d + "/r3/s", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkdir((d + c.dir).c_str(), 0700), 0);
    ASSERT_EQ(chmod((d + c.dir).c_str(), c.mode), 0);
    if (!c.linkTo.empty()) {
      ASSERT_EQ(symlink(c.linkTo.c_str(), c.path.c_str()), 0);
    }
    const std::string target = c.linkTo.empty() ? c.path : c.linkTo;
    if (c.refused.empty()) {
      EXPECT_EQ(errorOf(c.path), "");
      EXPECT_EQ(access(target.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(errorOf(c.path), "StateJournal: the state directory " + c.refused +
                                     " can be written by users other than root: refusing to keep the state file " +
                                     c.named + " there");
      EXPECT_EQ(access(target.c_str(), F_OK), -1);
      EXPECT_EQ(access((target + ".new").c_str(), F_OK), -1);
    }
  }
}

// A batch whose write or sync fails is cut off the file, and that cut is
// synced before its changes are failed: otherwise a crash could bring them
// back. If the cut cannot be made durable, the journal refuses every change,
// writing nothing, until a batch is recorded cleanly again, and says so once.
TEST_F(StateJournalTest, AFailedBatchIsCutOffDurablyOrTheJournalRefuses) {
  struct Case {
    const char* what;
    int syncFailures, truncateFailures;
    bool secondRefused;  // the second batch is refused, and writes nothing
  };
  const Case cases[] = {
      {"a failed sync", 1, 0, false},
      {"a failed sync, and the cut's sync fails too", 3, 0, true},
      {"a failed sync, and the cut fails twice", 1, 2, true},
  };
  for (const Case& c : cases) {
    unlink(m_path.c_str());
    HashManager list(1);
    ::testing::internal::CaptureStderr();
    {
      StateJournal journal(m_path, list);
      journal.waitDurable(journal.put(addr("01", "kept")));
      const std::string before = fileBytes(m_path);
      inject::syncFailures = c.syncFailures;
      inject::truncateFailures = c.truncateFailures;
      {
        std::lock_guard<std::mutex> lock(inject::callsMutex);
        inject::calls.clear();
      }
      inject::recording = true;
      uint64_t first = journal.put(addr("02", "refused"));
      journal.waitDurable(first);
      inject::recording = false;
      EXPECT_EQ(journal.failure(first), "Input/output error") << c.what;
      std::string calls;
      {
        std::lock_guard<std::mutex> lock(inject::callsMutex);
        calls = inject::calls;
      }
      bool cutDurably = calls.find("truncate sync ") != std::string::npos;
      if (!c.secondRefused) {
        EXPECT_TRUE(cutDurably) << c.what << ": the cut was not synced before the failure was told: " << calls;
      }
      // With the truncate failing, the failed change's bytes stay behind
      // (and are cut off before anything is written after them).
      const std::string afterFirst = fileBytes(m_path);
      if (c.truncateFailures == 0) {
        EXPECT_EQ(afterFirst, before) << c.what;
      }

      int writesBefore = inject::writes;
      uint64_t second = journal.put(addr("03", "second"));
      journal.waitDurable(second);
      if (c.secondRefused) {
        EXPECT_EQ(journal.failure(second), "Input/output error") << c.what;
        EXPECT_EQ(inject::writes.load(), writesBefore) << c.what << ": a refused batch was written";
        EXPECT_EQ(fileBytes(m_path), afterFirst) << c.what;
      } else {
        EXPECT_EQ(journal.failure(second), "") << c.what;
      }
      EXPECT_TRUE(inject::syncFailures.load() <= 0 && inject::truncateFailures.load() <= 0)
          << c.what << ": the injected failures were not all met";
      uint64_t third = journal.put(addr("04", "third"));
      journal.waitDurable(third);
      EXPECT_EQ(journal.failure(third), "") << c.what;
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    auto count = [&log](const std::string& what) {
      size_t n = 0;
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("StateJournal: cannot record changes in " + m_path + ": Input/output error"), 1u) << c.what << log;
    EXPECT_EQ(count("StateJournal: cannot cut unrecorded changes off " + m_path), c.secondRefused ? 1u : 0u)
        << c.what << log;
    EXPECT_EQ(count("StateJournal: changes are recorded in " + m_path + " again"), 1u) << c.what << log;
    std::map<std::string, std::string> want = {{"01", "kept"}, {"04", "third"}};
    if (!c.secondRefused) want["03"] = "second";
    EXPECT_EQ(contents(list), want) << c.what;
    EXPECT_EQ(reopened(m_path), want) << c.what;
  }
}

// The writer runs out of memory while it applies a batch (the table grows):
// that change and the rest of its batch fail, the list and the file stay as
// they were, and later changes are recorded as before.
TEST_F(StateJournalTest, AChangeThatCannotBeAppliedForLackOfMemoryFails) {
  HashManager list(1);
  {
    StateJournal journal(m_path, list);
    bool failed = false;
    for (int round = 0; round < 2000 && !failed; ++round) {
      std::map<std::string, std::string> before = contents(list);
      std::string fileBefore = fileBytes(m_path);
      inject::failAllocationElsewhere();
      std::vector<uint64_t> seqs;
      for (int k = 0; k < 4; ++k) seqs.push_back(journal.put(addr(hexAddr(4 * round + k), "t")));
      journal.waitDurable(seqs.back());
      inject::disarm();
      size_t applied = 0;
      while (applied < seqs.size() && journal.failure(seqs[applied]).empty()) ++applied;
      for (size_t k = applied; k < seqs.size(); ++k) EXPECT_EQ(journal.failure(seqs[k]), "Cannot allocate memory");
      if (applied == seqs.size()) continue;
      failed = true;
      for (size_t k = 0; k < applied; ++k) before[hexAddr(4 * round + static_cast<int>(k))] = "t";
      EXPECT_EQ(contents(list), before) << "round " << round;
      EXPECT_EQ(journal.liveEntries(), before.size());
      EXPECT_EQ(fileBytes(m_path).compare(0, fileBefore.size(), fileBefore), 0);
    }
    ASSERT_TRUE(failed) << "no allocation of the writer failed";
    uint64_t after = journal.put(addr("0a", "after"));
    journal.waitDurable(after);
    EXPECT_EQ(journal.failure(after), "");
  }
  EXPECT_EQ(contents(list).count("0A"), 1u);
  EXPECT_EQ(reopened(m_path), contents(list));
}

// Memory runs out while a connection records its change: the change is
// refused whole, never written without being applied.
TEST_F(StateJournalTest, AChangeThatCannotBeRecordedForLackOfMemoryIsNeitherWrittenNorApplied) {
  HashManager list(1);
  {
    StateJournal journal(m_path, list);
    uint64_t last = 0;
    int thrown = 0;
    for (long n = 1; n <= 12; ++n) {
      for (int k = 0; k < 3; ++k) {
        inject::failAllocationHere(n);
        try {
          last = journal.put(addr(hexAddr(static_cast<int>(100 * n + k)), "a-tag-long-enough-to-allocate"));
        } catch (const std::bad_alloc&) {
          ++thrown;
        }
        inject::disarm();
      }
    }
    EXPECT_GT(thrown, 0) << "no allocation of record() failed";
    journal.waitDurable(last);
    EXPECT_EQ(journal.failure(last), "");
    EXPECT_EQ(contents(list).size(), static_cast<size_t>(36 - thrown));
  }
  EXPECT_EQ(reopened(m_path), contents(list));
}

// A disk that keeps failing and recovering: each failure is kept until the
// one that recorded the change has taken it, and no longer, so that what is
// kept stays as small as what is still to be told. A failure shared by a
// batch stays until every change of it was told; one not yet taken
// outlives any number of later ones.
TEST_F(StateJournalTest, FailuresAreKeptOnlyUntilTakenWhileTheDiskFlaps) {
  HashManager list(1);
  StateJournal journal(m_path, list);
  ::testing::internal::CaptureStderr();
  inject::syncFailures = 1;
  const uint64_t untold = journal.put(addr("0a", "untold"));
  journal.waitDurable(untold);
  for (int i = 0; i < 50; ++i) {
    inject::syncFailures = 1;
    const uint64_t a = journal.put(addr(hexAddr(2 * i)));
    const uint64_t b = journal.put(addr(hexAddr(2 * i + 1)));
    journal.waitDurable(b);
    EXPECT_EQ(journal.takeFailure(a), "Input/output error");
    EXPECT_TRUE(journal.failedBetween(a, b)) << "b's failure went with a's";
    EXPECT_EQ(journal.takeFailure(b), "Input/output error");
    const uint64_t ok = journal.put(addr(hexAddr(1000 + i)));
    journal.waitDurable(ok);
    EXPECT_EQ(journal.takeFailure(ok), "");
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(journal.failureRuns(), 1u) << "only the untold failure is kept";
  EXPECT_EQ(journal.takeFailure(untold), "Input/output error");
  EXPECT_EQ(journal.failureRuns(), 0u);
  EXPECT_EQ(contents(list).size(), 50u);
}

// Memory runs out as the writer starts a compaction: no compaction then,
// one line, and the writer goes on; the next one comes once as many records
// again have been written.
TEST_F(StateJournalTest, ACompactionThatCannotStartIsTriedAgainLater) {
  HashManager list(1);
  StateJournal::Options options;
  options.compactFloor = 4;
  ::testing::internal::CaptureStderr();
  {
    StateJournal journal(m_path, list, options);
    // Removals of absent entries: records that are all dead, and batches
    // whose writing and applying take no memory of their own.
    for (int i = 0; i < 4; ++i) journal.waitDurable(journal.remove(addr(hexAddr(i))));
    inject::failAllocationElsewhere();
    const uint64_t fifth = journal.remove(addr(hexAddr(4)));
    journal.waitDurable(fifth);
    journal.waitForCompaction();
    inject::disarm();
    EXPECT_EQ(journal.failure(fifth), "");
    EXPECT_EQ(journal.compactions(), 0u);
    for (int i = 5; i < 10; ++i) journal.waitDurable(journal.remove(addr(hexAddr(i))));
    journal.waitForCompaction();
    EXPECT_EQ(journal.compactions(), 1u);
    const uint64_t after = journal.put(addr("0a", "after"));
    journal.waitDurable(after);
    EXPECT_EQ(journal.failure(after), "");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("StateJournal: cannot start a compaction: std::bad_alloc"), std::string::npos) << log;
  EXPECT_EQ(reopened(m_path), contents(list));
}

// Memory runs out where the writer cannot fail a change alone (the reason
// of a failed sync): the writer logs one line and stops, its part hears of
// it, every change not yet decided and every later one fails (none waits
// for ever), and the file keeps exactly the changes told recorded.
TEST_F(StateJournalTest, AWriterThatFailsOutsideABatchStopsAndFailsEveryLaterChange) {
  HashManager list(1);
  std::atomic<int> stopped{0};
  std::promise<void> firstStop;
  std::future<void> heard = firstStop.get_future();
  StateJournal::Options options;
  options.writerStopped = [&] {
    if (++stopped == 1) firstStop.set_value();
  };
  ::testing::internal::CaptureStderr();
  {
    StateJournal journal(m_path, list, options);
    journal.waitDurable(journal.put(addr("01", "kept")));
    inject::syncFailures = 1;
    inject::failAllocationElsewhere();
    const uint64_t failed = journal.put(addr("02", "lost"));
    journal.waitDurable(failed);
    inject::disarm();
    EXPECT_EQ(journal.failure(failed), StateJournal::kWriterStopped);
    // The part is told on the writer's thread once the waiters are released,
    // so it may hear of it just after this one.
    ASSERT_EQ(heard.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(stopped.load(), 1);
    const uint64_t later = journal.put(addr("03", "later"));
    journal.waitDurable(later);
    EXPECT_EQ(journal.failure(later), StateJournal::kWriterStopped);
    EXPECT_TRUE(journal.failedBetween(failed, later));
    journal.close();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("StateJournal writer failed: std::bad_alloc"), std::string::npos) << log;
  const std::map<std::string, std::string> kept = {{"01", "kept"}};
  EXPECT_EQ(contents(list), kept);
  EXPECT_EQ(reopened(m_path), kept);
}

// Memory runs out at each allocation of a load in turn: every one ends in the
// error that names the file, the file unchanged and not left locked.
TEST_F(StateJournalTest, ALoadThatRunsOutOfMemoryNamesTheFile) {
  {
    HashManager list(1);
    StateJournal journal(m_path, list);
    uint64_t last = 0;
    for (int i = 0; i < 60; ++i) last = i % 5 == 4 ? journal.remove(addr(hexAddr(i - 1))) : journal.put(addr(hexAddr(i), "t"));
    journal.waitDurable(last);
  }
  const std::string good = fileBytes(m_path);
  const std::string message = "StateJournal: not enough memory to load the state file " + m_path;
  long n = 1;
  for (; n < 100000; ++n) {
    HashManager list(1);
    std::string error;
    ::testing::internal::CaptureStderr();
    try {
      inject::failAllocationHere(n);
      StateJournal journal(m_path, list);
      inject::disarm();
    } catch (const StateJournal::Error& e) {
      inject::disarm();
      error = e.what();
    }
    ::testing::internal::GetCapturedStderr();
    if (error.empty()) break;
    ASSERT_EQ(error, message) << "allocation " << n;
  }
  EXPECT_GT(n, 50) << "the load made fewer allocations than it has entries";
  EXPECT_EQ(fileBytes(m_path), good);
  EXPECT_EQ(reopened(m_path).size(), 36u);
}

// A committed transaction is one group of records ended by its commit
// record. Cut at every byte from the group's start to its end, the file
// reads back as the list before the group (cut off at the group's start);
// from the commit record's last byte on, as the list after it. A whole
// group without its commit record, or followed by zeros, is dropped too.
TEST_F(StateJournalTest, AGroupIsRecoveredWholeOrNotAtAllAtEveryCut) {
  const std::map<std::string, std::string> before = {{"01", "old"}, {"02:03", ""}};
  const std::map<std::string, std::string> after = {{"0A", "t1"}, {"0B:0C:0D", ""}, {"00:11:22:33:44:55", "t3"}};
  {
    HashManager list(1);
    StateJournal journal(m_path, list);
    journal.put(addr("01", "old"));
    journal.waitDurable(journal.put(addr("02:03")));
  }
  const size_t groupStart = fileBytes(m_path).size();
  {
    HashManager list(1);
    StateJournal journal(m_path, list);
    std::unique_ptr<HashManager::Staged> staged(new HashManager::Staged(list));
    staged->put(addr("0e"));
    staged->clear();
    staged->put(addr("0a", "t1"));
    staged->put(addr("0b:0c:0d"));
    staged->put(addr("00:11:22:33:44:55", "t3"));
    staged->put(addr("0f"));
    staged->remove(addr("0f"));
    const uint64_t seq = journal.commit(std::move(staged));
    EXPECT_EQ(contents(list), before) << "the group showed before it was on disk";
    journal.waitDurable(seq);
    EXPECT_EQ(journal.failure(seq), "");
    EXPECT_EQ(contents(list), after);
    EXPECT_EQ(journal.liveEntries(), 3u);
  }
  const std::string good = fileBytes(m_path);
  const size_t commitStart = good.rfind('J');
  ASSERT_GT(commitStart, groupStart);

  struct Cut {
    std::string what;
    std::string bytes;
    const std::map<std::string, std::string>* want;
    size_t length;  // of the file after loading
    bool groupDropped;  // logged as an uncommitted transaction (not a torn record)
  };
  const size_t beginEnd = good.find('\n', groupStart) + 1;
  std::vector<Cut> cuts;
  for (size_t at = groupStart + 1; at < good.size(); ++at)
    cuts.push_back({"cut at byte " + std::to_string(at), good.substr(0, at), &before, groupStart, at >= beginEnd});
  cuts.push_back({"cut after the commit record", good, &after, good.size(), false});
  cuts.push_back({"the whole group but its commit record", good.substr(0, commitStart), &before, groupStart, true});
  std::string zeros = good.substr(0, commitStart + 5);
  zeros.resize(zeros.size() + 8192, '\0');
  cuts.push_back({"the commit record torn, zeros after it", zeros, &before, groupStart, true});
  std::string later = good;
  statefile::appendRecord(later, statefile::Change{statefile::Change::PUT, addr("0d")});
  cuts.push_back({"a record after the group cut short", later.substr(0, later.size() - 3), &after, good.size(), false});

  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    writeFile(m_path, c.bytes);
    ::testing::internal::CaptureStderr();
    HashManager list(1);
    {
      StateJournal journal(m_path, list);
      EXPECT_EQ(contents(list), *c.want);
      EXPECT_EQ(journal.liveEntries(), c.want->size());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.length);
    if (c.groupDropped) {
      EXPECT_NE(log.find("dropped the uncommitted transaction at byte offset " + std::to_string(groupStart)),
                std::string::npos)
          << log;
    }
  }
}

// A group that cannot be synced fails whole: none of it reaches the list or
// the file, and the next group goes in afresh. A group of changes without a
// clear keeps what other changes did meanwhile, and survives a compaction.
TEST_F(StateJournalTest, AGroupFailsWholeAndAppliesToTheListAtItsCommit) {
  HashManager list(1);
  StateJournal::Options small;
  small.compactFloor = 8;
  {
    StateJournal journal(m_path, list, small);
    journal.waitDurable(journal.put(addr("01", "kept")));
    const std::string before = fileBytes(m_path);

    ::testing::internal::CaptureStderr();
    std::unique_ptr<HashManager::Staged> refused(new HashManager::Staged(list));
    refused->clear();
    refused->put(addr("02"));
    inject::syncFailures = 1;
    uint64_t seq = journal.commit(std::move(refused));
    journal.waitDurable(seq);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal.failure(seq), "Input/output error");
    EXPECT_EQ(contents(list), (std::map<std::string, std::string>{{"01", "kept"}}));
    EXPECT_EQ(fileBytes(m_path), before);

    std::unique_ptr<HashManager::Staged> log(new HashManager::Staged(list));
    log->put(addr("03", "txn"));
    log->remove(addr("04"));
    journal.put(addr("04"));
    journal.put(addr("03", "other"));
    seq = journal.commit(std::move(log));
    journal.waitDurable(seq);
    EXPECT_EQ(journal.failure(seq), "");
    // Churn until a compaction has run with the group in the file.
    const uint64_t compactions = journal.compactions();
    for (int i = 0; journal.compactions() == compactions && i < 10000; ++i) {
      journal.put(addr("05"));
      journal.waitDurable(journal.remove(addr("05")));
      journal.waitForCompaction();
    }
    EXPECT_GT(journal.compactions(), compactions);
  }
  const std::map<std::string, std::string> want = {{"01", "kept"}, {"03", "txn"}};
  EXPECT_EQ(contents(list), want);
  EXPECT_EQ(reopened(m_path), want);
}

}  // namespace

namespace {

// The etcd revision a group records: applied with its group, read back at
// the next start, kept by a compaction that cuts the group's records away,
// and never taken from a group that lost its commit record.
TEST_F(StateJournalTest, TheRecordedRevisionFollowsItsGroups) {
  HashManager list(1);
  StateJournal::Options options;
  options.compactFloor = 200;
  {
    StateJournal journal(m_path, list, options);
    EXPECT_EQ(journal.revision(), 0);
    std::unique_ptr<HashManager::Staged> all(new HashManager::Staged(list));
    all->clear();
    for (int i = 0; i < 100; ++i) all->put(addr(hexAddr(i), "t"));
    uint64_t seq = journal.commit(std::move(all), 41);
    journal.waitDurable(seq);
    EXPECT_EQ(journal.failure(seq), "");
    EXPECT_EQ(journal.revision(), 41);
    // A batch applied change by change, and one that changes nothing but
    // the revision (its events were all refused).
    std::unique_ptr<HashManager::Staged> batch(new HashManager::Staged(list));
    batch->remove(addr(hexAddr(0)));
    batch->put(addr("0E:0E", "new"));
    journal.waitDurable(journal.commit(std::move(batch), 42, false));
    EXPECT_FALSE(list.exists(addr(hexAddr(0))));
    EXPECT_TRUE(list.exists(addr("0E:0E")));
    journal.waitDurable(journal.commit(std::unique_ptr<HashManager::Staged>(new HashManager::Staged(list)), 43, false));
    EXPECT_EQ(journal.revision(), 43);
    // A transaction of the control socket records none: the revision stays.
    std::unique_ptr<HashManager::Staged> txn(new HashManager::Staged(list));
    txn->put(addr("0F"));
    journal.waitDurable(journal.commit(std::move(txn)));
    EXPECT_EQ(journal.revision(), 43);
  }
  {
    HashManager again(1);
    StateJournal journal(m_path, again, options);
    EXPECT_EQ(journal.revision(), 43);
    EXPECT_EQ(contents(again), contents(list));
    // Churn until a compaction has cut every group away.
    uint64_t last = 0;
    for (int i = 0; i < 2000; ++i) last = journal.put(addr(hexAddr(i % 50), std::to_string(i).c_str()));
    journal.waitDurable(last);
    journal.waitForCompaction();
    ASSERT_GT(journal.compactions(), 0u);
    EXPECT_EQ(fileBytes(m_path).find(" {\n"), std::string::npos) << "a group outlived the compaction";
  }
  {
    HashManager again(1);
    StateJournal journal(m_path, again);
    EXPECT_EQ(journal.revision(), 43) << "the compaction lost the revision";
  }
  // A last group whose commit record never reached the disk: neither its
  // changes nor its revision count.
  const std::string good = fileBytes(m_path);
  {
    HashManager again(1);
    StateJournal journal(m_path, again);
    std::unique_ptr<HashManager::Staged> batch(new HashManager::Staged(again));
    batch->put(addr("0D"));
    journal.waitDurable(journal.commit(std::move(batch), 44, false));
    EXPECT_EQ(journal.revision(), 44);
  }
  const std::string withGroup = fileBytes(m_path);
  ASSERT_GT(withGroup.size(), good.size());
  writeFile(m_path, withGroup.substr(0, withGroup.rfind('J')));  // without its commit record
  HashManager again(1);
  StateJournal journal(m_path, again);
  EXPECT_EQ(journal.revision(), 43);
  EXPECT_FALSE(again.exists(addr("0D")));
}

}  // namespace

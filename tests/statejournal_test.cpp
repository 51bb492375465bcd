// StateJournal on a real file in a scratch directory: changes reach the list
// only through waitDurable and in record order; a journal reopened after
// many connections changed the same addresses at once, or after compactions
// that ran while changes went on, gives back exactly the list it had; files
// that cannot be used refuse with the path (and the offset).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HashManager.h"
#include "StateJournal.h"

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

HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

std::map<std::string, std::string> contents(const HashManager& list) {
  AddrList all;
  list.getAll(all, -1);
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
  EXPECT_EQ(errorOf(m_dir), "StateJournal: cannot open the state file " + m_dir + ": Is a directory");

  // A torn tail is cut off and the rest kept.
  write(good.substr(0, good.size() - 3));
  std::map<std::string, std::string> list = reopened(m_path);
  EXPECT_EQ(list.size(), 9u);
  EXPECT_EQ(list.count("19"), 0u);
}

}  // namespace

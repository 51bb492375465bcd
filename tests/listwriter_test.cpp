// The list writers: whichever the daemon built, the same changes and staged
// groups leave the same list. The in-memory writer makes each at once (its
// ticket kMade); the journaled one makes each once it is on disk, and the
// state file reopened holds the same list and the last group's revision. A
// group handed over change by change still applies a clear whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "HashManager.h"
#include "JournaledListWriter.h"
#include "ListContents.h"
#include "MemoryListWriter.h"
#include "StateJournal.h"

namespace {

HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

// One step: a single change ('+', '-', '!'), or a staged group ('g': its
// changes in group, with a clear first if clearFirst).
struct Step {
  char kind;
  const char* address;
  const char* tag;
  std::vector<std::pair<char, std::string>> group = {};
  bool clearFirst = false;
  bool together = true;
  int64_t revision = 0;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  Contents want;
  int64_t revision;  // recorded by the journal at the end
};

ListWriter::Ticket run(ListWriter& w, const Step& s) {
  switch (s.kind) {
    case '+':
      return w.put(addr(s.address, s.tag));
    case '-':
      return w.remove(addr(s.address));
    case '!':
      return w.clear();
  }
  std::unique_ptr<HashManager::Staged> staged(new HashManager::Staged(w.list()));
  if (s.clearFirst) staged->clear();
  for (const auto& c : s.group) {
    if (c.first == '-') staged->remove(addr(c.second));
    else staged->put(addr(c.second, "g"));
  }
  return w.commit(std::move(staged), s.revision, s.together);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"single changes", {{'+', "01", "a"}, {'+', "02:03", ""}, {'-', "01", ""}, {'+', "02:03", "b"}},
       {{"02:03", "b"}}, 0},
      {"a clear between changes", {{'+', "01", "a"}, {'!', "", ""}, {'+', "04", "c"}}, {{"04", "c"}}, 0},
      {"a group together",
       {{'+', "01", "a"}, {'g', "", "", {{'+', "05"}, {'-', "01"}}, false, true, 7}},
       {{"05", "g"}}, 7},
      {"a group change by change keeps what it does not touch",
       {{'+', "01", "a"}, {'+', "02", "b"}, {'g', "", "", {{'+', "05"}, {'-', "01"}}, false, false, 9}},
       {{"02", "b"}, {"05", "g"}}, 9},
      {"a group change by change with a clear is applied whole",
       {{'+', "01", "a"}, {'g', "", "", {{'+', "05"}, {'+', "06:07"}}, true, false, 11}},
       {{"05", "g"}, {"06:07", "g"}}, 11},
      {"an empty group moves only the revision",
       {{'+', "01", "a"}, {'g', "", "", {}, false, false, 12}}, {{"01", "a"}}, 12},
  };
  return all;
}

TEST(ListWriterTest, InMemoryEveryChangeIsMadeBeforeTheCallReturns) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    HashManager list(1);
    MemoryListWriter writer(list);
    for (const Step& s : c.steps) {
      const ListWriter::Ticket t = run(writer, s);
      EXPECT_EQ(t, ListWriter::kMade);
      EXPECT_EQ(writer.outcome(t), "");
    }
    EXPECT_EQ(contents(list), c.want);
    EXPECT_EQ(writer.revision(), 0) << "nothing outlives the run";
  }
}

TEST(ListWriterTest, JournaledEveryChangeIsMadeOnceOnDiskAndSurvivesAReopen) {
  char tmpl[] = "/tmp/lorv-writer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/allow.state";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    {
      HashManager list(1);
      StateJournal journal(path, list);
      JournaledListWriter writer(list, journal);
      std::vector<ListWriter::Ticket> tickets;
      for (const Step& s : c.steps) tickets.push_back(run(writer, s));
      for (size_t i = 1; i < tickets.size(); ++i) EXPECT_LT(tickets[i - 1], tickets[i]) << "decided in order";
      EXPECT_NE(tickets.front(), ListWriter::kMade);
      // One wait covers every ticket before it.
      writer.wait(tickets.back());
      EXPECT_FALSE(writer.failedBetween(tickets.front(), tickets.back()));
      for (ListWriter::Ticket t : tickets) EXPECT_EQ(writer.outcome(t), "");
      EXPECT_EQ(contents(list), c.want);
      EXPECT_EQ(writer.revision(), c.revision);
      journal.close();
    }
    HashManager list(1);
    StateJournal journal(path, list);
    EXPECT_EQ(contents(list), c.want);
    EXPECT_EQ(JournaledListWriter(list, journal).revision(), c.revision);
  }
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace

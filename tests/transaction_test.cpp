// Transaction: the replies' error texts for begin twice and commit or abort
// with none open; staged changes reach the list only at commit, all at
// once; abort and the end of the object discard them; a clear inside makes
// the list exactly the allows after it; with a journal the commit returns
// once the group is on disk, and a failed one changes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>

#include "HashManager.h"
#include "JournaledListWriter.h"
#include "ListContents.h"
#include "MemoryListWriter.h"
#include "StateJournal.h"
#include "Transaction.h"

namespace {

HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(TransactionTest, OpeningAndClosingOutOfTurnGetTheirErrorTexts) {
  HashManager list(1);
  MemoryListWriter writer(list);
  Transaction t(writer);
  struct Step {
    const char* command;
    std::string error;
    bool openAfter;
  };
  const Step steps[] = {
      {"commit", "no transaction is open", false},
      {"abort", "no transaction is open", false},
      {"begin", "", true},
      {"begin", "a transaction is already open", true},
      {"abort", "", false},
      {"abort", "no transaction is open", false},
      {"begin", "", true},
      {"commit", "", false},
      {"commit", "no transaction is open", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    const std::string word = s.command;
    EXPECT_EQ(errorOf([&] {
                if (word == "begin") t.begin();
                else if (word == "commit") t.commit();
                else t.abort();
              }),
              s.error);
    EXPECT_EQ(t.isOpen(), s.openAfter);
  }
  EXPECT_THROW(t.allow(addr("0a")), std::logic_error) << "staged with none open";
}

TEST(TransactionTest, StagedChangesTakeEffectAtCommitOnlyAndAbortOrCloseDiscardsThem) {
  HashManager list(1);
  list.put(addr("01", "old"));
  list.put(addr("02"));
  MemoryListWriter writer(list);
  {
    Transaction t(writer);
    t.begin();
    t.allow(addr("03", "new"));
    t.deny(addr("01"));
    EXPECT_EQ(contents(list), (Contents{{"01", "old"}, {"02", ""}}));
    t.abort();
    t.begin();
    t.allow(addr("04"));
  }  // the connection closes with the transaction open
  EXPECT_EQ(contents(list), (Contents{{"01", "old"}, {"02", ""}}));

  Transaction t(writer);
  t.begin();
  t.allow(addr("03", "new"));
  t.deny(addr("01"));
  list.put(addr("05", "other"));  // another connection, meanwhile
  t.commit();
  EXPECT_EQ(contents(list), (Contents{{"02", ""}, {"03", "new"}, {"05", "other"}}));

  t.begin();
  t.allow(addr("06"));
  t.clear();
  t.allow(addr("07", "a"));
  t.allow(addr("08:09"));
  list.put(addr("0a"));
  t.commit();
  EXPECT_EQ(contents(list), (Contents{{"07", "a"}, {"08:09", ""}}));

  // A clear alone empties the list; an empty transaction changes nothing.
  t.begin();
  t.commit();
  EXPECT_EQ(contents(list).size(), 2u);
  t.begin();
  t.clear();
  t.commit();
  EXPECT_TRUE(contents(list).empty());
}

TEST(TransactionTest, WithAJournalTheCommitIsOnDiskWhenItReturns) {
  char tmpl[] = "/tmp/lorv-txn-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/allow.state";
  {
    HashManager list(1);
    StateJournal journal(path, list);
    journal.waitDurable(journal.put(addr("01")));
    JournaledListWriter writer(list, journal);
    Transaction t(writer);
    t.begin();
    t.clear();
    t.allow(addr("02", "x"));
    t.allow(addr("03"));
    t.commit();
    EXPECT_EQ(contents(list), (Contents{{"02", "x"}, {"03", ""}}));
    t.begin();
    t.deny(addr("03"));
    t.abort();
  }
  {
    HashManager list(1);
    StateJournal journal(path, list);
    EXPECT_EQ(contents(list), (Contents{{"02", "x"}, {"03", ""}}));
  }
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace

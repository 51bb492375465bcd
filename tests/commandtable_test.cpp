// The command table: each word and alias finds its own row, no word is
// taken twice, and help shows exactly the rows, in order, each with its
// lines of help (a row without help, or a help line under the wrong word,
// would go unnoticed on the wire until an operator read it).
#include "CommandTable.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(CommandTable, EveryWordFindsItsRowAndNoWordIsTakenTwice) {
  std::set<std::string> words;
  for (const Command& c : commandTable()) {
    SCOPED_TRACE(c.word);
    EXPECT_TRUE(words.insert(c.word).second);
    EXPECT_EQ(findCommand(c.word), &c);
    if (c.alias != nullptr) {
      EXPECT_TRUE(words.insert(c.alias).second);
      EXPECT_EQ(findCommand(c.alias), &c);
    }
    EXPECT_NE(c.run, nullptr);
  }
  EXPECT_EQ(findCommand("?"), findCommand("help"));
  for (const char* none : {"", "PING", "pingx", "lis", " ping"}) EXPECT_EQ(findCommand(none), nullptr) << none;
}

TEST(CommandTable, HelpShowsEachRowsLinesInTableOrder) {
  std::istringstream in(helpText());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "Valid commands are:");
  std::vector<std::string> lineWords;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    ASSERT_EQ(line.compare(0, 2, "  "), 0);
    lineWords.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  std::vector<std::string> expected;
  for (const Command& c : commandTable()) {
    SCOPED_TRACE(c.word);
    std::string help = c.help;
    ASSERT_FALSE(help.empty());
    ASSERT_EQ(help.back(), '\n');
    for (size_t from = 0; from < help.size(); from = help.find('\n', from) + 1) expected.push_back(c.word);
  }
  EXPECT_EQ(lineWords, expected);
  EXPECT_EQ(helpText().back(), '\n');
}

}  // namespace

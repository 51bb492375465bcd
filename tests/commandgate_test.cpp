// The read-only gate: which command lines a read-only port serves. Commands
// that change the list or the debug switch, and anything the gate does not
// know, are refused; a word is compared whole and case-sensitively.
#include "CommandGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "CommandTable.h"

namespace {

TEST(CommandGate, TableOfLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ping", true},
      {"ping extra words", true},
      {"help", true},
      {"?", true},
      {"list", true},
      {"list 6", true},
      {"list 9", true},  // the range error is the command's own reply
      {"stats", true},
      {"stats 3", true},
      {"debug", true},
      {"counters", true},
      // Changing commands, with and without their arguments.
      {"clear", false},
      {"clear now", false},
      {"allow", false},
      {"allow 00:11:22:33:44:55 tag", false},
      {"deny 0a", false},
      {"debug on", false},
      {"debug off", false},
      {"debug true", false},
      {"debug x", false},
      {"debug  on", false},  // an empty word, then the argument
      // Nothing the gate does not know gets through.
      {"PING", false},
      {"Ping", false},
      {"pingx", false},
      {"lists", false},
      {" ping", false},
      {"nonsense", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permittedReadOnly(splitWords(c.first)), c.second) << "'" << c.first << "'";
  }
  EXPECT_FALSE(permittedReadOnly({}));
}

// While the list follows etcd, every row that changes the list is refused;
// reading and the debug switch are not, and a word without a row passes on
// to its usual syntax error.
TEST(CommandGate, WhileFollowingEtcd) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"allow 00:11:22:33:44:55 tag", false},
      {"allow", false},
      {"deny 0A", false},
      {"clear", false},
      {"list", true},
      {"list 6", true},
      {"stats", true},
      {"counters", true},
      {"debug", true},
      {"debug on", true},
      {"ping", true},
      {"help", true},
      {"nonsense", true},
      {"ALLOW 0A", true},  // no such row: a syntax error, not this refusal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permittedWhileFollowing(splitWords(c.first)), c.second) << "'" << c.first << "'";
  }
  // Every row that a read-only port refuses outright changes the list.
  for (const Command& row : commandTable()) {
    if (row.readOnly == Command::ReadOnly::REFUSED) {
      EXPECT_FALSE(permittedWhileFollowing({row.word})) << row.word;
    }
  }
}

}  // namespace

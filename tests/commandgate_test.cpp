// The read-only gate: which command lines a read-only port serves. Commands
// that change the list or the debug switch, and anything the gate does not
// know, are refused; a word is compared whole and case-sensitively.
#include "CommandGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"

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

}  // namespace

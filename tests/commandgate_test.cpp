// The endpoints' gates: which command lines each serves, and the reason it
// gives for the others. The read-only port refuses commands that change the
// list or the debug switch, and anything it does not know; a word is
// compared whole and case-sensitively. A gate following etcd refuses only
// what changes the list; a read-only port that follows etcd gives its own
// reason first.
#include "CommandGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "CommandTable.h"

namespace {

bool permitted(const CommandGate& gate, const std::string& line) { return gate.refusal(splitWords(line)) == nullptr; }

CommandGate following(CommandGate gate) {
  gate.followEtcd();
  return gate;
}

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
      {"refused", true},
      {"refused 5", true},
      {"explain 00:11:22:33:44:55", true},
      // Changing commands, with and without their arguments.
      {"clear", false},
      {"clear now", false},
      {"allow", false},
      {"allow 00:11:22:33:44:55 tag", false},
      {"deny 0a", false},
      {"begin", false},
      {"commit", false},
      {"abort", false},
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
  const CommandGate readOnly = CommandGate::readOnlyPort();
  const CommandGate everything;
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.first + "'");
    EXPECT_EQ(permitted(readOnly, c.first), c.second);
    const char* why = readOnly.refusal(splitWords(c.first));
    EXPECT_STREQ(why == nullptr ? kNotPermittedReadOnly : why, kNotPermittedReadOnly);
    EXPECT_TRUE(permitted(everything, c.first)) << "the control socket serves every line";
  }
  EXPECT_STREQ(readOnly.refusal({}), kNotPermittedReadOnly);
}

// While the list follows etcd, every row that changes the list is refused;
// reading and the debug switch are not, and a word without a row passes on
// to its usual syntax error. On a read-only port the read-only reason comes
// first.
TEST(CommandGate, WhileFollowingEtcd) {
  struct Case {
    const char* line;
    const char* socket;    // the reason on a control socket following etcd
    const char* readOnly;  // on a read-only port following etcd
  };
  const char* const etcd = kListFollowsEtcd;
  const char* const ro = kNotPermittedReadOnly;
  const Case cases[] = {
      {"allow 00:11:22:33:44:55 tag", etcd, ro},
      {"allow", etcd, ro},
      {"deny 0A", etcd, ro},
      {"clear", etcd, ro},
      {"begin", etcd, ro},
      {"commit", etcd, ro},
      {"abort", etcd, ro},
      {"list", nullptr, nullptr},
      {"list 6", nullptr, nullptr},
      {"stats", nullptr, nullptr},
      {"counters", nullptr, nullptr},
      {"debug", nullptr, nullptr},
      {"debug on", nullptr, ro},
      {"ping", nullptr, nullptr},
      {"help", nullptr, nullptr},
      {"refused 5", nullptr, nullptr},
      {"explain 00:11:22:33:44:55", nullptr, nullptr},
      {"nonsense", nullptr, ro},
      {"ALLOW 0A", nullptr, ro},  // no such row: a syntax error, not this refusal
  };
  const CommandGate socket = following(CommandGate());
  const CommandGate readOnly = following(CommandGate::readOnlyPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const char* why = socket.refusal(splitWords(c.line));
    EXPECT_STREQ(why == nullptr ? "" : why, c.socket == nullptr ? "" : c.socket);
    why = readOnly.refusal(splitWords(c.line));
    EXPECT_STREQ(why == nullptr ? "" : why, c.readOnly == nullptr ? "" : c.readOnly);
  }
  // Every row that needs to change the list, bare or with arguments, is
  // refused; no other is.
  for (const Command& row : commandTable()) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(!permitted(socket, row.word), (row.needs & kChangesList) != 0);
    EXPECT_EQ(!permitted(socket, std::string(row.word) + " 0a"), (row.needsWithArguments & kChangesList) != 0);
  }
}

}  // namespace

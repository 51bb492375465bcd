#include "CommandTable.h"

#include "Commands.h"

namespace {

using C = Command::Concurrency;

std::vector<Command> makeTable() {
  return {
      {"clear", nullptr, commands::clear, kChangesList, kChangesList, C::FREE, false,
       "clear - clear all entries for allowed MACs table\n"},
      {"ping", nullptr, commands::ping, kReads, kReads, C::FREE, false, "ping - replies with ok\n"},
      {"allow", nullptr, commands::allow, kChangesList, kChangesList, C::FREE, false,
       "allow <mac> [tag] - add <mac> to allowed MACs table.  If tag is specified, it will be "
       "written to the outgoing packet's BOOTP filename field\n"
       "allow <prefix> [tag] - add <prefix> (XX, XX:XX, etc) to allowed MACs table.  If tag is "
       "specified, it will be written to the outgoing packet's BOOTP filename field\n"},
      {"deny", nullptr, commands::deny, kChangesList, kChangesList, C::FREE, false,
       "deny <mac> - remove <mac> from allowed MACs table\n"
       "deny <prefix> - remove <prefix> (XX, XX:XX, etc) from allowed MACs table\n"},
      {"begin", nullptr, commands::begin, kChangesList, kChangesList, C::FREE, false,
       "begin - start a transaction: the allow, deny and clear that follow take effect together at "
       "commit\n"},
      // The commit's group is on disk after the changes sent before it.
      {"commit", nullptr, commands::commit, kChangesList, kChangesList, C::FREE, true,
       "commit - make the changes since begin take effect at once\n"},
      {"abort", nullptr, commands::abort, kChangesList, kChangesList, C::FREE, false,
       "abort - discard the changes since begin\n"},
      // A listing shows this connection's own changes.
      {"list", nullptr, commands::list, kReads, kReads, C::TAKES_TURNS, true,
       "list [size] - list all entries in allowed MACs table of size [size].  No arg to show all "
       "MACs and prefixes\n"},
      {"stats", nullptr, commands::stats, kReads, kReads, C::TAKES_TURNS, true,
       "stats [size] - return statistics for table of size [size].  No arg to show all table "
       "statistics\n"},
      {"debug", nullptr, commands::debug, kReads, kChangesDaemon, C::FREE, false,
       "debug [on|off] - turn debug logging on/off (no arg to show current)\n"},
      // Its entry counts include this connection's changes.
      {"counters", nullptr, commands::counters, kReads, kReads, C::FREE, true,
       "counters - show the counters of requests, verdicts and control commands since start\n"},
      {"help", "?", commands::help, kReads, kReads, C::FREE, false, "help - show this list\n"},
      // Like list: this connection's own changes are in it.
      {"stale", nullptr, commands::stale, kReads, kReads, C::TAKES_TURNS, true,
       "stale <seconds> - list the entries that decided no request for <seconds> seconds or more, or "
       "none since start\n"},
      // It copies and sorts the whole table of askers.
      {"refused", nullptr, commands::refused, kReads, kReads, C::TAKES_TURNS, false,
       "refused [n] - show the n addresses refused most often since start (default 20), each with its "
       "count and when it was first and last seen\n"},
      // It shows the list as this connection's changes leave it.
      {"explain", nullptr, commands::explain, kReads, kReads, C::FREE, true,
       "explain <mac> - show the entry that decides for <mac>, the longer ones it shadows, the verdict, "
       "and what was seen from <mac> since start\n"},
  };
}

std::string makeHelpText() {
  std::string text = "Valid commands are:\n";
  for (const Command& c : commandTable()) {
    // Splits a help field at its line feeds so that each line gets its own indent: the two lines
    // of allow come out as two indented lines.
    for (const char* line = c.help; *line != '\0';) {
      const char* end = line;
      while (*end != '\0' && *end != '\n') ++end;
      text += "  ";
      text.append(line, end);
      text += '\n';
      // Without a final line feed, end rests on the NUL, and stepping past it would read beyond
      // the string.
      line = *end == '\n' ? end + 1 : end;
    }
  }
  return text;
}

}  // namespace

// Both are never destroyed: a connection thread must never find them gone,
// whatever order the process's exit handlers run in.
const std::vector<Command>& commandTable() {
  static const std::vector<Command>* table = new std::vector<Command>(makeTable());
  return *table;
}

const Command* findCommand(const std::string& word) {
  for (const Command& c : commandTable()) {
    // The null test must come first, as comparing a std::string with a null pointer is undefined.
    // The word "?" reaches the help row through its alias.
    if (word == c.word || (c.alias != nullptr && word == c.alias)) return &c;
  }
  return nullptr;
}

const std::string& helpText() {
  static const std::string* text = new std::string(makeHelpText());
  return *text;
}

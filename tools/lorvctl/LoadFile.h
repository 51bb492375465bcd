// LoadFile: turns the text of an allow-list file into the requests that load
// sends. One entry per line, "ADDRESS [TAG]"; blank lines and lines whose
// first non-blank character is '#' are skipped. Words are separated by runs
// of spaces, as in the padded output of list, so that output loads as it is;
// a tab is part of a word, as it is for the daemon. The address is checked
// by the daemon, not here: lorvctl reports the daemon's own error text.
//
// Locking rule: pure functions over their arguments; no shared state.
#ifndef LORVCTL_LOADFILE_H
#define LORVCTL_LOADFILE_H

#include <string>
#include <string_view>
#include <vector>

namespace lorvctl {

struct LoadLine {
  enum Kind { SKIP, ENTRY, REJECT };
  Kind kind;
  std::string command;  // ENTRY: "allow ADDRESS" or "allow ADDRESS TAG"
  std::string error;    // REJECT: why the line was not sent
};

// line without its line feed.
LoadLine parseLoadLine(std::string_view line);

// A line that was turned down before it reached the daemon.
struct LocalReject {
  int lineNo;
  std::string error;
};

// Everything load sends, ready for the wire.
struct LoadPlan {
  // The requests, each ended by a line feed, in file order.
  std::string wire;
  // sentLines[i] is the file line number (from 1) of the i-th request.
  std::vector<int> sentLines;
  // In ascending line order.
  std::vector<LocalReject> rejects;
};

LoadPlan planLoad(std::string_view text);

}  // namespace lorvctl

#endif  // LORVCTL_LOADFILE_H

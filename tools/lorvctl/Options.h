// Options: lorvctl's command line, read into a plain value. Options come
// before the command word; everything from the command word on is the
// command, so its words may themselves begin with dashes.
//
// Locking rule: pure functions; no shared state.
#ifndef LORVCTL_OPTIONS_H
#define LORVCTL_OPTIONS_H

#include <string>
#include <vector>

namespace lorvctl {

// Long enough for a daemon that syncs a large change to a slow disk; a
// reply that keeps coming never times out, however long it is.
const int kDefaultReplyTimeout = 30;

struct Options {
  int port;
  // How long to keep retrying the connection; 0 tries once.
  int waitSeconds;
  bool help;
  // The command word and its arguments; empty only with help.
  std::vector<std::string> words;
  // --socket=PATH, empty when not given.
  std::string socketPath;
  // Whether --port was given, which rules out the default control socket.
  bool portGiven;
  // --timeout: how long to wait for the next byte of a reply; 0 for ever.
  int replyTimeout = kDefaultReplyTimeout;
};

struct ParsedOptions {
  bool ok;
  std::string error;  // the usage error when !ok
  Options options;
};

// args excludes the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The --help text, ending in a line feed.
std::string usageText();

}  // namespace lorvctl

#endif  // LORVCTL_OPTIONS_H

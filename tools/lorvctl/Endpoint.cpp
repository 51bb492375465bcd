/*
 * Decides which endpoint a command goes to and whether it may go there. chooseEndpoint and
 * refusedFallback must be given the same options and the same defaultSocketUsable, or the refusal
 * would judge another route than the one taken.
 */
#include "Endpoint.h"

#include <ctype.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Options.h"
#include "Protocol.h"

namespace lorvctl {

std::string Endpoint::name() const {
  if (isSocket()) return socketPath;
  return std::string(kDaemonAddress) + ":" + std::to_string(port);
}

Endpoint chooseEndpoint(const Options& o, bool defaultSocketUsable) {
  if (!o.socketPath.empty()) return Endpoint::socket(o.socketPath);
  if (o.portGiven || !defaultSocketUsable) return Endpoint(o.port);
  return Endpoint::socket(kDefaultSocketPath);
}

bool isChange(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  // The daemon reads command words in any case.
  std::string cmd = words[0];
  for (char& c : cmd) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // "debug" alone only reads; "debug on" has a second word and counts as a change.
  if (cmd == "debug") return words.size() > 1;
  for (const char* reading : {"ping", "help", "?", "list", "stats", "counters", "dump", "metrics"}) {
    if (cmd == reading) return false;
  }
  return true;
}

std::string refusedFallback(const Options& o, bool defaultSocketUsable) {
  if (!o.socketPath.empty() || o.portGiven || defaultSocketUsable || !isChange(o.words)) return std::string();
  return std::string("the control socket ") + kDefaultSocketPath +
         " is missing or may not be opened by this user; changes go only through it (--socket=PATH or "
         "--port=N names where to send it)";
}

bool socketUsable(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a socket passes too.
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && access(path.c_str(), W_OK) == 0;
}

}  // namespace lorvctl

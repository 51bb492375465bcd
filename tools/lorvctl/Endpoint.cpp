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

namespace {

// The command word in lower case: matched in any case, a word such as
// "DUMP" is never taken for one that needs less care.
std::string commandWord(const std::vector<std::string>& words) {
  std::string cmd = words.empty() ? std::string() : words[0];
  for (char& c : cmd) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return cmd;
}

}  // namespace

bool isChange(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string cmd = commandWord(words);
  if (cmd == "debug") return words.size() > 1;
  for (const char* reading :
       {"ping", "help", "?", "list", "stats", "counters", "dump", "metrics", "stale", "refused", "explain", "why"}) {
    if (cmd == reading) return false;
  }
  return true;
}

bool mustComeFromLorv(const std::vector<std::string>& words) {
  if (isChange(words)) return true;
  const std::string cmd = commandWord(words);
  return cmd == "dump" || cmd == "counters" || cmd == "metrics";
}

bool socketUsable(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a socket passes too.
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && access(path.c_str(), W_OK) == 0;
}

}  // namespace lorvctl

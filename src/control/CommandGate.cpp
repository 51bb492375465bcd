#include "CommandGate.h"

namespace {

// Served with any arguments: they only choose what is shown.
const char* const kReadOnlyWords[] = {"ping", "help", "?", "list", "stats", "counters"};

}  // namespace

const char kNotPermittedReadOnly[] = "not permitted on the TCP port (use the control socket)";

bool permittedReadOnly(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& word = args[0];
  for (const char* permitted : kReadOnlyWords) {
    if (word == permitted) return true;
  }
  // Without an argument debug only shows the switch.
  return word == "debug" && args.size() == 1;
}

#include "Protocol.h"

#include "Text.h"

namespace lorvctl {

bool isOkLine(std::string_view line) { return line == "ok"; }

bool isErrorLine(std::string_view line) {
  static const std::string_view kCommandError = "error in command '";
  static const std::string_view kArgumentError = "Invalid argument: ";
  return line.substr(0, kCommandError.size()) == kCommandError ||
         line.substr(0, kArgumentError.size()) == kArgumentError;
}

std::string commandLine(const std::vector<std::string>& words, std::string& why) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += words[i];
  }
  why.clear();
  if (line.find('\n') != std::string::npos) {
    why = "a command cannot contain a line feed";
    return std::string();
  }
  // The daemon drops trailing white space before it looks at a line, so a
  // line of blanks is an empty request, which it never answers.
  if (trimTrailingSpace(line).empty()) {
    why = "empty command";
    return std::string();
  }
  if (line.size() > kMaxCommandBytes) {
    why = "command too long (" + std::to_string(line.size()) + " bytes; the daemon takes at most " +
          std::to_string(kMaxCommandBytes) + ")";
    return std::string();
  }
  return line;
}

}  // namespace lorvctl

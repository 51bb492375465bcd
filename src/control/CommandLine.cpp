#include "CommandLine.h"

std::vector<std::string> splitWords(const std::string& line) {
  // The words getline(..., ' ') reads from the line until it fails, cut
  // directly, without a stream per line.
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t space = line.find(' ', start);
    if (space == std::string::npos) {
      words.emplace_back(line, start);
      break;
    }
    words.emplace_back(line, start, space - start);
    start = space + 1;
  }
  return words;
}

std::string wordAt(const std::vector<std::string>& words, size_t i) {
  return i < words.size() ? words[i] : std::string();
}

std::string escapeNul(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

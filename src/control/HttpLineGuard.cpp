#include "HttpLineGuard.h"

#include <string.h>

#include "Text.h"

namespace {

// The end of line once trailing white space is left out.
size_t trimmedEnd(const std::string& line) { return trimTrailingSpace(line).size(); }

bool isMethodChar(unsigned char c) { return (c >= 'A' && c <= 'Z') || c == '-'; }

// Visible ASCII: what a request target is made of (no space, no controls).
bool isTargetChar(unsigned char c) { return c > 0x20 && c < 0x7f; }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The token characters of HTTP field names.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool isHttpRequestLine(const std::string& line) {
  const size_t end = trimmedEnd(line);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(line[k]); };

  const size_t methodStart = i;
  while (i < end && isMethodChar(at(i))) ++i;
  if (i == methodStart || i >= end || at(i) != ' ') return false;
  ++i;

  const size_t targetStart = i;
  while (i < end && isTargetChar(at(i))) ++i;
  if (i == targetStart || i >= end || at(i) != ' ') return false;
  ++i;

  static const char kVersion[] = "HTTP/";
  const size_t versionLen = sizeof kVersion - 1;
  // "HTTP/" DIGIT "." DIGIT and nothing after it.
  if (end - i != versionLen + 3) return false;
  if (line.compare(i, versionLen, kVersion) != 0) return false;
  i += versionLen;
  return isDigit(at(i)) && at(i + 1) == '.' && isDigit(at(i + 2));
}

namespace {

// The header-line test over line[0, end).
bool startsAsHeader(const std::string& line, size_t end) {
  size_t i = 0;
  while (i < end && isTokenChar(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0 || i >= end || line[i] != ':') return false;
  ++i;
  // A trailing space or tab after the colon was trimmed away, which leaves
  // the colon last: an empty field value.
  return i == end || line[i] == ' ' || line[i] == '\t';
}

}  // namespace

bool isHttpHeaderLine(const std::string& line) { return startsAsHeader(line, trimmedEnd(line)); }

bool isHttpLineHead(const std::string& head) {
  const size_t end = trimmedEnd(head);
  if (startsAsHeader(head, end)) return true;
  size_t i = 0;
  while (i < end && isMethodChar(static_cast<unsigned char>(head[i]))) ++i;
  if (i == 0 || i >= end || head[i] != ' ') return false;
  ++i;
  return i < end && isTargetChar(static_cast<unsigned char>(head[i]));
}

bool isHttpLine(const std::string& line) { return isHttpRequestLine(line) || isHttpHeaderLine(line); }

#include "LoadFile.h"

#include <ctype.h>
#include <string.h>

#include "Protocol.h"
#include "Text.h"

namespace lorvctl {

namespace {

const char kAllow[] = "allow ";

std::size_t skipSpaces(std::string_view s, std::size_t pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  return pos;
}

std::size_t wordEnd(std::string_view s, std::size_t pos) {
  while (pos < s.size() && s[pos] != ' ') ++pos;
  return pos;
}

}  // namespace

namespace {

const char* notTextByte(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  if (c == 0) return "holds a NUL byte";
  if ((c < 0x20 && c != '\t' && c != '\r' && c != '\v' && c != '\f' && c != '\n') || c == 0x7f) {
    return "holds a control character";
  }
  return nullptr;
}

}  // namespace

const char* notTextReason(std::string_view line) {
  for (char ch : line) {
    if (const char* why = notTextByte(ch)) return why;
  }
  return nullptr;
}

// Writing straight into the wire buffer spares a million small strings on a
// large file.
LoadLine::Kind scanLoadLine(std::string_view line, std::string& out, std::string& error) {
  // The daemon would read an address or a tag only up to a NUL byte.
  if (const char* why = notTextReason(line)) {
    error = std::string("not a text line (") + why + ")";
    return LoadLine::REJECT;
  }
  // Trailing white space goes as the daemon would drop it (this also takes
  // the carriage return of a file with CRLF line ends); leading blanks go
  // too, so an indented comment is still a comment.
  std::size_t end = trimTrailingSpace(line).size();
  std::size_t begin = 0;
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  std::string_view s = line.substr(begin, end - begin);
  if (s.empty() || s[0] == '#') return LoadLine::SKIP;

  std::size_t addrEnd = wordEnd(s, 0);
  std::string_view addr = s.substr(0, addrEnd);
  std::size_t tagBegin = skipSpaces(s, addrEnd);
  std::size_t tagEnd = wordEnd(s, tagBegin);
  std::string_view tag = s.substr(tagBegin, tagEnd - tagBegin);
  std::size_t restBegin = skipSpaces(s, tagEnd);
  if (restBegin < s.size()) {
    // The daemon would quietly ignore a third word; a tag written with a
    // space in it would then be stored cut short without anyone noticing.
    error = "more than an address and a tag (tags cannot contain spaces): '" +
            std::string(s.substr(restBegin)) + "'";
    return LoadLine::REJECT;
  }

  std::size_t size = (sizeof kAllow - 1) + addr.size() + (tag.empty() ? 0 : 1 + tag.size());
  if (size > kMaxCommandBytes) {
    error = "line too long to send (the request would be " + std::to_string(size) +
            " bytes; the daemon takes at most " + std::to_string(kMaxCommandBytes) + ")";
    return LoadLine::REJECT;
  }
  out.append(kAllow, sizeof kAllow - 1).append(addr);
  if (!tag.empty()) out.append(1, ' ').append(tag);
  return LoadLine::ENTRY;
}

LoadLine parseLoadLine(std::string_view line) {
  LoadLine r{LoadLine::SKIP, std::string(), std::string()};
  r.kind = scanLoadLine(line, r.command, r.error);
  return r;
}

LoadPlan planLoad(std::string_view text) {
  LoadPlan plan;
  // Entries are short; this keeps the buffer from growing step by step.
  plan.wire.reserve(text.size() + text.size() / 4 + 64);
  LineSplitter splitter;
  auto onLine = [&plan](int lineNo, std::string_view line, bool overlong) {
    std::string error;
    LoadLine::Kind kind = overlong ? LoadLine::REJECT : scanLoadLine(line, plan.wire, error);
    if (overlong) error = overlongError();
    if (kind == LoadLine::ENTRY) {
      plan.wire.append(1, '\n');
      plan.sentLines.push_back(lineNo);
    } else if (kind == LoadLine::REJECT) {
      plan.rejects.push_back(LocalReject{lineNo, std::move(error)});
    }
  };
  splitter.feed(text.data(), text.size(), onLine);
  splitter.finish(onLine);
  return plan;
}

std::string overlongError() {
  return "line too long to send (over " + std::to_string(kMaxFileLine) + " bytes; the daemon takes at most " +
         std::to_string(kMaxCommandBytes) + ")";
}

bool InputChecker::feed(const char* data, std::size_t n) {
  if (m_badLine != 0) return false;
  // A byte that is not text ends the check where it stands, without
  // waiting for its line's end: /dev/zero has none.
  std::size_t k = 0;
  const char* why = nullptr;
  while (k < n && (why = notTextByte(data[k])) == nullptr) ++k;
  m_splitter.feed(data, k, [this](int lineNo, std::string_view text, bool overlong) { line(lineNo, text, overlong); });
  if (m_badLine == 0 && why != nullptr) {
    m_badLine = m_splitter.linesSoFar() + 1;
    m_why = std::string("not a text line (") + why + ")";
  }
  return m_badLine == 0;
}

void InputChecker::finish() {
  if (m_badLine != 0) return;
  m_splitter.finish([this](int lineNo, std::string_view text, bool overlong) { line(lineNo, text, overlong); });
}

void InputChecker::line(int lineNo, std::string_view text, bool overlong) {
  if (m_badLine != 0) return;
  if (overlong) {
    m_badLine = lineNo;
    m_why = "line longer than " + std::to_string(kMaxFileLine) + " bytes";
    return;
  }
  if (const char* why = notTextReason(text)) {
    m_badLine = lineNo;
    m_why = std::string("not a text line (") + why + ")";
    return;
  }
  std::string error;
  m_scratch.clear();
  if (scanLoadLine(text, m_scratch, error) == LoadLine::ENTRY) ++m_entries;
}

}  // namespace lorvctl

#include "LoadFile.h"

#include <ctype.h>
#include <string.h>

#include "Protocol.h"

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

// Appends the request (without its line feed) to out for an entry; leaves
// out as it was otherwise. Writing straight into the wire buffer spares a
// million small strings on a large file.
LoadLine::Kind scanLoadLine(std::string_view line, std::string& out, std::string& error) {
  // Trailing white space goes as the daemon would drop it (this also takes
  // the carriage return of a file with CRLF line ends); leading blanks go
  // too, so an indented comment is still a comment.
  std::size_t end = line.size();
  while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) --end;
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

}  // namespace

LoadLine parseLoadLine(std::string_view line) {
  LoadLine r{LoadLine::SKIP, std::string(), std::string()};
  r.kind = scanLoadLine(line, r.command, r.error);
  return r;
}

LoadPlan planLoad(std::string_view text) {
  LoadPlan plan;
  // Entries are short; this keeps the buffer from growing step by step.
  plan.wire.reserve(text.size() + text.size() / 4 + 64);
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char* nl = static_cast<const char*>(memchr(text.data() + pos, '\n', text.size() - pos));
    std::size_t end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
    ++lineNo;
    std::string error;
    LoadLine::Kind kind = scanLoadLine(text.substr(pos, end - pos), plan.wire, error);
    if (kind == LoadLine::ENTRY) {
      plan.wire.append(1, '\n');
      plan.sentLines.push_back(lineNo);
    } else if (kind == LoadLine::REJECT) {
      plan.rejects.push_back(LocalReject{lineNo, std::move(error)});
    }
    pos = end + 1;
  }
  return plan;
}

}  // namespace lorvctl

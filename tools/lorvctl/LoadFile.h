// LoadFile: turns the text of an allow-list file into the requests that load
// sends. One entry per line, "ADDRESS [TAG]"; blank lines and lines whose
// first non-blank character is '#' are skipped. Words are separated by runs
// of spaces, as in the padded output of list, so that output loads as it is;
// a tab is part of a word, as it is for the daemon. The address is checked
// by the daemon, not here: lorvctl reports the daemon's own error text.
//
// An input with a line that is not text (a NUL byte or another control
// character) or longer than kMaxFileLine is no allow-list file: load checks
// the whole input first (InputChecker) and then sends nothing from it, so
// that a binary given by mistake never turns into prefixes that happened to
// stand between two of its line feeds. Input is read in pieces (LineSplitter)
// and never held whole.
//
// Locking rule: pure functions over their arguments; no shared state.
#ifndef LORVCTL_LOADFILE_H
#define LORVCTL_LOADFILE_H

#include <string.h>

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

// The same, appending the request (without its line feed) to out for an
// entry and leaving out as it was otherwise; error is set for a REJECT.
LoadLine::Kind scanLoadLine(std::string_view line, std::string& out, std::string& error);

// Why line is not text, or nullptr: text holds no NUL byte and no control
// character but the white space of text files (tab, carriage return,
// vertical tab, form feed).
const char* notTextReason(std::string_view line);

// A line longer than this (line feed not counted) is not an allow-list
// line, whatever its bytes: the daemon takes at most kMaxCommandBytes.
const std::size_t kMaxFileLine = 64 * 1024;

// Cuts bytes fed in pieces of any size into lines, numbered from 1. Each
// line is handed to f(lineNo, line, overlong) without its line feed; a line
// longer than kMaxFileLine is handed over once, as its first kMaxFileLine
// bytes with overlong true, as soon as it is that long, and the rest of it
// is skipped. Holds at most one line.
class LineSplitter {
 public:
  template <class F>
  void feed(const char* data, std::size_t n, F f);
  // The last line when it has no line feed.
  template <class F>
  void finish(F f);
  // Lines handed out so far (an overlong one counts once it is).
  int linesSoFar() const { return m_lineNo; }

 private:
  std::string m_line;
  int m_lineNo = 0;
  bool m_skipping = false;  // the rest of an overlong line
};

// The first pass of load over its input: counts the lines it will send and
// finds the first line that makes the input no allow-list file.
class InputChecker {
 public:
  // False once a bad line has been found (nothing more need be fed).
  bool feed(const char* data, std::size_t n);
  void finish();

  std::size_t entries() const { return m_entries; }
  // The first line that is not text or too long (0: none), and why.
  int badLine() const { return m_badLine; }
  const std::string& why() const { return m_why; }

 private:
  void line(int lineNo, std::string_view text, bool overlong);

  LineSplitter m_splitter;
  std::string m_scratch;
  std::size_t m_entries = 0;
  int m_badLine = 0;
  std::string m_why;
};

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

// The reject text of a line longer than kMaxFileLine.
std::string overlongError();

// The whole of a text at once (tests, and the loader's benchmark).
LoadPlan planLoad(std::string_view text);

template <class F>
void LineSplitter::feed(const char* data, std::size_t n, F f) {
  std::size_t pos = 0;
  while (pos < n) {
    const void* nl = memchr(data + pos, '\n', n - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : n;
    if (!m_skipping) {
      const std::size_t room = kMaxFileLine - m_line.size();
      if (end - pos > room) {
        m_line.append(data + pos, room);
        ++m_lineNo;
        f(m_lineNo, std::string_view(m_line), true);
        m_line.clear();
        m_skipping = true;
      } else if (nl && m_line.empty()) {
        f(++m_lineNo, std::string_view(data + pos, end - pos), false);  // no copy
      } else {
        m_line.append(data + pos, end - pos);
        if (nl) {
          f(++m_lineNo, std::string_view(m_line), false);
          m_line.clear();
        }
      }
    }
    if (!nl) return;
    m_skipping = false;
    pos = end + 1;
  }
}

template <class F>
void LineSplitter::finish(F f) {
  if (!m_skipping && !m_line.empty()) f(++m_lineNo, std::string_view(m_line), false);
  m_line.clear();
  m_skipping = false;
}

}  // namespace lorvctl

#endif  // LORVCTL_LOADFILE_H

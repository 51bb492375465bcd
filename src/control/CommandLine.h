// CommandLine: how a request line of the control protocol is cut into words
// and how a line that holds a NUL byte is shown in its error line.
//
// Locking rule: plain functions over bytes; no state, no locks.
#ifndef LORV_COMMANDLINE_H
#define LORV_COMMANDLINE_H

#include <string>
#include <vector>

// Cuts at every single space: one word before each space, empty ones
// included (a leading space gives an empty first word), then the rest after
// the last space unless that is empty.
std::vector<std::string> splitWords(const std::string& line);

// The word at i, or an empty one past the end.
std::string wordAt(const std::vector<std::string>& words, size_t i);

// A request line that holds a NUL byte is refused whole: the address
// parser would read only up to the NUL, so "allow 0e\0junk" would add the
// prefix 0E. Its error line shows the line with each NUL written as \0
// and each backslash as \\, so that the two cannot be confused.
inline bool holdsNul(const std::string& line) { return line.find('\0') != std::string::npos; }
std::string escapeNul(const std::string& line);

#endif  // LORV_COMMANDLINE_H

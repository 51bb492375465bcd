// Text: the small decisions over text that several layers share, each made
// in one place: where trailing white space ends a line, how a number word is
// read, the system's text for an errno value, and how a peer's text is
// written to the log.
//
// Locking rule: plain functions over their arguments; no shared state.
#ifndef LORV_TEXT_H
#define LORV_TEXT_H

#include <stdint.h>

#include <string>
#include <string_view>

// The text without the trailing bytes that isspace() takes as white space in
// the C locale (space, \t, \n, \v, \f, \r).
std::string_view trimTrailingSpace(std::string_view text);

// A number word read as a base-10 strtoll reads it (leading white space,
// sign, digits, anything after them ignored, saturating at the 64-bit
// limits), of which the low 32 bits are kept: what operators' scripts have
// come to expect of every number lorv reads.
struct Low32Number {
  int32_t value;
  int errnum;  // the conversion's errno, 0 when it set none
};
Low32Number parseLow32(const char* text);

// A count typed where a typo must fail loudly (lorvctl's options, the
// arguments of stale and refused): decimal digits alone, no sign, no
// trailing text, at most max; false for anything else, the empty word
// included, and out is left as it was.
bool parseDecimal(std::string_view word, uint64_t max, uint64_t& out);

// The system's text for errnoValue, or "???"; buf is the caller's 512-byte
// scratch buffer and the result is valid while buf is.
const char* errnoString(int errnoValue, char* buf);
// The same as a string of its own.
std::string errnoString(int errnoValue);

// A text from a peer (etcd's keys, values and messages) as one log line can
// carry it: printable ASCII as it is, a backslash doubled, \n \r \t as such,
// every other byte as \xNN; after maxBytes bytes of text it is cut, and
// "..." says so. A peer can then neither forge a line nor fill the log.
std::string escapedForLog(std::string_view text, size_t maxBytes = 200);

#endif  // LORV_TEXT_H

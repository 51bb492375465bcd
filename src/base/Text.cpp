#include "Text.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

std::string_view trimTrailingSpace(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(0, end);
}

bool parseDecimal(std::string_view word, uint64_t max, uint64_t& out) {
  if (word.empty()) return false;
  uint64_t value = 0;
  for (char ch : word) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

Low32Number parseLow32(const char* text) {
  // strtoll leaves errno alone on success, so an older error would otherwise be reported.
  errno = 0;
  long long value = strtoll(text, nullptr, 10);
  Low32Number result;
  result.errnum = errno;
  // Keeps the low 32 bits: 4294967297 gives 1, and an overflow saturated at LLONG_MAX gives -1.
  result.value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
  return result;
}

const char* errnoString(int errnoValue, char* buf) {
  // The GNU form may return a static text rather than fill buf.
  const char* text = strerror_r(errnoValue, buf, 512);
  return text != nullptr ? text : "???";
}

std::string errnoString(int errnoValue) {
  char buf[512];
  return errnoString(errnoValue, buf);
}

std::string escapedForLog(std::string_view text, size_t maxBytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t n = text.size() < maxBytes ? text.size() : maxBytes;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (n < text.size()) out += "...";
  return out;
}

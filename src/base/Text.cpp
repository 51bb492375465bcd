/*
 * Stateless helpers over text; the string form of errnoString wraps the buffer form.
 */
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

// Fuzz target: the text form of hardware addresses, as typed after allow and
// deny. Arbitrary bytes are parsed; the outcome is checked against the
// accepted syntax written down independently here (one to six groups of two
// hexadecimal digits separated by single colons, no trailing colon), and every
// accepted address must print back to its groups in upper case and parse
// from that text to the same address.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "HwAddrHash.h"

namespace {

[[noreturn]] void failure(const std::string& text, const std::string& why) {
  std::string shown;
  for (unsigned char c : text) {
    char buf[8];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
    }
  }
  // The sanitizer's report channel stays open when libFuzzer silences the
  // target's own output.
  __sanitizer_report_error_summary(("hwaddr_text_fuzz: '" + shown + "': " + why).c_str());
  abort();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The groups of a well-formed text, or false.
bool wellFormed(const std::string& text, std::vector<unsigned char>& groups) {
  groups.clear();
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    std::string group = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (group.size() != 2 || !isHex(group[0]) || !isHex(group[1])) return false;
    groups.push_back(static_cast<unsigned char>(hexValue(group[0]) * 16 + hexValue(group[1])));
    if (groups.size() > 6) return false;
    if (colon == std::string::npos) return true;
    start = colon + 1;
  }
}

std::string upperText(const std::vector<unsigned char>& groups) {
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02X", groups[i]);
    if (i > 0) out += ':';
    out += buf;
  }
  return out;
}

bool allBytes(const std::vector<unsigned char>& groups, unsigned char value) {
  for (unsigned char g : groups)
    if (g != value) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The parser reads up to the first NUL, as a C text would end.
  const std::string text = input.substr(0, strnlen(input.c_str(), input.size()));

  std::vector<unsigned char> groups;
  const bool syntaxOk = wellFormed(text, groups);
  std::string expectedError;
  if (!syntaxOk) {
    expectedError = text.empty() ? "invalid hardware address" : "";  // "" = one of the syntax texts
  } else if (allBytes(groups, 0x00)) {
    expectedError = "invalid hardware address";
  } else if (allBytes(groups, 0xFF)) {
    expectedError = "broadcast hardware address not allowed";
  }
  const bool shouldParse = syntaxOk && expectedError.empty();

  HwAddr hw;
  try {
    hw = HwAddr(input);
  } catch (const std::invalid_argument& e) {
    const std::string msg = e.what();
    if (shouldParse) failure(input, "rejected a well-formed address: " + msg);
    if (!expectedError.empty()) {
      if (msg != expectedError) failure(input, "message '" + msg + "', expected '" + expectedError + "'");
    } else if (msg != "ascii hardware address contains invalid characters" &&
               msg != "format of ascii hardware address invalid" && msg != "ascii hardware address too long") {
      failure(input, "malformed text rejected with '" + msg + "'");
    }
    return 0;
  } catch (const std::exception& e) {
    failure(input, std::string("unexpected exception type: ") + e.what());
  }
  if (!shouldParse) failure(input, "accepted, expected '" + (expectedError.empty() ? std::string("syntax error") : expectedError) + "'");

  // The size is the number of groups, the bytes are the groups, the rest 0.
  if (hw.size() != static_cast<int>(groups.size())) failure(input, "size differs from the number of groups");
  for (int i = 0; i < 6; ++i) {
    unsigned char want = i < hw.size() ? groups[static_cast<size_t>(i)] : 0;
    if (hw[i] != want) failure(input, "byte " + std::to_string(i) + " differs");
  }
  if (hw.getTag()[0] != '\0') failure(input, "a parsed address carries a tag");

  // Printing and parsing again gives the same address.
  const std::string printed = hw.ascii();
  if (printed != upperText(groups)) failure(input, "printed as '" + printed + "'");
  HwAddr again(printed);
  if (again.size() != hw.size() || !(again == hw) || !(hw == again) || again.hashkey() != hw.hashkey() ||
      again.ascii() != printed)
    failure(input, "'" + printed + "' does not parse back to the same address");

  // Every prefix cut from it matches it and prints as the leading groups.
  for (int k = 1; k <= hw.size(); ++k) {
    HwAddr prefix(hw, k);
    std::vector<unsigned char> lead(groups.begin(), groups.begin() + k);
    if (prefix.size() != k || !(prefix == hw) || prefix.ascii() != upperText(lead))
      failure(input, "prefix of size " + std::to_string(k) + " is wrong");
  }
  return 0;
}

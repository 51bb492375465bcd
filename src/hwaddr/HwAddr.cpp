#include "HwAddr.h"

#include <stdexcept>

namespace {

const char kInvalidChars[] = "ascii hardware address contains invalid characters";
const char kBadFormat[] = "format of ascii hardware address invalid";
const char kTooLong[] = "ascii hardware address too long";
const char kInvalid[] = "invalid hardware address";
const char kBroadcast[] = "broadcast hardware address not allowed";

// Printable ASCII, the space excluded.
bool tagByteOk(unsigned char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

HwAddr::HwAddr() : bytes(), tag(), addrsize(6) {}

HwAddr::HwAddr(const unsigned char* buf, int len) : bytes(), tag(), addrsize(len) {
  // Anything longer would overrun the fixed byte array.
  if (len < 0 || len > static_cast<int>(sizeof bytes)) throw std::invalid_argument(kInvalid);
  cpyMem(buf);
  checkValidity();
}

HwAddr::HwAddr(const std::string& ascii) : bytes(), tag(), addrsize(0) {
  // The text counts up to its first NUL, as it would for a C string.
  const char* text = ascii.c_str();
  const long len = static_cast<long>(strlen(text));
  const long last = len - 1;
  long pos = 0;
  for (int group = 0; group < static_cast<int>(sizeof bytes); ++group) {
    bytes[group] = 0;
    // A lone character is never read as a group; it is left over below.
    if (!(pos < last)) break;
    ++addrsize;
    const unsigned char hi = hexval(text[pos]);
    const unsigned char lo = hexval(text[pos + 1]);
    if (hi > 15 || lo > 15) throw std::invalid_argument(kInvalidChars);
    bytes[group] = static_cast<unsigned char>(hi * 16 + lo);
    pos += 2;
    if (pos == len) continue;
    if (text[pos] != ':') throw std::invalid_argument(kBadFormat);
    ++pos;
    // A colon separates two groups; one that ends the text separates none.
    if (pos == len) throw std::invalid_argument(kBadFormat);
  }
  if (pos < len) throw std::invalid_argument(kTooLong);
  checkValidity();
}

HwAddr::HwAddr(const HwAddr& hw, int size) : bytes(), tag(), addrsize(size) {
  if (size > hw.addrsize) throw std::invalid_argument("Size must be <= original size.");
  if (addrsize > 0) cpyMem(hw.bytes);
  memcpy(tag, hw.tag, sizeof tag);
}

HwAddr& HwAddr::operator=(const HwAddr& obj) {
  if (this != &obj) {
    memcpy(bytes, obj.bytes, sizeof bytes);
    memcpy(tag, obj.tag, sizeof tag);
    addrsize = obj.addrsize;
  }
  checkValidity();
  return *this;
}

unsigned char HwAddr::operator[](int i) const {
  if (i < 0 || i >= static_cast<int>(sizeof bytes)) throw std::out_of_range("valid range for HwAddr: 0-5");
  return bytes[i];
}

std::string HwAddr::ascii() const {
  char buf[kAsciiMax];
  return std::string(buf, ascii(buf));
}

size_t HwAddr::ascii(char* out) const {
  static_assert(kAsciiMax == 3 * sizeof bytes - 1, "six groups and five colons");
  static const char kDigits[] = "0123456789ABCDEF";
  size_t n = 0;
  for (int i = 0; i < addrsize && i < static_cast<int>(sizeof bytes); ++i) {
    if (i > 0) out[n++] = ':';
    out[n++] = kDigits[bytes[i] >> 4];
    out[n++] = kDigits[bytes[i] & 0x0f];
  }
  return n;
}

void HwAddr::setTag(const char* newTag) {
  if (newTag == nullptr) return;
  memset(tag, 0, sizeof tag);
  memcpy(tag, newTag, strnlen(newTag, sizeof tag - 1));
}

size_t HwAddr::badTagByte(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!tagByteOk(static_cast<unsigned char>(text[i]))) return i;
  }
  return std::string_view::npos;
}

std::string HwAddr::escapedTag(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (!tagByteOk(c)) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void HwAddr::checkValidity() const {
  if (addrsize <= 0) throw std::invalid_argument(kInvalid);
  const int n = addrsize < static_cast<int>(sizeof bytes) ? addrsize : static_cast<int>(sizeof bytes);
  bool allZero = true;
  bool allOnes = true;
  for (int i = 0; i < n; ++i) {
    if (bytes[i] != 0x00) allZero = false;
    if (bytes[i] != 0xff) allOnes = false;
  }
  if (allZero) throw std::invalid_argument(kInvalid);
  if (allOnes) throw std::invalid_argument(kBroadcast);
}

unsigned char HwAddr::hexval(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return 255;
}

void HwAddr::cpyMem(const unsigned char* buf) {
  const int n = addrsize < static_cast<int>(sizeof bytes) ? addrsize : static_cast<int>(sizeof bytes);
  if (n > 0) memcpy(bytes, buf, static_cast<size_t>(n));
}

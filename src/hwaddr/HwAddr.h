// HwAddr: the value type of the allow-list.
//
// A fixed-size value (no heap storage): a hardware address of six bytes or a
// prefix of one to five bytes, plus an optional tag of at most 31
// characters. Its text constructor throws std::invalid_argument with texts
// that reach the control client word for word. It takes no locks; instances
// are not shared between threads.
#ifndef LORV_HWADDR_H
#define LORV_HWADDR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

class HwAddr {
 public:
  // The all-zero placeholder of size 6; not valid, meant to be assigned to.
  HwAddr();
  // The first len bytes of buf as an address (len 6 for a BOOTP client
  // address); throws unless the result is valid.
  HwAddr(const unsigned char* buf, int len);
  // Parses "01:23:45:67:89:AB" and prefixes such as "01:23" (one to six
  // groups of two hexadecimal digits separated by single colons); throws
  // std::invalid_argument on any other text. A trailing colon is refused:
  // "02:00:00:00:00:$X" with an empty $X must not become a prefix.
  HwAddr(const std::string& ascii);
  // The first size bytes of hw with its whole tag; validity is not tested
  // (a lookup forms prefixes such as 00 of 00:11:22:33:44:55). Throws when
  // size exceeds hw's size.
  HwAddr(const HwAddr& hw, int size);

  // The copy constructor tests nothing; the assignment validates after
  // copying, so the target holds the copied value even when it throws.
  HwAddr(const HwAddr& hw) = default;
  HwAddr& operator=(const HwAddr& obj);
  ~HwAddr() = default;

  // Byte i for 0 <= i <= 5 whatever the size (0 past a prefix's size);
  // std::out_of_range otherwise.
  unsigned char operator[](int i) const;

  // Hash of all six bytes; bytes past the size are always 0, so a prefix cut
  // from an address and the same prefix parsed from text hash alike.
  size_t hashkey() const { return hashkeyOf(bytes); }
  static size_t hashkeyOf(const unsigned char* bytes) {
    uint64_t key = bytes[0];
    key = (key << 5) ^ bytes[1];
    key = (key << 5) ^ bytes[2];
    key = (key << 5) ^ bytes[3];
    key = (key << 6) ^ bytes[4];
    key = (key << 6) ^ bytes[5];
    return static_cast<size_t>(key);
  }

  // Compares the first size() bytes of this object with the same positions
  // of hw; hw's size and both tags are ignored. Not symmetric: the prefix
  // 01:02 equals 01:02:03:04:05:06, but not the other way round.
  bool operator==(const HwAddr& hw) const {
    if (addrsize >= 6) return memcmp(bytes, hw.bytes, sizeof bytes) == 0;
    if (addrsize <= 0) return true;
    return memcmp(bytes, hw.bytes, static_cast<size_t>(addrsize)) == 0;
  }

  // Upper-case groups joined by ':' ("0A:1B:2C"); empty for size <= 0.
  std::string ascii() const;
  // The same text written to out (kAsciiMax bytes at least, no terminator);
  // returns its length.
  static const size_t kAsciiMax = 17;
  size_t ascii(char* out) const;
  int size() const { return addrsize; }

  // Keeps the first 31 characters; "" clears the tag, nullptr keeps it.
  void setTag(const char* tag);
  const char* getTag() const { return tag; }

  // A tag holds printable ASCII characters only, no white space: list
  // prints it raw after a space, so a control byte (ESC above all) would
  // reach the terminal of whoever lists the entries, and a request carries
  // it zero-ended. The index of the first byte of text that breaks this
  // rule, or std::string_view::npos.
  static size_t badTagByte(std::string_view text);
  // text with each byte that breaks the rule written as \xNN and each
  // backslash as \\, for error and log lines.
  static std::string escapedTag(std::string_view text);

 private:
  friend class HwAddrHash;  // stores the bytes packed and the tag out of line
  friend class CommitOverlay;  // the same, for a commit on its way
  void checkValidity() const;
  static unsigned char hexval(char c);
  void cpyMem(const unsigned char* buf);

  unsigned char bytes[6];
  char tag[32];
  int32_t addrsize;
};

#endif  // LORV_HWADDR_H

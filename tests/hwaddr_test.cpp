// HwAddr: parsing and printing of the text form, the exact messages the
// control client sees, prefixes, comparison, hashing and tags.
#include <gtest/gtest.h>

#include <stdio.h>

#include <stdexcept>
#include <string>

#include "HwAddr.h"

namespace {

// The message of the std::invalid_argument that parsing text throws, or ""
// when it parses.
std::string parseError(const std::string& text) {
  try {
    HwAddr hw(text);
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

struct ParseCase {
  std::string text;
  int size;             // expected size when valid
  std::string printed;  // expected ascii() when valid
  std::string error;    // expected message, "" when valid
};

const char kChars[] = "ascii hardware address contains invalid characters";
const char kFormat[] = "format of ascii hardware address invalid";
const char kLong[] = "ascii hardware address too long";
const char kInvalid[] = "invalid hardware address";
const char kBroadcast[] = "broadcast hardware address not allowed";

const ParseCase kParseCases[] = {
    // Valid texts: any case in, upper case out, size is the group count.
    {"00:1a:2B:3c:4D:5e", 6, "00:1A:2B:3C:4D:5E", ""},
    {"0a:1b:2c", 3, "0A:1B:2C", ""},
    {"00:01", 2, "00:01", ""},
    {"ff:fe", 2, "FF:FE", ""},
    {"fe:ff:ff:ff:ff:ff", 6, "FE:FF:FF:FF:FF:FF", ""},
    {std::string("02:03\0:ff", 9), 2, "02:03", ""},  // the text ends at its first NUL
    // Length: a lone character is never a group; nothing may follow six.
    {"A", 0, "", kLong},
    {"01:0", 0, "", kLong},
    {"01:02:03:04:05:06:07", 0, "", kLong},
    {"01:02:03:04:05:06::", 0, "", kLong},
    {"00:00:00:00:00:00:00", 0, "", kLong},  // length is tested before validity
    // Separators.
    {"010203", 0, "", kFormat},
    {"01-02", 0, "", kFormat},
    {"01:02:03:04:05:06x", 0, "", kFormat},
    {"01:02 ", 0, "", kFormat},
    // A trailing colon separates nothing: "02:00:00:00:00:$X" with an empty
    // $X is no prefix.
    {"02:", 0, "", kFormat},
    {"ab:", 0, "", kFormat},
    {"02:00:00:00:00:", 0, "", kFormat},
    {"01:02:03:04:05:06:", 0, "", kFormat},
    {"ff:ff:ff:", 0, "", kFormat},  // the format is tested before validity
    {"00:", 0, "", kFormat},
    // Digits, tested before the separator that follows them.
    {"1:02", 0, "", kChars},
    {"01::02", 0, "", kChars},
    {"0x01", 0, "", kChars},
    {" 01", 0, "", kChars},
    {"0G:00", 0, "", kChars},
    {"0g-00", 0, "", kChars},
    {"01:02:0z", 0, "", kChars},
    // Validity, the same rule at every size.
    {"", 0, "", kInvalid},
    {"00", 0, "", kInvalid},
    {"00:00:00:00:00:00", 0, "", kInvalid},
    {"FF", 0, "", kBroadcast},
    {"ff:ff:ff:ff:ff:ff", 0, "", kBroadcast},
};

TEST(HwAddrText, ParsesPrintsAndRejectsWithExactMessages) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(parseError(c.text), c.error);
    if (c.error.empty()) {
      HwAddr hw(c.text);
      EXPECT_EQ(hw.size(), c.size);
      EXPECT_EQ(hw.ascii(), c.printed);
      EXPECT_STREQ(hw.getTag(), "");
      // The printed form parses back to the same address.
      HwAddr again(hw.ascii());
      EXPECT_EQ(again.size(), hw.size());
      EXPECT_TRUE(again == hw && hw == again);
    }
  }
}

TEST(HwAddrText, EveryByteValueRoundTrips) {
  for (int v = 1; v < 255; ++v) {
    char text[4];
    snprintf(text, sizeof text, "%02x", v);
    HwAddr hw{std::string(text)};
    ASSERT_EQ(hw.size(), 1);
    EXPECT_EQ(hw[0], v);
    char upper[4];
    snprintf(upper, sizeof upper, "%02X", v);
    EXPECT_EQ(hw.ascii(), upper);
  }
}

TEST(HwAddrBytes, BuildsFullAddressAndValidates) {
  const unsigned char buf[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  HwAddr hw(buf, 6);
  EXPECT_EQ(hw.size(), 6);
  EXPECT_EQ(hw.ascii(), "00:1A:2B:3C:4D:5E");
  EXPECT_TRUE(hw == HwAddr(std::string("00:1a:2b:3c:4d:5e")));

  const unsigned char zeros[6] = {0, 0, 0, 0, 0, 0};
  const unsigned char ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_THROW(
      try { HwAddr(zeros, 6); } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), kInvalid);
        throw;
      },
      std::invalid_argument);
  EXPECT_THROW(
      try { HwAddr(ones, 6); } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), kBroadcast);
        throw;
      },
      std::invalid_argument);
  EXPECT_THROW(
      try { HwAddr(buf, 0); } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), kInvalid);
        throw;
      },
      std::invalid_argument);
  // Lengths past the fixed six bytes are refused rather than overrunning.
  const unsigned char seven[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_THROW(HwAddr(seven, 7), std::invalid_argument);
}

TEST(HwAddrPrefix, KeepsLeadingBytesAndTagAndZeroesTheRest) {
  HwAddr full(std::string("00:11:22:33:44:55"));
  full.setTag("printer");

  // Validity is not tested: the 1-byte prefix 00 forms without error.
  HwAddr one(full, 1);
  EXPECT_EQ(one.size(), 1);
  EXPECT_EQ(one.ascii(), "00");
  EXPECT_STREQ(one.getTag(), "printer");

  HwAddr three(full, 3);
  EXPECT_EQ(three.ascii(), "00:11:22");
  for (int i = 3; i < 6; ++i) EXPECT_EQ(three[i], 0) << "byte " << i;
  // A prefix cut from an address and the same prefix parsed hash alike.
  EXPECT_EQ(three.hashkey(), HwAddr(std::string("00:11:22")).hashkey());

  HwAddr same(full, 6);
  EXPECT_EQ(same.size(), 6);
  EXPECT_TRUE(same == full);
  EXPECT_STREQ(same.getTag(), "printer");

  try {
    HwAddr tooLong(three, 4);
    FAIL() << "a prefix longer than its source was formed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Size must be <= original size.");
  }
}

TEST(HwAddrCompare, UsesTheLeftOperandsSizeAndIgnoresTags) {
  HwAddr prefix(std::string("01:02"));
  HwAddr full(std::string("01:02:03:04:05:06"));
  EXPECT_TRUE(prefix == full);
  EXPECT_FALSE(full == prefix);

  HwAddr other(std::string("01:03"));
  EXPECT_FALSE(other == full);

  HwAddr tagged(full);
  tagged.setTag("x");
  EXPECT_TRUE(tagged == full);
  EXPECT_TRUE(full == tagged);

  // Differences in any one of the six bytes count for full addresses.
  for (int i = 0; i < 6; ++i) {
    unsigned char b[6] = {1, 2, 3, 4, 5, 6};
    b[i] ^= 0x80;
    EXPECT_FALSE(HwAddr(b, 6) == full) << "byte " << i;
  }
}

TEST(HwAddrHashKey, MixesAllSixBytesWithTheFixedShifts) {
  const unsigned char b[6] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  const uint64_t expected = (0x12ULL << 27) ^ (0x34ULL << 22) ^ (0x56ULL << 17) ^ (0x78ULL << 12) ^
                            (0x9aULL << 6) ^ 0xbcULL;
  EXPECT_EQ(static_cast<uint64_t>(HwAddr(b, 6).hashkey()), expected);
  EXPECT_EQ(static_cast<uint64_t>(HwAddr(std::string("ff:ff:ff:ff:ff:fe")).hashkey()),
            (0xffULL << 27) ^ (0xffULL << 22) ^ (0xffULL << 17) ^ (0xffULL << 12) ^ (0xffULL << 6) ^ 0xfeULL);
}

TEST(HwAddrIndex, CoversSixPositionsWhateverTheSize) {
  HwAddr prefix(std::string("01:02"));
  EXPECT_EQ(prefix[0], 0x01);
  EXPECT_EQ(prefix[1], 0x02);
  EXPECT_EQ(prefix[5], 0);
  for (int bad : {6, -1, 100}) {
    try {
      (void)prefix[bad];
      FAIL() << "index " << bad << " was accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "valid range for HwAddr: 0-5");
    }
  }
}

TEST(HwAddrTag, CutsAt31CharactersClearsAndIgnoresNull) {
  HwAddr hw(std::string("01:02:03:04:05:06"));
  const std::string forty(40, 'x');
  hw.setTag(forty.c_str());
  EXPECT_EQ(std::string(hw.getTag()), std::string(31, 'x'));

  hw.setTag("short");
  EXPECT_STREQ(hw.getTag(), "short");  // no leftovers from the longer tag

  hw.setTag(nullptr);
  EXPECT_STREQ(hw.getTag(), "short");

  hw.setTag("");
  EXPECT_STREQ(hw.getTag(), "");

  const std::string exact(31, 'y');
  hw.setTag(exact.c_str());
  EXPECT_EQ(std::string(hw.getTag()), exact);
}

// The one tag rule of allow, the etcd follower and the state file's reader:
// printable ASCII without white space; the escaped text shows what breaks it.
TEST(HwAddrTag, OnlyPrintableAsciiWithoutWhiteSpacePassesAndTheRestIsShownEscaped) {
  struct Case {
    std::string tag;
    size_t bad;  // the first byte that breaks the rule, or npos
    std::string escaped;
  };
  const size_t none = std::string_view::npos;
  const Case cases[] = {
      {"", none, ""},
      {"boot1", none, "boot1"},
      {"!~pxe/ipxe.efi#\\x", none, "!~pxe/ipxe.efi#\\\\x"},  // a backslash passes, shown doubled
      {"a\x1b[2J", 1, "a\\x1b[2J"},
      {"\x01", 0, "\\x01"},
      {"x\x7f", 1, "x\\x7f"},
      {"tab\there", 3, "tab\\x09here"},
      {"a b", 1, "a\\x20b"},
      {"\r", 0, "\\x0d"},
      {"caf\xc3\xa9", 3, "caf\\xc3\\xa9"},
      {"\x9b" "31m", 0, "\\x9b31m"},  // the one-byte CSI of 8-bit terminals
      {"\xff", 0, "\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HwAddr::escapedTag(c.tag));
    EXPECT_EQ(HwAddr::badTagByte(c.tag), c.bad);
    EXPECT_EQ(HwAddr::escapedTag(c.tag), c.escaped);
  }
}

TEST(HwAddrAssign, ValidatesAfterCopying) {
  HwAddr target(std::string("01:02:03:04:05:06"));
  target.setTag("old");
  HwAddr placeholder;
  EXPECT_EQ(placeholder.size(), 6);
  EXPECT_EQ(placeholder.ascii(), "00:00:00:00:00:00");
  try {
    target = placeholder;
    FAIL() << "the invalid placeholder was assigned";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kInvalid);
  }
  // The target already holds the copied value when the check throws.
  EXPECT_EQ(target.ascii(), "00:00:00:00:00:00");
  EXPECT_STREQ(target.getTag(), "");

  HwAddr source(std::string("0a:0b"));
  source.setTag("new");
  target = source;
  EXPECT_EQ(target.size(), 2);
  EXPECT_EQ(target.ascii(), "0A:0B");
  EXPECT_STREQ(target.getTag(), "new");

  // The copy constructor tests nothing, so the placeholder can be copied.
  HwAddr copy(placeholder);
  EXPECT_EQ(copy.ascii(), "00:00:00:00:00:00");
}

}  // namespace

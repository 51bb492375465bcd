// The text decisions every layer shares: where trailing white space ends, how
// a number word is read, and the system's text for an errno value.
#include "Text.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextTest, TrimDropsExactlyTheTrailingCLocaleSpace) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"ping", "ping"},
      {"ping \t\r\n\v\f", "ping"},
      {"  list 6  ", "  list 6"},  // leading blanks stay
      {" \t\r\n", ""},
      {"", ""},
      {std::string("a\0 ", 3), std::string("a\0", 2)},  // NUL is not space
      {"tag\xa0", "tag\xa0"},  // nor is a byte above ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(std::string(trimTrailingSpace(c.in)), c.out);
  }
}

TEST(TextTest, NumbersKeepTheLow32BitsOfASaturatedBase10Read) {
  const struct {
    const char* in;
    int32_t value;
    int errnum;
  } cases[] = {
      {"6", 6, 0},
      {"  +12xyz", 12, 0},
      {"-1", -1, 0},
      {"010", 10, 0},  // base 10, never octal
      {"0x10", 0, 0},
      {"abc", 0, 0},
      {"", 0, 0},
      {"4294967297", 1, 0},           // 2^32 + 1
      {"2147483648", INT32_MIN, 0},   // 2^31
      {"99999999999999999999", -1, ERANGE},  // LLONG_MAX's low bits
      {"-99999999999999999999", 0, ERANGE},  // LLONG_MIN's low bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    errno = EINVAL;  // a stale errno must not show through
    Low32Number n = parseLow32(c.in);
    EXPECT_EQ(n.value, c.value);
    EXPECT_EQ(n.errnum, c.errnum);
  }
}

// The strict reader: a word either is a count within its bound or fails,
// and a failure leaves the caller's value alone.
TEST(TextTest, StrictDecimalsTakeDigitsAloneUpToTheirBound) {
  const struct {
    const char* in;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"0010", 10, true, 10},  // leading zeros are digits too
      {"4294967295", 4294967295u, true, 4294967295u},
      {"4294967296", 4294967295u, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},  // would wrap
      {"99999999999999999999999", UINT64_MAX, false, 0},
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {"-1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"1x", 10, false, 0},
      {"0x1", 10, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    uint64_t out = 777;
    EXPECT_EQ(parseDecimal(c.in, c.max, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : 777u);
  }
}

TEST(TextTest, ErrnoStringGivesTheSystemText) {
  char buf[512];
  EXPECT_STREQ(errnoString(ENOENT, buf), "No such file or directory");
  EXPECT_STREQ(errnoString(12345, buf), "Unknown error 12345");
  EXPECT_EQ(errnoString(EACCES), "Permission denied");
}

TEST(TextTest, PeerTextIsEscapedAndCutForTheLog) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"/lorv/allow/02:00:00:00:00:01", 200, "/lorv/allow/02:00:00:00:00:01"},
      {"a\nEtcdFollower: synced", 200, "a\\nEtcdFollower: synced"},  // no forged line
      {"\x1b[31mred\x1b[0m", 200, "\\x1b[31mred\\x1b[0m"},
      {"tab\there\r", 200, "tab\\there\\r"},
      {"back\\slash", 200, "back\\\\slash"},  // an escape stays readable as one
      {std::string("nul\0", 4), 200, "nul\\x00"},
      {"\xc3\xa9\x7f", 200, "\\xc3\\xa9\\x7f"},
      {"abcdef", 4, "abcd..."},
      {"\n\n\n", 2, "\\n\\n..."},  // the bound counts the text, not its escapes
      {"abcd", 4, "abcd"},
      {"", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapedForLog(c.in, c.max), c.out);
  }
}

}  // namespace

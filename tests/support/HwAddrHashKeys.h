// Keys whose bucket is known and the bucket count as the statistics report
// shows it, for the tests of HwAddrHash and its parts.
#ifndef LORV_TESTS_HWADDRHASHKEYS_H
#define LORV_TESTS_HWADDRHASHKEYS_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "HwAddrHash.h"

namespace hwaddrhash_testing {

// The full address whose hashkey() is exactly key (key < 2^35): the bit
// fields that the hash shifts into place never overlap, so the bucket of the
// result in a table of N buckets is key % N.
inline HwAddr addrWithKey(uint64_t key) {
  const unsigned char b[6] = {
      static_cast<unsigned char>(key >> 27),          static_cast<unsigned char>((key >> 22) & 0x1f),
      static_cast<unsigned char>((key >> 17) & 0x1f), static_cast<unsigned char>((key >> 12) & 0x1f),
      static_cast<unsigned char>((key >> 6) & 0x3f),  static_cast<unsigned char>(key & 0x3f),
  };
  HwAddr hw(b, 6);
  EXPECT_EQ(static_cast<uint64_t>(hw.hashkey()), key);
  return hw;
}

// Distinct valid full addresses 02:00:00:xx:yy:zz.
inline HwAddr nthAddr(uint32_t n) {
  const unsigned char b[6] = {0x02, 0, 0, static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                              static_cast<unsigned char>(n)};
  return HwAddr(b, 6);
}

inline std::string bucketsLine(const HwAddrHash& h) {
  const std::string stats = h.generateStats();
  const std::string key = "  Number of buckets: ";
  const size_t at = stats.find(key);
  if (at == std::string::npos) return "";
  return stats.substr(at + key.size(), stats.find('\n', at) - at - key.size());
}

}  // namespace hwaddrhash_testing

#endif  // LORV_TESTS_HWADDRHASHKEYS_H

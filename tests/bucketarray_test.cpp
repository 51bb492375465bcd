// The bucket arrays of HwAddrHash: mapped arrays behave as small ones, an
// array that does not fit throws std::bad_alloc, and a freshly published
// array is resident before any reader reaches it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <new>
#include <random>
#include <string>
#include <thread>

#include "HwAddrHash.h"
#include "HwAddrHashKeys.h"
#include "Sanitized.h"

namespace {

using hwaddrhash_testing::bucketsLine;
using hwaddrhash_testing::nthAddr;

// Bucket arrays from a huge page up are mapped rather than allocated; they
// must behave as the small ones do, through a clear too.
TEST(HwAddrHashBuckets, LargeBucketArraysBehaveAsSmallOnes) {
  for (int minimum : {262144, 1572869}) {
    HwAddrHash h(minimum);
    for (uint32_t i = 0; i < 2000; ++i) h.put(nthAddr(i * 7919), 1);
    EXPECT_EQ(h.count(), 2000);
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(h.exists(nthAddr(i * 7919))) << minimum << "/" << i;
    const std::string buckets = bucketsLine(h);
    EXPECT_EQ(buckets, std::to_string(HwAddrHash::bucketCountFor(minimum)));
    h.clear();
    EXPECT_FALSE(h.exists(nthAddr(0)));
    h.put(nthAddr(1), 1);
    EXPECT_TRUE(h.exists(nthAddr(1)));
    EXPECT_EQ(bucketsLine(h), buckets);
  }
}

TEST(HwAddrHashMemory, UnallocatableBucketArrayThrowsBadAlloc) {
#ifdef LORV_SANITIZED
  GTEST_SKIP() << "sanitizers reserve address space, so an address-space limit cannot be used";
#else
  // Limit the address space so the outcome does not depend on the machine's
  // memory or overcommit policy: 4294967291 buckets need 32 GiB.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  struct rlimit tight = old;
  tight.rlim_cur = 4ULL << 30;
  if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < tight.rlim_cur) tight.rlim_cur = old.rlim_cur;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  bool threw = false;
  try {
    HwAddrHash huge(-1);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_TRUE(threw);
#endif
}

// Minor page faults the calling thread took while f ran.
template <class F>
long minorFaultsOf(F f) {
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  f();
  getrusage(RUSAGE_THREAD, &after);
  return after.ru_minflt - before.ru_minflt;
}

#ifndef LORV_SANITIZED
// Lookups of random addresses, which reach buckets all over the array.
void probeRandomly(const HwAddrHash& h, uint32_t seed, int n) {
  std::mt19937 rng(seed);
  int val;
  for (int i = 0; i < n; ++i) {
    const uint32_t r = rng();
    const unsigned char b[6] = {0x06, static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8),
                                static_cast<unsigned char>(r >> 16), static_cast<unsigned char>(r >> 24), 0x01};
    HwAddr hw(b, 6);
    h.get(hw, val);
  }
}
#endif

// A reader (the packet thread) never takes a page fault of its own on the
// bucket array that a growth or a clear has just published: the writer made
// every page of it resident before publishing it.
TEST(HwAddrHashMemory, ReadersNeverFaultOnAFreshlyPublishedArray) {
#ifdef LORV_SANITIZED
  GTEST_SKIP() << "a sanitizer's first look at the shadow of fresh memory is a page fault of its own";
#else
  struct Case {
    const char* what;
    int minBuckets;
    bool clearFirst;
  };
  // 393241 buckets (3 MiB, a mapped array) reached by growth from 196613 at
  // the 196614th entry, or by construction and then a clear of a table that
  // held 200 000 entries.
  const Case cases[] = {
      {"growth", 196613, false},
      {"clear", 393241, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HwAddrHash h(c.minBuckets);
    const uint32_t n = c.clearFirst ? 200000 : 196614;
    for (uint32_t i = 0; i < n; ++i) h.put(nthAddr(i), 1);
    if (c.clearFirst) {
      h.clear();
      h.put(nthAddr(0), 1);
    }
    long faults = -1;
    std::thread reader([&] {
      // The thread's stack and its first read-side section fault on their
      // own; a table of the same size warms both up first.
      HwAddrHash warm(393241);
      warm.put(nthAddr(1), 1);
      probeRandomly(warm, 1, 1000);
      faults = minorFaultsOf([&] { probeRandomly(h, 2, 200000); });
    });
    reader.join();
    EXPECT_EQ(faults, 0);
    // Only now: the report reads every bucket.
    EXPECT_NE(h.generateStats().find("  Number of buckets: 393241\n"), std::string::npos);
  }
#endif
}

}  // namespace

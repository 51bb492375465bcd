// BucketArray: the bucket array of an HwAddrHash with its entry count, the
// memory it lives in, and Reclaim, which frees what a writer unlinked once no
// reader can still see it.
//
// An array of a huge page or more is mapped straight from the kernel on a
// huge-page boundary; smaller ones come from calloc. Either way empty buckets
// are zero and cost no resident memory until written, unless the array is
// made resident (every page faulted in by the thread that makes it).
//
// Locking rule: none here. A writer builds an array (and its chains) beside
// the published one under the table's lock and publishes it with a release
// store; readers read it inside read-side sections (Rcu.h). A replaced array
// lives on, unchanged, until a grace period has passed and the last pin on
// it (a statistics report gathering from it) is released.
#ifndef LORV_BUCKETARRAY_H
#define LORV_BUCKETARRAY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "PackedChain.h"

namespace hwaddrhash {

// A walk over an array reads at most this many buckets per read-side
// section (a few hundred microseconds of cache misses at worst), so that an
// array of mostly empty buckets does not make one long section.
const uint64_t kSectionBuckets = 4096;

struct BucketArray {
  uint64_t nbuckets;
  std::atomic<size_t> count;
  std::atomic<long> refs;  // one for the publication, one per pin
  std::atomic<Chain*>* buckets;

  Chain* bucket(uint64_t i) const { return buckets[i].load(std::memory_order_acquire); }

  // n empty buckets, one reference; std::bad_alloc when they cannot be had.
  // resident: every page of the array is faulted in (by this thread) before
  // make returns, for an array that replaces a published one. The packet
  // thread reads a published array at random buckets; were its pages left
  // to their first touch, each first read would be the packet thread's own
  // page fault on fresh memory (seen after a clear: one per new page that a
  // lookup reached), with a huge page's allocation possibly on its way.
  static BucketArray* make(uint64_t n, bool resident);
  // Frees the array and every chain in it, whatever its references.
  static void destroy(BucketArray* a);
  // Drops one reference; the last one destroys the array. nullptr is fine.
  static void release(BucketArray* a);
};

// A reference to an array for the length of a scope.
class BucketArrayPin {
 public:
  explicit BucketArrayPin(BucketArray* a) : m_array(a) {}
  ~BucketArrayPin() { BucketArray::release(m_array); }
  BucketArrayPin(const BucketArrayPin&) = delete;
  BucketArrayPin& operator=(const BucketArrayPin&) = delete;
  BucketArray* get() const { return m_array; }

 private:
  BucketArray* m_array;
};

// What a writer unlinked, freed when the writer's scope ends: after the
// table's lock is released (the Reclaim is declared before the lock's
// holder) and a grace period has passed. A replaced array gives back its
// memory to the system at once.
class Reclaim {
 public:
  Reclaim() : m_array(nullptr) {}
  // Most writes retire nothing yet: those return at once.
  ~Reclaim() {
    if (!m_chains.empty() || m_array != nullptr) freeAfterGracePeriod();
  }
  Reclaim(const Reclaim&) = delete;
  Reclaim& operator=(const Reclaim&) = delete;

  // Takes the chains out of retired, leaving it empty.
  void takeChains(std::vector<Chain*>& retired) { m_chains.swap(retired); }
  // Takes the publication's reference to a replaced array.
  void takeArray(BucketArray* a) { m_array = a; }

 private:
  void freeAfterGracePeriod();

  std::vector<Chain*> m_chains;
  BucketArray* m_array;
};

}  // namespace hwaddrhash

#endif  // LORV_BUCKETARRAY_H

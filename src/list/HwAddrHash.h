// HwAddrHash: the per-length table of the allow-list (HwAddr.h holds its
// value type).
//
// HwAddrHash is a chained hash table from HwAddr to int for addresses of one
// length. Its bucket count follows a fixed list of primes, only ever grows,
// and is visible in the statistics report (HwAddrHashStats.cpp). An entry's
// bucket is its hashkey() modulo the bucket count. Each bucket's chain is
// one immutable block of packed entries (PackedChain.h), and the buckets
// with their count are one array (BucketArray.h). Each entry keeps the
// stamp of the last request it decided (0: none since it was put), which a
// rebuilt chain, a grown table and a copy keep for every entry they carry
// over; a put starts its entry at 0, a replacement of the same key too
// (but a table built to replace another may take the stamps of the entries
// the other holds unchanged: takeStampsFrom).
//
// Locking rule: readers (get, exists, count, empty, getChunk, generateStats)
// take no lock and never wait: they read inside read-side sections (Rcu.h),
// each no longer than one chain or one bounded chunk. A reader that stamps
// an entry (getInSection) stores one relaxed atomic word into the published
// chain, which is the only write a reader makes. Writers (put, remove,
// clear) hold m_mutex ("HwAddrHash mutex") while they build a changed chain,
// or a whole new bucket array on growth and clear, beside the old one and
// publish it; what they unlink is freed after a grace period, waited for
// with m_mutex released. No operation takes another lock, and any thread may
// read without preparing itself.
#ifndef LORV_HWADDRHASH_H
#define LORV_HWADDRHASH_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "HwAddr.h"
#include "Mutex.h"

namespace hwaddrhash {
struct BucketArray;
struct Chain;
class Reclaim;
}  // namespace hwaddrhash

class HwAddrHash {
 public:
  typedef std::vector<HwAddr> AddrList;

  // A walk over the table in table order, a chunk at a time (getChunk). It
  // holds no reference to the table between chunks: each chunk finds its
  // place again in the table published then, by bucket index. A clear keeps
  // the bucket count, so the walk goes on at the same index; a growth moves
  // entries to other buckets, so the walk starts the grown table from its
  // first bucket and skips the entries whose bucket in a table walked before
  // was already behind it. Entries present from the walk's start to its end
  // therefore appear exactly once; others may or may not. Since the bucket
  // count only grows along a list of fixed length, the record of walked
  // tables is bounded. Used by one thread at a time.
  class Cursor {
   public:
    Cursor() { restart(); }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    // Back to the start of a walk, of whichever table it is used with next.
    void restart();

   private:
    friend class HwAddrHash;
    // The first `below` buckets of a table of `nbuckets` buckets were walked.
    struct Walked {
      uint64_t nbuckets;
      uint64_t below;
    };
    static const size_t kMaxWalked = 28;  // the number of bucket counts
    // Whether an entry of this hash was appended from a table walked before.
    bool walkedBefore(size_t hash) const;

    uint64_t m_nbuckets;  // of the table being walked; 0 before the first chunk
    uint64_t m_bucket;    // next bucket of that table
    bool m_done;
    size_t m_nwalked;
    Walked m_walked[kMaxWalked];
  };

  // One change of a Batch: word is the entry as its chain stores it (the
  // address's bytes and size, and whether it has a tag), tag its tag or "";
  // a remove reads only the bytes and size.
  struct Change {
    uint64_t word;
    const char* tag;
    bool remove;
  };

  // Changes that land together (HwAddrHashBatch.cpp). prepare() builds,
  // beside the published table, every chain they make, or the whole grown
  // array when they grow the table, so that publish() cannot fail: it only
  // stores pointers. Readers see each bucket's new chain on its own; a
  // caller that needs the batch seen at once hides its addresses from them
  // meanwhile (CommitOverlay). Nothing else may change the table between
  // prepare and publish (HashManager's writer lock sees to that).
  class Batch {
   public:
    Batch();
    // Frees what was never published or, once published, what it unlinked:
    // so a published batch is destroyed only after a grace period.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Once per batch: the changes in order, each applied as put (val 1) or
    // remove would. std::bad_alloc leaves nothing prepared.
    void prepare(HwAddrHash& table, const std::vector<Change>& changes);
    // The table's entry count once published.
    size_t countAfter() const { return m_count; }
    void publish();

   private:
    struct Slot {
      uint64_t bucket;
      hwaddrhash::Chain* fresh;  // null: the bucket empties
      hwaddrhash::Chain* old;
    };
    HwAddrHash* m_table;
    hwaddrhash::BucketArray* m_array;    // the published one it was made for
    hwaddrhash::BucketArray* m_grown;    // when it grows the table
    std::vector<Slot> m_slots;           // otherwise: the buckets it changes
    size_t m_count;
    bool m_published;
  };

  // Starts with bucketCountFor(minBuckets) buckets; std::bad_alloc when they
  // cannot be allocated.
  explicit HwAddrHash(int minBuckets);
  ~HwAddrHash();
  HwAddrHash(const HwAddrHash&) = delete;
  HwAddrHash& operator=(const HwAddrHash&) = delete;

  // The smallest value of the prime list that is at least minBuckets read as
  // an unsigned 64-bit number, or the largest prime (4294967291) beyond it.
  static uint64_t bucketCountFor(int minBuckets);

  // Replaces any entry equal to hw, growing first when needed; the new
  // entry goes to the head of its chain.
  void put(const HwAddr& hw, int val);
  bool remove(const HwAddr& hw);
  // On a hit hw takes the stored bytes, size and tag, val the stored value.
  bool get(HwAddr& hw, int& val) const;
  bool exists(const HwAddr& hw) const;
  // Any stamp: getChunk's decidedBy that lists every entry.
  static const uint32_t kAnyStamp = UINT32_MAX;

  // Appends the next whole chains of cursor's walk (of them only the entries
  // whose stamp is at most decidedBy) until at least maxEntries
  // keys were appended, hwaddrhash::kSectionBuckets (4 096) buckets were
  // walked, or the walk ends: so a chunk may hold fewer than maxEntries
  // keys, or none, with the walk not yet ended. False when the walk had
  // already ended and nothing was appended. Copies under one read-side
  // section.
  bool getChunk(Cursor& cursor, AddrList& alist, size_t maxEntries, uint32_t decidedBy = kAnyStamp) const;
  // Empties the table; std::bad_alloc (table unchanged) when the fresh
  // bucket array cannot be allocated.
  void clear();
  std::string generateStats() const;

  int count() const;
  bool empty() const { return count() == 0; }
  // The bucket count of the published table.
  uint64_t bucketCount() const;

 private:
  friend class HashManager;

  // The same as get() and count(), for a caller inside a read-side section.
  // With stamp not 0, the entry found records it as the time it last decided
  // a request (when later than what it holds).
  bool getInSection(HwAddr& hw, int& val, uint32_t stamp = 0) const;
  size_t countInSection() const;

  // A new table holding a copy of src's entries in as many buckets (for a
  // generation built beside the published one); src is read under its
  // mutex. std::bad_alloc when the copy does not fit.
  static HwAddrHash* copyOf(const HwAddrHash& src);

  // For a table not yet published (only its writer reaches it): each entry
  // that prev holds unchanged, the same bytes, size and tag, takes the stamp
  // of prev's entry, so that a replace bringing an entry back keeps when it
  // last decided a request. One probe of prev per entry, no allocation;
  // prev is read under its mutex. A stamp stored into prev meanwhile may
  // be missed, as by a copy.
  void takeStampsFrom(const HwAddrHash& prev);

  // The bucket count a table grows to for wanted entries.
  static uint64_t grownBucketCount(uint64_t wanted);

  // Takes a reference to the published array (the caller's to release).
  hwaddrhash::BucketArray* pinCurrent() const;
  // A copy of t's entries in a new array of n buckets, relinked as growth
  // does; t is left as it is.
  static hwaddrhash::BucketArray* grownCopy(const hwaddrhash::BucketArray* t, uint64_t n);

  // Under m_mutex: prepareRetire() before a change, so that retire() after
  // it cannot fail; retire() hands a full batch to reclaim, which frees it
  // after a grace period with m_mutex released.
  void prepareRetire() REQUIRES(m_mutex);
  void retire(hwaddrhash::Chain* c, hwaddrhash::Reclaim& reclaim) REQUIRES(m_mutex);

  mutable Mutex m_mutex;
  std::atomic<hwaddrhash::BucketArray*> m_table;
  std::vector<hwaddrhash::Chain*> m_retired GUARDED_BY(m_mutex);  // unlinked, awaiting a grace period
};

typedef HwAddrHash::AddrList AddrList;

#endif  // LORV_HWADDRHASH_H

// HwAddr and HwAddrHash: the value type of the allow-list and the
// per-length table that stores it.
//
// HwAddr is a fixed-size value (no heap storage): a hardware address of six
// bytes or a prefix of one to five bytes, plus an optional tag of at most 31
// characters. Its text constructor throws std::invalid_argument with texts
// that reach the control client word for word. It takes no locks; instances
// are not shared between threads.
//
// HwAddrHash is a chained hash table from HwAddr to int for addresses of one
// length. Its bucket count follows a fixed list of primes, only ever grows,
// and is visible in the statistics report. A bucket's chain is one immutable
// block holding the packed keys side by side, then the values, then the tags
// of the entries that have one, so that a walk touches a cache line or two.
//
// Locking rule: readers (get, exists, count, empty, getAll, getChunk,
// generateStats) take no lock and never wait: they read inside read-side
// sections (Rcu.h), each no longer than one chain or one bounded chunk.
// Writers (put, remove, clear) hold m_mutex ("HwAddrHash mutex") while they
// build a changed chain, or a whole new bucket array on growth and clear,
// beside the old one and publish it; what they unlink is freed after a grace
// period, waited for with m_mutex released. No operation takes another lock,
// and any thread may read without preparing itself.
#ifndef LORV_HWADDRHASH_H
#define LORV_HWADDRHASH_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "Mutex.h"

class HwAddr {
 public:
  // The all-zero placeholder of size 6; not valid, meant to be assigned to.
  HwAddr();
  // The first len bytes of buf as an address (len 6 for a BOOTP client
  // address); throws unless the result is valid.
  HwAddr(const unsigned char* buf, int len);
  // Parses "01:23:45:67:89:AB" and prefixes such as "01:23" (one to six
  // groups of two hexadecimal digits, single colons, at most one trailing
  // colon); throws std::invalid_argument on any other text.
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

 private:
  friend class HwAddrHash;  // stores the bytes packed and the tag out of line
  void checkValidity() const;
  static unsigned char hexval(char c);
  void cpyMem(const unsigned char* buf);

  unsigned char bytes[6];
  char tag[32];
  int32_t addrsize;
};

class HwAddrHash {
 public:
  // Defined and used in HwAddrHash.cpp only: a bucket array with its count,
  // and the entries of one bucket.
  struct Table;
  struct Chain;

  struct HashFunc {
    size_t operator()(const HwAddr& hw) const { return hw.hashkey(); }
  };
  struct EqualKey {
    bool operator()(const HwAddr& a, const HwAddr& b) const { return a == b; }
  };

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
  // Appends the stored keys in table order; true if alist is non-empty after.
  bool getAll(AddrList& alist) const;
  // Appends the next whole chains of cursor's walk until at least maxEntries
  // keys were appended or the walk ends; false when the walk had already
  // ended and nothing was appended. Copies under one read-side section.
  bool getChunk(Cursor& cursor, AddrList& alist, size_t maxEntries) const;
  // Empties the table; std::bad_alloc (table unchanged) when the fresh
  // bucket array cannot be allocated.
  void clear();
  std::string generateStats() const;

  int count() const;
  bool empty() const { return count() == 0; }

 private:
  friend class HashManager;

  // The same as get() and count(), for a caller inside a read-side section.
  bool getInSection(HwAddr& hw, int& val) const;
  size_t countInSection() const;
  const void* bucketSlotInSection(const HwAddr& hw) const;

  // Takes a reference to the published table (the caller's to release).
  Table* pinCurrent() const;
  // A copy of t's entries in a new table of n buckets, relinked as growth
  // does; t is left as it is.
  static Table* grownCopy(const Table* t, uint64_t n);

  // Frees retired chains and a replaced table after a grace period, with
  // m_mutex released.
  class Reclaim;
  // Under m_mutex: prepareRetire() before a change, so that retire() after
  // it cannot fail; retire() hands a full batch to reclaim.
  void prepareRetire();
  void retire(Chain* c, Reclaim& reclaim);

  Mutex m_mutex;
  std::atomic<Table*> m_table;
  std::vector<Chain*> m_retired;  // unlinked, awaiting a grace period
};

typedef HwAddrHash::AddrList AddrList;

#endif  // LORV_HWADDRHASH_H

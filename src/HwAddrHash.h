// HwAddr and HwAddrHash: the value type of the allow-list and the locked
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
// and is visible in the statistics report.
//
// Locking rule: every operation but count() and empty() holds m_mutex
// ("HwAddrHash mutex") for its whole run; generateStats() holds it only while
// gathering the chain depths and formats afterwards. count() and empty() read
// the element count without the lock, so their answer may be stale. No
// operation takes any other lock.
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
  size_t hashkey() const {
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
  int size() const { return addrsize; }

  // Keeps the first 31 characters; "" clears the tag, nullptr keeps it.
  void setTag(const char* tag);
  const char* getTag() const { return tag; }

 private:
  void checkValidity() const;
  static unsigned char hexval(char c);
  void cpyMem(const unsigned char* buf);

  unsigned char bytes[6];
  char tag[32];
  int32_t addrsize;
};

class HwAddrHash {
 public:
  struct HashFunc {
    size_t operator()(const HwAddr& hw) const { return hw.hashkey(); }
  };
  struct EqualKey {
    bool operator()(const HwAddr& a, const HwAddr& b) const { return a == b; }
  };

  // The chained map behind the table: a bucket array of chain heads whose
  // size is always a value of the prime list, growing when an insertion would
  // make the count exceed it and never shrinking. Not locked itself; every
  // use goes through HwAddrHash's mutex except size(), which is atomic so the
  // unlocked count()/empty() stay race-free.
  class HashType {
   public:
    struct Node {
      Node* next;
      HwAddr key;
      int value;
    };

    // Throws std::bad_alloc when the bucket array cannot be allocated.
    explicit HashType(uint64_t nbuckets);
    ~HashType();
    HashType(const HashType&) = delete;
    HashType& operator=(const HashType&) = delete;

    // The first node of hw's chain whose key equals hw, or nullptr.
    const Node* find(const HwAddr& hw) const;
    // Replaces any entry equal to hw, growing first when needed; the new
    // entry goes to the head of its chain.
    void insert(const HwAddr& hw, int value);
    bool erase(const HwAddr& hw);
    void clear();

    size_t size() const { return m_count.load(std::memory_order_relaxed); }
    uint64_t bucketCount() const { return m_nbuckets; }
    const Node* bucket(uint64_t i) const { return m_buckets[i]; }

   private:
    uint64_t bucketOf(const HwAddr& hw) const { return static_cast<uint64_t>(hw.hashkey()) % m_nbuckets; }
    void growTo(uint64_t nbuckets);
    void setCount(size_t n) { m_count.store(n, std::memory_order_relaxed); }

    Node** m_buckets;
    uint64_t m_nbuckets;
    std::atomic<size_t> m_count;
  };

  typedef std::vector<HwAddr> AddrList;

  // Starts with bucketCountFor(minBuckets) buckets; std::bad_alloc when they
  // cannot be allocated.
  explicit HwAddrHash(int minBuckets);
  ~HwAddrHash();
  HwAddrHash(const HwAddrHash&) = delete;
  HwAddrHash& operator=(const HwAddrHash&) = delete;

  // The smallest value of the prime list that is at least minBuckets read as
  // an unsigned 64-bit number, or the largest prime (4294967291) beyond it.
  static uint64_t bucketCountFor(int minBuckets);

  void put(const HwAddr& hw, int val);
  bool remove(const HwAddr& hw);
  // On a hit hw takes the stored bytes, size and tag, val the stored value.
  bool get(HwAddr& hw, int& val) const;
  bool exists(const HwAddr& hw) const;
  // Appends the stored keys in table order; true if alist is non-empty after.
  bool getAll(AddrList& alist) const;
  void clear();
  std::string generateStats() const;

  int count() const { return static_cast<int>(m_hash.size()); }
  bool empty() const { return m_hash.size() == 0; }

 private:
  mutable Mutex m_mutex;
  HashType m_hash;
};

typedef HwAddrHash::AddrList AddrList;

#endif  // LORV_HWADDRHASH_H

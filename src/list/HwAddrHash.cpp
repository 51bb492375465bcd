#include "HwAddrHash.h"

#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "Rcu.h"

// The leak checker does not look into mapped memory: the chains that only a
// mapped bucket array points to would be reported as leaked at exit.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LORV_LSAN_ROOT(p, n) __lsan_register_root_region((p), (n))
#define LORV_LSAN_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#else
#define LORV_LSAN_ROOT(p, n) ((void)0)
#define LORV_LSAN_UNROOT(p, n) ((void)0)
#endif

namespace {

// The bucket counts a table may have, ascending. Each roughly doubles the
// previous one, so growth costs amortised constant time per insertion.
const uint64_t kBucketCounts[] = {
    53ULL,        97ULL,         193ULL,        389ULL,        769ULL,        1543ULL,       3079ULL,
    6151ULL,      12289ULL,      24593ULL,      49157ULL,      98317ULL,      196613ULL,     393241ULL,
    786433ULL,    1572869ULL,    3145739ULL,    6291469ULL,    12582917ULL,   25165843ULL,   50331653ULL,
    100663319ULL, 201326611ULL,  402653189ULL,  805306457ULL,  1610612741ULL, 3221225473ULL, 4294967291ULL,
};
const size_t kNumBucketCounts = sizeof kBucketCounts / sizeof kBucketCounts[0];

uint64_t smallestBucketCountAtLeast(uint64_t x) {
  for (size_t i = 0; i < kNumBucketCounts; ++i) {
    if (kBucketCounts[i] >= x) return kBucketCounts[i];
  }
  return kBucketCounts[kNumBucketCounts - 1];
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// ---------------------------------------------------------------- packed keys

namespace {

// A stored key as one word: byte i of the address at bits 8i to 8i+7, the
// size as a signed byte at bits 48 to 55 and, at bit 56, whether the entry
// has a tag. A lookup compares words, never HwAddr objects.
const uint64_t kBytesMask = (1ULL << 48) - 1;
const uint64_t kTagged = 1ULL << 56;

uint64_t packedBytes(const unsigned char* b) {
  uint64_t w = 0;
  for (int i = 0; i < 6; ++i) w |= static_cast<uint64_t>(b[i]) << (8 * i);
  return w;
}

void unpackBytes(uint64_t w, unsigned char* b) {
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(w >> (8 * i));
}

// The bytes HwAddr::operator== compares when a key of this size is the
// left-hand side: its first size bytes, all six from 6 on, none below 1.
uint64_t probeMask(int size) {
  if (size <= 0) return 0;
  if (size >= 6) return kBytesMask;
  return (1ULL << (8 * size)) - 1;
}

uint64_t sizeBits(int size) {
  const int clamped = size < -128 ? -128 : size;
  return static_cast<uint64_t>(static_cast<uint8_t>(static_cast<int8_t>(clamped))) << 48;
}

int sizeOf(uint64_t w) { return static_cast<int8_t>(static_cast<uint8_t>(w >> 48)); }

size_t hashOf(uint64_t w) {
  unsigned char b[6];
  unpackBytes(w, b);
  return HwAddr::hashkeyOf(b);
}

// A key as the left-hand side of HwAddr::operator==: matches(w) is whether
// it equals the stored key w.
struct Probe {
  Probe(const unsigned char* b, int size)
      : mask(probeMask(size)), bytes(packedBytes(b) & mask), hash(HwAddr::hashkeyOf(b)) {}
  bool matches(uint64_t w) const { return (w & mask) == bytes; }
  uint64_t mask;
  uint64_t bytes;
  size_t hash;
};

// Retired chains are freed a batch at a time, one grace period per batch:
// few waits during a bulk load (a wait may last as long as a listing's
// section), and at most a few hundred kilobytes held back per table.
const size_t kRetireBatch = 4096;

// A walk's read-side section covers at most this many buckets (a few hundred
// microseconds of cache misses at worst), so that a table of mostly empty
// buckets does not make one long section.
const uint64_t kSectionBuckets = 4096;

// getAll copies this many entries per section.
const size_t kCopyChunk = 1024;

// An array of up to this many buckets (64 KiB) is always made resident; a
// larger one made by the constructor (a --buckets of the operator's) or by
// clear is made resident when the array it replaces held at least half as
// many entries as buckets, less this many.
const uint64_t kResidentSlack = 8192;

}  // namespace

// ---------------------------------------------------------------- Chain

// The entries of one bucket in chain order, immutable once published: count
// key words, then count values unless every value is 1 (as in the
// allow-list), then the tags of the entries whose word has kTagged, each
// ended by a NUL, in entry order.
struct HwAddrHash::Chain {
  static const uint32_t kOwnValues = 1U << 31;  // in layout: values stored

  uint32_t count;
  uint32_t layout;  // the tags' size in bytes, with kOwnValues

  uint32_t tagBytes() const { return layout & ~kOwnValues; }
  bool ownValues() const { return (layout & kOwnValues) != 0; }
  uint64_t* words() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* words() const { return reinterpret_cast<const uint64_t*>(this + 1); }
  int* values() { return reinterpret_cast<int*>(words() + count); }
  int value(uint32_t k) const { return ownValues() ? reinterpret_cast<const int*>(words() + count)[k] : 1; }
  char* tags() { return reinterpret_cast<char*>(words() + count) + (ownValues() ? count * sizeof(int) : 0); }
  const char* tags() const { return const_cast<Chain*>(this)->tags(); }

  // Uninitialised entries; std::bad_alloc when memory runs out (or when the
  // tags would not fit the layout word, which no real chain comes near).
  static Chain* make(size_t count, size_t tagBytes, bool ownValues) {
    if (tagBytes >= kOwnValues || count > UINT32_MAX) throw std::bad_alloc();
    void* p = malloc(sizeof(Chain) + count * (sizeof(uint64_t) + (ownValues ? sizeof(int) : 0)) + tagBytes);
    if (p == nullptr) throw std::bad_alloc();
    Chain* c = static_cast<Chain*>(p);
    c->count = static_cast<uint32_t>(count);
    c->layout = static_cast<uint32_t>(tagBytes) | (ownValues ? kOwnValues : 0);
    return c;
  }

  // Calls f(word, value, tag, tagLength) for each entry in chain order; tag
  // is "" for an entry without one.
  template <class F>
  static void forEach(const Chain* c, F f) {
    if (c == nullptr) return;
    const char* tag = c->tags();
    const uint64_t* w = c->words();
    for (uint32_t k = 0; k < c->count; ++k) {
      if (w[k] & kTagged) {
        const size_t len = strlen(tag);
        f(w[k], c->value(k), tag, len);
        tag += len + 1;
      } else {
        f(w[k], c->value(k), "", 0);
      }
    }
  }

  // Index of the first entry that probe matches, or -1.
  static long find(const Chain* c, const Probe& probe) {
    if (c == nullptr) return -1;
    const uint64_t* w = c->words();
    for (uint32_t k = 0; k < c->count; ++k) {
      if (probe.matches(w[k])) return static_cast<long>(k);
    }
    return -1;
  }

  const char* tagOf(uint32_t k) const {
    const char* tag = tags();
    const uint64_t* w = words();
    for (uint32_t j = 0; j < k; ++j) {
      if (w[j] & kTagged) tag += strlen(tag) + 1;
    }
    return tag;
  }
};
static_assert(sizeof(HwAddrHash::Chain) == 8, "the key words follow the header at 8-byte alignment");

namespace {

// Fills a fresh chain front to back.
class ChainWriter {
 public:
  explicit ChainWriter(HwAddrHash::Chain* c) : m_chain(c), m_next(0), m_tag(c->tags()) {}
  void append(uint64_t word, int value, const char* tag, size_t tagLen) {
    m_chain->words()[m_next] = word;
    if (m_chain->ownValues()) m_chain->values()[m_next] = value;
    ++m_next;
    if (word & kTagged) {
      memcpy(m_tag, tag, tagLen);
      m_tag[tagLen] = '\0';
      m_tag += tagLen + 1;
    }
  }

 private:
  HwAddrHash::Chain* m_chain;
  uint32_t m_next;
  char* m_tag;
};

}  // namespace

// ---------------------------------------------------------------- Table

// A bucket array with its entry count. Published through m_table; after it
// is replaced (growth, clear) it lives on, unchanged, until a grace period
// has passed and the last statistics report gathering from it is done.
struct HwAddrHash::Table {
  uint64_t nbuckets;
  std::atomic<size_t> count;
  std::atomic<long> refs;  // one for the publication, one per report gathering
  std::atomic<Chain*>* buckets;

  Chain* bucket(uint64_t i) const { return buckets[i].load(std::memory_order_acquire); }

  // resident: every page of the array is faulted in (by this thread) before
  // make returns, for a table that replaces a published one. The packet
  // thread reads a published array at random buckets; were its pages left
  // to their first touch, each first read would be the packet thread's own
  // page fault on fresh memory (seen after a clear: one per new page that a
  // lookup reached), with a huge page's allocation possibly on its way.
  static Table* make(uint64_t n, bool resident) {
    if (n > SIZE_MAX / sizeof(std::atomic<Chain*>)) throw std::bad_alloc();
    std::unique_ptr<Table> t(new Table);
    t->buckets =
        static_cast<std::atomic<Chain*>*>(allocateBuckets(static_cast<size_t>(n) * sizeof(Chain*), resident));
    t->nbuckets = n;
    t->count.store(0, std::memory_order_relaxed);
    t->refs.store(1, std::memory_order_relaxed);
    return t.release();
  }

  static void destroy(Table* t) {
    for (uint64_t i = 0; i < t->nbuckets; ++i) free(t->buckets[i].load(std::memory_order_relaxed));
    freeBuckets(t->buckets, static_cast<size_t>(t->nbuckets) * sizeof(Chain*));
    delete t;
  }

  // Zeroed memory straight from the kernel, so that empty buckets cost no
  // resident memory until written. An array of a huge page or more is
  // mapped on a huge-page boundary and asked for huge pages, so that a
  // lookup finds its bucket without a TLB miss (at a million entries that
  // is about a quarter of a lookup's time). Smaller ones come from calloc.
  static const size_t kHugePage = 2 << 20;

  static void* allocateBuckets(size_t bytes, bool resident) {
    if (bytes < kHugePage) {
      void* p = calloc(bytes, 1);
      if (p == nullptr) throw std::bad_alloc();
      if (resident) touchPages(p, bytes);
      return p;
    }
    if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t from = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (from + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
    if (start > from) munmap(raw, start - from);
    const uintptr_t end = start + bytes;
    const uintptr_t rawEnd = from + bytes + kHugePage;
    if (rawEnd > end) munmap(reinterpret_cast<void*>(end), rawEnd - end);
    madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);  // a hint; refused is fine
    if (resident && !populate(reinterpret_cast<void*>(start), bytes)) {
      munmap(reinterpret_cast<void*>(start), bytes);
      throw std::bad_alloc();
    }
    LORV_LSAN_ROOT(reinterpret_cast<void*>(start), bytes);
    return reinterpret_cast<void*>(start);
  }

  // Faults in a fresh mapping in one call; false when memory ran out.
  static bool populate(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif
    if (madvise(p, bytes, MADV_POPULATE_WRITE) == 0) return true;
    if (errno == ENOMEM || errno == EFAULT || errno == EHWPOISON) return false;
    touchPages(p, bytes);  // an older kernel: EINVAL
    return true;
  }

  // Writes a zero into every page of zeroed memory, so that each is backed.
  static void touchPages(void* p, size_t bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    volatile char* c = static_cast<volatile char*>(p);
    for (size_t off = 0; off < bytes; off += step) c[off] = 0;
  }

  static void freeBuckets(void* p, size_t bytes) {
    if (bytes < kHugePage) {
      free(p);
    } else {
      LORV_LSAN_UNROOT(p, bytes);
      munmap(p, bytes);
    }
  }

  static void release(Table* t) {
    if (t != nullptr && t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(t);
  }
};

namespace {

// A reference to a table for the length of a scope.
class TablePin {
 public:
  explicit TablePin(HwAddrHash::Table* t) : m_table(t) {}
  ~TablePin() { HwAddrHash::Table::release(m_table); }
  TablePin(const TablePin&) = delete;
  TablePin& operator=(const TablePin&) = delete;
  HwAddrHash::Table* get() const { return m_table; }

 private:
  HwAddrHash::Table* m_table;
};

}  // namespace

// What a writer unlinked, freed when the writer's scope ends: after m_mutex
// is released (the Reclaim is declared before the lock's holder) and a grace
// period has passed.
class HwAddrHash::Reclaim {
 public:
  Reclaim() : m_table(nullptr) {}
  ~Reclaim() {
    if (m_chains.empty() && m_table == nullptr) return;
    rcuSynchronize();
    for (Chain* c : m_chains) free(c);
    if (m_table != nullptr) {
      Table::release(m_table);
      malloc_trim(0);
    }
  }
  Reclaim(const Reclaim&) = delete;
  Reclaim& operator=(const Reclaim&) = delete;

  std::vector<Chain*> m_chains;
  Table* m_table;
};

// ---------------------------------------------------------------- HwAddrHash

HwAddrHash::HwAddrHash(int minBuckets)
    : m_mutex("HwAddrHash mutex", Mutex::FAST),
      m_table(Table::make(bucketCountFor(minBuckets), bucketCountFor(minBuckets) <= kResidentSlack)) {}

HwAddrHash::~HwAddrHash() {
  rcuSynchronize();
  for (Chain* c : m_retired) free(c);
  Table::release(m_table.load(std::memory_order_relaxed));
}

uint64_t HwAddrHash::bucketCountFor(int minBuckets) {
  // Sign-extended, so a negative minimum reads as a huge number.
  return smallestBucketCountAtLeast(static_cast<uint64_t>(static_cast<int64_t>(minBuckets)));
}

void HwAddrHash::prepareRetire() {
  // Reserved before anything changes, so that retiring cannot fail after.
  if (m_retired.size() == m_retired.capacity()) m_retired.reserve(std::max(kRetireBatch, 2 * m_retired.capacity()));
}

void HwAddrHash::retire(Chain* c, Reclaim& reclaim) {
  if (c == nullptr) return;
  m_retired.push_back(c);
  if (m_retired.size() >= kRetireBatch) reclaim.m_chains.swap(m_retired);
}

void HwAddrHash::put(const HwAddr& hw, int val) {
  const Probe probe(hw.bytes, hw.addrsize);
  const size_t tagLen = strnlen(hw.tag, sizeof hw.tag - 1);
  const uint64_t word = packedBytes(hw.bytes) | sizeBits(hw.addrsize) | (tagLen > 0 ? kTagged : 0);
  // Every new chain is the new entry followed by the old chain's entries
  // that are not equal to it, in their order.
  auto withHead = [&](const Chain* old, size_t kept, size_t keptTags) {
    Chain* fresh = Chain::make(kept + 1, keptTags + (tagLen > 0 ? tagLen + 1 : 0),
                               val != 1 || (old != nullptr && old->ownValues()));
    ChainWriter out(fresh);
    out.append(word, val, hw.tag, tagLen);
    Chain::forEach(old, [&](uint64_t w, int v, const char* tag, size_t len) {
      if (!probe.matches(w)) out.append(w, v, tag, len);
    });
    return fresh;
  };

  Reclaim reclaim;
  Mutex::Holder lock(m_mutex);
  Table* t = m_table.load(std::memory_order_relaxed);
  prepareRetire();
  const uint64_t b = static_cast<uint64_t>(probe.hash) % t->nbuckets;
  Chain* old = t->bucket(b);
  size_t kept = 0;
  size_t keptTags = 0;
  Chain::forEach(old, [&](uint64_t w, int, const char*, size_t len) {
    if (probe.matches(w)) return;
    ++kept;
    if (w & kTagged) keptTags += len + 1;
  });
  const size_t count = t->count.load(std::memory_order_relaxed) - ((old ? old->count : 0) - kept);

  const uint64_t wanted = static_cast<uint64_t>(count) + 1;
  const uint64_t grown = wanted > t->nbuckets ? smallestBucketCountAtLeast(wanted) : t->nbuckets;
  if (grown > t->nbuckets) {
    // Nothing was equal to hw (a replacement never grows the table), so the
    // grown table holds every entry, and the new one goes to its chain.
    Table* g = grownCopy(t, grown);
    const uint64_t gb = static_cast<uint64_t>(probe.hash) % grown;
    Chain* gold = g->bucket(gb);
    Chain* fresh;
    try {
      fresh = withHead(gold, gold ? gold->count : 0, gold ? gold->tagBytes() : 0);
    } catch (...) {
      Table::destroy(g);
      throw;
    }
    g->buckets[gb].store(fresh, std::memory_order_relaxed);
    free(gold);  // never published
    g->count.store(count + 1, std::memory_order_relaxed);
    m_table.store(g, std::memory_order_release);
    reclaim.m_table = t;
    return;
  }

  Chain* fresh = withHead(old, kept, keptTags);
  t->buckets[b].store(fresh, std::memory_order_release);
  t->count.store(count + 1, std::memory_order_relaxed);
  retire(old, reclaim);
}

HwAddrHash::Table* HwAddrHash::grownCopy(const Table* t, uint64_t n) {
  // Old buckets in ascending index, each chain from its head, every entry
  // pushed onto the head of its new chain: so a new chain holds its entries
  // in the reverse of that order, and is filled back to front.
  std::vector<uint32_t> left(static_cast<size_t>(n), 0);
  std::vector<uint32_t> tagEnd(static_cast<size_t>(n), 0);
  std::vector<bool> ownValues(static_cast<size_t>(n), false);
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    Chain::forEach(t->bucket(i), [&](uint64_t w, int v, const char*, size_t len) {
      const size_t nb = static_cast<size_t>(static_cast<uint64_t>(hashOf(w)) % n);
      ++left[nb];
      if (w & kTagged) tagEnd[nb] += static_cast<uint32_t>(len + 1);
      if (v != 1) ownValues[nb] = true;
    });
  }
  // A grown array holds about one bucket per entry, so making it resident
  // costs hardly more than its filled buckets do.
  Table* g = Table::make(n, true);
  try {
    for (size_t nb = 0; nb < left.size(); ++nb) {
      if (left[nb] > 0) {
        g->buckets[nb].store(Chain::make(left[nb], tagEnd[nb], ownValues[nb]), std::memory_order_relaxed);
      }
    }
  } catch (...) {
    Table::destroy(g);
    throw;
  }
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    Chain::forEach(t->bucket(i), [&](uint64_t w, int v, const char* tag, size_t len) {
      const size_t nb = static_cast<size_t>(static_cast<uint64_t>(hashOf(w)) % n);
      Chain* c = g->buckets[nb].load(std::memory_order_relaxed);
      const uint32_t slot = --left[nb];
      c->words()[slot] = w;
      if (c->ownValues()) c->values()[slot] = v;
      if (w & kTagged) {
        tagEnd[nb] -= static_cast<uint32_t>(len + 1);
        memcpy(c->tags() + tagEnd[nb], tag, len + 1);
      }
    });
  }
  g->count.store(t->count.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return g;
}

HwAddrHash* HwAddrHash::copyOf(const HwAddrHash& src) {
  std::unique_ptr<HwAddrHash> copy(new HwAddrHash(1));
  Table* t;
  {
    Mutex::Holder lock(src.m_mutex);
    const Table* from = src.m_table.load(std::memory_order_relaxed);
    t = grownCopy(from, from->nbuckets);
  }
  Table::release(copy->m_table.exchange(t, std::memory_order_relaxed));  // never published
  return copy.release();
}

bool HwAddrHash::remove(const HwAddr& hw) {
  const Probe probe(hw.bytes, hw.addrsize);
  Reclaim reclaim;
  Mutex::Holder lock(m_mutex);
  Table* t = m_table.load(std::memory_order_relaxed);
  prepareRetire();
  const uint64_t b = static_cast<uint64_t>(probe.hash) % t->nbuckets;
  Chain* old = t->bucket(b);
  const long k = Chain::find(old, probe);
  if (k < 0) return false;
  Chain* fresh = nullptr;
  if (old->count > 1) {
    const char* gone = old->tagOf(static_cast<uint32_t>(k));
    const size_t goneTag = (old->words()[k] & kTagged) ? strlen(gone) + 1 : 0;
    fresh = Chain::make(old->count - 1, old->tagBytes() - goneTag, old->ownValues());
    ChainWriter out(fresh);
    long i = 0;
    Chain::forEach(old, [&](uint64_t w, int v, const char* tag, size_t len) {
      if (i++ != k) out.append(w, v, tag, len);
    });
  }
  t->buckets[b].store(fresh, std::memory_order_release);
  t->count.store(t->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  retire(old, reclaim);
  return true;
}

bool HwAddrHash::getInSection(HwAddr& hw, int& val) const {
  const Probe probe(hw.bytes, hw.addrsize);
  const Table* t = m_table.load(std::memory_order_acquire);
  const Chain* c = t->bucket(static_cast<uint64_t>(probe.hash) % t->nbuckets);
  const long found = Chain::find(c, probe);
  if (found < 0) return false;
  const uint32_t k = static_cast<uint32_t>(found);
  const uint64_t w = c->words()[k];
  HwAddr stored;
  unpackBytes(w, stored.bytes);
  stored.addrsize = sizeOf(w);
  if (w & kTagged) stored.setTag(c->tagOf(k));
  hw = stored;
  val = c->value(k);
  return true;
}

bool HwAddrHash::get(HwAddr& hw, int& val) const {
  RcuReadLock section;
  return getInSection(hw, val);
}

bool HwAddrHash::exists(const HwAddr& hw) const {
  const Probe probe(hw.bytes, hw.addrsize);
  RcuReadLock section;
  const Table* t = m_table.load(std::memory_order_acquire);
  return Chain::find(t->bucket(static_cast<uint64_t>(probe.hash) % t->nbuckets), probe) >= 0;
}

size_t HwAddrHash::countInSection() const {
  return m_table.load(std::memory_order_acquire)->count.load(std::memory_order_relaxed);
}

int HwAddrHash::count() const {
  RcuReadLock section;
  return static_cast<int>(countInSection());
}

uint64_t HwAddrHash::bucketCount() const {
  RcuReadLock section;
  return m_table.load(std::memory_order_acquire)->nbuckets;
}

const void* HwAddrHash::bucketSlotInSection(const HwAddr& hw) const {
  const Table* t = m_table.load(std::memory_order_acquire);
  return &t->buckets[static_cast<uint64_t>(hw.hashkey()) % t->nbuckets];
}

HwAddrHash::Table* HwAddrHash::pinCurrent() const {
  // Inside a section the published table cannot be released, so the count
  // is still positive when it is raised.
  RcuReadLock section;
  Table* t = m_table.load(std::memory_order_acquire);
  t->refs.fetch_add(1, std::memory_order_relaxed);
  return t;
}

void HwAddrHash::Cursor::restart() {
  m_nbuckets = 0;
  m_bucket = 0;
  m_done = false;
  m_nwalked = 0;
}

bool HwAddrHash::Cursor::walkedBefore(size_t hash) const {
  for (size_t k = 0; k < m_nwalked; ++k) {
    if (static_cast<uint64_t>(hash) % m_walked[k].nbuckets < m_walked[k].below) return true;
  }
  return false;
}

bool HwAddrHash::getChunk(Cursor& cursor, AddrList& alist, size_t maxEntries) const {
  static_assert(Cursor::kMaxWalked >= kNumBucketCounts, "a walk may meet every bucket count");
  if (cursor.m_done) return false;
  RcuReadLock section;
  const Table* t = m_table.load(std::memory_order_acquire);
  if (t->nbuckets != cursor.m_nbuckets) {
    // Grown since the last chunk (or the first chunk): the entries sit in
    // other buckets now, so the new table is walked from its start, less
    // what the walk has already appended. Each growth is recorded at most
    // once, as the count only grows; should the record ever be full all the
    // same, the walk ends rather than repeat entries.
    if (cursor.m_nbuckets != 0 && cursor.m_bucket > 0) {
      if (cursor.m_nwalked == Cursor::kMaxWalked) {
        cursor.m_done = true;
        return true;
      }
      cursor.m_walked[cursor.m_nwalked++] = Cursor::Walked{cursor.m_nbuckets, cursor.m_bucket};
    }
    cursor.m_nbuckets = t->nbuckets;
    cursor.m_bucket = 0;
  }
  const uint64_t end =
      t->nbuckets - cursor.m_bucket > kSectionBuckets ? cursor.m_bucket + kSectionBuckets : t->nbuckets;
  const bool filter = cursor.m_nwalked > 0;
  size_t appended = 0;
  while (cursor.m_bucket < end && appended < maxEntries) {
    Chain::forEach(t->bucket(cursor.m_bucket), [&](uint64_t w, int, const char* tag, size_t) {
      if (filter && cursor.walkedBefore(hashOf(w))) return;
      HwAddr hw;
      unpackBytes(w, hw.bytes);
      hw.addrsize = sizeOf(w);
      if (w & kTagged) hw.setTag(tag);
      alist.push_back(hw);
      ++appended;
    });
    ++cursor.m_bucket;
  }
  if (cursor.m_bucket == t->nbuckets) cursor.m_done = true;
  return true;
}

bool HwAddrHash::getAll(AddrList& alist) const {
  Cursor cursor;
  alist.reserve(alist.size() + static_cast<size_t>(count()));
  while (getChunk(cursor, alist, kCopyChunk)) {
  }
  return !alist.empty();
}

void HwAddrHash::clear() {
  Reclaim reclaim;
  Mutex::Holder lock(m_mutex);
  Table* t = m_table.load(std::memory_order_relaxed);
  if (t->count.load(std::memory_order_relaxed) == 0) return;
  // Resident like the array it replaces, when that one was filled at all (a
  // table still at a huge bucket count from the command line stays lazily
  // backed, or a clear could take gigabytes at once).
  const bool resident = t->nbuckets <= 2 * t->count.load(std::memory_order_relaxed) + kResidentSlack;
  m_table.store(Table::make(t->nbuckets, resident), std::memory_order_release);
  reclaim.m_table = t;
}

std::string HwAddrHash::generateStats() const {
  // Depths beyond this end the report early, so only these are counted.
  const uint32_t kMaxReportedDepth = 1000;

  std::string out;
  out.reserve(500);

  uint32_t size;
  uint32_t nbuckets;
  uint32_t minDepth = UINT32_MAX;
  uint32_t maxDepth = 0;
  // bucketsOfDepth[d] = number of buckets whose chain holds d nodes. This is
  // all the median needs too, so the per-bucket depths are never stored.
  std::vector<uint32_t> bucketsOfDepth;
  {
    // The table gathered from stays the same throughout (a growth or clear
    // meanwhile is not seen); it is read a section of buckets at a time.
    TablePin pin(pinCurrent());
    const Table* t = pin.get();
    size = static_cast<uint32_t>(t->count.load(std::memory_order_relaxed));
    nbuckets = static_cast<uint32_t>(t->nbuckets);
    for (uint64_t i = 0; i < t->nbuckets;) {
      RcuReadLock section;
      const uint64_t end = t->nbuckets - i > kSectionBuckets ? i + kSectionBuckets : t->nbuckets;
      for (; i < end; ++i) {
        const Chain* c = t->bucket(i);
        const uint32_t depth = c == nullptr ? 0 : c->count;
        if (depth < minDepth) minDepth = depth;
        if (depth > maxDepth) maxDepth = depth;
        if (depth <= kMaxReportedDepth) {
          if (depth >= bucketsOfDepth.size()) bucketsOfDepth.resize(depth + 1, 0);
          ++bucketsOfDepth[depth];
        }
      }
    }
  }
  if (minDepth == UINT32_MAX) minDepth = 0;

  // Unsigned conversions: a bucket count above INT_MAX must not print as a
  // negative number.
  appendf(out, "  Number of entries in hash: %u\n", size);
  appendf(out, "  Number of buckets: %u\n", nbuckets);
  appendf(out, "  Bucket depth range: [%d, %d]\n", static_cast<int>(minDepth), static_cast<int>(maxDepth));
  if (maxDepth > kMaxReportedDepth) {
    out.append("  max depth > 1000??? BAD!\n");
    return out;
  }
  bucketsOfDepth.resize(maxDepth + 1, 0);

  out.append("  Quantity of buckets at each depth:\n");
  long modeval = -1;
  int mode = -1;
  for (uint32_t d = 0; d <= maxDepth; ++d) {
    const uint32_t c = bucketsOfDepth[d];
    appendf(out, "    %6d (%6.2f%%) buckets of depth %d\n", static_cast<int>(c), c * 100.0 / nbuckets,
            static_cast<int>(d));
    if (static_cast<long>(c) > modeval) {
      modeval = c;
      mode = static_cast<int>(d);
    }
  }

  // The depth at index nbuckets / 2 of the ascending list of all depths.
  const uint64_t middle = nbuckets / 2;
  uint64_t seen = 0;
  int median = 0;
  for (uint32_t d = 0; d <= maxDepth; ++d) {
    seen += bucketsOfDepth[d];
    if (seen > middle) {
      median = static_cast<int>(d);
      break;
    }
  }

  appendf(out, "  Mean: %.2f\n", static_cast<double>(size) / nbuckets);
  appendf(out, "  Median: %d\n", median);
  appendf(out, "  Mode: %d\n", mode);
  return out;
}

#include "HwAddrHash.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "BucketArray.h"
#include "PackedChain.h"
#include "Rcu.h"

using hwaddrhash::BucketArray;
using hwaddrhash::Chain;
using hwaddrhash::ChainWriter;
using hwaddrhash::Probe;
using hwaddrhash::Reclaim;
using hwaddrhash::hashOf;
using hwaddrhash::kSectionBuckets;
using hwaddrhash::kTagged;
using hwaddrhash::packedBytes;
using hwaddrhash::sizeBits;
using hwaddrhash::sizeOf;
using hwaddrhash::unpackBytes;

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

// Retired chains are freed a batch at a time, one grace period per batch:
// few waits during a bulk load (a wait may last as long as a listing's
// section), and at most a few hundred kilobytes held back per table.
const size_t kRetireBatch = 4096;

// An array of up to this many buckets (64 KiB) is always made resident; a
// larger one made by the constructor (a --buckets of the operator's) or by
// clear is made resident when the array it replaces held at least half as
// many entries as buckets, less this many.
const uint64_t kResidentSlack = 8192;

}  // namespace

HwAddrHash::HwAddrHash(int minBuckets)
    : m_mutex("HwAddrHash mutex"),
      m_table(BucketArray::make(bucketCountFor(minBuckets), bucketCountFor(minBuckets) <= kResidentSlack)) {}

HwAddrHash::~HwAddrHash() {
  rcuSynchronize();
  for (Chain* c : m_retired) free(c);
  BucketArray::release(m_table.load(std::memory_order_relaxed));
}

uint64_t HwAddrHash::bucketCountFor(int minBuckets) {
  // Sign-extended, so a negative minimum reads as a huge number.
  return smallestBucketCountAtLeast(static_cast<uint64_t>(static_cast<int64_t>(minBuckets)));
}

uint64_t HwAddrHash::grownBucketCount(uint64_t wanted) { return smallestBucketCountAtLeast(wanted); }

void HwAddrHash::prepareRetire() {
  // Reserved before anything changes, so that retiring cannot fail after.
  if (m_retired.size() == m_retired.capacity()) m_retired.reserve(std::max(kRetireBatch, 2 * m_retired.capacity()));
}

void HwAddrHash::retire(Chain* c, Reclaim& reclaim) {
  if (c == nullptr) return;
  m_retired.push_back(c);
  if (m_retired.size() >= kRetireBatch) reclaim.takeChains(m_retired);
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
    out.append(word, val, 0, hw.tag, tagLen);  // a replaced entry starts unseen too
    Chain::forEach(old, [&](uint64_t w, int v, uint32_t seen, const char* tag, size_t len) {
      if (!probe.matches(w)) out.append(w, v, seen, tag, len);
    });
    return fresh;
  };

  Reclaim reclaim;
  Mutex::Holder lock(m_mutex);
  BucketArray* t = m_table.load(std::memory_order_relaxed);
  prepareRetire();
  const uint64_t b = static_cast<uint64_t>(probe.hash) % t->nbuckets;
  Chain* old = t->bucket(b);
  size_t kept = 0;
  size_t keptTags = 0;
  Chain::forEach(old, [&](uint64_t w, int, uint32_t, const char*, size_t len) {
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
    BucketArray* g = grownCopy(t, grown);
    const uint64_t gb = static_cast<uint64_t>(probe.hash) % grown;
    Chain* gold = g->bucket(gb);
    Chain* fresh;
    try {
      fresh = withHead(gold, gold ? gold->count : 0, gold ? gold->tagBytes() : 0);
    } catch (...) {
      BucketArray::destroy(g);
      throw;
    }
    g->buckets[gb].store(fresh, std::memory_order_relaxed);
    free(gold);  // never published
    g->count.store(count + 1, std::memory_order_relaxed);
    m_table.store(g, std::memory_order_release);
    reclaim.takeArray(t);
    return;
  }

  Chain* fresh = withHead(old, kept, keptTags);
  t->buckets[b].store(fresh, std::memory_order_release);
  t->count.store(count + 1, std::memory_order_relaxed);
  retire(old, reclaim);
}

BucketArray* HwAddrHash::grownCopy(const BucketArray* t, uint64_t n) {
  // Old buckets in ascending index, each chain from its head, every entry
  // pushed onto the head of its new chain: so a new chain holds its entries
  // in the reverse of that order, and is filled back to front.
  std::vector<uint32_t> left(static_cast<size_t>(n), 0);
  std::vector<uint32_t> tagEnd(static_cast<size_t>(n), 0);
  std::vector<bool> ownValues(static_cast<size_t>(n), false);
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    Chain::forEach(t->bucket(i), [&](uint64_t w, int v, uint32_t, const char*, size_t len) {
      const size_t nb = static_cast<size_t>(static_cast<uint64_t>(hashOf(w)) % n);
      ++left[nb];
      if (w & kTagged) tagEnd[nb] += static_cast<uint32_t>(len + 1);
      if (v != 1) ownValues[nb] = true;
    });
  }
  // A grown array holds about one bucket per entry, so making it resident
  // costs hardly more than its filled buckets do.
  BucketArray* g = BucketArray::make(n, true);
  try {
    for (size_t nb = 0; nb < left.size(); ++nb) {
      if (left[nb] > 0) {
        g->buckets[nb].store(Chain::make(left[nb], tagEnd[nb], ownValues[nb]), std::memory_order_relaxed);
      }
    }
  } catch (...) {
    BucketArray::destroy(g);
    throw;
  }
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    Chain::forEach(t->bucket(i), [&](uint64_t w, int v, uint32_t seen, const char* tag, size_t len) {
      const size_t nb = static_cast<size_t>(static_cast<uint64_t>(hashOf(w)) % n);
      Chain* c = g->buckets[nb].load(std::memory_order_relaxed);
      const uint32_t slot = --left[nb];
      c->words()[slot] = w;
      new (&c->stamps()[slot]) hwaddrhash::Stamp(seen);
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
  BucketArray* t;
  {
    Mutex::Holder lock(src.m_mutex);
    const BucketArray* from = src.m_table.load(std::memory_order_relaxed);
    t = grownCopy(from, from->nbuckets);
  }
  BucketArray::release(copy->m_table.exchange(t, std::memory_order_relaxed));  // never published
  return copy.release();
}

void HwAddrHash::takeStampsFrom(const HwAddrHash& prev) {
  Mutex::Holder lock(prev.m_mutex);
  const BucketArray* from = prev.m_table.load(std::memory_order_relaxed);
  if (from->count.load(std::memory_order_relaxed) == 0) return;
  const BucketArray* t = m_table.load(std::memory_order_relaxed);
  for (uint64_t i = 0; i < t->nbuckets; ++i) {
    const Chain* c = t->bucket(i);
    if (c == nullptr) continue;
    const char* tag = c->tags();
    for (uint32_t k = 0; k < c->count; ++k) {
      const uint64_t w = c->words()[k];
      const char* own = (w & kTagged) ? tag : "";
      if (w & kTagged) tag += strlen(tag) + 1;
      unsigned char b[6];
      unpackBytes(w, b);
      const Probe probe(b, sizeOf(w));
      const Chain* old = from->bucket(static_cast<uint64_t>(probe.hash) % from->nbuckets);
      const long j = Chain::find(old, probe);
      if (j < 0) continue;
      // Equal as put compares them; then the same size and the same tag,
      // or none on both.
      const uint64_t ow = old->words()[j];
      if ((ow & ~hwaddrhash::kBytesMask) != (w & ~hwaddrhash::kBytesMask)) continue;
      if ((w & kTagged) && strcmp(old->tagOf(static_cast<uint32_t>(j)), own) != 0) continue;
      const uint32_t seen = old->stampOf(static_cast<uint32_t>(j));
      if (seen != 0) c->stamps()[k].store(seen, std::memory_order_relaxed);
    }
  }
}

bool HwAddrHash::remove(const HwAddr& hw) {
  const Probe probe(hw.bytes, hw.addrsize);
  Reclaim reclaim;
  Mutex::Holder lock(m_mutex);
  BucketArray* t = m_table.load(std::memory_order_relaxed);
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
    Chain::forEach(old, [&](uint64_t w, int v, uint32_t seen, const char* tag, size_t len) {
      if (i++ != k) out.append(w, v, seen, tag, len);
    });
  }
  t->buckets[b].store(fresh, std::memory_order_release);
  t->count.store(t->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  retire(old, reclaim);
  return true;
}

bool HwAddrHash::getInSection(HwAddr& hw, int& val, uint32_t stamp) const {
  const Probe probe(hw.bytes, hw.addrsize);
  const BucketArray* t = m_table.load(std::memory_order_acquire);
  const Chain* c = t->bucket(static_cast<uint64_t>(probe.hash) % t->nbuckets);
  const long found = Chain::find(c, probe);
  if (found < 0) return false;
  const uint32_t k = static_cast<uint32_t>(found);
  if (stamp != 0) c->stamp(k, stamp);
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
  const BucketArray* t = m_table.load(std::memory_order_acquire);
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

bool HwAddrHash::getChunk(Cursor& cursor, AddrList& alist, size_t maxEntries, uint32_t decidedBy) const {
  static_assert(Cursor::kMaxWalked >= kNumBucketCounts, "a walk may meet every bucket count");
  if (cursor.m_done) return false;
  RcuReadLock section;
  const BucketArray* t = m_table.load(std::memory_order_acquire);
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
    Chain::forEach(t->bucket(cursor.m_bucket), [&](uint64_t w, int, uint32_t seen, const char* tag, size_t) {
      if (seen > decidedBy || (filter && cursor.walkedBefore(hashOf(w)))) return;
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

void HwAddrHash::clear() {
  Reclaim reclaim;
  Mutex::Holder lock(m_mutex);
  BucketArray* t = m_table.load(std::memory_order_relaxed);
  if (t->count.load(std::memory_order_relaxed) == 0) return;
  // Resident like the array it replaces, when that one was filled at all (a
  // table still at a huge bucket count from the command line stays lazily
  // backed, or a clear could take gigabytes at once).
  const bool resident = t->nbuckets <= 2 * t->count.load(std::memory_order_relaxed) + kResidentSlack;
  m_table.store(BucketArray::make(t->nbuckets, resident), std::memory_order_release);
  reclaim.takeArray(t);
}


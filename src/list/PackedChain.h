// PackedChain: how HwAddrHash stores the entries of one bucket. A stored key
// is one 64-bit word; a bucket's chain is one block holding its key words
// side by side, then each entry's stamp (when it last decided a request),
// then the values, then the tags of the entries that have one, so that a
// lookup walks a cache line or two and compares words, never HwAddr
// objects. Inline, since every lookup runs through it.
//
// Locking rule: none here. A chain is filled by the one writer that made it
// and, but for its stamps, never changed once published; readers read it
// inside a read-side section (Rcu.h), and it is freed only after a grace
// period (BucketArray.h). The stamps are atomics that lookups store and
// writers copy into the chains they build, both relaxed: a stamp stored into
// a chain while a writer copies it may miss the copy, and the next request
// the entry decides stamps it again (a "last seen" to the second can lose
// that).
#ifndef LORV_PACKEDCHAIN_H
#define LORV_PACKEDCHAIN_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "HwAddr.h"

namespace hwaddrhash {

// A stored key as one word: byte i of the address at bits 8i to 8i+7, the
// size as a signed byte at bits 48 to 55 and, at bit 56, whether the entry
// has a tag.
const uint64_t kBytesMask = (1ULL << 48) - 1;
const uint64_t kTagged = 1ULL << 56;

inline uint64_t packedBytes(const unsigned char* b) {
  uint64_t w = 0;
  for (int i = 0; i < 6; ++i) w |= static_cast<uint64_t>(b[i]) << (8 * i);
  return w;
}

inline void unpackBytes(uint64_t w, unsigned char* b) {
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(w >> (8 * i));
}

// The bytes HwAddr::operator== compares when a key of this size is the
// left-hand side: its first size bytes, all six from 6 on, none below 1.
inline uint64_t probeMask(int size) {
  if (size <= 0) return 0;
  if (size >= 6) return kBytesMask;
  return (1ULL << (8 * size)) - 1;
}

inline uint64_t sizeBits(int size) {
  const int clamped = size < -128 ? -128 : size;
  return static_cast<uint64_t>(static_cast<uint8_t>(static_cast<int8_t>(clamped))) << 48;
}

inline int sizeOf(uint64_t w) { return static_cast<int8_t>(static_cast<uint8_t>(w >> 48)); }

inline size_t hashOf(uint64_t w) {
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

// A stamp: lorv::secondsSinceStart() of the last request an entry decided,
// 0 for none since it was put.
typedef std::atomic<uint32_t> Stamp;
static_assert(sizeof(Stamp) == sizeof(uint32_t) && Stamp::is_always_lock_free, "a stamp is a plain word");

// The entries of one bucket in chain order, immutable once published but
// for the stamps: count key words, then count stamps, then count values
// unless every value is 1 (as in the allow-list), then the tags of the
// entries whose word has kTagged, each ended by a NUL, in entry order.
// Allocated with malloc, freed with free.
struct Chain {
  static const uint32_t kOwnValues = 1U << 31;  // in layout: values stored

  uint32_t count;
  uint32_t layout;  // the tags' size in bytes, with kOwnValues

  uint32_t tagBytes() const { return layout & ~kOwnValues; }
  bool ownValues() const { return (layout & kOwnValues) != 0; }
  uint64_t* words() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* words() const { return reinterpret_cast<const uint64_t*>(this + 1); }
  // Written by lookups in published chains: never const.
  Stamp* stamps() const { return reinterpret_cast<Stamp*>(const_cast<uint64_t*>(words() + count)); }
  uint32_t stampOf(uint32_t k) const { return stamps()[k].load(std::memory_order_relaxed); }
  // Marks entry k as having decided a request at now. Stored only when it
  // moves forward, so that the chain's line is not written for every
  // request of a busy entry, only once a second.
  void stamp(uint32_t k, uint32_t now) const {
    Stamp& s = stamps()[k];
    if (s.load(std::memory_order_relaxed) < now) s.store(now, std::memory_order_relaxed);
  }
  int* values() { return reinterpret_cast<int*>(stamps() + count); }
  int value(uint32_t k) const { return ownValues() ? reinterpret_cast<const int*>(stamps() + count)[k] : 1; }
  char* tags() { return reinterpret_cast<char*>(stamps() + count) + (ownValues() ? count * sizeof(int) : 0); }
  const char* tags() const { return const_cast<Chain*>(this)->tags(); }

  // Uninitialised entries; std::bad_alloc when memory runs out (or when the
  // tags would not fit the layout word, which no real chain comes near).
  static Chain* make(size_t count, size_t tagBytes, bool ownValues) {
    if (tagBytes >= kOwnValues || count > UINT32_MAX) throw std::bad_alloc();
    void* p = malloc(sizeof(Chain) + count * (sizeof(uint64_t) + sizeof(Stamp) + (ownValues ? sizeof(int) : 0)) +
                     tagBytes);
    if (p == nullptr) throw std::bad_alloc();
    Chain* c = static_cast<Chain*>(p);
    c->count = static_cast<uint32_t>(count);
    c->layout = static_cast<uint32_t>(tagBytes) | (ownValues ? kOwnValues : 0);
    return c;
  }

  // Calls f(word, value, stamp, tag, tagLength) for each entry in chain
  // order; tag is "" for an entry without one.
  template <class F>
  static void forEach(const Chain* c, F f) {
    if (c == nullptr) return;
    const char* tag = c->tags();
    const uint64_t* w = c->words();
    for (uint32_t k = 0; k < c->count; ++k) {
      if (w[k] & kTagged) {
        const size_t len = strlen(tag);
        f(w[k], c->value(k), c->stampOf(k), tag, len);
        tag += len + 1;
      } else {
        f(w[k], c->value(k), c->stampOf(k), "", 0);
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
static_assert(sizeof(Chain) == 8, "the key words follow the header at 8-byte alignment");

// Fills a fresh chain front to back.
class ChainWriter {
 public:
  explicit ChainWriter(Chain* c) : m_chain(c), m_next(0), m_tag(c->tags()) {}
  // stamp: the entry's, kept from the chain it came from, or 0 for a new one.
  void append(uint64_t word, int value, uint32_t stamp, const char* tag, size_t tagLen) {
    m_chain->words()[m_next] = word;
    new (&m_chain->stamps()[m_next]) Stamp(stamp);
    if (m_chain->ownValues()) m_chain->values()[m_next] = value;
    ++m_next;
    if (word & kTagged) {
      memcpy(m_tag, tag, tagLen);
      m_tag[tagLen] = '\0';
      m_tag += tagLen + 1;
    }
  }

 private:
  Chain* m_chain;
  uint32_t m_next;
  char* m_tag;
};

}  // namespace hwaddrhash

#endif  // LORV_PACKEDCHAIN_H

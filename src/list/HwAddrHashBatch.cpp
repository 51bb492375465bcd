// HwAddrHash::Batch: a commit's changes to one table, built beside it and
// then stored at once.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "BucketArray.h"
#include "FreeMemory.h"
#include "HwAddrHash.h"
#include "PackedChain.h"

using hwaddrhash::BucketArray;
using hwaddrhash::Chain;
using hwaddrhash::ChainWriter;
using hwaddrhash::Probe;
using hwaddrhash::kTagged;
using hwaddrhash::sizeOf;
using hwaddrhash::unpackBytes;

namespace {

struct Entry {
  uint64_t word;
  int value;
  uint32_t stamp;
  const char* tag;
  size_t len;
};

struct Rebuilt {
  uint64_t bucket;
  Chain* fresh;
  Chain* old;
};

Probe probeOf(uint64_t word) {
  unsigned char b[6];
  unpackBytes(word, b);
  return Probe(b, sizeOf(word));
}

// The chain the changes make of each bucket of t they reach and change, in
// bucket order, into out (emptied first); returns how many entries they
// add, less those they take away. On std::bad_alloc out holds nothing and
// nothing is left allocated.
long rebuild(const BucketArray* t, const std::vector<HwAddrHash::Change>& changes, std::vector<Rebuilt>& out) {
  out.clear();
  std::vector<std::pair<uint64_t, size_t>> order;  // (bucket, change), changes of a bucket in their order
  order.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i)
    order.emplace_back(static_cast<uint64_t>(probeOf(changes[i].word).hash) % t->nbuckets, i);
  std::sort(order.begin(), order.end());
  out.reserve(order.size());
  std::vector<Entry> entries;
  long added = 0;
  try {
    for (size_t k = 0; k < order.size();) {
      const uint64_t b = order[k].first;
      Chain* old = t->bucket(b);
      entries.clear();
      Chain::forEach(old, [&](uint64_t w, int v, uint32_t seen, const char* tag, size_t len) {
        entries.push_back({w, v, seen, tag, len});
      });
      bool changed = false;
      for (; k < order.size() && order[k].first == b; ++k) {
        // As put and remove do: an entry equal to the change goes, and a put
        // goes to the head of the chain, unseen.
        const HwAddrHash::Change& c = changes[order[k].second];
        const Probe probe = probeOf(c.word);
        auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return probe.matches(e.word); });
        if (same != entries.end()) {
          entries.erase(same);
          changed = true;
        }
        if (!c.remove) {
          entries.insert(entries.begin(), Entry{c.word, 1, 0, c.tag, (c.word & kTagged) ? strlen(c.tag) : 0});
          changed = true;
        }
      }
      if (!changed) continue;
      Chain* fresh = nullptr;
      if (!entries.empty()) {
        size_t tagBytes = 0;
        bool ownValues = false;
        for (const Entry& e : entries) {
          if (e.word & kTagged) tagBytes += e.len + 1;
          if (e.value != 1) ownValues = true;
        }
        fresh = Chain::make(entries.size(), tagBytes, ownValues);
        ChainWriter writer(fresh);
        for (const Entry& e : entries) writer.append(e.word, e.value, e.stamp, e.tag, e.len);
      }
      out.push_back(Rebuilt{b, fresh, old});  // reserved: cannot throw
      added += static_cast<long>(entries.size()) - static_cast<long>(old != nullptr ? old->count : 0);
    }
  } catch (...) {
    for (const Rebuilt& r : out) free(r.fresh);
    out.clear();
    throw;
  }
  return added;
}

}  // namespace

HwAddrHash::Batch::Batch()
    : m_table(nullptr), m_array(nullptr), m_grown(nullptr), m_count(0), m_published(false) {}

HwAddrHash::Batch::~Batch() {
  if (!m_published) {
    for (const Slot& s : m_slots) free(s.fresh);
    if (m_grown != nullptr) BucketArray::destroy(m_grown);
    return;
  }
  for (const Slot& s : m_slots) free(s.old);
  if (m_grown != nullptr) {
    // What publish replaced: the publication's reference to the old array.
    BucketArray::release(m_array);
    lorv::returnFreeMemory();
  }
}

void HwAddrHash::Batch::prepare(HwAddrHash& table, const std::vector<Change>& changes) {
  Mutex::Holder lock(table.m_mutex);
  BucketArray* t = table.m_table.load(std::memory_order_relaxed);
  std::vector<Rebuilt> rebuilt;
  const long added = rebuild(t, changes, rebuilt);
  const uint64_t after = static_cast<uint64_t>(static_cast<long>(t->count.load(std::memory_order_relaxed)) + added);
  if (after > t->nbuckets) {
    // As a put that fills the table grows it: a grown copy, unpublished, to
    // which the changes go directly.
    for (const Rebuilt& r : rebuilt) free(r.fresh);
    BucketArray* g = grownCopy(t, grownBucketCount(after));
    try {
      rebuild(g, changes, rebuilt);
    } catch (...) {
      BucketArray::destroy(g);
      throw;
    }
    for (const Rebuilt& r : rebuilt) {
      g->buckets[r.bucket].store(r.fresh, std::memory_order_relaxed);
      free(r.old);  // the copy's own, never published
    }
    g->count.store(static_cast<size_t>(after), std::memory_order_relaxed);
    m_grown = g;
  } else {
    try {
      m_slots.reserve(rebuilt.size());
    } catch (...) {
      for (const Rebuilt& r : rebuilt) free(r.fresh);
      throw;
    }
    for (const Rebuilt& r : rebuilt) m_slots.push_back(Slot{r.bucket, r.fresh, r.old});
  }
  m_table = &table;
  m_array = t;
  m_count = static_cast<size_t>(after);
}

void HwAddrHash::Batch::publish() {
  if (m_table == nullptr) return;
  Mutex::Holder lock(m_table->m_mutex);
  if (m_grown != nullptr) {
    m_table->m_table.store(m_grown, std::memory_order_release);
  } else {
    BucketArray* t = m_array;
    for (const Slot& s : m_slots) t->buckets[s.bucket].store(s.fresh, std::memory_order_release);
    t->count.store(m_count, std::memory_order_relaxed);
  }
  m_published = true;
}

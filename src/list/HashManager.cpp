#include "HashManager.h"

#include <stdio.h>

#include <stdexcept>

#include "Rcu.h"

namespace {
const int kSizes = 6;
}

HashManager::HashManager(int minBuckets) {
  // Should a later table not fit, the ones made so far are freed by their
  // owning pointers as the exception leaves the constructor.
  for (int i = 0; i < kSizes; ++i) hashes[i].reset(new HwAddrHash(minBuckets));
}

HashManager::~HashManager() {
  for (int i = 0; i < kSizes; ++i) hashes[i].reset();
}

HwAddrHash* HashManager::getHash(int size) const {
  if (size < 1 || size > kSizes) throw std::invalid_argument("HwAddr has invalid size");
  return hashes[size - 1].get();
}

HwAddrHash* HashManager::getHash(const HwAddr& hw) const { return getHash(hw.size()); }

void HashManager::put(const HwAddr& hw) { getHash(hw)->put(hw, 1); }

bool HashManager::remove(const HwAddr& hw) { return getHash(hw)->remove(hw); }

bool HashManager::exists(const HwAddr& hw) const { return getHash(hw)->exists(hw); }

size_t HashManager::count(int size) const {
  return size >= 1 && size <= 6 ? static_cast<size_t>(hashes[size - 1]->count()) : 0;
}

bool HashManager::lookup(HwAddr& hw) const {
  // Shortest prefix first: a listed prefix decides before any longer entry
  // that also matches, and its tag is the one that applies. One section for
  // all tables; each table is still seen as it is when it is probed.
  RcuReadLock section;
  const int n = hw.size() < kSizes ? hw.size() : kSizes;
  for (int i = 1; i <= n; ++i) {
    const HwAddrHash* table = hashes[i - 1].get();
    if (table->countInSection() == 0) continue;
    HwAddr smallHw(hw, i);
    int dummy;
    if (table->getInSection(smallHw, dummy)) {
      hw = smallHw;
      return true;
    }
  }
  return false;
}

HashManager::Listing::Listing(const HashManager& mgr, int size)
    : m_mgr(mgr), m_size(size == -1 ? 1 : size), m_last(size == -1 ? kSizes : size), m_started(false) {
  if (size != -1 && (size < 1 || size > kSizes)) m_size = m_last + 1;  // lists nothing
}

bool HashManager::Listing::next(AddrList& alist, size_t maxEntries) {
  for (; m_size <= m_last; ++m_size, m_cursor.restart(), m_started = false) {
    const HwAddrHash& table = *m_mgr.hashes[m_size - 1];
    // An empty table is skipped rather than walked bucket by bucket.
    if (!m_started && table.empty()) continue;
    m_started = true;
    if (table.getChunk(m_cursor, alist, maxEntries)) return true;
  }
  return false;
}

void HashManager::clear() {
  for (int i = 0; i < kSizes; ++i) {
    if (!hashes[i]->empty()) hashes[i]->clear();
  }
}

std::string HashManager::generateStats(int size) const {
  char line[64];
  if (size != -1 && (size < 1 || size > kSizes)) {
    snprintf(line, sizeof line, "Invalid size: %d", size);
    return line;
  }
  std::string out;
  const int first = size == -1 ? 1 : size;
  const int last = size == -1 ? kSizes : size;
  for (int n = first; n <= last; ++n) {
    snprintf(line, sizeof line, "*** MAC Hash Statistics, MAC size: %d ***\n", n);
    out.append(line);
    out.append(hashes[n - 1]->generateStats());
  }
  return out;
}

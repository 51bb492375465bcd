#include "CommitOverlay.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "PackedChain.h"

using hwaddrhash::kTagged;
using hwaddrhash::packedBytes;
using hwaddrhash::probeMask;
using hwaddrhash::sizeBits;
using hwaddrhash::sizeOf;
using hwaddrhash::unpackBytes;

uint64_t CommitOverlay::keyOf(const HwAddr& hw) {
  return (packedBytes(hw.bytes) & probeMask(hw.addrsize)) | sizeBits(hw.addrsize);
}

CommitOverlay::CommitOverlay(size_t changes) : m_shift(64 - 3), m_seq(0), m_touched(), m_counts() {
  size_t n = 8;
  while (n < 2 * changes) {
    if (n > SIZE_MAX / 4 / sizeof(Slot)) throw std::bad_alloc();
    n *= 2;
    --m_shift;
  }
  m_slots.assign(n, Slot{0, 0, 0, 0});
}

CommitOverlay::Slot& CommitOverlay::slotFor(uint64_t key) {
  for (size_t i = (key * 0x9E3779B97F4A7C15ULL) >> m_shift;; i = (i + 1) & (m_slots.size() - 1)) {
    Slot& s = m_slots[i];
    if (s.key == key || s.key == 0) {
      s.key = key;
      return s;
    }
  }
}

const CommitOverlay::Slot* CommitOverlay::find(uint64_t key) const {
  for (size_t i = (key * 0x9E3779B97F4A7C15ULL) >> m_shift;; i = (i + 1) & (m_slots.size() - 1)) {
    const Slot& s = m_slots[i];
    if (s.key == key) return &s;
    if (s.key == 0) return nullptr;
  }
}

void CommitOverlay::put(const HwAddr& hw) {
  const size_t tagLen = strnlen(hw.tag, sizeof hw.tag - 1);
  const size_t at = m_tags.size();
  if (tagLen > 0) {
    if (at > UINT32_MAX - tagLen - 1) throw std::bad_alloc();
    m_tags.append(hw.tag, tagLen);
    m_tags.push_back('\0');
  }
  Slot& s = slotFor(keyOf(hw));
  s.word = packedBytes(hw.bytes) | sizeBits(hw.addrsize) | (tagLen > 0 ? kTagged : 0);
  s.tag = static_cast<uint32_t>(at);
  s.seq = m_seq++;
  m_touched[hw.addrsize - 1] = true;
}

void CommitOverlay::remove(const HwAddr& hw) {
  Slot& s = slotFor(keyOf(hw));
  s.word = 0;
  s.seq = m_seq++;
  m_touched[hw.addrsize - 1] = true;
}

CommitOverlay::Outcome CommitOverlay::find(const HwAddr& key, HwAddr& out) const {
  const Slot* s = find(keyOf(key));
  if (s == nullptr) return kUnchanged;
  if (s->word == 0) return kUnlisted;
  HwAddr stored;
  unpackBytes(s->word, stored.bytes);
  stored.addrsize = sizeOf(s->word);
  if (s->word & kTagged) stored.setTag(m_tags.data() + s->tag);
  out = stored;
  return kListed;
}

std::vector<HwAddrHash::Change> CommitOverlay::changes(int size) const {
  std::vector<const Slot*> mine;
  for (const Slot& s : m_slots) {
    if (s.key != 0 && sizeOf(s.key) == size) mine.push_back(&s);
  }
  std::sort(mine.begin(), mine.end(), [](const Slot* a, const Slot* b) { return a->seq < b->seq; });
  std::vector<HwAddrHash::Change> out;
  out.reserve(mine.size());
  for (const Slot* s : mine) {
    if (s->word == 0) out.push_back(HwAddrHash::Change{s->key, "", true});
    else out.push_back(HwAddrHash::Change{s->word, (s->word & kTagged) ? m_tags.data() + s->tag : "", false});
  }
  return out;
}

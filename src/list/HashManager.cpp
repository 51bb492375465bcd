#include "HashManager.h"

#include <stdio.h>

#include <stdint.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "CommitOverlay.h"
#include "Rcu.h"

namespace {
const int kSizes = 6;

// A staged change as one word: byte i of the address at bits 8i to 8i+7,
// the size at bits 48 to 55, whether a tag follows in the tags at bit 56,
// and at bit 57 whether it is a remove. Staged::forEach reads it back.
const uint64_t kLogTagged = 1ULL << 56;
const uint64_t kLogRemove = 1ULL << 57;

// A log lands in place while it holds at most an eighth as many changes as
// the tables it touches have buckets (and kInPlaceSlack more); a larger one
// is applied to copies of them, which then costs no more than a few times
// what the log itself does, and needs no overlay of the log's size.
const uint64_t kInPlaceShare = 8;
const uint64_t kInPlaceSlack = 4096;

// What a landed log of at most this many changes leaves (its overlay, the
// chains it replaced) waits for the next landing's grace period rather than
// one of its own: one grace period per small commit, not two, and every
// grace period costs each thread of the process, the packet thread among
// them, a barrier.
const size_t kDeferredChanges = 4096;

uint64_t logWord(const HwAddr& hw, bool remove, bool tagged) {
  uint64_t w = static_cast<uint64_t>(hw.size()) << 48;
  for (int i = 0; i < 6; ++i) w |= static_cast<uint64_t>(hw[i]) << (8 * i);
  if (tagged) w |= kLogTagged;
  if (remove) w |= kLogRemove;
  return w;
}

void checkSize(const HwAddr& hw) {
  if (hw.size() < 1 || hw.size() > kSizes) throw std::invalid_argument("HwAddr has invalid size");
}

// like: a generation whose tables to size the new ones like, or null.
HashManager::Generation* makeGeneration(int minBuckets, const HashManager::Generation* like = nullptr) {
  // Should a later table not fit, the ones made so far go with the holder.
  std::unique_ptr<HashManager::Generation> g(new HashManager::Generation);
  for (int i = 0; i < kSizes; ++i) {
    int buckets = minBuckets;
    if (like != nullptr) {
      // A replace is mostly about as large as the list it replaces: a table
      // as large as the filled one it follows need not grow (and hold two
      // copies of itself for a moment) while it is staged. Not for a table
      // left large by a clear, whose fresh buckets would go unwritten.
      const uint64_t n = like->tables[i]->bucketCount();
      const uint64_t count = static_cast<uint64_t>(like->tables[i]->count());
      if (n <= 2 * count + 8192 && n <= static_cast<uint64_t>(INT32_MAX)) buckets = std::max(minBuckets, static_cast<int>(n));
    }
    g->owned[i].reset(new HwAddrHash(buckets));
    g->tables[i] = g->owned[i].get();
  }
  return g.release();
}

}  // namespace

HashManager::HashManager(int minBuckets)
    : m_minBuckets(minBuckets),
      m_writer("HashManager writer"),
      m_pins("HashManager pins"),
      m_landed("HashManager landed", &m_pins),
      m_landing(false),
      m_inPlaceCommits(0),
      m_gen(makeGeneration(minBuckets)) {}

HashManager::~HashManager() {
  // No reader is left (the packet thread and every listing are gone), and
  // each table waits for the grace period of its own memory.
  m_spent.reset();
  delete m_gen.load(std::memory_order_relaxed);
  for (Generation* g : m_pinned) delete g;
}

void HashManager::put(const HwAddr& hw) {
  checkSize(hw);
  Mutex::Holder w(m_writer);
  m_gen.load(std::memory_order_relaxed)->tables[hw.size() - 1]->put(hw, 1);
}

bool HashManager::remove(const HwAddr& hw) {
  checkSize(hw);
  Mutex::Holder w(m_writer);
  return m_gen.load(std::memory_order_relaxed)->tables[hw.size() - 1]->remove(hw);
}

bool HashManager::exists(const HwAddr& hw) const {
  checkSize(hw);
  RcuReadLock section;
  const Generation* g = m_gen.load(std::memory_order_acquire);
  const CommitOverlay* o = g->overlay.load(std::memory_order_acquire);
  if (o != nullptr && o->touches(hw.size())) {
    HwAddr entry;
    const CommitOverlay::Outcome r = o->find(hw, entry);
    if (r != CommitOverlay::kUnchanged) return r == CommitOverlay::kListed;
  }
  return g->tables[hw.size() - 1]->exists(hw);
}

size_t HashManager::count(int size) const {
  if (size < 1 || size > kSizes) return 0;
  size_t out[kSizes];
  counts(out);
  return out[size - 1];
}

void HashManager::counts(size_t out[6]) const {
  RcuReadLock section;
  const Generation* g = m_gen.load(std::memory_order_acquire);
  const CommitOverlay* o = g->overlay.load(std::memory_order_acquire);
  for (int i = 0; i < kSizes; ++i)
    out[i] = o != nullptr && o->touches(i + 1) ? o->count(i + 1) : g->tables[i]->countInSection();
}

bool HashManager::lookup(HwAddr& hw, uint32_t stamp) const {
  // Shortest prefix first: a listed prefix decides before any longer entry
  // that also matches, and its tag is the one that applies. One section and
  // one generation for all tables.
  RcuReadLock section;
  const Generation* g = m_gen.load(std::memory_order_acquire);
  const CommitOverlay* landing = g->overlay.load(std::memory_order_acquire);
  if (landing != nullptr) return lookupThrough(*g, *landing, hw, stamp);
  const int n = hw.size() < kSizes ? hw.size() : kSizes;
  for (int i = 1; i <= n; ++i) {
    const HwAddrHash* table = g->tables[i - 1];
    if (table->countInSection() == 0) continue;
    HwAddr smallHw(hw, i);
    int dummy;
    if (table->getInSection(smallHw, dummy, stamp)) {
      hw = smallHw;
      return true;
    }
  }
  return false;
}

bool HashManager::lookupThrough(const Generation& g, const CommitOverlay& landing, HwAddr& hw,
                                uint32_t stamp) const {
  // As lookup, with the landing commit's outcome deciding for each address
  // it changes, whatever its tables hold of it at this moment. An entry the
  // overlay decides is stamped nowhere: it is the commit's, and unseen.
  const int n = hw.size() < kSizes ? hw.size() : kSizes;
  for (int i = 1; i <= n; ++i) {
    HwAddr smallHw(hw, i);
    if (landing.touches(i)) {
      HwAddr entry;
      const CommitOverlay::Outcome r = landing.find(smallHw, entry);
      if (r == CommitOverlay::kListed) {
        hw = entry;
        return true;
      }
      if (r == CommitOverlay::kUnlisted) continue;
    }
    const HwAddrHash* table = g.tables[i - 1];
    if (table->countInSection() == 0) continue;
    int dummy;
    if (table->getInSection(smallHw, dummy, stamp)) {
      hw = smallHw;
      return true;
    }
  }
  return false;
}

void HashManager::waitLanded() const {
  while (m_landing) m_landed.wait();
}

HashManager::Generation* HashManager::pin() const {
  // Under m_pins, which commit publishes under too: the generation cannot
  // be superseded and retired between the load and the reference. Nor is
  // it pinned while a commit lands in its tables.
  Mutex::Holder p(m_pins);
  waitLanded();
  Generation* g = m_gen.load(std::memory_order_relaxed);
  ++g->refs;
  return g;
}

void HashManager::unpin(Generation* g) const {
  Generation* dead = nullptr;
  {
    Mutex::Holder p(m_pins);
    // A superseded generation's grace period has passed: its committer
    // held a reference until then.
    if (--g->refs == 0 && g->superseded) {
      m_pinned.erase(std::remove(m_pinned.begin(), m_pinned.end(), g), m_pinned.end());
      dead = g;
    }
  }
  delete dead;
}

size_t HashManager::pinnedGenerations() const {
  Mutex::Holder p(m_pins);
  return m_pinned.size();
}

size_t HashManager::inPlaceCommits() const {
  Mutex::Holder w(m_writer);
  return m_inPlaceCommits;
}

HashManager::Listing::Listing(const HashManager& mgr, int size, uint32_t decidedBy)
    : m_mgr(mgr),
      m_gen(mgr.pin()),
      m_size(size == -1 ? 1 : size),
      m_last(size == -1 ? kSizes : size),
      m_decidedBy(decidedBy),
      m_started(false),
      m_ended(false) {
  if (size != -1 && (size < 1 || size > kSizes)) m_size = m_last + 1;  // lists nothing
}

HashManager::Listing::~Listing() { release(); }

void HashManager::Listing::release() {
  if (m_gen != nullptr) m_mgr.unpin(m_gen);
  m_gen = nullptr;
}

bool HashManager::Listing::next(AddrList& alist, size_t maxEntries) {
  if (m_gen == nullptr) return false;
  {
    // The flag is read in the same section as the tables: once a committer
    // has set it and waited for a grace period, it frees them.
    RcuReadLock section;
    if (m_gen->ended.load(std::memory_order_acquire)) {
      m_ended = m_size <= m_last;
    } else {
      for (; m_size <= m_last; ++m_size, m_cursor.restart(), m_started = false) {
        const HwAddrHash& table = *m_gen->tables[m_size - 1];
        // An empty table is skipped rather than walked bucket by bucket.
        if (!m_started && table.countInSection() == 0) continue;
        m_started = true;
        if (table.getChunk(m_cursor, alist, maxEntries, m_decidedBy)) return true;
      }
    }
  }
  // Ended, or walked to its end: the generation is not held any longer.
  release();
  return false;
}

void HashManager::clear() {
  Mutex::Holder w(m_writer);
  Generation* g = m_gen.load(std::memory_order_relaxed);
  for (int i = 0; i < kSizes; ++i) {
    if (!g->tables[i]->empty()) g->tables[i]->clear();
  }
}

std::string HashManager::generateStats(int size) const {
  char line[64];
  if (size != -1 && (size < 1 || size > kSizes)) {
    snprintf(line, sizeof line, "Invalid size: %d", size);
    return line;
  }
  const int first = size == -1 ? 1 : size;
  const int last = size == -1 ? kSizes : size;
  // The tables of one generation, held for the report's length (it is
  // short): the published one is never ended, so its tables are not freed
  // under the report, and the copies keep them should a commit retire it.
  std::shared_ptr<HwAddrHash> tables[kSizes];
  {
    // The copies also keep a commit from landing in these tables meanwhile.
    Mutex::Holder p(m_pins);
    waitLanded();
    const Generation* g = m_gen.load(std::memory_order_relaxed);
    for (int n = first; n <= last; ++n) tables[n - 1] = g->owned[n - 1];
  }
  std::string out;
  for (int n = first; n <= last; ++n) {
    snprintf(line, sizeof line, "*** MAC Hash Statistics, MAC size: %d ***\n", n);
    out.append(line);
    out.append(tables[n - 1]->generateStats());
  }
  return out;
}

// ---------------------------------------------------------------- Staged

HashManager::Staged::Staged(const HashManager& mgr) : m_mgr(mgr), m_fresh(nullptr) {}

HashManager::Staged::~Staged() { reset(); }

void HashManager::Staged::reset() {
  delete m_fresh;  // never published: no reader can hold it
  m_fresh = nullptr;
  m_log.clear();
  m_log.shrink_to_fit();
  m_tags.clear();
  m_tags.shrink_to_fit();
}

void HashManager::Staged::put(const HwAddr& hw) {
  checkSize(hw);
  if (m_fresh != nullptr) {
    m_fresh->tables[hw.size() - 1]->put(hw, 1);
    return;
  }
  const size_t tagLen = strnlen(hw.getTag(), 31);
  const size_t before = m_tags.size();
  if (tagLen > 0) {
    m_tags.append(hw.getTag(), tagLen);
    m_tags.push_back('\0');
  }
  try {
    m_log.push_back(logWord(hw, false, tagLen > 0));
  } catch (...) {
    m_tags.resize(before);
    throw;
  }
}

void HashManager::Staged::remove(const HwAddr& hw) {
  checkSize(hw);
  if (m_fresh != nullptr) {
    m_fresh->tables[hw.size() - 1]->remove(hw);
    return;
  }
  m_log.push_back(logWord(hw, true, false));
}

void HashManager::Staged::clear() {
  // What was staged before is superseded whole; the fresh generation is
  // made first, so that running out of memory leaves the staged set as it
  // was.
  Generation* fresh;
  {
    // Sized like the published generation, read while it is pinned.
    Generation* like = m_mgr.pin();
    try {
      fresh = makeGeneration(m_mgr.m_minBuckets, like);
    } catch (...) {
      m_mgr.unpin(like);
      throw;
    }
    m_mgr.unpin(like);
  }
  reset();
  m_fresh = fresh;
}

// ---------------------------------------------------------------- commit

void HashManager::commit(Staged& staged) {
  if (staged.empty()) return;
  Generation* old;
  {
    Mutex::Holder w(m_writer);
    old = m_gen.load(std::memory_order_relaxed);
    if (staged.m_fresh == nullptr && landInPlace(staged, old)) return;
    std::unique_ptr<Generation> next;
    if (staged.m_fresh != nullptr) {
      next.reset(staged.m_fresh);
      staged.m_fresh = nullptr;
      // An entry the replace brings back as it was is the same entry to
      // the operator: it keeps when it last decided a request.
      for (int i = 0; i < kSizes; ++i) next->tables[i]->takeStampsFrom(*old->tables[i]);
    } else {
      // The tables the log touches are copied from the list as it stands
      // (so every change made meanwhile stays) and the log applied to the
      // copies; the others are shared with the published generation.
      next.reset(new Generation);
      bool touched[kSizes] = {};
      for (uint64_t w : staged.m_log) touched[((w >> 48) & 0xff) - 1] = true;
      for (int i = 0; i < kSizes; ++i) {
        if (touched[i]) next->owned[i].reset(HwAddrHash::copyOf(*old->tables[i]));
        else next->owned[i] = old->owned[i];
        next->tables[i] = next->owned[i].get();
      }
      staged.forEach([&](char kind, const HwAddr& hw) {
        HwAddrHash* t = next->tables[hw.size() - 1];
        if (kind == '-') t->remove(hw);
        else t->put(hw, 1);
      });
      staged.reset();
    }
    Mutex::Holder p(m_pins);
    m_gen.store(next.release(), std::memory_order_release);
    old->superseded = true;
    ++old->refs;  // this committer's, until the grace period has passed
  }
  retire(old);
}

bool HashManager::landInPlace(Staged& staged, Generation* g) {
  bool touched[kSizes] = {};
  for (uint64_t w : staged.m_log) touched[((w >> 48) & 0xff) - 1] = true;
  uint64_t buckets = kInPlaceSlack;
  for (int i = 0; i < kSizes; ++i) {
    if (touched[i]) buckets += g->tables[i]->bucketCount();
  }
  if (staged.m_log.size() > buckets / kInPlaceShare) return false;
  {
    Mutex::Holder p(m_pins);
    // A listing or report on this generation, or a superseded one still
    // listed that shares a table with it, must not see the commit land: then
    // the tables are copied instead.
    if (g->refs != 0) return false;
    for (int i = 0; i < kSizes; ++i) {
      if (touched[i] && g->owned[i].use_count() != 1) return false;
    }
    m_landing = true;  // and none begins until it has landed
  }
  struct Landed {
    const HashManager& m;
    ~Landed() {
      Mutex::Holder p(m.m_pins);
      m.m_landing = false;
      m.m_landed.broadcast();
    }
  } landed{*this};

  // Everything the commit needs is made first, so that running out of
  // memory leaves the list and staged as they were.
  std::unique_ptr<CommitOverlay> overlay(new CommitOverlay(staged.m_log.size()));
  staged.forEach([&overlay](char kind, const HwAddr& hw) {
    if (kind == '-') overlay->remove(hw);
    else overlay->put(hw);
  });
  std::unique_ptr<HwAddrHash::Batch> batches[kSizes];
  for (int i = 0; i < kSizes; ++i) {
    if (!touched[i]) continue;
    batches[i].reset(new HwAddrHash::Batch);
    batches[i]->prepare(*g->tables[i], overlay->changes(i + 1));
    overlay->setCount(i + 1, batches[i]->countAfter());
  }

  // Nothing below fails. Once every lookup that began without the overlay
  // has ended, lookups decide the commit's addresses by the overlay alone,
  // and the other addresses' chains do not change: so the chains can land
  // one by one. The overlay goes once all have landed.
  g->overlay.store(overlay.get(), std::memory_order_release);
  rcuSynchronize();
  m_spent.reset();  // the last landing's: unpublished before this grace period
  for (int i = 0; i < kSizes; ++i) {
    if (batches[i]) batches[i]->publish();
  }
  g->overlay.store(nullptr, std::memory_order_release);
  const size_t changes = staged.m_log.size();
  staged.reset();
  ++m_inPlaceCommits;
  // The overlay and the chains the batches replaced may still be read until
  // a grace period has passed; they go after the next one.
  std::unique_ptr<Spent> spent(new (std::nothrow) Spent);
  if (spent != nullptr && changes <= kDeferredChanges) {
    spent->overlay = std::move(overlay);
    for (int i = 0; i < kSizes; ++i) spent->batches[i] = std::move(batches[i]);
    m_spent = std::move(spent);
  } else {
    rcuSynchronize();
  }
  return true;
}

void HashManager::retire(Generation* old) {
  rcuSynchronize();  // no lookup is left on old
  Generation* dead = nullptr;
  Generation* ending = nullptr;
  {
    Mutex::Holder p(m_pins);
    if (--old->refs == 0) {
      dead = old;
    } else {
      m_pinned.push_back(old);
      if (m_pinned.size() > kMaxPinned) {
        ending = m_pinned.front();
        m_pinned.erase(m_pinned.begin());
        ending->ended.store(true, std::memory_order_release);
        ++ending->refs;  // kept until its tables are freed
      }
    }
  }
  delete dead;
  if (ending == nullptr) return;
  // Every chunk that still read the ended generation's tables is done after
  // this grace period; later chunks see the flag and touch nothing.
  rcuSynchronize();
  for (int i = 0; i < kSizes; ++i) {
    ending->tables[i] = nullptr;
    ending->owned[i].reset();
  }
  unpin(ending);
}

std::vector<HwAddr> HashManager::matchesOf(const HwAddr& client) const {
  std::vector<HwAddr> found;
  found.reserve(kSizes);
  RcuReadLock section;
  const Generation* g = m_gen.load(std::memory_order_acquire);
  const CommitOverlay* landing = g->overlay.load(std::memory_order_acquire);
  const int n = client.size() < kSizes ? client.size() : kSizes;
  for (int i = 1; i <= n; ++i) {
    HwAddr smallHw(client, i);
    if (landing != nullptr && landing->touches(i)) {
      HwAddr entry;
      const CommitOverlay::Outcome r = landing->find(smallHw, entry);
      if (r == CommitOverlay::kListed) {
        found.push_back(entry);
        continue;
      }
      if (r == CommitOverlay::kUnlisted) continue;
    }
    const HwAddrHash* table = g->tables[i - 1];
    if (table->countInSection() == 0) continue;
    int dummy;
    if (table->getInSection(smallHw, dummy)) found.push_back(smallHw);
  }
  return found;
}

#include "AskerTable.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace {

uint64_t mixed(uint64_t x) {
  // splitmix64's finaliser: every address bit moves every bucket bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t seedOf(uint64_t seed) { return seed != 0 ? seed : 0x9e3779b97f4a7c15ULL; }

uint64_t freshSeed() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) | device();
  } catch (const std::exception&) {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

}  // namespace

AskerTable::AskerTable(size_t slots, uint64_t seed)
    : m_buckets(std::max<size_t>(1, (slots + kWays - 1) / kWays)),
      m_seed(seed),
      m_table(new Bucket[m_buckets]),
      m_random(seedOf(mixed(seed))) {}

size_t AskerTable::bucketOf(uint64_t address) const {
  return static_cast<size_t>((static_cast<unsigned __int128>(mixed(address ^ m_seed)) * m_buckets) >> 64);
}

uint64_t AskerTable::nextRandom() {
  uint64_t x = m_random;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  m_random = x;
  return x;
}

void AskerTable::note(uint64_t address, bool accepted, const char* tag, uint32_t now) {
  Bucket& b = m_table[bucketOf(address)];
  const auto relaxed = std::memory_order_relaxed;
  size_t w = 0;
  while (w < kWays && b.address[w].load(relaxed) != address) ++w;
  const bool tagged = tag != nullptr && tag[0] != '\0';
  uint64_t words[4] = {0, 0, 0, 0};
  if (tagged) memcpy(words, tag, strnlen(tag, sizeof words - 1));

  ++m_tick;
  const bool placed = w < kWays;
  if (!placed) {
    // A free way, else the lightest (the least recently seen among equals).
    size_t victim = 0;
    while (victim < kWays && b.address[victim].load(relaxed) != 0) ++victim;
    uint64_t least = 0;
    if (victim == kWays) {
      victim = 0;
      for (size_t i = 1; i < kWays; ++i) {
        if (b.weight[i] < b.weight[victim] || (b.weight[i] == b.weight[victim] && b.lastTick[i] < b.lastTick[victim]))
          victim = i;
      }
      least = b.weight[victim];
    }
    const bool taken = least <= 1 || (least < 64 && (nextRandom() & ((1ULL << least) - 1)) == 0);
    if (!taken) {
      if (!accepted) m_unplaced.store(m_unplaced.load(relaxed) + 1, relaxed);
      return;
    }
    w = victim;
    b.weight[w] = 0;
  }
  if (!accepted) ++b.weight[w];
  b.lastTick[w] = m_tick;

  // The sequence protocol without fences (which the thread checker does
  // not model): every field is stored with release, so a reader that
  // loads (acquire) a value of this update also sees the odd sequence
  // stored before it, and retries.
  const auto release = std::memory_order_release;
  Slot& s = b.way[w];
  const uint32_t seq = s.seq.load(relaxed);
  s.seq.store(seq + 1, relaxed);
  if (placed) {
    s.requests.store(s.requests.load(relaxed) + 1, release);
    if (!accepted) s.refused.store(s.refused.load(relaxed) + 1, release);
  } else {
    // What the way held is forgotten: the newcomer's counts start here.
    b.address[w].store(address, release);
    s.firstSeen.store(now, release);
    s.requests.store(1, release);
    s.refused.store(accepted ? 0 : 1, release);
  }
  s.lastSeen.store(now, release);
  if (tagged || !placed)
    for (int i = 0; i < 4; ++i) s.tag[i].store(words[i], release);
  s.seq.store(seq + 2, release);
}

bool AskerTable::readWay(const Bucket& b, size_t w, AskerRecord& out) const {
  const Slot& s = b.way[w];
  const auto acquire = std::memory_order_acquire;
  for (unsigned tries = 1;; ++tries) {
    const uint32_t seq = s.seq.load(acquire);
    if ((seq & 1) == 0) {
      // Each load acquires, so the sequence is read again after them all.
      out.address = b.address[w].load(acquire);
      out.firstSeen = s.firstSeen.load(acquire);
      out.lastSeen = s.lastSeen.load(acquire);
      out.requests = s.requests.load(acquire);
      out.refused = s.refused.load(acquire);
      uint64_t words[4];
      for (int i = 0; i < 4; ++i) words[i] = s.tag[i].load(acquire);
      if (s.seq.load(std::memory_order_relaxed) == seq) {
        memcpy(out.lastTag, words, sizeof out.lastTag);
        out.lastTag[sizeof out.lastTag - 1] = '\0';
        return out.address != 0;
      }
    }
    // The writer is inside this slot for a few stores; should it have been
    // preempted there, the reader gives its CPU back rather than spin.
    if (tries % 64 == 0) std::this_thread::yield();
  }
}

bool AskerTable::find(uint64_t address, AskerRecord& out) const {
  const Bucket& b = m_table[bucketOf(address)];
  for (size_t w = 0; w < kWays; ++w) {
    if (b.address[w].load(std::memory_order_relaxed) != address) continue;
    // Taken only when the consistent copy still holds this address.
    if (readWay(b, w, out) && out.address == address) return true;
  }
  return false;
}

void AskerTable::copyAll(std::vector<AskerRecord>& out) const {
  AskerRecord r;
  for (size_t k = 0; k < m_buckets; ++k) {
    const size_t bucketStart = out.size();
    for (size_t w = 0; w < kWays; ++w) {
      if (!readWay(m_table[k], w, r)) continue;
      // An address pushed out of a way already read and placed again in a
      // later one of the same bucket meanwhile would be copied twice, and
      // merged into counts it never had: the later copy, its current
      // record, is kept.
      auto same = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(bucketStart), out.end(),
                               [&r](const AskerRecord& seen) { return seen.address == r.address; });
      if (same != out.end())
        *same = r;
      else
        out.push_back(r);
    }
  }
}

void AskerTable::copyAddresses(std::vector<uint64_t>& out) const {
  for (size_t k = 0; k < m_buckets; ++k)
    for (size_t w = 0; w < kWays; ++w) {
      const uint64_t address = m_table[k].address[w].load(std::memory_order_relaxed);
      if (address != 0) out.push_back(address);
    }
}

std::vector<AskerRecord> mergeAskerRecords(std::vector<AskerRecord> records) {
  std::sort(records.begin(), records.end(),
            [](const AskerRecord& a, const AskerRecord& b) { return a.address < b.address; });
  std::vector<AskerRecord> merged;
  for (const AskerRecord& r : records) {
    if (merged.empty() || merged.back().address != r.address) {
      merged.push_back(r);
      continue;
    }
    AskerRecord& m = merged.back();
    m.requests += r.requests;
    m.refused += r.refused;
    m.firstSeen = std::min(m.firstSeen, r.firstSeen);
    // The tag of the loop that saw the address last, unless that loop
    // wrote none.
    const bool later = r.lastSeen > m.lastSeen;
    if (r.lastTag[0] != '\0' && (later || m.lastTag[0] == '\0')) memcpy(m.lastTag, r.lastTag, sizeof m.lastTag);
    m.lastSeen = std::max(m.lastSeen, r.lastSeen);
  }
  return merged;
}

void keepMostRefused(std::vector<AskerRecord>& records, size_t n) {
  records.erase(std::remove_if(records.begin(), records.end(), [](const AskerRecord& r) { return r.refused == 0; }),
                records.end());
  auto first = [](const AskerRecord& a, const AskerRecord& b) {
    if (a.refused != b.refused) return a.refused > b.refused;
    if (a.lastSeen != b.lastSeen) return a.lastSeen > b.lastSeen;
    return a.address < b.address;
  };
  const size_t kept = std::min(n, records.size());
  std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(kept), records.end(), first);
  records.resize(kept);
}

AskerTables::AskerTables(size_t slotsPerLoop, unsigned loops) {
  const uint64_t seed = freshSeed();
  for (unsigned k = 0; k < std::max(1u, loops); ++k)
    m_tables.emplace_back(new AskerTable(slotsPerLoop, mixed(seed + k)));
}

bool AskerTables::find(uint64_t address, AskerRecord& out) const {
  std::vector<AskerRecord> found;
  AskerRecord r;
  for (const auto& t : m_tables)
    if (t->find(address, r)) found.push_back(r);
  if (found.empty()) return false;
  out = mergeAskerRecords(std::move(found)).front();
  return true;
}

std::vector<AskerRecord> AskerTables::merged() const {
  std::vector<AskerRecord> all;
  size_t room = 0;
  for (const auto& t : m_tables) room += t->slots();
  all.reserve(room);
  for (const auto& t : m_tables) t->copyAll(all);
  return mergeAskerRecords(std::move(all));
}

std::vector<AskerRecord> AskerTables::mostRefused(size_t n) const {
  std::vector<AskerRecord> records = merged();
  keepMostRefused(records, n);
  return records;
}

void AskerTables::appendCounters(lorv::CounterList& out) const {
  uint64_t unplaced = 0;
  for (const auto& t : m_tables) unplaced += t->unplaced();
  // An address that both loops saw counts once.
  std::vector<uint64_t> addresses;
  size_t room = 0;
  for (const auto& t : m_tables) room += t->slots();
  addresses.reserve(room);
  for (const auto& t : m_tables) t->copyAddresses(addresses);
  std::sort(addresses.begin(), addresses.end());
  const size_t distinct = static_cast<size_t>(std::unique(addresses.begin(), addresses.end()) - addresses.begin());
  out.emplace_back("refused_table_addresses", static_cast<uint64_t>(distinct));
  out.emplace_back("refused_table_unplaced_total", unplaced);
}

// AskerTable: what one receive loop has seen of the client addresses that
// asked, for `refused` and `explain`: per address its requests, how many
// were refused, when it was first and last seen (SinceStart stamps) and the
// tag written last. Its size is fixed when it is made (all its memory is
// taken then); note() allocates nothing, takes no lock and makes no system
// call.
//
// Placement keeps the heaviest refused askers: the slots are buckets of
// kWays ways, picked by a seeded hash of the address. A newcomer takes a
// free way of its bucket, else the way of least weight (its refused count;
// the least recently seen among equals) when that weight is at most 1, else
// that way only with probability 2^-weight (the table's own xorshift). A
// newcomer that is not placed is forgotten, and counted (unplaced()) when
// it was refused. A flood of fresh addresses, each refused once or a few
// times, thus churns through the light ways and leaves an address that
// keeps being refused where it is: after k refusals a collision takes its
// way with probability 2^-k at most, and only when every other way of its
// bucket weighs as much. Counts are never decayed: what the table shows of
// an address is exactly what it did since it was placed. An evicted address
// that comes back starts again from its return.
//
// Locking rule: one writer thread (its receive loop) calls note(); any
// number of readers call find() and copyAll() at once, without a lock.
// Each slot has a sequence counter (odd while its writer changes it) and
// every field is an atomic (stored with release, loaded with acquire, plain
// moves on x86): a reader copies the slot and takes the copy only when the
// counter was even and unchanged across it, retrying otherwise. The writer
// never waits for a reader.
//
// AskerTables: one AskerTable per receive loop, read as one: a reader
// merges the loops' records of an address (counts summed, the earliest
// first seen, the latest last seen and that loop's tag). It is the
// AskerView of the control commands and the counter source of the table
// (refused_table_addresses, refused_table_unplaced_total).
#ifndef LORV_ASKERTABLE_H
#define LORV_ASKERTABLE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "AskerView.h"
#include "Counters.h"

class AskerTable {
 public:
  static const size_t kWays = 8;

  // Room for slots addresses (rounded up to whole buckets, at least one);
  // seed varies the hash, so that addresses chosen to share a bucket in one
  // run do not in another. Throws std::bad_alloc.
  AskerTable(size_t slots, uint64_t seed);
  AskerTable(const AskerTable&) = delete;
  AskerTable& operator=(const AskerTable&) = delete;

  // The writer: one request from address (askerKeyOf, not 0) at the stamp
  // now, accepted or refused, and the tag written into it (nullptr or ""
  // for none).
  void note(uint64_t address, bool accepted, const char* tag, uint32_t now);

  // Readers, from any thread.
  bool find(uint64_t address, AskerRecord& out) const;
  // Appends a record per address held.
  void copyAll(std::vector<AskerRecord>& out) const;
  // Appends the addresses held, each read whole (cheaper than their records).
  void copyAddresses(std::vector<uint64_t>& out) const;
  // Refused requests of addresses that could not be placed.
  uint64_t unplaced() const { return m_unplaced.load(std::memory_order_relaxed); }
  size_t slots() const { return m_buckets * kWays; }

 private:
  struct Slot {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> firstSeen{0};
    std::atomic<uint32_t> lastSeen{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> tag[4] = {};
  };
  // The ways' addresses together, so that the writer's search of a bucket
  // reads one cache line; each is read and written inside its way's
  // sequence like the other fields.
  struct alignas(64) Bucket {
    std::atomic<uint64_t> address[kWays] = {};
    // The writer's own: each way's weight, and when (in requests noted)
    // it was last seen.
    uint64_t weight[kWays] = {};
    uint64_t lastTick[kWays] = {};
    Slot way[kWays];
  };

  size_t bucketOf(uint64_t address) const;
  // A consistent copy of way w of b; false when it holds no address.
  bool readWay(const Bucket& b, size_t w, AskerRecord& out) const;
  uint64_t nextRandom();

  const size_t m_buckets;
  const uint64_t m_seed;
  std::unique_ptr<Bucket[]> m_table;
  uint64_t m_random;  // the writer's alone, as is m_tick
  uint64_t m_tick = 0;  // requests noted
  std::atomic<uint64_t> m_unplaced{0};
};

// The records of several tables merged by address (see above), in address
// order.
std::vector<AskerRecord> mergeAskerRecords(std::vector<AskerRecord> records);
// Keeps the n records that `refused` shows, in its order: at least one
// refusal, most refused first, then the later last seen, then the address.
void keepMostRefused(std::vector<AskerRecord>& records, size_t n);

class AskerTables : public AskerView, public lorv::CounterSource {
 public:
  // Throws std::bad_alloc when the tables do not fit in memory.
  AskerTables(size_t slotsPerLoop, unsigned loops);

  unsigned loops() const { return static_cast<unsigned>(m_tables.size()); }
  // The table of receive loop k (k below loops()), which only that loop
  // writes.
  AskerTable& loop(unsigned k) { return *m_tables[k]; }

  bool find(uint64_t address, AskerRecord& out) const override;
  std::vector<AskerRecord> mostRefused(size_t n) const override;
  void appendCounters(lorv::CounterList& out) const override;

 private:
  std::vector<AskerRecord> merged() const;

  std::vector<std::unique_ptr<AskerTable>> m_tables;
};

#endif  // LORV_ASKERTABLE_H

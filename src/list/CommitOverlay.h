// CommitOverlay: what one commit makes of the addresses it changes, each
// address's outcome (listed with its tag, or not listed) after the commit's
// whole log. While a commit's chains land in the tables one bucket at a
// time, lookups ask the overlay first for those addresses, so that none of
// them sees part of the commit (HashManager.h says how it is published).
//
// Locking rule: none of its own. The committer fills it before it is
// published and never changes it after; readers read it inside read-side
// sections (Rcu.h), and it is freed only after a grace period once it is
// no longer published. find() neither allocates nor waits.
#ifndef LORV_COMMITOVERLAY_H
#define LORV_COMMITOVERLAY_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "HwAddr.h"
#include "HwAddrHash.h"

class CommitOverlay {
 public:
  enum Outcome { kUnchanged, kListed, kUnlisted };

  // Room for up to changes distinct addresses; std::bad_alloc.
  explicit CommitOverlay(size_t changes);
  CommitOverlay(const CommitOverlay&) = delete;
  CommitOverlay& operator=(const CommitOverlay&) = delete;

  // The next change of the log, of an address of size 1 to 6: a later one
  // for the same address (as the tables compare it) replaces the earlier.
  // At most `changes` distinct addresses; std::bad_alloc for a tag when
  // memory runs out.
  void put(const HwAddr& hw);
  void remove(const HwAddr& hw);

  // For an address of size 1 to 6: its outcome, and for kListed the entry
  // as the table will hold it in out.
  Outcome find(const HwAddr& key, HwAddr& out) const;
  bool touches(int size) const { return m_touched[size - 1]; }
  // The table's entry count once the commit has landed, as set by the
  // committer for each table it touches.
  size_t count(int size) const { return m_counts[size - 1]; }
  void setCount(int size, size_t n) { m_counts[size - 1] = n; }

  // The changes to the table of size, one per address, in the order of
  // each address's last change in the log: applied in that order they
  // leave each chain as the whole log would.
  std::vector<HwAddrHash::Change> changes(int size) const;

 private:
  struct Slot {
    uint64_t key;   // the address's compared bytes and size; 0: free
    uint64_t word;  // the entry as stored (with its tag flag); 0: not listed
    uint32_t tag;   // offset of its tag in m_tags
    uint32_t seq;   // of the address's last change
  };
  // An address as the tables compare it: the bytes its size covers, and
  // the size.
  static uint64_t keyOf(const HwAddr& hw);
  Slot& slotFor(uint64_t key);
  const Slot* find(uint64_t key) const;

  std::vector<Slot> m_slots;  // open addressing, a power of two, at most half full
  int m_shift;  // 64 less the bits of a slot index
  std::string m_tags;  // each ended by a NUL
  uint32_t m_seq;
  bool m_touched[6];
  size_t m_counts[6];
};

#endif  // LORV_COMMITOVERLAY_H

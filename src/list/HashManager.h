// HashManager: the allow-list. Six HwAddrHash tables, one per address length
// (1 to 5 byte prefixes and full 6-byte addresses), published together as
// one generation; lookups try a client address's prefixes shortest first.
//
// A commit() makes a staged set of changes (Staged) take effect at once: a
// lookup, a listing and a report see the list either before or after it,
// never a mix. Single changes (put, remove, clear) change the published
// generation's tables in place, as they always did. A commit goes one of
// two ways:
// - A replace (a clear staged), or a log that no small commit would be, or
//   one whose tables a listing or report is reading: a new generation is
//   built beside the published one (the replace's own, or copies of the
//   tables the log touches) and goes out with one pointer.
// - A small log (at most about an eighth as many changes as the touched
//   tables have buckets), while nothing reads those tables whole: it lands
//   in the published tables, and costs what its changes do. Every chain it
//   makes is built first (HwAddrHash::Batch); then a CommitOverlay holding
//   each changed address's outcome is published on the generation, and
//   after one grace period every lookup asks it first for those addresses.
//   Only their chains change from here on, so the chains are stored one by
//   one, each lookup seeing the commit whole through the overlay; then the
//   overlay is withdrawn, and with the chains all in place a lookup without
//   it sees the commit whole too. Counts come from the overlay meanwhile.
//   The overlay and the replaced chains are freed after a later grace
//   period (the next landing's, for a small one: one grace period a commit).
//   Listings and reports do not look through an overlay: none may begin on
//   the generation while a commit lands (pin waits, as long as the landing
//   takes), and a commit does not land where one is already reading.
//
// Locking rule: m_writer ("HashManager writer") serialises every change:
// put, remove, clear and commit; the tables' own locks are taken inside it.
// m_pins ("HashManager pins") guards the references listings hold on
// generations, the record of superseded ones and m_landing; it is never
// held while waiting for readers. Readers (lookup, exists, count,
// Listing::next) never wait for a writer: they read inside read-side
// sections (Rcu.h). Listing, generateStats and Staged::clear take m_pins
// briefly to pin a generation, and wait on m_landed (over m_pins) while a
// small commit lands, never from inside a read-side section. Writers wait
// for readers' sections with m_writer held (no reader takes it) and never
// with m_pins held.
//
// When each entry last decided a request: lookup(hw, stamp), the packet
// path's call, stores the stamp in the deciding entry's chain (PackedChain.h)
// and in no entry it shadows. Every way a chain is rebuilt keeps the stamps
// of the entries it carries over: single changes of neighbours, a small
// commit's batches, the copies of the tables a log touches, growth. A put
// (a new entry or a replacement of one, tag or no tag) starts its entry at
// 0, "never". So does every entry of a replace's fresh generation while it
// is staged; its commit, on the writer's thread before it publishes, gives
// each entry that the superseded generation holds with the same address,
// size and tag that entry's stamp (a replace that brings an entry back as
// it was does not make it look unseen), and leaves 0 to a new or retagged
// one; a stamp stored into the old generation after that copy is lost. A
// request decided through a landing commit's overlay stamps nothing: the
// entries it holds are the commit's own, unseen, and the next request
// stamps them. A stamp stored into a chain while a writer copies it can be
// lost the same way; a last-seen time to the second can bear that. Stamps live in memory
// only: nothing of them is journaled or kept across a restart.
//
// Listings and commits: a listing pins the generation it started on, so a
// commit during it leaves it on the old list to its end. At most
// kMaxPinned superseded generations stay pinned; a commit that would
// supersede one more ends the listings still on the oldest of them (they
// report ended()), so slow listings cannot make the list's memory grow
// without bound.
#ifndef LORV_HASHMANAGER_H
#define LORV_HASHMANAGER_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HwAddrHash.h"
#include "Mutex.h"

class CommitOverlay;

class HashManager {
 public:
  struct Generation;  // HashManager.cpp

  // Every table starts with HwAddrHash::bucketCountFor(minBuckets) buckets;
  // throws std::bad_alloc (leaking nothing) when they do not fit in memory.
  explicit HashManager(int minBuckets);
  virtual ~HashManager();
  HashManager(const HashManager&) = delete;
  HashManager& operator=(const HashManager&) = delete;

  // put, remove and exists throw std::invalid_argument for sizes outside 1-6.
  void put(const HwAddr& hw);
  bool remove(const HwAddr& hw);
  bool exists(const HwAddr& hw) const;

  // Looks up a client address by its prefixes, shortest first. On a hit hw
  // becomes the matching entry (its size, bytes and tag), not the client
  // address; on a miss hw is left unchanged. All six tables are read from
  // one generation. With stamp not 0 (lorv::secondsSinceStart() of the
  // request being decided) the matching entry records it as when it last
  // decided one: a relaxed store into its chain, only when the second has
  // moved on, which neither locks nor waits.
  bool lookup(HwAddr& hw, uint32_t stamp = 0) const;

  // The entries of table size (1 to 6), or of every table in ascending size
  // for -1 (nothing for any other size), each table in its table order, a
  // bounded chunk at a time, so that a listing never copies the whole list nor
  // holds anything up while its chunks are sent. Each chunk is copied in one
  // read-side section. The listing stays on the generation published when
  // it began: a commit meanwhile is not seen (nor does the listing keep it
  // from being published), while single changes are, as the tables' cursors
  // allow: entries present from the listing's start to its end appear
  // exactly once. Between chunks a listing on the published generation
  // keeps no table alive (a slow reader pins nothing across clear and
  // growth); a superseded one is kept for it, within the bound above. Used
  // by one thread; it must not outlive the manager. With decidedBy, only
  // the entries whose last decision's stamp is at most decidedBy (those
  // that decided nothing yet hold 0), read as each chunk is copied.
  class Listing {
   public:
    Listing(const HashManager& mgr, int size, uint32_t decidedBy = HwAddrHash::kAnyStamp);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    // Appends the next entries, whole chains until at least maxEntries (a
    // chunk may hold none); false once the listing has ended, or was ended,
    // and from then on it holds nothing.
    bool next(AddrList& alist, size_t maxEntries);
    // The listing was ended before its last entry: more than kMaxPinned
    // commits superseded its generation while it ran.
    bool ended() const { return m_ended; }

   private:
    void release();

    const HashManager& m_mgr;
    Generation* m_gen;  // pinned until the listing ends
    int m_size;         // of the table being walked
    int m_last;
    const uint32_t m_decidedBy;
    bool m_started;  // m_cursor has begun on this table
    bool m_ended;
    HwAddrHash::Cursor m_cursor;
  };
  // Superseded generations kept for the listings still on them.
  static const size_t kMaxPinned = 2;

  // Changes staged for one commit. A clear() starts a fresh, unpublished
  // generation into which the puts and removes after it go at once (so a
  // replace of the whole list costs about one load of it); without a clear
  // the changes are kept as a compact log (a word per change, tags only
  // where present) and applied at commit, in place or to copies of the
  // tables they touch (see above). Owned by one thread; it must not outlive
  // its manager.
  class Staged {
   public:
    explicit Staged(const HashManager& mgr);
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    // put and remove throw std::invalid_argument for sizes outside 1-6;
    // all three std::bad_alloc (nothing staged) when memory runs out.
    void put(const HwAddr& hw);
    void remove(const HwAddr& hw);
    void clear();
    // Back to nothing staged.
    void reset();

    bool cleared() const { return m_fresh != nullptr; }
    bool empty() const { return m_fresh == nullptr && m_log.empty(); }

    // What a commit does, in order, as calls of f(kind, hw) with kind '+'
    // (put), '-' (remove) or '!' (clear): for a cleared set the clear and
    // then a put per entry of the fresh generation, else the log.
    template <class F>
    void forEach(F f) const;

   private:
    friend class HashManager;
    const HashManager& m_mgr;
    Generation* m_fresh;          // owned; after a clear
    std::vector<uint64_t> m_log;  // without a clear: packed changes
    std::string m_tags;           // their tags, each ended by a NUL
  };

  // Makes everything staged take effect at once and leaves staged empty:
  // a cleared set becomes the list as it is; a log is applied to the list
  // as it stands now (changes made meanwhile stay unless the log sets the
  // same address). Waits for readers of what it replaced and frees it (or
  // keeps a generation for its listings) before it returns; never on the
  // packet thread's behalf. std::bad_alloc leaves the list and staged
  // unchanged.
  void commit(Staged& staged);

  void clear();
  // Entries in the table of size 1 to 6 (0 for any other size), read
  // without a lock.
  size_t count(int size) const;
  // The entries of all six tables (out[k]: length k + 1), of one generation.
  void counts(size_t out[6]) const;
  // The report for size -1 (all six tables) or 1 to 6, each table under a
  // header line, all from one generation; "Invalid size: <size>" for any
  // other size.
  std::string generateStats(int size) const;

  // For tests: superseded generations kept for listings, and commits that
  // landed in the published tables.
  size_t pinnedGenerations() const;
  size_t inPlaceCommits() const;

  // Every entry that matches a client address (its prefixes and itself),
  // shortest first, with their tags, from one generation and through a
  // landing commit exactly as lookup() sees them: the first decides, the
  // others lose to it. Used by explain, not by the packet path.
  std::vector<HwAddr> matchesOf(const HwAddr& client) const;

 private:
  bool lookupThrough(const Generation& g, const CommitOverlay& landing, HwAddr& hw, uint32_t stamp) const;
  // Under m_pins: returns once no commit is landing.
  void waitLanded() const REQUIRES(m_pins);
  Generation* pin() const EXCLUDES(m_pins);
  void unpin(Generation* g) const EXCLUDES(m_pins);
  // After a commit published its successor: waits for readers, then frees
  // old or keeps it for its listings.
  void retire(Generation* old) EXCLUDES(m_writer, m_pins);
  // Under m_writer: lands a log in g's tables, or returns false before
  // anything changed when it is not to land in place.
  bool landInPlace(Staged& staged, Generation* g) REQUIRES(m_writer) EXCLUDES(m_pins);

  const int m_minBuckets;
  mutable Mutex m_writer ACQUIRED_BEFORE(m_pins);
  mutable Mutex m_pins;
  mutable ConditionVar m_landed;              // over m_pins: m_landing went false
  mutable bool m_landing GUARDED_BY(m_pins);  // a commit lands in the published tables
  size_t m_inPlaceCommits GUARDED_BY(m_writer);
  // Under m_writer: what the last small commit landed left, freed after the
  // next landing's grace period (or with the manager).
  struct Spent {
    std::unique_ptr<CommitOverlay> overlay;
    std::unique_ptr<HwAddrHash::Batch> batches[6];
  };
  std::unique_ptr<Spent> m_spent GUARDED_BY(m_writer);
  std::atomic<Generation*> m_gen;
  mutable std::vector<Generation*> m_pinned GUARDED_BY(m_pins);  // superseded, still listed; oldest first
};

// ---------------------------------------------------------------- inline

struct HashManager::Generation {
  std::shared_ptr<HwAddrHash> owned[6];  // entry k: addresses of length k + 1
  HwAddrHash* tables[6];                 // the same, for readers
  // Under m_pins: listings and stats on it, plus a committer retiring it.
  long refs = 0;
  bool superseded = false;
  std::atomic<bool> ended{false};  // its listings must stop; tables going
  // While a commit lands in the tables: its outcome for what it changes,
  // which every reader of single entries (lookup, exists, counts) asks
  // before the tables, in the same read-side section.
  std::atomic<const CommitOverlay*> overlay{nullptr};
};

template <class F>
void HashManager::Staged::forEach(F f) const {
  if (m_fresh != nullptr) {
    f('!', HwAddr());
    for (int i = 0; i < 6; ++i) {
      const size_t kChunk = 256;  // a few KiB copied at a time
      AddrList chunk;
      HwAddrHash::Cursor cursor;
      while (m_fresh->tables[i]->getChunk(cursor, chunk, kChunk)) {
        for (const HwAddr& hw : chunk) f('+', hw);
        chunk.clear();
      }
    }
    return;
  }
  const char* tag = m_tags.data();
  for (uint64_t w : m_log) {
    unsigned char b[6];
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(w >> (8 * i));
    const int size = static_cast<int>((w >> 48) & 0xff);
    HwAddr hw(b, size);  // valid: it was when staged
    if (w & (1ULL << 56)) {
      hw.setTag(tag);
      tag += strlen(tag) + 1;
    }
    f((w & (1ULL << 57)) ? '-' : '+', hw);
  }
}

#endif  // LORV_HASHMANAGER_H

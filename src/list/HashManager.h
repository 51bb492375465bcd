// HashManager: the allow-list. Six HwAddrHash tables, one per address length
// (1 to 5 byte prefixes and full 6-byte addresses); lookups try a client
// address's prefixes shortest first.
//
// Locking rule: the manager has no lock of its own. Each table serialises its
// own writers and no operation here holds two tables' locks at once; readers
// (lookup, exists, count, Listing, generateStats) take no lock at all and
// never wait for a writer. The operations that span tables (lookup, a Listing
// of size -1, clear, generateStats(-1)) visit them one after another, so they
// are not atomic across tables. Shared by the packet thread and every control
// connection; no thread needs to prepare itself before its first call. put,
// remove and clear may wait for readers to leave their short sections, with
// no lock of theirs held; a caller may hold its own locks meanwhile, since a
// reader never takes one.
#ifndef LORV_HASHMANAGER_H
#define LORV_HASHMANAGER_H

#include <memory>
#include <string>

#include "HwAddrHash.h"

class HashManager {
 public:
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
  // address; on a miss hw is left unchanged.
  bool lookup(HwAddr& hw) const;

  // The entries of table size (1 to 6), or of every table in ascending size
  // for -1 (nothing for any other size), each table in its table order, a
  // bounded chunk at a time, so that a listing never copies the whole list
  // nor holds anything up while its chunks are sent. Each chunk is copied in
  // one read-side section, and between chunks the listing keeps nothing of
  // the tables alive (a slow reader pins no old table across clear and
  // growth); entries present from the listing's start to its end appear
  // exactly once. Used by one thread; it must not outlive the manager.
  class Listing {
   public:
    Listing(const HashManager& mgr, int size);
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    // Appends the next entries, whole chains until at least maxEntries (a
    // chunk may hold none); false once the listing has ended.
    bool next(AddrList& alist, size_t maxEntries);

   private:
    const HashManager& m_mgr;
    int m_size;  // of the table being walked
    int m_last;
    bool m_started;  // m_cursor has begun on this table
    HwAddrHash::Cursor m_cursor;
  };
  // The chunk size the control connection lists with: about 11 KiB of
  // entries, which is what a connection whose peer stops reading holds.
  static const size_t kListChunk = 256;

  void clear();
  // Entries in the table of size 1 to 6 (0 for any other size), read
  // without the table's lock.
  size_t count(int size) const;
  // The report for size -1 (all six tables) or 1 to 6, each table under a
  // header line; "Invalid size: <size>" for any other size.
  std::string generateStats(int size) const;

 private:
  HwAddrHash* getHash(int size) const;
  HwAddrHash* getHash(const HwAddr& hw) const;

  // Entry k holds the addresses of length k + 1.
  std::unique_ptr<HwAddrHash> hashes[6];
};

#endif  // LORV_HASHMANAGER_H

// Pages of one range read by several threads, slice by slice, and handed on
// to one consumer: in key order, or (anyOrder) as they come. The slices are kept in key order; a reader
// takes the first slice nobody reads yet, and may cut what is left of its
// slice into new slices that follow it. The pages of later slices wait in a
// bounded buffer while an earlier slice is still being read; the reader of
// the slice being handed on is never held back, so the buffer cannot stall
// the read. In any order, the buffer holds every page not yet handed on.
//
// Locking: every member is guarded by one mutex; readers block in push()
// while the buffer is full, the consumer blocks in pop() for the next page.
#ifndef LORV_ORDEREDPAGES_H
#define LORV_ORDEREDPAGES_H

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "EtcdMessages.h"

namespace lorv {

// [from, end) of the key space; end "\0" stands for its end.
struct KeySlice {
  std::string from, end;
};

class OrderedPages {
 public:
  struct Slice {
    KeySlice keys;
    std::deque<EtcdRangePage> pages;
    bool taken = false, done = false;
  };

  OrderedPages(const std::vector<KeySlice>& slices, size_t maxBuffered, bool anyOrder = false);
  OrderedPages(const OrderedPages&) = delete;
  OrderedPages& operator=(const OrderedPages&) = delete;

  // Readers: the first slice nobody reads yet (its keys are the reader's to
  // read), or nullptr when none is left or the read was given up.
  Slice* take(KeySlice& keys);
  // Adds a page of slice; false when the read was given up (stop reading).
  bool push(Slice* slice, EtcdRangePage page);
  // The slice is read; rest, in key order, is what its reader left of it.
  void finish(Slice* slice, const std::vector<KeySlice>& rest = {});
  // The first failure ends the read; pop() rethrows it.
  void fail(std::exception_ptr e);
  // Ends the read for everyone (the consumer gives up, or is done).
  void abort();

  // Consumer: the next page in key order; false when every slice is done.
  bool pop(EtcdRangePage& page);

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::list<Slice> m_slices;
  std::list<Slice>::iterator m_head;  // the slice being handed on
  size_t m_buffered = 0;              // pages in slices past m_head (any order: all)
  const size_t m_maxBuffered;
  const bool m_anyOrder;
  bool m_stopped = false;
  std::exception_ptr m_failure;
};

}  // namespace lorv

#endif  // LORV_ORDEREDPAGES_H

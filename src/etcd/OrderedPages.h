// Pages of one range read by several threads, slice by slice, and handed on
// in key order to one consumer. Slices are numbered in key order and taken
// by the readers in that order; the pages of later slices wait in a bounded
// buffer while an earlier slice is still being read. The reader of the
// slice being handed on is never held back, so the buffer cannot stall the
// read.
//
// Locking: every member is guarded by one mutex; readers block in push()
// while the buffer is full, the consumer blocks in pop() for the next page.
#ifndef LORV_ORDEREDPAGES_H
#define LORV_ORDEREDPAGES_H

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "EtcdMessages.h"

namespace lorv {

class OrderedPages {
 public:
  OrderedPages(size_t slices, size_t maxBuffered);
  OrderedPages(const OrderedPages&) = delete;
  OrderedPages& operator=(const OrderedPages&) = delete;

  // Readers: the next slice to read, or slices() when none is left.
  size_t take();
  // Adds a page of slice; false when the read was given up (stop reading).
  bool push(size_t slice, EtcdRangePage page);
  void finish(size_t slice);
  // The first failure ends the read; pop() rethrows it.
  void fail(std::exception_ptr e);
  // Ends the read for everyone (the consumer gives up, or is done).
  void abort();
  bool aborted();

  // Consumer: the next page in key order; false when every slice is done.
  bool pop(EtcdRangePage& page);

  size_t slices() const { return done.size(); }

 private:
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::deque<EtcdRangePage>> queues;
  std::vector<bool> done;
  size_t head = 0;      // the slice being handed on
  size_t nextTake = 0;
  size_t buffered = 0;  // pages in queues past head
  const size_t maxBuffered;
  bool stopped = false;
  std::exception_ptr failure;
};

}  // namespace lorv

#endif  // LORV_ORDEREDPAGES_H

#include "OrderedPages.h"

namespace lorv {

OrderedPages::OrderedPages(size_t slices, size_t max)
    : queues(slices), done(slices, false), maxBuffered(max) {}

size_t OrderedPages::take() {
  std::lock_guard<std::mutex> l(m);
  return stopped ? done.size() : nextTake < done.size() ? nextTake++ : done.size();
}

bool OrderedPages::push(size_t slice, EtcdRangePage page) {
  std::unique_lock<std::mutex> l(m);
  changed.wait(l, [&] { return stopped || slice == head || buffered < maxBuffered; });
  if (stopped) return false;
  if (slice != head) ++buffered;
  queues[slice].push_back(std::move(page));
  changed.notify_all();
  return true;
}

void OrderedPages::finish(size_t slice) {
  std::lock_guard<std::mutex> l(m);
  done[slice] = true;
  changed.notify_all();
}

void OrderedPages::fail(std::exception_ptr e) {
  std::lock_guard<std::mutex> l(m);
  if (!failure) failure = e;
  stopped = true;
  changed.notify_all();
}

void OrderedPages::abort() {
  std::lock_guard<std::mutex> l(m);
  stopped = true;
  changed.notify_all();
}

bool OrderedPages::aborted() {
  std::lock_guard<std::mutex> l(m);
  return stopped;
}

bool OrderedPages::pop(EtcdRangePage& page) {
  std::unique_lock<std::mutex> l(m);
  for (;;) {
    if (failure) std::rethrow_exception(failure);
    if (head == done.size()) return false;
    if (stopped) return false;
    if (!queues[head].empty()) {
      page = std::move(queues[head].front());
      queues[head].pop_front();
      changed.notify_all();
      return true;
    }
    if (done[head]) {
      // The next slice's pages are handed on now: they leave the buffer's
      // count, and its reader may go on.
      ++head;
      if (head < done.size()) buffered -= queues[head].size();
      changed.notify_all();
      continue;
    }
    changed.wait(l);
  }
}

}  // namespace lorv

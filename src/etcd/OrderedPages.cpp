/*
 * Hands pages from several reader threads to one consumer over a shared list of slices. A reader
 * loops through take(), push() and finish(), while the consumer calls pop(), which moves head past
 * slices that are done and drained. Slices are never erased and list nodes don't move, so a Slice
 * pointer stays valid while others insert.
 */
#include "OrderedPages.h"

namespace lorv {

OrderedPages::OrderedPages(const std::vector<KeySlice>& keys, size_t max, bool any)
    : maxBuffered(max), anyOrder(any) {
  for (const KeySlice& k : keys) {
    slices.emplace_back();
    slices.back().keys = k;
  }
  head = slices.begin();
}

OrderedPages::Slice* OrderedPages::take(KeySlice& keys) {
  std::lock_guard<std::mutex> l(m);
  if (stopped) return nullptr;
  for (auto it = head; it != slices.end(); ++it)
    if (!it->taken) {
      it->taken = true;
      keys = it->keys;
      return &*it;
    }
  // Not final: another reader's finish() may still add slices.
  return nullptr;
}

bool OrderedPages::push(Slice* slice, EtcdRangePage page) {
  std::unique_lock<std::mutex> l(m);
  // Whether the page waits in the buffer; the slice may become the head
  // while its reader waits here.
  auto counted = [&] { return anyOrder || slice != &*head; };
  // Evaluated anew at each wakeup, so a reader blocked on a full buffer proceeds once pop() makes
  // its slice the head.
  changed.wait(l, [&] { return stopped || !counted() || buffered < maxBuffered; });
  if (stopped) return false;
  if (counted()) ++buffered;
  slice->pages.push_back(std::move(page));
  changed.notify_all();
  return true;
}

// Inserting rest and setting done under one lock keeps pop() from moving past this slice before
// its remainder is listed.
void OrderedPages::finish(Slice* slice, const std::vector<KeySlice>& rest) {
  std::lock_guard<std::mutex> l(m);
  auto after = slices.begin();
  while (&*after != slice) ++after;
  ++after;
  for (const KeySlice& k : rest) {
    Slice s;
    s.keys = k;
    slices.insert(after, std::move(s));
  }
  slice->done = true;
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

bool OrderedPages::pop(EtcdRangePage& page) {
  std::unique_lock<std::mutex> l(m);
  for (;;) {
    // Checked before stopped, since fail() sets both and the consumer would otherwise see a normal
    // end.
    if (failure) std::rethrow_exception(failure);
    if (stopped || head == slices.end()) return false;
    if (anyOrder) {
      while (head != slices.end() && head->done && head->pages.empty()) ++head;
      if (head == slices.end()) return false;
      for (auto it = head; it != slices.end(); ++it)
        if (!it->pages.empty()) {
          page = std::move(it->pages.front());
          it->pages.pop_front();
          --buffered;
          changed.notify_all();
          return true;
        }
      changed.wait(l);
      continue;
    }
    if (!head->pages.empty()) {
      page = std::move(head->pages.front());
      head->pages.pop_front();
      changed.notify_all();
      return true;
    }
    if (head->done) {
      // The next slice's pages are handed on now: they leave the buffer's
      // count, and its reader may go on.
      ++head;
      // With 5 pages buffered, 3 of them in the new head, 2 stay counted.
      if (head != slices.end()) buffered -= head->pages.size();
      changed.notify_all();
      continue;
    }
    changed.wait(l);
  }
}

}  // namespace lorv

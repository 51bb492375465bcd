#include "OrderedPages.h"

namespace lorv {

OrderedPages::OrderedPages(const std::vector<KeySlice>& keys, size_t max, bool any)
    : m_maxBuffered(max), m_anyOrder(any) {
  for (const KeySlice& k : keys) {
    m_slices.emplace_back();
    m_slices.back().keys = k;
  }
  m_head = m_slices.begin();
}

OrderedPages::Slice* OrderedPages::take(KeySlice& keys) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_stopped) return nullptr;
  for (auto it = m_head; it != m_slices.end(); ++it)
    if (!it->taken) {
      it->taken = true;
      keys = it->keys;
      return &*it;
    }
  return nullptr;
}

bool OrderedPages::push(Slice* slice, EtcdRangePage page) {
  std::unique_lock<std::mutex> l(m_mutex);
  // Whether the page waits in the buffer; the slice may become the head
  // while its reader waits here.
  auto counted = [&] { return m_anyOrder || slice != &*m_head; };
  m_changed.wait(l, [&] { return m_stopped || !counted() || m_buffered < m_maxBuffered; });
  if (m_stopped) return false;
  if (counted()) ++m_buffered;
  slice->pages.push_back(std::move(page));
  m_changed.notify_all();
  return true;
}

void OrderedPages::finish(Slice* slice, const std::vector<KeySlice>& rest) {
  std::lock_guard<std::mutex> l(m_mutex);
  auto after = m_slices.begin();
  while (&*after != slice) ++after;
  ++after;
  for (const KeySlice& k : rest) {
    Slice s;
    s.keys = k;
    m_slices.insert(after, std::move(s));
  }
  slice->done = true;
  m_changed.notify_all();
}

void OrderedPages::fail(std::exception_ptr e) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (!m_failure) m_failure = e;
  m_stopped = true;
  m_changed.notify_all();
}

void OrderedPages::abort() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_stopped = true;
  m_changed.notify_all();
}

bool OrderedPages::pop(EtcdRangePage& page) {
  std::unique_lock<std::mutex> l(m_mutex);
  for (;;) {
    if (m_failure) std::rethrow_exception(m_failure);
    if (m_stopped || m_head == m_slices.end()) return false;
    if (m_anyOrder) {
      while (m_head != m_slices.end() && m_head->done && m_head->pages.empty()) ++m_head;
      if (m_head == m_slices.end()) return false;
      for (auto it = m_head; it != m_slices.end(); ++it)
        if (!it->pages.empty()) {
          page = std::move(it->pages.front());
          it->pages.pop_front();
          --m_buffered;
          m_changed.notify_all();
          return true;
        }
      m_changed.wait(l);
      continue;
    }
    if (!m_head->pages.empty()) {
      page = std::move(m_head->pages.front());
      m_head->pages.pop_front();
      m_changed.notify_all();
      return true;
    }
    if (m_head->done) {
      // The next slice's pages are handed on now: they leave the buffer's
      // count, and its reader may go on.
      ++m_head;
      if (m_head != m_slices.end()) m_buffered -= m_head->pages.size();
      m_changed.notify_all();
      continue;
    }
    m_changed.wait(l);
  }
}

}  // namespace lorv

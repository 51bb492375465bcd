#include "ConnectionLimit.h"

#include <new>

ConnectionLimit::ConnectionLimit(int max) : m_max(max), m_open(std::make_shared<std::atomic<int>>(0)) {}

std::unique_ptr<ConnectionLimit::Slot> ConnectionLimit::tryTake() {
  int n = m_open->load();
  do {
    if (n >= m_max) return nullptr;
  } while (!m_open->compare_exchange_weak(n, n + 1));
  // The place is taken; should the slot itself not fit in memory, it is
  // given back at once.
  Slot* slot = new (std::nothrow) Slot(m_open);
  if (slot == nullptr) m_open->fetch_sub(1);
  return std::unique_ptr<Slot>(slot);
}

#include "TurnGate.h"

// A thread in the queue. It lives on the waiter's stack; the thread that
// hands it the turn sets `admitted` and signals it, under m_mutex.
struct TurnGate::Waiter {
  explicit Waiter(Mutex* mutex) : cond("TurnGate::Waiter cond", mutex), admitted(false) {}
  ConditionVar cond;
  bool admitted;
};

TurnGate::TurnGate(unsigned capacity)
    : m_mutex("TurnGate mutex"), m_capacity(capacity < 1 ? 1 : capacity), m_holding(0) {}

unsigned TurnGate::capacityForCpus(int cpus) { return cpus >= 4 ? 2 : 1; }

void TurnGate::enter() {
  Mutex::Holder hold(m_mutex);
  // A free turn goes to a newcomer only when nobody waits, so that no one
  // overtakes the queue.
  if (m_queue.empty() && m_holding < m_capacity) {
    ++m_holding;
    return;
  }
  Waiter me(&m_mutex);
  m_queue.push_back(&me);
  while (!me.admitted) me.cond.wait();
  // The turn was handed over as it stood: m_holding already counts it.
}

void TurnGate::leave() {
  Mutex::Holder hold(m_mutex);
  if (m_queue.empty()) {
    --m_holding;
    return;
  }
  Waiter* next = m_queue.front();
  m_queue.pop_front();
  next->admitted = true;
  next->cond.signal();
}

size_t TurnGate::waiting() {
  Mutex::Holder hold(m_mutex);
  return m_queue.size();
}

unsigned TurnGate::holding() {
  Mutex::Holder hold(m_mutex);
  return m_holding;
}

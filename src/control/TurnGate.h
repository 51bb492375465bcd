// TurnGate: lets at most a fixed number of threads at a time into a piece of
// work, and the others in strictly in the order they asked. The control
// connections take a turn for each chunk of a listing and for a statistics
// report, so that however many peers list at once, only a few CPUs format
// replies and the packet thread keeps its own. A thread that waits for its
// turn sleeps on a condition of its own (no herd wakes at each release) and
// holds nothing of the gate's but its place in the queue.
//
// Locking rule: m_mutex ("TurnGate mutex") guards the count and the queue;
// it is held only to take or hand on a turn, never while the work runs, and
// no other lock is taken under it. A holder must not ask for a second turn.
#ifndef LORV_TURNGATE_H
#define LORV_TURNGATE_H

#include <stddef.h>

#include <deque>

#include "Mutex.h"

class TurnGate {
 public:
  // capacity: how many turns may be held at once (at least 1).
  explicit TurnGate(unsigned capacity);
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  // One turn for the length of a scope: the constructor waits for it.
  class Turn {
   public:
    explicit Turn(TurnGate& gate) : m_gate(gate) { m_gate.enter(); }
    ~Turn() { m_gate.leave(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    TurnGate& m_gate;
  };

  unsigned capacity() const { return m_capacity; }
  // Threads waiting for a turn, and turns held, right now.
  size_t waiting();
  unsigned holding();

  // The capacity the control connections use: one turn where the process
  // may run on fewer than four CPUs, two otherwise, so that a crowd of
  // listings leaves the other CPUs to the packet path and the DHCP server.
  static unsigned capacityForCpus(int cpus);

 private:
  struct Waiter;
  void enter() EXCLUDES(m_mutex);
  void leave() EXCLUDES(m_mutex);

  Mutex m_mutex;
  const unsigned m_capacity;
  unsigned m_holding GUARDED_BY(m_mutex);
  std::deque<Waiter*> m_queue GUARDED_BY(m_mutex);  // in arrival order
};

#endif  // LORV_TURNGATE_H

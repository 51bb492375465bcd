// BulkWork: how the control commands that cost a core for a long time (a
// listing, a stats report: 0.2 s for a list of 1 000 000 entries) share the
// machine with the packet path and with each other.
//
// bulkTurns() is the turn gate shared by all connections: a crowd of peers
// that list in a loop gets a CPU or two between them, taking turns in order,
// instead of every CPU the daemon may use. BulkWorkPriority runs the calling
// thread under SCHED_IDLE for its lifetime: the kernel then lets any ordinary
// task that wakes on the same CPU (the packet thread when it cannot run at
// its own real-time priority, the DHCP server next to lorv, the probes of a
// benchmark) preempt it at once instead of after a time slice, while the
// command still has every CPU that nothing else wants. The thread's own
// policy comes back at the end; where the policy cannot be changed the work
// runs as before.
//
// Locking rule: the gate locks itself (TurnGate.h); a BulkWorkPriority
// belongs to the thread that made it and changes only that thread's policy.
#ifndef LORV_BULKWORK_H
#define LORV_BULKWORK_H

#include <sched.h>

class TurnGate;

// Never destroyed: connection threads may still list while the process
// exits.
TurnGate& bulkTurns();

class BulkWorkPriority {
 public:
  BulkWorkPriority();
  ~BulkWorkPriority();
  BulkWorkPriority(const BulkWorkPriority&) = delete;
  BulkWorkPriority& operator=(const BulkWorkPriority&) = delete;

 private:
  int m_policy;
  struct sched_param m_param;
  bool m_changed;
};

#endif  // LORV_BULKWORK_H

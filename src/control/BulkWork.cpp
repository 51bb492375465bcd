#include "BulkWork.h"

#include <string.h>
#include <unistd.h>

#include "TurnGate.h"

namespace {

// The CPUs this process may run on.
int cpusOfProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

TurnGate& bulkTurns() {
  static TurnGate* gate = new TurnGate(TurnGate::capacityForCpus(cpusOfProcess()));
  return *gate;
}

BulkWorkPriority::BulkWorkPriority() {
  struct sched_param param;
  memset(&param, 0, sizeof param);
  m_policy = sched_getscheduler(0);
  m_changed = m_policy == SCHED_OTHER && sched_getparam(0, &m_param) == 0 &&
              sched_setscheduler(0, SCHED_IDLE, &param) == 0;
  // The kernel does not look again at tasks that woke while this thread
  // ran at its former policy: they would wait for the tick.
  if (m_changed) sched_yield();
}

BulkWorkPriority::~BulkWorkPriority() {
  if (m_changed) sched_setscheduler(0, m_policy, &m_param);
}

#include "BulkWork.h"

#include <sched.h>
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

// The `counters` reply, collected: the process's counters, the kernel's
// counters of the queue and the allow-list's sizes, in the order shown.
//
// Locking rule: none of its own; it reads relaxed atomics and the list's
// sizes on the asking thread (Counters.h).
#ifndef LORV_COUNTERREPORT_H
#define LORV_COUNTERREPORT_H

#include "Counters.h"

class HashManager;

namespace lorv {

CounterList collectCounters(const HashManager& hashmgr, int queueNum);

}  // namespace lorv

#endif  // LORV_COUNTERREPORT_H

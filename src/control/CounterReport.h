// The `counters` reply, collected: the process's counters, the kernel's
// counters of the queue, the allow-list's sizes, the rows of every
// registered CounterSource (Counters.h) in the order they registered, and
// the log's dropped lines last. A part adds its counters by registering a
// source; nothing here changes for it.
//
// Locking rule: none of its own; it reads relaxed atomics and the list's
// sizes on the asking thread and the sources under the registry's lock
// (Counters.h).
#ifndef LORV_COUNTERREPORT_H
#define LORV_COUNTERREPORT_H

#include "Counters.h"

class HashManager;

namespace lorv {

CounterList collectCounters(const HashManager& hashmgr, int queueNum);

}  // namespace lorv

#endif  // LORV_COUNTERREPORT_H

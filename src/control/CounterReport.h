// The `counters` reply, collected: the process's counters, the rows of
// every registered CounterSource (Counters.h) in the order they registered,
// and the log's dropped lines last. The Daemon registers the packet queue's
// kernel counters and then the allow-list's sizes before any other part, so
// that those rows come first. A part adds its counters by registering a
// source; nothing here changes for it.
//
// Locking rule: none of its own; it reads relaxed atomics on the asking
// thread and the sources under the registry's lock (Counters.h).
#ifndef LORV_COUNTERREPORT_H
#define LORV_COUNTERREPORT_H

#include "Counters.h"

class HashManager;

namespace lorv {

CounterList collectCounters();

// The allow-list's sizes: entries_1 to entries_6.
class AllowListCounters : public CounterSource {
 public:
  explicit AllowListCounters(const HashManager& hashmgr) : m_hashmgr(hashmgr) {}
  void appendCounters(CounterList& out) const override;

 private:
  const HashManager& m_hashmgr;
};

}  // namespace lorv

#endif  // LORV_COUNTERREPORT_H

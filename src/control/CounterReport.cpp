#include "CounterReport.h"

#include "HashManager.h"
#include "LogWriter.h"

namespace lorv {

void AllowListCounters::appendCounters(CounterList& out) const {
  // From one generation: a commit meanwhile shows whole or not at all.
  size_t counts[6];
  m_hashmgr.counts(counts);
  for (int size = 1; size <= 6; ++size)
    out.emplace_back("entries_" + std::to_string(size), static_cast<uint64_t>(counts[size - 1]));
}

CounterList collectCounters() {
  CounterList list;
  appendProcessCounters(list);
  appendRegisteredCounters(list);
  // Last, where it has always been.
  list.emplace_back("log_dropped", logDropped());
  return list;
}

}  // namespace lorv

#include "CounterReport.h"

#include "HashManager.h"
#include "LogWriter.h"

namespace lorv {

namespace {

// The allow-list's sizes: entries_1 to entries_6.
class AllowListCounters : public CounterSource {
 public:
  explicit AllowListCounters(const HashManager& hashmgr) : m_hashmgr(hashmgr) {}
  void appendCounters(CounterList& out) const override {
    // From one generation: a commit meanwhile shows whole or not at all.
    size_t counts[6];
    m_hashmgr.counts(counts);
    for (int size = 1; size <= 6; ++size)
      out.emplace_back("entries_" + std::to_string(size), static_cast<uint64_t>(counts[size - 1]));
  }

 private:
  const HashManager& m_hashmgr;
};

}  // namespace

CounterList collectCounters(const HashManager& hashmgr, int queueNum) {
  CounterList list;
  appendProcessCounters(list);
  NfqueueCounters(queueNum).appendCounters(list);
  AllowListCounters(hashmgr).appendCounters(list);
  appendRegisteredCounters(list);
  // Last, where it has always been.
  list.emplace_back("log_dropped", logDropped());
  return list;
}

}  // namespace lorv

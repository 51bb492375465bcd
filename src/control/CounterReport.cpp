#include "CounterReport.h"

#include "HashManager.h"
#include "LogWriter.h"

namespace lorv {

CounterList collectCounters(const HashManager& hashmgr, int queueNum) {
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  NfqueueStats q = readNfqueueStats(queueNum);
  CounterList list = {
      {"requests", get(counters.requests)},
      {"accepted", get(counters.accepted)},
      {"denied", get(counters.denied)},
      {"tagged", get(counters.tagged)},
      {"malformed", get(counters.malformed)},
      {"verdict_errors", get(counters.verdictErrors)},
      {"overruns", get(counters.overruns)},
      {"connections_opened", get(counters.connectionsOpened)},
      {"connections_open", get(counters.connectionsOpen)},
      {"commands", get(counters.commands)},
      {"command_errors", get(counters.commandErrors)},
      {"queue_waiting", q.waiting},
      {"queue_dropped", q.dropped},
      {"queue_user_dropped", q.userDropped},
  };
  for (int size = 1; size <= 6; ++size)
    list.emplace_back("entries_" + std::to_string(size), static_cast<uint64_t>(hashmgr.count(size)));
  list.emplace_back("log_dropped", logDropped());
  return list;
}

}  // namespace lorv

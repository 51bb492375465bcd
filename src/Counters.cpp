/*
 * Gathers the program's running totals into one named list and renders that list as a line of
 * text. collectCounters combines the shared atomic counters, the kernel's own figures for the
 * netfilter queue, the table's entry count per address size and the number of dropped log
 * messages.
 */
#include "Counters.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "HashManager.h"
#include "LogWriter.h"

namespace lorv {

Counters counters;

// Picks the line whose first number is queueNum and which has at least eight numbers; a ninth is
// optional. For queue 0, "0 1234 3 2 65531 5 1 900 1" yields 3, 5, 1 and 900. Without a matching
// line the flag is false and the figures are 0.
NfqueueStats parseNfqueueStats(const std::string& text, int queueNum) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint64_t v[9];
    int n = 0;
    while (n < 9 && fields >> v[n]) ++n;
    if (n < 8 || v[0] != static_cast<uint64_t>(queueNum)) continue;
    return NfqueueStats{true, v[2], v[5], v[6], v[7]};
  }
  return NfqueueStats{false, 0, 0, 0, 0};
}

NfqueueStats readNfqueueStats(int queueNum) {
  // Through /proc/self: a service whose /proc shows only process
  // directories still sees its own namespace's files there.
  std::string text;
  int fd = open("/proc/self/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened leaves the text empty, which parses as queue not found.
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
  }
  return parseNfqueueStats(text, queueNum);
}

CounterList collectCounters(const HashManager& hashmgr, int queueNum) {
  // Relaxed loads keep each value whole but do not make the list one consistent snapshot.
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

std::string countersLogText(const CounterList& list) {
  std::string text;
  for (const auto& c : list) {
    if (!text.empty()) text += ", ";
    text += c.first + " " + std::to_string(c.second);
  }
  return text;
}

}  // namespace lorv

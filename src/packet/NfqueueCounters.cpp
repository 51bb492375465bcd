#include "NfqueueCounters.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "Fd.h"

namespace lorv {

void NfqueueCounters::appendCounters(CounterList& out) const {
  NfqueueStats q = readNfqueueStats(m_queueNum);
  out.emplace_back("queue_waiting", q.waiting);
  out.emplace_back("queue_dropped", q.dropped);
  out.emplace_back("queue_user_dropped", q.userDropped);
}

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
  Fd fd(open("/proc/self/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  return parseNfqueueStats(text, queueNum);
}

}  // namespace lorv

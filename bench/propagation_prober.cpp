// One gate's eyes in the etcd propagation benchmark, run in the gate's
// namespace, whose output hook queues UDP port 67 to that gate's lorv:
//   propagation_prober CHANGES RATE START_NS OUT [INTERVAL_US]
// knows the schedule (propagation_schedule.h) and, in rounds at most every
// INTERVAL_US (1000), sends one BOOTP request to 127.0.0.1:67 for each
// pending change's address, then one for the sentinel. A request that
// arrives on the socket bound there was accepted, with the tag lorv wrote
// into it; one that has not arrived when the sentinel does was dropped (the
// queue is judged in order, so it was judged before the sentinel).
//
// A change is probed from shortly before its planned time, and must show its
// old verdict then (else the setup is wrong, and the run fails); from its
// planned time on it is probed until it shows the new verdict. The time
// recorded is an upper bound of when the verdict changed: the arrival of the
// first request accepted with the new tag, or for a drop the arrival of the
// sentinel after the first request dropped.
// Writes "i observed_ns" per change (0: never observed) to OUT, prints a
// summary, and exits 1 on any fault: an unexpected verdict, a request that
// arrived after its round's sentinel, a change never seen, socket drops.
// Plain sockets only: it sees the daemon from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/e2e/tools/bootp_layout.h"
#include "propagation_schedule.h"
#include "unique_fd.h"

namespace {

// The old verdict is probed from this long before a change's plan: long
// enough that a prober descheduled on a loaded machine still sees it first.
const int64_t kLeadNs = 500000000;
const int64_t kGiveUpNs = 10000000000LL;   // a change unseen 10 s after its plan never came
const int kSentinelWaitMs = 5000;          // a round whose sentinel is this late: broken


// The kernel's count of datagrams dropped on the bound socket (a full
// receive buffer would pass for a dropped verdict).
long socketDrops() {
  std::ifstream in("/proc/self/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, rest, last;
    f >> sl >> local;
    if (local != "0100007F:0043") continue;
    while (f >> rest) last = rest;
    return std::stol(last);
  }
  return -1;
}

struct Probe {
  long change;  // -1: the sentinel
  int64_t sent;
  bool arrived = false;
  int64_t at = 0;
  std::string tag;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: propagation_prober CHANGES RATE START_NS OUT [INTERVAL_US]\n");
    return 2;
  }
  const long n = std::stol(argv[1]);
  const double rate = std::stod(argv[2]);
  const int64_t start = std::stoll(argv[3]);
  const int64_t interval = (argc == 6 ? std::stol(argv[5]) : 1000) * 1000LL;

  std::vector<std::string> before(n), after(n);
  std::vector<int64_t> planned(n), observed(n, 0);
  std::vector<char> sawOld(n, 0), finished(n, 0);
  std::vector<std::array<unsigned char, 6>> hw(n);
  for (long i = 0; i < n; ++i) {
    propagation::Change c = propagation::change(i);
    memcpy(hw[i].data(), c.probe, 6);
    before[i] = c.before;
    after[i] = c.after;
    planned[i] = start + propagation::plannedNs(i, rate);
  }

  UniqueFd server(socket(AF_INET, SOCK_DGRAM, 0)), client(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bootp::kServerPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1, big = 8 << 20;
  setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(server.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  if (server.get() < 0 || client.get() < 0 || bind(server.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    perror("propagation_prober: socket");
    return 2;
  }

  long faults = 0, never = 0, rounds = 0, probes = 0;
  auto fault = [&](const char* what, long i, const std::string& got) {
    if (++faults <= 10)
      fprintf(stderr, "propagation_prober: change %ld (%s): %s; got %s, before %s, after %s\n", i,
              i >= 0 ? propagation::kKindNames[i % propagation::kKinds] : "sentinel", what,
              got.empty() ? "drop" : got.c_str(), before[i].empty() ? "drop" : before[i].c_str(),
              after[i].empty() ? "drop" : after[i].c_str());
  };

  std::vector<long> pending;
  long cursor = 0;
  uint32_t round = 0;
  for (;;) {
    const int64_t roundStart = propagation::monoNs();
    while (cursor < n && planned[cursor] - kLeadNs <= roundStart) pending.push_back(cursor++);
    if (pending.empty()) {
      if (cursor == n) break;
      propagation::sleepUntil(planned[cursor] - kLeadNs);
      continue;
    }
    ++round;
    std::vector<Probe> sent;
    auto send = [&](const unsigned char* addr, long i) {
      unsigned char pkt[300] = {};
      pkt[bootp::kOp] = 1;  // BOOTREQUEST
      pkt[1] = 1;           // Ethernet
      pkt[2] = 6;
      memcpy(pkt + 4, &round, 4);
      memcpy(pkt + bootp::kChaddr, addr, 6);
      static const unsigned char cookie[] = {99, 130, 83, 99, 53, 1, 1, 255};
      memcpy(pkt + bootp::kOptions, cookie, sizeof cookie);
      Probe p;
      p.change = i;
      p.sent = propagation::monoNs();
      if (sendto(client.get(), pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        perror("propagation_prober: sendto");
        exit(2);
      }
      sent.push_back(p);
      ++probes;
    };
    for (long i : pending) {
      // Before its plan a change is probed until it has shown its old
      // verdict once; from its plan on in every round.
      if (sawOld[i] && roundStart < planned[i]) continue;
      send(hw[i].data(), i);
    }
    send(propagation::kSentinel, -1);
    const size_t sentinelAt = sent.size() - 1;

    // Collect until the sentinel of this round is back.
    const int64_t deadline = propagation::monoNs() + kSentinelWaitMs * 1000000LL;
    while (!sent[sentinelAt].arrived) {
      const int left = static_cast<int>((deadline - propagation::monoNs()) / 1000000);
      pollfd p{server.get(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) {
        if (propagation::monoNs() < deadline) continue;
        fprintf(stderr, "propagation_prober: round %u's sentinel did not come back in %d ms\n", round,
                kSentinelWaitMs);
        return 1;
      }
      unsigned char got[1500];
      const ssize_t len = recv(server.get(), got, sizeof got, 0);
      const int64_t at = propagation::monoNs();
      if (len < static_cast<ssize_t>(bootp::kTagEnd)) continue;
      uint32_t xid;
      memcpy(&xid, got + 4, 4);
      if (xid != round) {
        ++faults;
        fprintf(stderr, "propagation_prober: a request of round %u arrived after its sentinel\n", xid);
        continue;
      }
      // Which of this round's requests: the address says.
      size_t k = 0;
      while (k < sent.size()) {
        const unsigned char* a = sent[k].change < 0 ? propagation::kSentinel : hw[sent[k].change].data();
        if (!sent[k].arrived && memcmp(got + bootp::kChaddr, a, 6) == 0) break;
        ++k;
      }
      if (k == sent.size()) {
        ++faults;
        fprintf(stderr, "propagation_prober: a request arrived that was not sent in this round\n");
        continue;
      }
      sent[k].arrived = true;
      sent[k].at = at;
      sent[k].tag.assign(reinterpret_cast<const char*>(got + bootp::kTagStart),
                         strnlen(reinterpret_cast<const char*>(got + bootp::kTagStart), bootp::kTagEnd - bootp::kTagStart));
    }
    const int64_t sentinelArrival = sent[sentinelAt].at;
    if (sent[sentinelAt].tag != propagation::kSentinelTag) {
      fprintf(stderr, "propagation_prober: the sentinel came back with tag '%s'\n", sent[sentinelAt].tag.c_str());
      return 1;
    }

    for (size_t k = 0; k < sentinelAt; ++k) {
      const Probe& p = sent[k];
      const long i = p.change;
      const std::string verdict = p.arrived ? p.tag : "";
      const int64_t at = p.arrived ? p.at : sentinelArrival;
      if (p.sent < planned[i]) {
        // Nobody has made the change yet: only the old verdict is right.
        if (verdict != before[i]) fault("the verdict changed before the change was made", i, verdict);
        sawOld[i] = 1;
      } else if (verdict == after[i]) {
        // Unseen before, the change of verdict is not shown: not measured.
        if (!sawOld[i]) fault("the new verdict was seen, the old one never", i, verdict);
        else observed[i] = at;
        finished[i] = 1;
      } else if (verdict == before[i]) {
        sawOld[i] = 1;
        if (at - planned[i] > kGiveUpNs) {
          ++never;
          finished[i] = 1;
          if (never <= 10) fprintf(stderr, "propagation_prober: change %ld never showed its new verdict\n", i);
        }
      } else {
        fault("a verdict neither before nor after", i, verdict);
        finished[i] = 1;
      }
    }
    std::vector<long> still;
    for (long i : pending)
      if (!finished[i]) still.push_back(i);
    pending.swap(still);
    ++rounds;
    propagation::sleepUntil(roundStart + interval);
  }

  FILE* out = fopen(argv[4], "w");
  if (out == nullptr) {
    perror(argv[4]);
    return 2;
  }
  for (long i = 0; i < n; ++i) fprintf(out, "%ld %lld\n", i, static_cast<long long>(observed[i]));
  fclose(out);
  const long drops = socketDrops();
  printf("rounds %ld probes %ld faults %ld never %ld socket_drops %ld\n", rounds, probes, faults, never, drops);
  return faults == 0 && never == 0 && drops == 0 ? 0 : 1;
}

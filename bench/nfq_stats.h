// The kernel's counters of one NFQUEUE queue, as the network namespace of
// the calling process shows them in /proc/net/netfilter/nfnetlink_queue.
// Shared by the measuring programs in bench/; plain functions, no state, no
// locking.
#ifndef LORV_BENCH_NFQ_STATS_H
#define LORV_BENCH_NFQ_STATS_H

#include <stdint.h>
#include <stdio.h>

namespace nfqstats {

struct Counters {
  bool bound;             // a program has bound the queue
  uint32_t queueTotal;    // packets waiting for a verdict now
  uint32_t queueDropped;  // dropped by the kernel: the queue was full
  uint32_t userDropped;   // dropped by the kernel: the socket buffer was full
  uint32_t idSequence;    // id of the last packet queued (counts every queued packet)
};

// One line of the file is
//   queue peer_portid queue_total copy_mode copy_range queue_dropped
//   user_dropped id_sequence 1
// for each bound queue. Unbound (or unreadable): bound is false, all 0.
inline Counters read(int queueNum) {
  Counters c = {false, 0, 0, 0, 0};
  FILE* f = fopen("/proc/net/netfilter/nfnetlink_queue", "r");
  if (f == nullptr) return c;
  unsigned q, portid, total, mode, range, dropped, udropped, idseq;
  int one;
  while (fscanf(f, "%u %u %u %u %u %u %u %u %d", &q, &portid, &total, &mode, &range, &dropped, &udropped,
                &idseq, &one) == 9) {
    if (static_cast<int>(q) != queueNum) continue;
    c.bound = true;
    c.queueTotal = total;
    c.queueDropped = dropped;
    c.userDropped = udropped;
    c.idSequence = idseq;
    break;
  }
  fclose(f);
  return c;
}

}  // namespace nfqstats

#endif  // LORV_BENCH_NFQ_STATS_H

// NfqueueCounters: the kernel's own counters of lorv's packet queue, read
// from the NFQUEUE proc file when asked, shown as the counter source of the
// packet layer (queue_waiting, queue_dropped, queue_user_dropped).
//
// Locking rule: none; each read opens the proc file on the asking thread.
#ifndef LORV_NFQUEUECOUNTERS_H
#define LORV_NFQUEUECOUNTERS_H

#include <stdint.h>

#include <string>

#include "Counters.h"

namespace lorv {

// The kernel's counters of one queue.
struct NfqueueStats {
  bool bound;            // the queue has a listener
  uint64_t waiting;      // packets waiting for a verdict now
  uint64_t dropped;      // dropped because the queue was full
  uint64_t userDropped;  // dropped because the listener's socket buffer was full
  uint64_t idSequence;   // id of the last packet queued
};

// One line per bound queue:
//   queue peer_portid queue_total copy_mode copy_range queue_dropped
//   user_dropped id_sequence 1
// The line of queueNum, or bound false and zeros when there is none (lines
// that do not have this shape are skipped).
NfqueueStats parseNfqueueStats(const std::string& text, int queueNum);
// The same read from the calling process's network namespace.
NfqueueStats readNfqueueStats(int queueNum);

// The kernel's counters of one queue as rows: queue_waiting, queue_dropped,
// queue_user_dropped.
class NfqueueCounters : public CounterSource {
 public:
  explicit NfqueueCounters(int queueNum) : m_queueNum(queueNum) {}
  void appendCounters(CounterList& out) const override;

 private:
  int m_queueNum;
};

}  // namespace lorv

#endif  // LORV_NFQUEUECOUNTERS_H

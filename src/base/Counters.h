// Counters: what lorv has decided since it started (requests judged and
// their verdicts, delayed verdict sends, receive overruns) and what its
// control port has done (connections, commands, error replies), plus the
// kernel's own counters of lorv's queue, read when asked. The `counters`
// command, the SIGUSR1 log line and lorvctl's metrics all show them.
//
// Locking rule: every counter is a relaxed atomic, so the packet thread and
// the connection threads count without a lock and a reader sees each value
// whole (the set as a whole is not a snapshot). The kernel's counters and
// the allow-list sizes are read on the asking thread.
#ifndef LORV_COUNTERS_H
#define LORV_COUNTERS_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace lorv {

struct Counters {
  std::atomic<uint64_t> requests{0};  // every packet the queue handed over
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> denied{0};     // malformed ones included
  std::atomic<uint64_t> tagged{0};     // accepted with a tag written
  std::atomic<uint64_t> malformed{0};
  // Verdicts whose send failed every attempt, each counted once; they are
  // sent again until the kernel takes them.
  std::atomic<uint64_t> verdictErrors{0};
  std::atomic<uint64_t> overruns{0};  // receive buffer overruns (ENOBUFS)
  std::atomic<uint64_t> connectionsOpened{0};
  std::atomic<uint64_t> connectionsOpen{0};
  std::atomic<uint64_t> commands{0};
  std::atomic<uint64_t> commandErrors{0};
};

// The process's counters.
extern Counters counters;

// Built with LORV_NO_COUNTERS (only the counters' own benchmark does so)
// these compile to nothing, which is what the benchmark compares against.
inline void countOne(std::atomic<uint64_t>& c) {
#ifndef LORV_NO_COUNTERS
  c.fetch_add(1, std::memory_order_relaxed);
#else
  (void)c;
#endif
}
inline void countSome(std::atomic<uint64_t>& c, uint64_t n) {
#ifndef LORV_NO_COUNTERS
  c.fetch_add(n, std::memory_order_relaxed);
#else
  (void)c;
  (void)n;
#endif
}
inline void uncountOne(std::atomic<uint64_t>& c) {
#ifndef LORV_NO_COUNTERS
  c.fetch_sub(1, std::memory_order_relaxed);
#else
  (void)c;
#endif
}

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

// The `counters` reply: name and value, in the order they are shown
// (CounterReport.h collects it).
typedef std::vector<std::pair<std::string, uint64_t>> CounterList;
// "name value, name value, ..." for one log line.
std::string countersLogText(const CounterList& list);

}  // namespace lorv

#endif  // LORV_COUNTERS_H

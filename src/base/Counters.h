// Counters: what lorv has decided since it started (requests judged and
// their verdicts, delayed verdict sends, receive overruns) and what its
// control port has done (connections, commands, error replies). The
// `counters` command, the SIGUSR1 log line and lorvctl's metrics all show
// them.
//
// Parts that keep counters of their own show them through a CounterSource.
//
// Locking rule: every counter is a relaxed atomic, so the packet thread and
// the connection threads count without a lock and a reader sees each value
// whole (the set as a whole is not a snapshot). The sources' rows are read
// on the asking thread; the registry of sources
// has a mutex of its own, held while the sources append their rows and
// while one registers or leaves.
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

// The `counters` reply: name and value, in the order they are shown
// (CounterReport.h collects it).
typedef std::vector<std::pair<std::string, uint64_t>> CounterList;
// "name value, name value, ..." for one log line.
std::string countersLogText(const CounterList& list);

// The rows of the process's counters above, in the order shown.
void appendProcessCounters(CounterList& out);

// What a part implements to show counters of its own in the reply (and so
// in the log line and lorvctl's metrics) without a change anywhere else. A
// name is lower case, digits and '_'; one that ends in "_total" is a count
// that only grows, any other a level that may also fall.
class CounterSource {
 public:
  virtual ~CounterSource() = default;
  // Appends the part's rows, in the order shown. Called on the asking
  // thread, with the registry's lock held: it must not register or
  // unregister a source.
  virtual void appendCounters(CounterList& out) const = 0;
};

// Shows a source's rows for as long as it lives, after those of the sources
// registered before it. The source must outlive the registration.
class CounterRegistration {
 public:
  explicit CounterRegistration(const CounterSource& source);
  ~CounterRegistration();
  CounterRegistration(const CounterRegistration&) = delete;
  CounterRegistration& operator=(const CounterRegistration&) = delete;

 private:
  const CounterSource& m_source;
};

// The rows of every registered source, in the order they were registered.
void appendRegisteredCounters(CounterList& out);

}  // namespace lorv

#endif  // LORV_COUNTERS_H

// Heartbeat: when a loop that the service manager's watchdog vouches for
// (the packet loop, the state journal's writer) last came round. Each loop
// beats once per turn and wakes at least every two seconds when idle, so a
// beat that is much older than that means the loop is stuck.
//
// Locking rule: lock-free; beat() from the loop's own thread, the rest from
// any thread.
#ifndef LORV_HEARTBEAT_H
#define LORV_HEARTBEAT_H

#include <stdint.h>

#include <atomic>

class Heartbeat {
 public:
  // The loops that beat.
  static Heartbeat& packetLoop();
  static Heartbeat& journalWriter();

  // Milliseconds of a monotonic clock.
  static int64_t nowMs();

  Heartbeat() = default;
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void beat() { m_lastMs.store(nowMs(), std::memory_order_relaxed); }
  // For a loop that runs on several threads: the time of the turn of the
  // one that came round longest ago, so that one stuck thread is noticed.
  void beatAt(int64_t ms) { m_lastMs.store(ms, std::memory_order_relaxed); }
  // From now on the watchdog waits for this loop; counts as a beat.
  void watch() {
    beat();
    m_watched.store(true, std::memory_order_relaxed);
  }
  bool watched() const { return m_watched.load(std::memory_order_relaxed); }
  int64_t lastMs() const { return m_lastMs.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> m_lastMs{0};
  std::atomic<bool> m_watched{false};
};

// Whether a loop counts as making progress at nowMs: not watched, or beaten
// within maxAgeMs.
bool heartbeatFresh(bool watched, int64_t lastMs, int64_t nowMs, int64_t maxAgeMs);

#endif  // LORV_HEARTBEAT_H

// ServiceNotifier: what lorv tells the service manager (systemd, through
// NOTIFY_SOCKET): READY=1 once it serves, STATUS= with the number of
// entries, STOPPING=1 at shutdown, and, when the unit sets WatchdogSec=,
// WATCHDOG=1 only while the packet loop and the journal writer make
// progress (Heartbeat.h), so that a wedged loop gets lorv restarted. Without
// NOTIFY_SOCKET it does nothing and starts no thread.
//
// As one of the daemon's parts it starts last and stops first: start() is
// READY=1, join() sends STOPPING=1 once the reporting thread has ended.
//
// Locking rule: start() and join() on the main thread, stop() on any;
// m_condx guards m_stop and wakes the reporting thread, which the object
// owns and joins.
#ifndef LORV_SERVICENOTIFIER_H
#define LORV_SERVICENOTIFIER_H

#include <stdint.h>

#include <string>
#include <thread>

#include "Mutex.h"
#include "Service.h"

class HashManager;

// How often the reporting thread wakes and how old a loop's beat may be
// for WATCHDOG=1, for a watchdog interval (0: none).
struct NotifyTiming {
  int tickSeconds;
  int64_t maxBeatAgeMs;
};
NotifyTiming notifyTiming(uint64_t watchdogUsec);

// "STATUS=..." for the number of entries.
std::string statusMessage(size_t entries);

class ServiceNotifier : public Service {
 public:
  explicit ServiceNotifier(const HashManager& list);
  ~ServiceNotifier() override;  // stops and joins the reporting thread

  const char* name() const override { return "ServiceNotifier"; }
  // READY=1 with the status, and the reporting thread from now on. Never
  // fails: without its thread the watchdog is not petted, which ends lorv.
  bool start() override;
  // No more reports.
  void stop() override;
  // Joins the reporting thread, then STOPPING=1.
  void join() override;

 private:
  void run();
  void stopThread();
  // Whether every watched loop has beaten recently; logs a change.
  bool loopsHealthy();
  size_t entries() const;

  const HashManager& m_list;
  const bool m_enabled;  // NOTIFY_SOCKET is set
  uint64_t m_watchdogUsec;
  NotifyTiming m_timing;
  bool m_healthy;  // reporting thread only
  ConditionVar m_condx;
  bool m_stop;
  std::thread m_thread;  // last: started by ready()
};

#endif  // LORV_SERVICENOTIFIER_H

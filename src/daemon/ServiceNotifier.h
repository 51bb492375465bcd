// ServiceNotifier: what lorv tells the service manager (systemd, through
// NOTIFY_SOCKET): READY=1 once it serves, STATUS= with the number of
// entries, STOPPING=1 at shutdown, and, when the unit sets WatchdogSec=,
// WATCHDOG=1 only while the packet loop and the journal writer make
// progress (Heartbeat.h), so that a wedged loop gets lorv restarted. Without
// NOTIFY_SOCKET it does nothing and starts no thread.
//
// Locking rule: ready() and stopping() on the main thread; m_condx guards
// m_stop and wakes the reporting thread, which the object owns and joins.
#ifndef LORV_SERVICENOTIFIER_H
#define LORV_SERVICENOTIFIER_H

#include <stdint.h>

#include <string>
#include <thread>

#include "Mutex.h"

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

class ServiceNotifier {
 public:
  explicit ServiceNotifier(const HashManager& list);
  ~ServiceNotifier();  // stops and joins the reporting thread

  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // READY=1 with the status, and the reporting thread from now on.
  void ready();
  // STOPPING=1; no more reports.
  void stopping();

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

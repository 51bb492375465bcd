// ServiceNotifier: what lorv tells the service manager (systemd, through
// NOTIFY_SOCKET): READY=1 once it serves, STATUS= with the number of
// entries, STOPPING=1 at shutdown, and, when the unit sets WatchdogSec=,
// WATCHDOG=1 only while every part it watches makes progress. It asks each
// part for its progress (Service::progress): the packet loop's requests
// judged, the journal writer's batches synced, and the waits of an idle
// loop. A part that has made none for the stall limit is logged as stuck
// and the notifier stops by itself, which ends the run with exit status 1,
// so that systemd restarts lorv; should the stuck part never come back,
// the stop does not end either, and the unit's stop time-out ends it.
// Without NOTIFY_SOCKET it does nothing and starts no thread.
//
// As one of the daemon's parts it starts last and stops first: start() is
// READY=1, join() sends STOPPING=1 once the reporting thread has ended.
//
// Locking rule: start() and join() on the main thread, stop() on any;
// m_condx guards m_stop and wakes the reporting thread, which the object
// owns and joins. The watched parts outlive the notifier (they stop after
// it) and report their progress lock-free.
#ifndef LORV_SERVICENOTIFIER_H
#define LORV_SERVICENOTIFIER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "Mutex.h"
#include "Service.h"
#include "Thread.h"

class HashManager;

// How often the reporting thread wakes, how recent every watched loop's
// progress must be for WATCHDOG=1, and after how long without progress a
// loop counts as stuck, for a watchdog interval (0: none).
struct NotifyTiming {
  int tickSeconds;
  int64_t freshMs;
  int64_t stallMs;
};
NotifyTiming notifyTiming(uint64_t watchdogUsec);

// What one tick does about the watched loop whose progress is oldest.
enum class WatchdogAction { PET, WITHHOLD, STALLED };
WatchdogAction watchdogAction(int64_t oldestProgressAgeMs, const NotifyTiming& timing);

// "STATUS=..." for the number of entries.
std::string statusMessage(size_t entries);

class ServiceNotifier : public Service {
 public:
  // watched: the parts started before it, asked for their progress.
  ServiceNotifier(const HashManager& list, std::vector<const Service*> watched);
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
  void report();
  void stopThread();
  size_t entries() const;

  const HashManager& m_list;
  const std::vector<const Service*> m_watched;
  const bool m_enabled;  // NOTIFY_SOCKET is set
  uint64_t m_watchdogUsec;
  NotifyTiming m_timing;
  ConditionVar m_condx;
  bool m_stop GUARDED_BY(m_condx);
  Thread m_thread{"ServiceNotifier"};  // last: joined before the members it uses go
};

#endif  // LORV_SERVICENOTIFIER_H

#include "ServiceNotifier.h"

#include <stdlib.h>
#include <systemd/sd-daemon.h>

#include <algorithm>

#include "HashManager.h"
#include "Log.h"
#include "PartFailure.h"
#include "ProgressMark.h"

namespace {

// The watched loops wake at least every two seconds when idle; a second
// more is what scheduling may add on a busy machine.
const int64_t kFreshMs = 3000;
// A loop stuck this long is stuck, not slow.
const int64_t kMinStallMs = 6000;
// STATUS= is refreshed at least this often.
const int kMaxTickSeconds = 5;

}  // namespace

NotifyTiming notifyTiming(uint64_t watchdogUsec) {
  NotifyTiming t{kMaxTickSeconds, kFreshMs, kMinStallMs};
  if (watchdogUsec == 0) return t;
  // Four chances to pet the watchdog within its interval.
  uint64_t quarterS = watchdogUsec / 4 / 1000000;
  t.tickSeconds = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(quarterS, kMaxTickSeconds)));
  // Stuck at half the interval: lorv stops in order before systemd's
  // watchdog would abort it.
  t.stallMs = std::max<int64_t>(kMinStallMs, static_cast<int64_t>(watchdogUsec / 2 / 1000));
  return t;
}

WatchdogAction watchdogAction(int64_t oldestProgressAgeMs, const NotifyTiming& timing) {
  if (oldestProgressAgeMs > timing.stallMs) return WatchdogAction::STALLED;
  // WATCHDOG=1 vouches for recent progress: a loop that has gone quiet for
  // longer than an idle one ever does gets no more, whether or not it
  // comes back before the stall limit.
  if (oldestProgressAgeMs > timing.freshMs) return WatchdogAction::WITHHOLD;
  return WatchdogAction::PET;
}

std::string statusMessage(size_t entries) {
  return "STATUS=" + std::to_string(entries) + (entries == 1 ? " entry" : " entries") + " in the allow-list";
}

ServiceNotifier::ServiceNotifier(const HashManager& list, std::vector<const Service*> watched)
    : m_list(list),
      m_watched(std::move(watched)),
      m_enabled(getenv("NOTIFY_SOCKET") != nullptr),
      m_watchdogUsec(0),
      m_timing(notifyTiming(0)),
      m_condx("ServiceNotifier condx"),
      m_stop(false) {
  if (!m_enabled) return;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) m_watchdogUsec = usec;
  m_timing = notifyTiming(m_watchdogUsec);
}

ServiceNotifier::~ServiceNotifier() { stopThread(); }

size_t ServiceNotifier::entries() const {
  size_t n = 0;
  for (int size = 1; size <= 6; ++size) n += m_list.count(size);
  return n;
}

bool ServiceNotifier::start() {
  if (!m_enabled) return true;
  sd_notify(0, ("READY=1\n" + statusMessage(entries())).c_str());
  if (m_watchdogUsec > 0) sd_notify(0, "WATCHDOG=1");
  // Without the thread the watchdog is not petted and the service manager
  // restarts lorv, which is the right answer to a process out of threads.
  if (!m_thread.start([this] { run(); })) logMessage("ServiceNotifier cannot start its thread");
  return true;
}

void ServiceNotifier::stop() {
  // run() tests m_stop under this same lock, so the signal cannot fall between its test and its
  // wait.
  Mutex::Holder hold(m_condx);
  m_stop = true;
  m_condx.signal();
}

void ServiceNotifier::join() {
  if (!m_enabled) return;
  stopThread();
  sd_notify(0, "STOPPING=1");
}

void ServiceNotifier::stopThread() {
  stop();
  m_thread.join();
}

void ServiceNotifier::run() {
  // Without its reports lorv would be restarted by systemd in a while
  // anyway; stopping now ends the run in order.
  if (!runCatching(name(), [this] { report(); })) stoppedByItself();
}

void ServiceNotifier::report() {
  std::string lastStatus = statusMessage(entries());  // sent with READY=1
  bool stalled = false;
  {
    Mutex::Holder hold(m_condx);
    while (!m_stop) {
      m_condx.waitFor(m_timing.tickSeconds * 1000);
      if (m_stop) break;
      bool pet = false;
      if (m_watchdogUsec > 0) {
        const int64_t now = ProgressMark::nowMs();
        PartProgress oldest{nullptr, now};
        for (const Service* part : m_watched) {
          PartProgress p;
          if (part->progress(p) && (oldest.loop == nullptr || p.lastMs < oldest.lastMs)) oldest = p;
        }
        const WatchdogAction action = watchdogAction(now - oldest.lastMs, m_timing);
        if (action == WatchdogAction::STALLED) {
          logMessage("ServiceNotifier: no progress of the %s for %s ms; stopping", oldest.loop,
                     std::to_string(now - oldest.lastMs).c_str());
          stalled = true;
          break;
        }
        pet = action == WatchdogAction::PET;
      }
      std::string status = statusMessage(entries());
      std::string message = status != lastStatus ? status : std::string();
      if (pet) message += message.empty() ? "WATCHDOG=1" : "\nWATCHDOG=1";
      if (!message.empty()) {
        sd_notify(0, message.c_str());
        lastStatus = status;
      }
    }
  }
  // Outside the lock: the daemon's answer is to stop this part.
  if (stalled) stoppedByItself();
}

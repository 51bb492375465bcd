#include "ServiceNotifier.h"

#include <stdlib.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <system_error>

#include "HashManager.h"
#include "Heartbeat.h"
#include "Log.h"

namespace {

// The loops wake every two seconds when idle; a beat three turns old is a
// loop that is stuck, not one that is slow.
const int64_t kMinBeatAgeMs = 6000;
// STATUS= is refreshed at least this often.
const int kMaxTickSeconds = 5;

}  // namespace

NotifyTiming notifyTiming(uint64_t watchdogUsec) {
  NotifyTiming t{kMaxTickSeconds, kMinBeatAgeMs};
  if (watchdogUsec == 0) return t;
  // Four chances to pet the watchdog within its interval.
  uint64_t quarterS = watchdogUsec / 4 / 1000000;
  t.tickSeconds = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(quarterS, kMaxTickSeconds)));
  t.maxBeatAgeMs = std::max<int64_t>(kMinBeatAgeMs, static_cast<int64_t>(watchdogUsec / 2 / 1000));
  return t;
}

std::string statusMessage(size_t entries) {
  return "STATUS=" + std::to_string(entries) + (entries == 1 ? " entry" : " entries") + " in the allow-list";
}

ServiceNotifier::ServiceNotifier(const HashManager& list)
    : m_list(list),
      m_enabled(getenv("NOTIFY_SOCKET") != nullptr),
      m_watchdogUsec(0),
      m_timing(notifyTiming(0)),
      m_healthy(true),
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
  try {
    m_thread = std::thread(&ServiceNotifier::run, this);
  } catch (const std::system_error&) {
    // Without the thread the watchdog is not petted and the service manager
    // restarts lorv, which is the right answer to a process out of threads.
    logMessage("ServiceNotifier cannot start its thread");
  }
  return true;
}

void ServiceNotifier::stop() {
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
  if (m_thread.joinable()) m_thread.join();
}

bool ServiceNotifier::loopsHealthy() {
  const int64_t now = Heartbeat::nowMs();
  const Heartbeat& packets = Heartbeat::packetLoop();
  const Heartbeat& journal = Heartbeat::journalWriter();
  bool packetsOk = heartbeatFresh(packets.watched(), packets.lastMs(), now, m_timing.maxBeatAgeMs);
  bool journalOk = heartbeatFresh(journal.watched(), journal.lastMs(), now, m_timing.maxBeatAgeMs);
  bool healthy = packetsOk && journalOk;
  if (healthy != m_healthy) {
    if (healthy) {
      logInfo("ServiceNotifier: the packet loop and the journal writer make progress again");
    } else {
      logMessage("ServiceNotifier: no progress of the %s for %s ms; not petting the watchdog",
                 packetsOk ? "journal writer" : "packet loop",
                 std::to_string(now - (packetsOk ? journal.lastMs() : packets.lastMs())).c_str());
    }
    m_healthy = healthy;
  }
  return healthy;
}

void ServiceNotifier::run() {
  std::string lastStatus = statusMessage(entries());  // sent with READY=1
  Mutex::Holder hold(m_condx);
  while (!m_stop) {
    m_condx.waitFor(m_timing.tickSeconds * 1000);
    if (m_stop) break;
    std::string status = statusMessage(entries());
    bool alive = m_watchdogUsec > 0 && loopsHealthy();
    std::string message = status != lastStatus ? status : std::string();
    if (alive) message += message.empty() ? "WATCHDOG=1" : "\nWATCHDOG=1";
    if (!message.empty()) {
      sd_notify(0, message.c_str());
      lastStatus = status;
    }
  }
}

#include "DHCPWatcher.h"

#include <sched.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>

#include "Counters.h"
#include "Log.h"
#include "PartFailure.h"

PacketDispatcher::Settings DHCPWatcher::defaultDispatcherSettings() {
  // After a power cut every device asks at once: a burst of 100 000
  // requests arrives faster than they can be judged (a local sender makes
  // some 300 000 a second, the loop judges about 200 000), and all of it
  // must wait in the queue rather than be dropped. The socket buffer holds a
  // full queue of ordinary requests (about 1.1 kB of buffer each; the kernel
  // doubles the size asked for), so the queue length, not the buffer, is
  // the limit. Both cost memory only while requests wait.
  PacketDispatcher::Settings settings;
  settings.queueMaxLen = 65536;
  settings.socketRcvBuf = 64u * 1024 * 1024;
  return settings;
}

DHCPWatcher::DHCPWatcher(HashManager& hashmgr, int queueNum, bool reverse,
                         const PacketDispatcher::Settings& settings)
    : m_hashmgr(hashmgr),
      m_queueNum(queueNum),
      m_reverse(reverse),
      m_settings(settings),
      m_dispMutex("DHCPWatcher::m_dispMutex"),
      m_malformedLog("DHCPWatcher::m_malformedLog"),
      m_untaggableLog("DHCPWatcher::m_untaggableLog") {}

DHCPWatcher::~DHCPWatcher() {
  if (!m_stopAsked.load()) stop();  // "DHCPWatcher stopped" once per stop
  join();
}

void DHCPWatcher::join() { m_thread.join(); }

bool DHCPWatcher::progress(PartProgress& out) const {
  out = PartProgress{"packet loop", m_progress.lastMs()};
  return true;
}

bool DHCPWatcher::start() {
  {
    Mutex::Holder hold(m_dispMutex);
    try {
      m_dispatcher.reset(new PacketDispatcher(kReceiveBufferSize, m_settings));
      std::unique_ptr<PacketQueue> queue(new PacketQueue(m_queueNum, this));
      m_dispatcher->addQueue(queue.get());
      queue.release();  // the dispatcher owns it now
      m_dispatcher->setProgressMark(&m_progress);
      logDebug("DHCPWatcher PacketQueue created, bound to queue #%d", m_queueNum);
    } catch (const PacketQueueError& e) {
      logMessage("PacketQueue Exception: %s", e.what());
      m_dispatcher.reset();
      return false;
    } catch (const std::bad_alloc& e) {
      m_dispatcher.reset();
      logPartFailure(name(), e.what());
      return false;
    }
  }

  if (!m_thread.start([this] { run(); })) {
    logMessage("DHCPWatcher cannot start its thread");
    Mutex::Holder hold(m_dispMutex);
    m_dispatcher.reset();
    return false;
  }
  return true;
}

void DHCPWatcher::run() {
  // The allow-list is read with liburcu-bp, which registers this thread as a
  // reader on its first lookup, so nothing is set up here. Each lookup is a
  // read-side section of its own, so none is held while the loop waits in
  // select.
  // Set before this thread was created and changed only below, so it is read
  // without m_dispMutex (which stop() may hold while it waits for the loop).
  PacketDispatcher* dispatcher = m_dispatcher.get();
  const bool ended = runCatching(name(), [&] {
    logMessage("DHCPWatcher started");
    raisePriority();
    dispatcher->run();
  });
  // However the loop ended (run() closes on every way out, but it may never
  // have begun), the queue is released and stop() returns.
  if (!dispatcher->isClosed()) dispatcher->close();
  {
    Mutex::Holder hold(m_dispMutex);
    m_dispatcher.reset();
  }
  if (!ended || !m_stopAsked.load()) stoppedByItself();
}

void DHCPWatcher::raisePriority() {
  // A verdict waits while this thread waits for a CPU: with every core busy
  // (control connections formatting long listings, other daemons), an
  // ordinary thread woken by a request may wait for the running task's time
  // slice, a few milliseconds. Under SCHED_FIFO it preempts ordinary tasks
  // as soon as it wakes. It cannot take the machine from them: it runs only
  // while requests wait in the queue (it sleeps in select otherwise), each
  // batch is bounded work that takes only short locks (the log queue), and the
  // kernel's real-time throttling (sched_rt_runtime_us, 95% by default)
  // still leaves the CPU to others during a flood; the lowest real-time
  // priority keeps it below every other real-time task, kernel threads
  // included. SCHED_RESET_ON_FORK keeps the policy from spreading to a
  // child. Without the privilege (CAP_SYS_NICE or RLIMIT_RTPRIO) the thread
  // stays as it was, which only costs latency.
  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
    // Left at the ordinary policy.
  }
}

void DHCPWatcher::stop() {
  m_stopAsked.store(true);
  {
    Mutex::Holder hold(m_dispMutex);
    if (m_dispatcher) m_dispatcher->stop();
  }
  logMessage("DHCPWatcher stopped");
}

bool DHCPWatcher::decodePacket(const unsigned char* data, int len, HwAddr& ha) {
  if (data == nullptr || len < 20) return false;
  if ((data[0] >> 4) != 4) return false;  // IPv4 only
  int ipHdrLen = (data[0] & 0x0F) * 4;
  if (ipHdrLen < 20) return false;
  // A later fragment carries no UDP header where one is looked for.
  if ((((data[6] & 0x1F) << 8) | data[7]) != 0) return false;
  if (len < ipHdrLen + kMinDatagramLen) return false;
  if (data[9] != 17) return false;  // UDP
  const unsigned char* udp = data + ipHdrLen;
  int dstPort = (udp[kDstPortOffset] << 8) | udp[kDstPortOffset + 1];
  if (dstPort != kBootpServerPort) return false;
  // The datagram itself, not only the captured bytes, must hold the BOOTP
  // header: bytes past its UDP length are not the request's.
  int udpLen = (udp[kUdpLengthOffset] << 8) | udp[kUdpLengthOffset + 1];
  if (udpLen < kMinDatagramLen) return false;
  try {
    ha = HwAddr(udp + kChaddrOffset, 6);
  } catch (const std::exception&) {
    return false;  // all-zero or broadcast client address
  }
  return true;
}

bool DHCPWatcher::onPacket(unsigned char** payload, int* payloadLen) {
  lorv::countOne(lorv::counters.requests);
  auto verdict = [](bool accept) {
    lorv::countOne(accept ? lorv::counters.accepted : lorv::counters.denied);
    return accept;
  };
  HwAddr ha;
  if (!decodePacket(*payload, *payloadLen, ha)) {
    lorv::countOne(lorv::counters.malformed);
    m_malformedLog.log("Improperly formatted DHCP/BOOTP packet received");
    return verdict(false);
  }
  bool found = m_hashmgr.lookup(ha);
  // The address text is made only when it will be logged: this runs for
  // every queued packet.
  bool debug = debugMode();
  std::string text;
  if (debug) text = ha.ascii();

  if (!found) {
    if (m_reverse) {
      if (debug) logDebug("Packet received from %s: Not found and ALLOWED", text.c_str());
      return verdict(true);
    }
    if (debug) logDebug("Packet received from %s: Not found and DENIED", text.c_str());
    return verdict(false);
  }
  if (m_reverse) {
    if (debug) logDebug("Packet received from %s: Found and DENIED", text.c_str());
    return verdict(false);
  }
  const char* tag = ha.getTag();
  if (tag[0] != '\0' && !packetCapturedWhole(*payload, *payloadLen)) {
    // The kernel's copy of the request is cut short, so changed bytes cannot
    // go back with it; were it let through, it would reach the server with
    // whatever its sender wrote where the tag belongs.
    m_untaggableLog.log("DHCPWatcher: request from %s too long to carry its tag, dropped", ha.ascii().c_str());
    return verdict(false);
  }
  if (debug) logDebug("Packet received from %s: Found and ALLOWED", text.c_str());
  if (tag[0] != '\0') {
    if (debug) logDebug("Writing tag '%s' for %s", tag, text.c_str());
    writeTag(*payload, *payloadLen, tag);
    lorv::countOne(lorv::counters.tagged);
  } else if (debug) {
    logDebug("No tag for %s", text.c_str());
  }
  return verdict(true);
}

void DHCPWatcher::writeTag(unsigned char* data, int /*len*/, const char* tag) {
  // Decoding has made sure the packet holds the whole BOOTP header.
  unsigned char* udp = data + (data[0] & 0x0F) * 4;
  // A zero UDP checksum means "none" in IPv4; the old one no longer fits.
  udp[kChecksumOffset] = 0;
  udp[kChecksumOffset + 1] = 0;
  size_t n = strnlen(tag, kTagField - 1);
  memcpy(udp + kTagOffset, tag, n);
  memset(udp + kTagOffset + n, 0, kTagField - n);
  udp[kSnameOffset] = 0;
}

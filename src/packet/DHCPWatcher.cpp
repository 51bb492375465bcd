#include "DHCPWatcher.h"

#include <sched.h>
#include <string.h>

#include <exception>
#include <new>
#include <string>

#include "Counters.h"
#include "Log.h"
#include "PartFailure.h"
#include "SinceStart.h"

PacketDispatcher::Settings DHCPWatcher::defaultDispatcherSettings() {
  // After a power cut every device asks at once: a burst of 100 000
  // requests arrives faster than they can be judged (a local sender makes
  // some 300 000 a second, the loop judges about 200 000), and all of it
  // must wait in the queue rather than be dropped. The socket buffer holds a
  // full queue of ordinary requests (about 1.1 kB of buffer each; the kernel
  // doubles the size asked for), so the queue length, not the buffer, is
  // the limit. Both cost memory only while requests wait.
  //
  // Two receive loops (one on a machine of one CPU): with the queue full
  // most of a verdict's cost is the kernel's, paid inside the loop's
  // sendmsg, so a second loop answers while the first sends
  // (bench/full_queue.sh). More would mostly contend for the queue's lock
  // in the kernel.
  //
  // Real-time loops: a verdict waits while its loop waits for a CPU, and
  // with every core busy (other daemons, a crowd of control clients) an
  // ordinary thread woken by a request may wait for the running task's
  // time slice, a few milliseconds (bench/sched_churn.sh). Under SCHED_FIFO
  // it preempts ordinary tasks as soon as it wakes. It cannot take the
  // machine from them: a loop runs only while requests wait (it sleeps in
  // select otherwise), each batch is bounded work, the kernel leaves
  // ordinary tasks at least 5% of each CPU even during a flood (real-time
  // throttling, or the fair server of newer kernels), at most two CPUs are
  // concerned, and the lowest real-time priority keeps the loops below
  // every other real-time task, kernel threads included.
  PacketDispatcher::Settings settings;
  settings.queueMaxLen = 65536;
  settings.socketRcvBuf = 64u * 1024 * 1024;
  // Two loops only where a CPU is left over once both are busy: on a
  // two-CPU gate in a storm the control connections, the journal and the
  // watchdog would otherwise share the 5% that real-time throttling leaves.
  cpu_set_t cpus;
  settings.workers = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) <= 2 ? 1 : 2;
  settings.realTime = true;
  return settings;
}

DHCPWatcher::DHCPWatcher(HashManager& hashmgr, int queueNum, bool reverse,
                         const PacketDispatcher::Settings& settings, AskerTables* askers)
    : m_hashmgr(hashmgr),
      m_queueNum(queueNum),
      m_reverse(reverse),
      m_settings(settings),
      m_askers(askers),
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
  // without m_dispMutex (which stop() may hold while it waits for the loop);
  // the lock analysis does not know that start() came first.
  PacketDispatcher* dispatcher = [this]() NO_THREAD_SAFETY_ANALYSIS { return m_dispatcher.get(); }();
  const bool ended = runCatching(name(), [&] {
    logInfo("DHCPWatcher started");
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

void DHCPWatcher::stop() {
  m_stopAsked.store(true);
  {
    Mutex::Holder hold(m_dispMutex);
    if (m_dispatcher) m_dispatcher->stop();
  }
  logInfo("DHCPWatcher stopped");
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

namespace {

// The counts of the packets this thread judged since its last batch ended:
// the receive loops judge side by side, and a shared counter bumped per
// packet would bounce its cache line between them.
struct Tally {
  uint64_t requests = 0;
  uint64_t accepted = 0;
  uint64_t denied = 0;
  uint64_t tagged = 0;
  uint64_t malformed = 0;
};
thread_local Tally t_tally;

// The table of askers this thread's receive loop writes, and whose it is.
struct LoopAskers {
  const void* watcher = nullptr;
  AskerTable* table = nullptr;
};
thread_local LoopAskers t_askers;

void publish(std::atomic<uint64_t>& counter, uint64_t& n) {
  if (n == 0) return;
  lorv::countSome(counter, n);
  n = 0;
}

}  // namespace

void DHCPWatcher::onBatchEnd() {
  Tally& t = t_tally;
  publish(lorv::counters.requests, t.requests);
  publish(lorv::counters.accepted, t.accepted);
  publish(lorv::counters.denied, t.denied);
  publish(lorv::counters.tagged, t.tagged);
  publish(lorv::counters.malformed, t.malformed);
}

void DHCPWatcher::onLoopStart(unsigned loop) {
  if (m_askers == nullptr) return;
  t_askers.watcher = this;
  // A table has one writer: a loop beyond the tables made records nothing.
  t_askers.table = loop < m_askers->loops() ? &m_askers->loop(loop) : nullptr;
}

bool DHCPWatcher::onPacket(unsigned char** payload, int* payloadLen) {
  Tally& tally = t_tally;
  ++tally.requests;
  auto verdict = [&tally](bool accept) {
    ++(accept ? tally.accepted : tally.denied);
    return accept;
  };
  HwAddr ha;
  if (!decodePacket(*payload, *payloadLen, ha)) {
    ++tally.malformed;
    m_malformedLog.log("Improperly formatted DHCP/BOOTP packet received");
    return verdict(false);
  }
  // One clock read for both records of this request: the deciding entry's
  // stamp (`stale`) and the table of askers. The clock is read from the
  // vDSO, with no system call.
  const uint32_t now = lorv::secondsSinceStart();
  // The client's own address, read before the lookup turns ha into the
  // matching entry; only when a table of askers records it.
  const uint64_t client = m_askers != nullptr ? askerKeyOf(*payload + (**payload & 0x0F) * 4 + kChaddrOffset) : 0;
  const bool accepted = judge(ha, payload, payloadLen, now);
  if (m_askers != nullptr) {
    AskerTable* table = t_askers.watcher == this ? t_askers.table : &m_askers->loop(0);
    if (table != nullptr) table->note(client, accepted, accepted && !m_reverse ? ha.getTag() : nullptr, now);
  }
  return verdict(accepted);
}

bool DHCPWatcher::judge(HwAddr& ha, unsigned char** payload, int* payloadLen, uint32_t now) {
  bool found = m_hashmgr.lookup(ha, now);
  // The address text is made only when it will be logged: this runs for
  // every queued packet.
  bool debug = debugMode();
  std::string text;
  if (debug) text = ha.ascii();

  if (!found) {
    if (m_reverse) {
      if (debug) logDebug("Packet received from %s: Not found and ALLOWED", text.c_str());
      return true;
    }
    if (debug) logDebug("Packet received from %s: Not found and DENIED", text.c_str());
    return false;
  }
  if (m_reverse) {
    if (debug) logDebug("Packet received from %s: Found and DENIED", text.c_str());
    return false;
  }
  const char* tag = ha.getTag();
  if (tag[0] != '\0' && !packetCapturedWhole(*payload, *payloadLen)) {
    // The kernel's copy of the request is cut short, so changed bytes cannot
    // go back with it; were it let through, it would reach the server with
    // whatever its sender wrote where the tag belongs.
    m_untaggableLog.log("DHCPWatcher: request from %s too long to carry its tag, dropped", ha.ascii().c_str());
    return false;
  }
  if (debug) logDebug("Packet received from %s: Found and ALLOWED", text.c_str());
  if (tag[0] != '\0') {
    if (debug) logDebug("Writing tag '%s' for %s", tag, text.c_str());
    writeTag(*payload, *payloadLen, tag);
    ++t_tally.tagged;
  } else if (debug) {
    logDebug("No tag for %s", text.c_str());
  }
  return true;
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

#include "PacketQueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

extern "C" {
#include <libnfnetlink/libnfnetlink.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
}

#include "Counters.h"
#include "LORV.h"

PacketQueueError::PacketQueueError(const std::string& method, const std::string& message)
    : m_text("error occured in method " + method + ": " + message) {}

PacketQueueError::~PacketQueueError() {}

PacketQueueListener::~PacketQueueListener() {}

bool packetCapturedWhole(const unsigned char* packet, int capturedLen) {
  // A copy too short to hold the total length field is far below the copy
  // range, so it is the whole packet; so is anything that is not IPv4.
  if (packet == nullptr || capturedLen < 4 || (packet[0] >> 4) != 4) return true;
  int totalLen = (packet[2] << 8) | packet[3];
  return totalLen <= capturedLen;
}

bool verdictCarriesPayload(const unsigned char* captured, int capturedLen, bool capturedWhole,
                           const unsigned char* payload, int payloadLen) {
  if (payload == nullptr || payloadLen < 0) return false;
  if (capturedWhole) return true;
  return payload != captured || payloadLen != capturedLen;
}

// ---------------------------------------------------------------------------
// PacketQueue

PacketQueue::PacketQueue(int queueNum, PacketQueueListener* listener)
    : m_listener(listener), m_queueNum(queueNum), m_queueHandle(nullptr), m_dispatcher(nullptr), m_failed(false) {
  if (listener == nullptr) throw PacketQueueError("PacketQueue", "Listener parameter cannot be null");
  if (static_cast<unsigned>(queueNum) > 65535u) throw PacketQueueError("PacketQueue", "queueNum parameter out of range");
}

PacketQueue::~PacketQueue() {
  if (m_queueHandle != nullptr) {
    nfq_destroy_queue(m_queueHandle);
    m_queueHandle = nullptr;
  }
}

void PacketQueue::createQueueHandle(PacketDispatcher* dispatcher) {
  m_dispatcher = dispatcher;
  if (dispatcher->handle() == nullptr) throw PacketQueueError("PacketQueue", "Could not create NFQ queue");
  m_queueHandle = nfq_create_queue(dispatcher->handle(), static_cast<uint16_t>(m_queueNum), &callback_stub, this);
  if (m_queueHandle == nullptr) throw PacketQueueError("PacketQueue", "Could not create NFQ queue");
  if (nfq_set_mode(m_queueHandle, NFQNL_COPY_PACKET, kCopyRange) < 0)
    throw PacketQueueError("PacketQueue", "Could not set NFQ mode");
  uint32_t maxLen = dispatcher->settings().queueMaxLen;
  if (maxLen > 0 && nfq_set_queue_maxlen(m_queueHandle, maxLen) < 0)
    throw PacketQueueError("PacketQueue", "Could not set NFQ queue length");
}

bool PacketQueue::callListener(unsigned char** payload, int* len) {
  if (m_failed) return false;
  try {
    return m_listener->onPacket(payload, len);
  } catch (...) {
    // Nothing may unwind into the C library; the loop takes this queue out
    // once the message in hand is answered.
  }
  m_failed = true;
  return false;
}

// A failed verdict send is counted here, where the library reports it.
static int countedVerdict(int rc) {
  if (rc < 0) lorv::countOne(lorv::counters.verdictErrors);
  return rc;
}

int PacketQueue::callback_stub(nfq_q_handle* qh, nfgenmsg* /*nfmsg*/, nfq_data* nfa, void* data) noexcept {
  unsigned char* captured = nullptr;
  int capturedLen = nfq_get_payload(nfa, &captured);
  if (capturedLen < 0) captured = nullptr;
  unsigned char* payload = captured;
  int len = capturedLen;

  PacketQueue* queue = static_cast<PacketQueue*>(data);
  bool accept = false;
  if (queue == nullptr) {
    logMessage("PacketQueue::callback_stub called without PacketQueue");
  } else {
    accept = queue->callListener(&payload, &len);
    if (queue->m_failed && queue->m_dispatcher != nullptr) queue->m_dispatcher->m_queueFailed = true;
  }

  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == nullptr) return -1;  // no id: the packet cannot be answered
  uint32_t id = ntohl(ph->packet_id);

  // A dropped packet goes nowhere, so its bytes need not travel back. An
  // accepted one takes the listener's bytes with it, unless the kernel's copy
  // was cut short: sent back, that copy would shorten the packet.
  if (accept) {
    bool whole = packetCapturedWhole(captured, capturedLen);
    if (verdictCarriesPayload(captured, capturedLen, whole, payload, len))
      return countedVerdict(nfq_set_verdict(qh, id, NF_ACCEPT, static_cast<uint32_t>(len), payload));
    return countedVerdict(nfq_set_verdict(qh, id, NF_ACCEPT, 0, nullptr));
  }
  return countedVerdict(nfq_set_verdict(qh, id, NF_DROP, 0, nullptr));
}

// ---------------------------------------------------------------------------
// PacketDispatcher

PacketDispatcher::PacketDispatcher(int maxPacketSize) : PacketDispatcher(maxPacketSize, Settings()) {}

PacketDispatcher::PacketDispatcher(int maxPacketSize, const Settings& settings)
    : m_queueSetMutex("PacketDispatcher::m_queueSetMutex", Mutex::FAST),
      m_nfqMutex("PacketDispatcher::m_nfqMutex", Mutex::FAST),
      m_closeCondition("PacketDispatcher::m_closeCondition"),
      m_stop(false),
      m_closed(false),
      m_queueFailed(false),
      m_nfqHandle(nullptr),
      m_bufsiz(maxPacketSize),
      m_nfqFD(-1),
      m_wakeFD(-1),
      m_settings(settings),
      m_grantedRcvBuf(0) {
  try {
    init();
  } catch (...) {
    close();
    throw;
  }
}

void PacketDispatcher::init() {
  m_nfqHandle = nfq_open();
  if (m_nfqHandle == nullptr) throw PacketQueueError("PacketDispatcher", "Could not create NFQ handle");
  if (nfq_unbind_pf(m_nfqHandle, AF_INET) < 0)
    throw PacketQueueError("PacketDispatcher", "Could not unbind existing NF_QUEUE handler for AF_INET");
  if (nfq_bind_pf(m_nfqHandle, AF_INET) < 0)
    throw PacketQueueError("PacketDispatcher", "Could not bind nfnetlink_queue as NF_QUEUE handler for AF_INET");
  m_buf.reset(new unsigned char[m_bufsiz > 0 ? m_bufsiz : 1]);
  m_nfqFD = nfnl_fd(nfq_nfnlh(m_nfqHandle));
  if (m_nfqFD < 0) throw PacketQueueError("PacketDispatcher", "Could not NFQ file descriptor");
  // Lets stop() end the wait at once instead of after the select time-out,
  // so a shutdown is not held up by a quiet queue. Without it the loop still
  // notices a stop within the time-out.
  m_wakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_settings.socketRcvBuf > 0) {
    m_grantedRcvBuf = nfnl_rcvbufsiz(nfq_nfnlh(m_nfqHandle), m_settings.socketRcvBuf);
  } else {
    int size = 0;
    socklen_t optlen = sizeof size;
    if (getsockopt(m_nfqFD, SOL_SOCKET, SO_RCVBUF, &size, &optlen) == 0) m_grantedRcvBuf = static_cast<uint32_t>(size);
  }
}

PacketDispatcher::~PacketDispatcher() {
  if (!isClosed()) close();
}

void PacketDispatcher::addQueue(PacketQueue* queue) {
  {
    Mutex::Holder hold(m_nfqMutex);
    queue->createQueueHandle(this);
  }
  Mutex::Holder hold(m_queueSetMutex);
  m_queueSet.insert(queue);
}

void PacketDispatcher::run() {
  char errbuf[512];
  while (!m_stop.load()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_nfqFD, &readable);
    if (m_wakeFD >= 0) FD_SET(m_wakeFD, &readable);
    struct timeval timeout = {2, 0};
    int ready = select(std::max(m_nfqFD, m_wakeFD) + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
      int err = errno;
      logMessage("PacketDispatcher::run : select(): %s", errnoString(err, errbuf));
      m_stop = true;
    } else if (ready > 0 && FD_ISSET(m_nfqFD, &readable)) {
      ssize_t n = recv(m_nfqFD, m_buf.get(), static_cast<size_t>(m_bufsiz), 0);
      if (n < 0) {
        int err = errno;
        logMessage("PacketDispatcher::run : recv(): %s", errnoString(err, errbuf));
        // ENOBUFS: the kernel dropped messages for want of socket buffer;
        // the socket itself is fine.
        if (err != ENOBUFS) m_stop = true;
        if (err == ENOBUFS) lorv::countOne(lorv::counters.overruns);
      } else {
        Mutex::Holder hold(m_nfqMutex);
        nfq_handle_packet(m_nfqHandle, reinterpret_cast<char*>(m_buf.get()), static_cast<int>(n));
        if (m_queueFailed) dropFailedQueues();
      }
    }
    Mutex::Holder hold(m_queueSetMutex);
    if (m_queueSet.empty()) m_stop = true;
  }
  close();
}

void PacketDispatcher::dropFailedQueues() {
  // Releasing a queue talks to the kernel, and the library may hand over
  // further packets (for this or other queues) meanwhile; those are answered
  // by the callback, and new failures are collected on the next round.
  while (m_queueFailed) {
    m_queueFailed = false;
    std::vector<PacketQueue*> failed;
    {
      Mutex::Holder hold(m_queueSetMutex);
      for (PacketQueue* queue : m_queueSet)
        if (queue->m_failed) failed.push_back(queue);
    }
    for (PacketQueue* queue : failed) {
      removeQueue(queue);
      delete queue;
    }
  }
}

void PacketDispatcher::removeQueue(PacketQueue* queue) {
  Mutex::Holder hold(m_queueSetMutex);
  m_queueSet.erase(queue);
}

void PacketDispatcher::stop() {
  m_stop = true;
  Mutex::Holder hold(m_closeCondition);
  // Under the lock, so the descriptor cannot be closed (and its number reused)
  // between the test and the write.
  if (!m_closed && m_wakeFD >= 0) {
    uint64_t one = 1;
    if (write(m_wakeFD, &one, sizeof one) < 0) {
      // Only possible when the counter is full: the loop is awake anyway.
    }
  }
  while (!m_closed) m_closeCondition.wait(0);
}

bool PacketDispatcher::isClosed() {
  Mutex::Holder hold(m_closeCondition);
  return m_closed;
}

void PacketDispatcher::close() {
  {
    Mutex::Holder nfq(m_nfqMutex);
    std::set<PacketQueue*> queues;
    {
      Mutex::Holder hold(m_queueSetMutex);
      queues.swap(m_queueSet);
    }
    for (PacketQueue* queue : queues) delete queue;
    if (m_nfqHandle != nullptr) {
      nfq_close(m_nfqHandle);  // closes the socket too
      m_nfqHandle = nullptr;
      m_nfqFD = -1;
    }
    m_buf.reset();
  }
  Mutex::Holder hold(m_closeCondition);
  if (m_wakeFD >= 0) {
    ::close(m_wakeFD);
    m_wakeFD = -1;
  }
  m_closed = true;
  m_closeCondition.broadcast();
}

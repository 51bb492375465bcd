#include "PacketQueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <pthread.h>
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
#include "Log.h"
#include "Text.h"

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
    : m_listener(listener), m_queueNum(queueNum), m_queueHandle(nullptr), m_dispatcher(nullptr) {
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

bool PacketQueue::callListener(unsigned char** payload, int* len) noexcept {
  // Nothing may unwind into the C library. A failure is this packet's
  // alone: it is dropped, and the next one is judged as usual.
  try {
    return m_listener->onPacket(payload, len);
  } catch (const std::exception& e) {
    // Counted as the drop it becomes, so that every request is either
    // accepted or denied.
    lorv::countOne(lorv::counters.denied);
    try {
      logMessage("PacketQueue::callback_stub : listener failed, packet dropped: %s", e.what());
    } catch (...) {
    }
  } catch (...) {
    lorv::countOne(lorv::counters.denied);
    try {
      logMessage("PacketQueue::callback_stub : listener failed, packet dropped");
    } catch (...) {
    }
  }
  return false;
}

int PacketQueue::callback_stub(nfq_q_handle* qh, nfgenmsg* /*nfmsg*/, nfq_data* nfa, void* data) noexcept {
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == nullptr) return -1;  // no id: the packet cannot be answered
  uint32_t id = ntohl(ph->packet_id);

  PacketQueue* queue = static_cast<PacketQueue*>(data);
  if (queue == nullptr || queue->m_dispatcher == nullptr || !queue->m_dispatcher->m_verdicts) {
    try {
      logMessage("PacketQueue::callback_stub called without PacketQueue");
    } catch (...) {
    }
    return nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
  }

  unsigned char* captured = nullptr;
  int capturedLen = nfq_get_payload(nfa, &captured);
  if (capturedLen < 0) captured = nullptr;
  unsigned char* payload = captured;
  int len = capturedLen;
  bool accept = queue->callListener(&payload, &len);

  // A dropped packet goes nowhere, so its bytes need not travel back. An
  // accepted one takes the listener's bytes with it, unless the kernel's copy
  // was cut short: sent back, that copy would shorten the packet. The
  // verdict leaves with the rest of the batch.
  const unsigned char* bytes = nullptr;
  if (accept && verdictCarriesPayload(captured, capturedLen, packetCapturedWhole(captured, capturedLen), payload, len))
    bytes = payload;
  queue->m_dispatcher->m_verdicts->add(static_cast<uint16_t>(queue->m_queueNum), id, accept, bytes,
                                        bytes != nullptr ? static_cast<uint32_t>(len) : 0);
  return 0;
}

// ---------------------------------------------------------------------------
// PacketDispatcher

PacketDispatcher::PacketDispatcher(int maxPacketSize) : PacketDispatcher(maxPacketSize, Settings()) {}

PacketDispatcher::PacketDispatcher(int maxPacketSize, const Settings& settings)
    : m_queueSetMutex("PacketDispatcher::m_queueSetMutex"),
      m_nfqMutex("PacketDispatcher::m_nfqMutex"),
      m_closeCondition("PacketDispatcher::m_closeCondition"),
      m_stop(false),
      m_closed(false),
      m_nfqHandle(nullptr),
      m_bufsiz(maxPacketSize > 0 ? maxPacketSize : 1),
      m_overrunLog("PacketDispatcher::m_overrunLog"),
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
  const size_t slot = static_cast<size_t>(m_bufsiz);
  m_buf.reset(new unsigned char[slot * kBatchSize]);
  m_iov.resize(kBatchSize);
  m_msgs.resize(kBatchSize);
  for (int i = 0; i < kBatchSize; ++i) {
    m_iov[i].iov_base = m_buf.get() + slot * static_cast<size_t>(i);
    m_iov[i].iov_len = slot;
    memset(&m_msgs[i], 0, sizeof m_msgs[i]);
    m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
    m_msgs[i].msg_hdr.msg_iovlen = 1;
  }
  m_nfqFD = nfnl_fd(nfq_nfnlh(m_nfqHandle));
  if (m_nfqFD < 0) throw PacketQueueError("PacketDispatcher", "Could not NFQ file descriptor");
  // One sendmsg takes at most the socket's send buffer; make room for a
  // whole batch of verdicts (best effort: a smaller buffer only makes the
  // largest batches fail, which is counted).
  int sndbuf = 0;
  socklen_t optlen = sizeof sndbuf;
  if (getsockopt(m_nfqFD, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) == 0 &&
      static_cast<size_t>(sndbuf) < 2 * kVerdictBytes) {
    int want = static_cast<int>(2 * kVerdictBytes);
    if (setsockopt(m_nfqFD, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0)
      setsockopt(m_nfqFD, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  }
  m_verdicts.reset(new VerdictBatch(m_nfqFD, kVerdictBytes,
                                    m_settings.maxDelayedVerdicts > 0 ? m_settings.maxDelayedVerdicts
                                                                      : VerdictBatch::kMaxPendingVerdicts));
  // Lets stop() end the wait at once instead of after the select time-out,
  // so a shutdown is not held up by a quiet queue. Without it the loop still
  // notices a stop within the time-out.
  m_wakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_settings.socketRcvBuf > 0) {
    m_grantedRcvBuf = nfnl_rcvbufsiz(nfq_nfnlh(m_nfqHandle), m_settings.socketRcvBuf);
  } else {
    int size = 0;
    optlen = sizeof size;
    if (getsockopt(m_nfqFD, SOL_SOCKET, SO_RCVBUF, &size, &optlen) == 0) m_grantedRcvBuf = static_cast<uint32_t>(size);
  }
}

PacketDispatcher::~PacketDispatcher() {
  if (!isClosed()) close();
}

void PacketDispatcher::setVerdictSendFunction(VerdictBatch::SendFunction send) {
  Mutex::Holder hold(m_nfqMutex);
  if (m_verdicts) m_verdicts->setSendFunction(send);
}

void PacketDispatcher::addQueue(PacketQueue* queue) {
  {
    Mutex::Holder hold(m_nfqMutex);
    try {
      queue->createQueueHandle(this);
    } catch (...) {
      // Packets of other queues that arrived during the library's exchange
      // with the kernel were judged meanwhile.
      if (m_verdicts) m_verdicts->flush();
      throw;
    }
    if (m_verdicts) m_verdicts->flush();
  }
  Mutex::Holder hold(m_queueSetMutex);
  m_queueSet.insert(queue);
}

void PacketDispatcher::run() {
  // Named for operators (top -H) and for the watchdog's tests.
  pthread_setname_np(pthread_self(), "lorv-packets");
  // Closed however the loop ends, so that stop() never waits for ever.
  struct Closer {
    PacketDispatcher& d;
    ~Closer() { d.close(); }
  } closer{*this};
  char errbuf[512];
  while (!m_stop.load()) {
    bool retrying, receiving;
    {
      Mutex::Holder hold(m_nfqMutex);
      retrying = m_verdicts->hasDelayed();
      receiving = !m_verdicts->backlogFull();
    }
    // Going to wait with nothing kept to send again is progress too: an
    // idle loop is not a stuck one (the select below wakes at least every
    // two seconds). A wait to send kept verdicts again is not.
    if (!retrying && m_progress != nullptr) m_progress->mark();
    fd_set readable;
    FD_ZERO(&readable);
    // With the backlog full the socket is left alone (its packets wait in
    // the kernel, whose queue length bounds them) rather than spun on.
    if (receiving) FD_SET(m_nfqFD, &readable);
    if (m_wakeFD >= 0) FD_SET(m_wakeFD, &readable);
    struct timeval timeout = {2, 0};
    if (retrying) timeout = {0, kVerdictRetryMs * 1000};
    int ready = select(std::max(m_nfqFD, m_wakeFD) + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0 && errno == EINTR) {
      // A signal is no fault of the socket: wait again.
    } else if (ready < 0) {
      int err = errno;
      logMessage("PacketDispatcher::run : select(): %s", errnoString(err, errbuf));
      m_stop = true;
    } else if (ready > 0 && receiving && FD_ISSET(m_nfqFD, &readable)) {
      drain(errbuf);  // each batch sends what was kept first
    } else if (retrying) {
      Mutex::Holder hold(m_nfqMutex);
      const size_t kept = m_verdicts->pendingVerdicts();
      m_verdicts->flush();
      if (m_verdicts->pendingVerdicts() < kept && m_progress != nullptr) m_progress->mark();
    }
    Mutex::Holder hold(m_queueSetMutex);
    if (m_queueSet.empty()) m_stop = true;
  }
}

void PacketDispatcher::drain(char* errbuf) {
  for (;;) {
    int n = recvmmsg(m_nfqFD, m_msgs.data(), kBatchSize, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;  // empty: back to the wait
      if (err == EINTR) continue;
      // ENOBUFS: the kernel dropped messages for want of socket buffer;
      // the socket itself is fine, and what it still holds is taken next.
      // A flood can cause it at will, so its line is limited; the count
      // stays exact.
      if (err != ENOBUFS) {
        logMessage("PacketDispatcher::run : recv(): %s", errnoString(err, errbuf));
        m_stop = true;
        return;
      }
      lorv::countOne(lorv::counters.overruns);
      // Under a flood the line is the least of it: a line that cannot be
      // made for want of memory does not end the loop.
      try {
        m_overrunLog.log("PacketDispatcher::run : recv(): %s", errnoString(err, errbuf));
      } catch (const std::bad_alloc&) {
      }
      continue;
    }
    bool room = n > 0 ? judgeBatch(n) : true;
    // A short batch emptied the socket; a stop ends the draining after
    // the batch in hand has its verdicts, and a full backlog before the
    // next batch is taken.
    if (n < kBatchSize || m_stop.load() || !room) return;
  }
}

bool PacketDispatcher::judgeBatch(int n) {
  Mutex::Holder hold(m_nfqMutex);
  for (int i = 0; i < n; ++i)
    nfq_handle_packet(m_nfqHandle, static_cast<char*>(m_iov[i].iov_base), static_cast<int>(m_msgs[i].msg_len));
  m_verdicts->flush();
  // Under a flood the loop never comes back to its wait: each batch judged
  // is what tells the watchdog that it goes on.
  if (m_progress != nullptr) m_progress->mark();
  return !m_verdicts->backlogFull();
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
  while (!m_closed) m_closeCondition.wait();
}

bool PacketDispatcher::isClosed() {
  Mutex::Holder hold(m_closeCondition);
  return m_closed;
}

void PacketDispatcher::close() {
  if (isClosed()) return;
  {
    Mutex::Holder nfq(m_nfqMutex);
    std::set<PacketQueue*> queues;
    {
      Mutex::Holder hold(m_queueSetMutex);
      queues.swap(m_queueSet);
    }
    // What is pending goes out while its queues are still bound: a verdict
    // for a released queue finds no packet. Releasing a queue is an exchange
    // with the kernel during which the library may hand over packets of the
    // queues still bound; theirs go out before the next is released.
    if (m_verdicts) m_verdicts->flush();
    for (PacketQueue* queue : queues) {
      delete queue;
      if (m_verdicts) m_verdicts->flush();
    }
    if (m_verdicts && m_verdicts->pendingVerdicts() > 0) {
      // Already counted as verdict errors when their sends failed.
      try {
        logMessage("PacketDispatcher::close : %zu verdicts never sent; the kernel dropped their packets",
                   m_verdicts->pendingVerdicts());
      } catch (...) {
      }
    }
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

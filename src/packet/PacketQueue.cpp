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
#include <libmnl/libmnl.h>
#include <libnfnetlink/libnfnetlink.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
}

#include "Counters.h"
#include "Log.h"
#include "PartFailure.h"
#include "Text.h"
#include "ThreadPriority.h"

PacketQueueError::PacketQueueError(const std::string& method, const std::string& message)
    : m_text("error occured in method " + method + ": " + message) {}

PacketQueueError::~PacketQueueError() {}

PacketQueueListener::~PacketQueueListener() {}

void PacketQueueListener::onBatchEnd() {}
void PacketQueueListener::onLoopStart(unsigned) {}

bool parseQueuedPacket(unsigned char* msg, size_t msgLen, QueuedPacket& out) {
  if (msg == nullptr || msgLen < MNL_NLMSG_HDRLEN) return false;
  struct nlmsghdr* nlh = reinterpret_cast<struct nlmsghdr*>(msg);
  if (!mnl_nlmsg_ok(nlh, static_cast<int>(msgLen))) return false;
  if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_QUEUE || NFNL_MSG_TYPE(nlh->nlmsg_type) != NFQNL_MSG_PACKET)
    return false;
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct nfgenmsg))) return false;
  struct nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) return false;
  if (mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(struct nfqnl_msg_packet_hdr)) return false;
  const struct nfqnl_msg_packet_hdr* ph =
      static_cast<const struct nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  const struct nfgenmsg* g = static_cast<const struct nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  out.queueNum = ntohs(g->res_id);
  out.id = ntohl(ph->packet_id);
  if (attr[NFQA_PAYLOAD] != nullptr) {
    out.payload = static_cast<unsigned char*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
    out.len = static_cast<int>(mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]));
  } else {
    out.payload = nullptr;
    out.len = -1;
  }
  return true;
}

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
  // Only while a queue is bound or released: the library hands over the
  // packets that came meanwhile (the loops read the socket themselves).
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == nullptr) return -1;  // no id: the packet cannot be answered
  uint32_t id = ntohl(ph->packet_id);

  PacketQueue* queue = static_cast<PacketQueue*>(data);
  if (queue == nullptr || queue->m_dispatcher == nullptr || !queue->m_dispatcher->m_setup) {
    try {
      logMessage("PacketQueue::callback_stub called without PacketQueue");
    } catch (...) {
    }
    return nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
  }
  unsigned char* captured = nullptr;
  int capturedLen = nfq_get_payload(nfa, &captured);
  if (capturedLen < 0) captured = nullptr;
  queue->judge(*queue->m_dispatcher->m_setup, id, captured, capturedLen);
  queue->batchEnded();
  return 0;
}

void PacketQueue::batchEnded() noexcept {
  try {
    m_listener->onBatchEnd();
  } catch (...) {
    // Counts held back at worst; every verdict still leaves.
  }
}

void PacketQueue::loopStarted(unsigned loop) noexcept {
  try {
    m_listener->onLoopStart(loop);
  } catch (...) {
    // The listener keeps to its default part.
  }
}

void PacketQueue::judge(VerdictBatch& batch, uint32_t id, unsigned char* captured, int capturedLen) noexcept {
  unsigned char* payload = captured;
  int len = capturedLen;
  bool accept = callListener(&payload, &len);

  // A dropped packet goes nowhere, so its bytes need not travel back. An
  // accepted one takes the listener's bytes with it, unless the kernel's copy
  // was cut short: sent back, that copy would shorten the packet. The
  // verdict leaves with the rest of the batch.
  const unsigned char* bytes = nullptr;
  if (accept && verdictCarriesPayload(captured, capturedLen, packetCapturedWhole(captured, capturedLen), payload, len))
    bytes = payload;
  batch.add(static_cast<uint16_t>(m_queueNum), id, accept, bytes, bytes != nullptr ? static_cast<uint32_t>(len) : 0);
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
      m_messageLog("PacketDispatcher::m_messageLog"),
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
  const uint32_t workers = m_settings.workers > 0 ? m_settings.workers : 1;
  for (uint32_t k = 0; k < workers; ++k) {
    std::unique_ptr<Worker> w(new Worker);
    w->buf.reset(new unsigned char[slot * kBatchSize]);
    w->iov.resize(kBatchSize);
    w->msgs.resize(kBatchSize);
    for (int i = 0; i < kBatchSize; ++i) {
      w->iov[i].iov_base = w->buf.get() + slot * static_cast<size_t>(i);
      w->iov[i].iov_len = slot;
      memset(&w->msgs[i], 0, sizeof w->msgs[i]);
      w->msgs[i].msg_hdr.msg_iov = &w->iov[i];
      w->msgs[i].msg_hdr.msg_iovlen = 1;
    }
    m_workers.push_back(std::move(w));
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
  // Each loop may keep the whole allowance: a loop whose sends fail stops
  // taking packets, and the kernel's queue length bounds them all.
  const size_t maxDelayed =
      m_settings.maxDelayedVerdicts > 0 ? m_settings.maxDelayedVerdicts : VerdictBatch::kMaxPendingVerdicts;
  m_setup.reset(new VerdictBatch(m_nfqFD, kVerdictBytes, maxDelayed));
  for (auto& w : m_workers) w->verdicts.reset(new VerdictBatch(m_nfqFD, kVerdictBytes, maxDelayed));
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
  if (m_setup) m_setup->setSendFunction(send);
  for (auto& w : m_workers) {
    if (w->verdicts) w->verdicts->setSendFunction(send);
  }
}

uint64_t PacketDispatcher::verdictsDelayed() const {
  uint64_t n = m_setup ? m_setup->verdictsDelayed() : 0;
  for (const auto& w : m_workers) n += w->verdicts ? w->verdicts->verdictsDelayed() : 0;
  return n;
}

size_t PacketDispatcher::verdictsPending() const {
  size_t n = m_setup ? m_setup->pendingVerdicts() : 0;
  for (const auto& w : m_workers) n += w->verdicts ? w->verdicts->pendingVerdicts() : 0;
  return n;
}

void PacketDispatcher::addQueue(PacketQueue* queue) {
  {
    Mutex::Holder hold(m_nfqMutex);
    try {
      queue->createQueueHandle(this);
    } catch (...) {
      // Packets of other queues that arrived during the library's exchange
      // with the kernel were judged meanwhile.
      if (m_setup) m_setup->flush();
      throw;
    }
    if (m_setup) m_setup->flush();
  }
  Mutex::Holder hold(m_queueSetMutex);
  m_queueSet.insert(queue);
}

void PacketDispatcher::run() {
  // However the run ends, every loop is stopped and joined, and only then
  // the dispatcher closed, so that stop() never waits for ever and no loop
  // runs on a closed socket.
  struct Closer {
    PacketDispatcher& d;
    ~Closer() {
      d.m_stop = true;
      d.wake();
      for (auto& w : d.m_workers) w->thread.join();
      d.close();
    }
  } closer{*this};
  {
    Mutex::Holder hold(m_queueSetMutex);
    m_queues.assign(m_queueSet.begin(), m_queueSet.end());
  }
  for (size_t k = 1; k < m_workers.size(); ++k) {
    Worker* w = m_workers[k].get();
    if (!w->thread.start([this, w] { loopOrStop(*w); })) {
      // Fewer loops judge as well, only more slowly.
      try {
        logMessage("PacketDispatcher::run : cannot start receive loop %zu; %zu run", k + 1, k);
      } catch (const std::bad_alloc&) {
      }
      break;
    }
  }
  // Whichever loop ends first, the others end too (the closer).
  loopOrStop(*m_workers[0]);
}

void PacketDispatcher::loopOrStop(Worker& w) noexcept {
  // What escapes one loop stops them all, with the one line every part's
  // failure gets (made on the stack when memory has run out).
  if (!runCatching("PacketDispatcher", [this, &w] { loop(w); })) {
    m_stop = true;
    wake();
  }
}

void PacketDispatcher::loop(Worker& w) {
  // Named for operators (top -H) and for the watchdog's tests.
  pthread_setname_np(pthread_self(), "lorv-packets");
  if (m_settings.realTime && !runRealTime()) {
    // Left at the ordinary policy, which only costs latency on a busy
    // machine.
  }
  unsigned index = 0;
  while (index < m_workers.size() && m_workers[index].get() != &w) ++index;
  for (PacketQueue* queue : m_queues) queue->loopStarted(index);
  char errbuf[512];
  VerdictBatch& verdicts = *w.verdicts;
  while (!m_stop.load()) {
    const bool retrying = verdicts.hasDelayed();
    const bool receiving = !verdicts.backlogFull();
    // Going to wait with nothing kept to send again is progress too: an
    // idle loop is not a stuck one (the select below wakes at least every
    // two seconds). A wait to send kept verdicts again is not.
    if (!retrying) markProgress(w);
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
      drain(w, errbuf);  // each batch sends what was kept first
    } else if (retrying) {
      const size_t kept = verdicts.pendingVerdicts();
      verdicts.flush();
      if (verdicts.pendingVerdicts() < kept) markProgress(w);
    }
    Mutex::Holder hold(m_queueSetMutex);
    if (m_queueSet.empty()) m_stop = true;
  }
}

void PacketDispatcher::drain(Worker& w, char* errbuf) {
  for (;;) {
    int n = recvmmsg(m_nfqFD, w.msgs.data(), kBatchSize, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int err = errno;
      // Empty, or another loop took what was there: back to the wait.
      if (err == EAGAIN || err == EWOULDBLOCK) return;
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
    bool room = n > 0 ? judgeBatch(w, n) : true;
    // A short batch emptied the socket; a stop ends the draining after
    // the batch in hand has its verdicts, and a full backlog before the
    // next batch is taken.
    if (n < kBatchSize || m_stop.load() || !room) return;
  }
}

void PacketDispatcher::markProgress(Worker& w) {
  const int64_t now = ProgressMark::nowMs();
  w.lastProgressMs.store(now, std::memory_order_relaxed);
  if (m_progress == nullptr) return;
  // The dispatcher's mark is its slowest loop's: one stuck loop is a stuck
  // packet path, however busy the others are.
  int64_t oldest = now;
  for (const auto& other : m_workers) {
    // A loop that was never started (no thread for it) does not count.
    const int64_t t = other->lastProgressMs.load(std::memory_order_relaxed);
    if (t != 0 && t < oldest) oldest = t;
  }
  m_progress->markAt(oldest);
}

PacketQueue* PacketDispatcher::queueFor(uint16_t queueNum) const {
  for (PacketQueue* q : m_queues) {
    if (q->m_queueNum == queueNum) return q;
  }
  return nullptr;
}

bool PacketDispatcher::judgeBatch(Worker& w, int n) {
  for (int i = 0; i < n; ++i) {
    unsigned char* buf = static_cast<unsigned char*>(w.iov[i].iov_base);
    const size_t len = w.msgs[i].msg_len;
    QueuedPacket p;
    if (!parseQueuedPacket(buf, len, p)) {
      // Nothing else is sent to this socket unasked: an error report of
      // the kernel's (a verdict it could not use) or a message cut short.
      const struct nlmsghdr* nlh = reinterpret_cast<const struct nlmsghdr*>(buf);
      if (len >= sizeof *nlh && nlh->nlmsg_type == NLMSG_ERROR &&
          nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
        const struct nlmsgerr* e = static_cast<const struct nlmsgerr*>(NLMSG_DATA(nlh));
        char errbuf[512];
        m_messageLog.log("PacketDispatcher::run : the kernel refused a verdict: %s", errnoString(-e->error, errbuf));
      } else {
        m_messageLog.log("PacketDispatcher::run : unreadable message of %zu bytes skipped", len);
      }
      continue;
    }
    PacketQueue* queue = queueFor(p.queueNum);
    if (queue == nullptr) {
      // Not a queue of this dispatcher's (it cannot be, while bound): the
      // packet still gets its verdict.
      w.verdicts->add(p.queueNum, p.id, false, nullptr, 0);
      continue;
    }
    queue->judge(*w.verdicts, p.id, p.payload, p.len);
  }
  for (PacketQueue* queue : m_queues) queue->batchEnded();
  w.verdicts->flush();
  // Under a flood the loop never comes back to its wait: each batch judged
  // is what tells the watchdog that it goes on.
  markProgress(w);
  return !w.verdicts->backlogFull();
}

void PacketDispatcher::wake() {
  Mutex::Holder hold(m_closeCondition);
  // Under the lock, so the descriptor cannot be closed (and its number reused)
  // between the test and the write. Nothing reads the counter, so it wakes
  // every loop and keeps them awake until they end.
  if (!m_closed && m_wakeFD >= 0) {
    uint64_t one = 1;
    if (write(m_wakeFD, &one, sizeof one) < 0) {
      // Only possible when the counter is full: the loops are awake anyway.
    }
  }
}

void PacketDispatcher::stop() {
  m_stop = true;
  wake();
  Mutex::Holder hold(m_closeCondition);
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
    size_t unsent = 0;
    for (auto& w : m_workers) {
      if (w->verdicts) {
        w->verdicts->flush();
        unsent += w->verdicts->pendingVerdicts();
      }
    }
    if (m_setup) m_setup->flush();
    for (PacketQueue* queue : queues) {
      delete queue;
      if (m_setup) m_setup->flush();
    }
    if (m_setup) unsent += m_setup->pendingVerdicts();
    if (unsent > 0) {
      // Already counted as verdict errors when their sends failed.
      try {
        logMessage("PacketDispatcher::close : %zu verdicts never sent; the kernel dropped their packets", unsent);
      } catch (...) {
      }
    }
    if (m_nfqHandle != nullptr) {
      nfq_close(m_nfqHandle);  // closes the socket too
      m_nfqHandle = nullptr;
      m_nfqFD = -1;
    }
    m_queues.clear();
  }
  Mutex::Holder hold(m_closeCondition);
  if (m_wakeFD >= 0) {
    ::close(m_wakeFD);
    m_wakeFD = -1;
  }
  m_closed = true;
  m_closeCondition.broadcast();
}

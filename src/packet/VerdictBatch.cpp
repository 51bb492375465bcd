#include "VerdictBatch.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <new>

extern "C" {
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "Counters.h"
#include "LORV.h"

VerdictBatch::VerdictBatch(int fd, size_t capacity)
    : m_fd(fd),
      m_capacity(capacity),
      m_buf(new char[capacity]),
      m_used(0),
      m_count(0),
      m_send(&::sendmsg),
      m_verdictsNotSent(0),
      m_sendFailures(0) {}

VerdictBatch::~VerdictBatch() {}

size_t VerdictBatch::messageSize(uint32_t payloadLen) {
  size_t size = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct nfgenmsg)) + MNL_ATTR_HDRLEN +
                MNL_ALIGN(sizeof(struct nfqnl_msg_verdict_hdr));
  if (payloadLen > 0) size += MNL_ATTR_HDRLEN + MNL_ALIGN(payloadLen);
  return size;
}

void VerdictBatch::add(uint16_t queueNum, uint32_t packetId, bool accept, const unsigned char* payload,
                       uint32_t payloadLen) {
  if (payload == nullptr) payloadLen = 0;
  size_t need = messageSize(payloadLen);
  if (m_used + need > m_capacity) flush();
  if (need > m_capacity) {
    // Cannot happen with the capacity the dispatcher gives; counted rather
    // than written past the buffer.
    m_verdictsNotSent.fetch_add(1, std::memory_order_relaxed);
    lorv::countOne(lorv::counters.verdictErrors);
    try {
      logMessage("PacketDispatcher::run : verdict of %zu bytes does not fit the batch", need);
    } catch (...) {
    }
    return;
  }
  struct nlmsghdr* nlh = nfq_nlmsg_put(m_buf.get() + m_used, NFQNL_MSG_VERDICT, queueNum);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(packetId), accept ? NF_ACCEPT : NF_DROP);
  if (payloadLen > 0) nfq_nlmsg_verdict_put_pkt(nlh, payload, payloadLen);
  m_used += nlh->nlmsg_len;
  ++m_count;
}

bool VerdictBatch::flush() {
  if (m_count == 0) return true;
  struct iovec iov = {m_buf.get(), m_used};
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  struct msghdr msg = {};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  int err = 0;
  static const long kRetryPauseNs[kSendAttempts] = {0, 1000000, 10000000};
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (kRetryPauseNs[attempt] > 0) {
      struct timespec pause = {0, kRetryPauseNs[attempt]};
      nanosleep(&pause, nullptr);
    }
    if (m_send(m_fd, &msg, 0) >= 0) {
      err = 0;
      break;
    }
    err = errno;
    m_sendFailures.fetch_add(1, std::memory_order_relaxed);
  }
  size_t count = m_count;
  m_used = 0;
  m_count = 0;
  if (err == 0) return true;
  // The packets stay in the kernel's queue until the queue is released,
  // which drops them.
  m_verdictsNotSent.fetch_add(count, std::memory_order_relaxed);
  lorv::countSome(lorv::counters.verdictErrors, count);
  char errbuf[512];
  try {
    logMessage("PacketDispatcher::run : sendmsg(): %s (%zu verdicts not sent)", errnoString(err, errbuf), count);
  } catch (...) {
    // Out of memory for the line: the count above still tells.
  }
  return false;
}

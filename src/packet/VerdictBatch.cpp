/*
 * Builds netlink verdict messages back to back in fixed-size chunks and hands them to the kernel
 * oldest first. add() appends to the last chunk, flush() sends from the front, and a chunk leaves
 * the deque or is reset only after its send succeeded, which keeps the order across failures.
 * Verdicts left by a failed send stay where they are, and m_delayedPending then stops add() from
 * flushing by itself, so the owner has to call flush() again.
 */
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
#include "Log.h"
#include "Text.h"

VerdictBatch::VerdictBatch(int fd, size_t capacity, size_t maxPendingVerdicts)
    : m_fd(fd),
      m_capacity(capacity),
      m_maxPending(maxPendingVerdicts),
      m_pending(0),
      m_delayedPending(0),
      m_send(&::sendmsg),
      m_verdictsDelayed(0),
      m_verdictsLost(0),
      m_sendFailures(0),
      m_failureLog("VerdictBatch::m_failureLog"),
      m_recoveryLog("VerdictBatch::m_recoveryLog") {
  // One chunk with a buffer exists from the start, since add() and flush() use back() and front()
  // without checking for an empty deque.
  m_chunks.emplace_back();
  m_chunks.back().buf.reset(new char[capacity]);
}

VerdictBatch::~VerdictBatch() {}

// Without payload this gives 16 + 4 + 4 + 8 = 32 bytes. A payload of 1501 bytes adds a 4-byte
// attribute header and is padded to 1504, which makes 1540.
size_t VerdictBatch::messageSize(uint32_t payloadLen) {
  size_t size = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct nfgenmsg)) + MNL_ATTR_HDRLEN +
                MNL_ALIGN(sizeof(struct nfqnl_msg_verdict_hdr));
  if (payloadLen > 0) size += MNL_ATTR_HDRLEN + MNL_ALIGN(payloadLen);
  return size;
}

bool VerdictBatch::backlogFull() const {
  // Chunks count with their full capacity, however little they hold: with 128 KiB chunks the byte
  // limit is reached at 256 of them.
  return pendingVerdicts() >= m_maxPending || m_chunks.size() * m_capacity >= kMaxPendingBytes;
}

// Touches neither m_pending nor the chunks; the caller decides whether a plain drop is still
// queued.
void VerdictBatch::lose(const char* why, size_t need) {
  m_verdictsLost.fetch_add(1, std::memory_order_relaxed);
  lorv::countOne(lorv::counters.verdictErrors);
  // A line per packet at most, and only on paths no peer controls.
  try {
    logMessage("PacketDispatcher::run : verdict of %zu bytes %s", need, why);
  } catch (...) {
  }
}

void VerdictBatch::add(uint16_t queueNum, uint32_t packetId, bool accept, const unsigned char* payload,
                       uint32_t payloadLen) {
  if (payload == nullptr) payloadLen = 0;
  size_t need = messageSize(payloadLen);
  if (need > m_capacity) {
    // Cannot happen with the capacity the dispatcher gives (a listener would
    // have to supply bytes larger than any IPv4 packet). Rather than write
    // past the buffer or leave the packet waiting, it is dropped; counted.
    lose("does not fit the batch, packet dropped", need);
    accept = false;
    payloadLen = 0;
    need = messageSize(0);
  }
  // After a failed flush the chunk is still full and m_delayedPending is above zero, so the next
  // check opens a new chunk.
  if (m_chunks.back().used + need > m_capacity && m_delayedPending == 0) flush();
  if (m_chunks.back().used + need > m_capacity) {
    // Kept verdicts fill the chunk in hand: the verdict goes into a new one
    // behind them.
    try {
      // The buffer is obtained before the deque grows, so a failed allocation leaves no chunk
      // without a buffer behind.
      std::unique_ptr<char[]> buf = m_spare ? std::move(m_spare) : std::unique_ptr<char[]>(new char[m_capacity]);
      m_chunks.emplace_back();
      m_chunks.back().buf = std::move(buf);
    } catch (const std::bad_alloc&) {
      lose("not kept: out of memory", need);
      return;
    }
  }
  Chunk& chunk = m_chunks.back();
  struct nlmsghdr* nlh = nfq_nlmsg_put(chunk.buf.get() + chunk.used, NFQNL_MSG_VERDICT, queueNum);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(packetId), accept ? NF_ACCEPT : NF_DROP);
  if (payloadLen > 0) nfq_nlmsg_verdict_put_pkt(nlh, payload, payloadLen);
  chunk.used += nlh->nlmsg_len;
  ++chunk.count;
  m_pending.fetch_add(1, std::memory_order_relaxed);
}

int VerdictBatch::send(const Chunk& chunk, int attempts) {
  struct iovec iov = {chunk.buf.get(), chunk.used};
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  struct msghdr msg = {};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  static const long kRetryPauseNs[kSendAttempts] = {0, 1000000, 10000000};
  int err = 0;
  for (int attempt = 0; attempt < attempts && attempt < kSendAttempts; ++attempt) {
    if (kRetryPauseNs[attempt] > 0) {
      // An interrupted sleep is not resumed; the next attempt just comes sooner.
      struct timespec pause = {0, kRetryPauseNs[attempt]};
      nanosleep(&pause, nullptr);
    }
    if (m_send(m_fd, &msg, 0) >= 0) return 0;
    err = errno;
    m_sendFailures.fetch_add(1, std::memory_order_relaxed);
  }
  return err;
}

void VerdictBatch::delayRest(int err) {
  size_t fresh = 0;
  for (Chunk& chunk : m_chunks) {
    // A kept chunk with room left still takes new verdicts. If 10 were counted before and 5 were
    // added since, only those 5 are fresh.
    fresh += chunk.count - chunk.delayed;
    chunk.delayed = chunk.count;
  }
  if (fresh == 0) return;
  m_delayedPending += fresh;
  m_verdictsDelayed.fetch_add(fresh, std::memory_order_relaxed);
  lorv::countSome(lorv::counters.verdictErrors, fresh);
  char errbuf[512];
  try {
    m_failureLog.log("PacketDispatcher::run : sendmsg(): %s (%zu verdicts not sent)", errnoString(err, errbuf), fresh);
  } catch (...) {
    // Out of memory for the line: the count above still tells.
  }
}

bool VerdictBatch::flush() {
  size_t sentDelayed = 0;
  bool done = true;
  while (m_chunks.front().count > 0) {
    Chunk& chunk = m_chunks.front();
    // A kept chunk has had its pauses; the loop tries it again soon.
    int err = send(chunk, chunk.delayed > 0 ? 1 : kSendAttempts);
    if (err != 0) {
      delayRest(err);
      done = false;
      break;
    }
    sentDelayed += chunk.delayed;
    m_delayedPending -= chunk.delayed;
    m_pending.fetch_sub(chunk.count, std::memory_order_relaxed);
    // The last chunk is emptied in place and keeps its buffer, so the deque never becomes empty.
    if (m_chunks.size() == 1) {
      chunk.used = 0;
      chunk.count = 0;
      chunk.delayed = 0;
      break;
    }
    // The reference chunk is invalid after pop_front(), so its counts are used and its buffer is
    // moved out first.
    m_spare = std::move(chunk.buf);
    m_chunks.pop_front();
  }
  if (sentDelayed > 0) {
    try {
      m_recoveryLog.log("PacketDispatcher::run : %zu delayed verdicts sent", sentDelayed);
    } catch (...) {
    }
  }
  return done;
}

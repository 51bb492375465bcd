// VerdictBatch: the verdicts of one batch of queued packets, built as
// netlink messages side by side in one buffer (libmnl with
// libnetfilter_queue's nfq_nlmsg_* builders) and handed to the kernel in one
// sendmsg. A verdict carries its own packet id and, when given, the bytes
// the packet leaves with. A send that fails is tried again; what still
// fails is logged and counted, never dropped silently.
//
// Not thread-safe: the one thread that judges the packets (the dispatcher's
// loop, or a library call made under the dispatcher's m_nfqMutex) owns it.
// The counters are atomics so that other threads may read them.
#ifndef LORV_VERDICTBATCH_H
#define LORV_VERDICTBATCH_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>

struct msghdr;

class VerdictBatch {
 public:
  // How the batch reaches the kernel; ::sendmsg unless a test puts another
  // in its place.
  typedef ssize_t (*SendFunction)(int fd, const struct msghdr* msg, int flags);

  // Attempts per batch before its verdicts are given up and counted; a
  // retry waits first (1 ms, then 10 ms), so that a moment's shortage of
  // kernel memory does not fail every attempt.
  static const int kSendAttempts = 3;

  // fd: the netlink socket of the queue handle. capacity: the bytes one
  // sendmsg may carry; one verdict with the largest IPv4 packet must fit.
  VerdictBatch(int fd, size_t capacity);
  ~VerdictBatch();

  VerdictBatch(const VerdictBatch&) = delete;
  VerdictBatch& operator=(const VerdictBatch&) = delete;

  // The room one verdict takes in the buffer.
  static size_t messageSize(uint32_t payloadLen);

  // Queues one verdict. When the buffer has no room left for it, what is
  // pending is sent first. payload == nullptr: the packet leaves as it came.
  void add(uint16_t queueNum, uint32_t packetId, bool accept, const unsigned char* payload, uint32_t payloadLen);
  // Sends every pending verdict in one sendmsg; false when they could not be
  // sent (logged and counted). The batch is empty afterwards in any case.
  bool flush();

  size_t pendingVerdicts() const { return m_count; }
  // Verdicts given up after every attempt failed.
  uint64_t verdictsNotSent() const { return m_verdictsNotSent.load(std::memory_order_relaxed); }
  // Failed sendmsg calls, retried ones included.
  uint64_t sendFailures() const { return m_sendFailures.load(std::memory_order_relaxed); }

  void setSendFunction(SendFunction send) { m_send = send; }

 private:
  const int m_fd;
  const size_t m_capacity;
  std::unique_ptr<char[]> m_buf;
  size_t m_used;
  size_t m_count;
  SendFunction m_send;
  std::atomic<uint64_t> m_verdictsNotSent;
  std::atomic<uint64_t> m_sendFailures;
};

#endif  // LORV_VERDICTBATCH_H

// VerdictBatch: the verdicts of queued packets, built as netlink messages
// side by side (libmnl with libnetfilter_queue's nfq_nlmsg_* builders) in
// chunks of at most one sendmsg each, and handed to the kernel in order. A
// verdict carries its own packet id and, when given, the bytes the packet
// leaves with.
//
// A send that fails is tried again at once (twice, after short pauses);
// verdicts that still could not be sent are kept, logged and counted, and
// every later flush tries them again first, so that they reach the kernel,
// in order and each once, as soon as it takes them: their packets wait in
// the kernel's queue meanwhile. A netlink send is all or nothing, so a
// retried chunk never gives a packet a second verdict. What is kept is
// bounded by its owner: it stops taking packets while backlogFull().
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
#include <deque>
#include <memory>

#include "RateLimiter.h"

struct msghdr;

class VerdictBatch {
 public:
  // How the batch reaches the kernel; ::sendmsg unless a test puts another
  // in its place.
  typedef ssize_t (*SendFunction)(int fd, const struct msghdr* msg, int flags);

  // Attempts for a chunk's first send; a retry waits first (1 ms, then
  // 10 ms), so that a moment's shortage of kernel memory does not delay
  // the verdicts. A chunk kept after that gets one attempt per flush.
  static constexpr int kSendAttempts = 3;
  // The backlog counts as full from this many kept verdicts (a kernel queue
  // holds at most 65 536 packets as lorv sets it up; the owner may ask for
  // fewer) or this many bytes of chunks, whichever comes first.
  static constexpr size_t kMaxPendingVerdicts = 65536;
  static constexpr size_t kMaxPendingBytes = 32u * 1024 * 1024;

  // fd: the netlink socket of the queue handle. capacity: the bytes one
  // sendmsg may carry; one verdict with the largest IPv4 packet must fit.
  VerdictBatch(int fd, size_t capacity, size_t maxPendingVerdicts = kMaxPendingVerdicts);
  ~VerdictBatch();

  VerdictBatch(const VerdictBatch&) = delete;
  VerdictBatch& operator=(const VerdictBatch&) = delete;

  // The room one verdict takes in a chunk.
  static size_t messageSize(uint32_t payloadLen);

  // Queues one verdict behind every other pending one. When the chunk in
  // hand has no room left and nothing is kept from failed sends, what is
  // pending is sent first. payload == nullptr: the packet leaves as it came.
  void add(uint16_t queueNum, uint32_t packetId, bool accept, const unsigned char* payload, uint32_t payloadLen);
  // Sends the pending verdicts in order, one sendmsg per chunk, up to the
  // first chunk that cannot be sent; that one and the rest are kept for the
  // next flush. True when nothing is left pending.
  bool flush();

  // Verdicts not yet sent: the batch in hand and those kept from failed
  // sends.
  size_t pendingVerdicts() const { return m_pending.load(std::memory_order_relaxed); }
  // Some verdict is kept from a failed send: the owner should flush again
  // soon even when no packet arrives.
  bool hasDelayed() const { return m_delayedPending > 0; }
  // The owner must not take further packets until a flush succeeds.
  bool backlogFull() const;
  // Verdicts whose send failed every attempt, each counted once however
  // often it is tried again.
  uint64_t verdictsDelayed() const { return m_verdictsDelayed.load(std::memory_order_relaxed); }
  // Verdicts that could not be kept as judged: too large for a chunk (sent
  // as a drop without bytes), or no memory for a chunk (their packets stay
  // in the kernel's queue until it is released).
  uint64_t verdictsLost() const { return m_verdictsLost.load(std::memory_order_relaxed); }
  // Failed sendmsg calls, retried ones included.
  uint64_t sendFailures() const { return m_sendFailures.load(std::memory_order_relaxed); }

  void setSendFunction(SendFunction send) { m_send = send; }

 private:
  struct Chunk {
    std::unique_ptr<char[]> buf;
    size_t used = 0;
    size_t count = 0;
    // Of count, the verdicts already counted as delayed.
    size_t delayed = 0;
  };

  // errno of the last attempt, 0 when the chunk was sent.
  int send(const Chunk& chunk, int attempts);
  // Counts and logs the pending verdicts that were not yet counted as
  // delayed.
  void delayRest(int err);
  void lose(const char* why, size_t need);

  const int m_fd;
  const size_t m_capacity;
  const size_t m_maxPending;
  // Oldest first; the last one is being filled. Never empty.
  std::deque<Chunk> m_chunks;
  // A sent chunk's buffer, kept for the next chunk needed.
  std::unique_ptr<char[]> m_spare;
  std::atomic<size_t> m_pending;
  size_t m_delayedPending;
  SendFunction m_send;
  std::atomic<uint64_t> m_verdictsDelayed;
  std::atomic<uint64_t> m_verdictsLost;
  std::atomic<uint64_t> m_sendFailures;
  // A failure that lasts fails every batch; a line a second tells.
  LimitedLog m_failureLog;
  LimitedLog m_recoveryLog;
};

#endif  // LORV_VERDICTBATCH_H

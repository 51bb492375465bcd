// The packet layer between the kernel's NFQUEUE mechanism and the
// application: PacketDispatcher owns the library handle (libnetfilter_queue,
// used to bind and release queues), its netlink socket and the receive
// loops; PacketQueue is one bound queue number with its listener;
// PacketQueueListener is what the application implements to judge packets;
// PacketQueueError is the one exception of this layer. IPv4 only.
//
// The dispatcher runs Settings::workers receive loops on the one socket,
// each with its own receive buffers and verdict batch. A loop waits in
// select (woken at once by stop(), and every 2 seconds or, while verdicts
// wait to be sent again, every kVerdictRetryMs), then takes whatever the
// socket holds in batches of up to kBatchSize messages, reads each message
// itself (parseQueuedPacket, over libmnl), judges the batch and sends all
// its verdicts in one sendmsg before it receives again. The kernel takes a
// verdict from any thread of the socket that holds the queue, and most of
// a verdict's cost is the kernel's (the packet goes on its way inside the
// sendmsg), so two loops answer a full queue about a third faster than one.
// Packets of one batch keep their order; batches of different loops may
// pass each other, as datagrams may.
//
// Threads and locks: run() is the first loop and starts and joins the
// others; every listener call happens on one of the loops; stop() comes
// from another thread. addQueue() comes before run(): binding a queue waits
// for the kernel's acknowledgement on the socket that the loops read
// without a lock, so a running loop could take that acknowledgement away.
// m_nfqMutex serialises the library calls that bind or release queues, and
// the packets the library hands over meanwhile, which go into m_setup's
// verdict batch; m_queueSetMutex guards the queue set. Where both are held,
// m_nfqMutex is taken first. A loop's own batch is its alone. The queues a
// loop looks packets up in are copied into m_queues before the loops start
// and left alone until they have ended. m_closeCondition guards m_closed.
// m_stop is an atomic flag read by the loops without a lock. The listener
// is called from every loop at once and must be safe for that; it must not
// call addQueue() or stop() on its own dispatcher.
//
// Every packet handed over gets exactly one verdict, whatever the listener
// does: one that throws gets its packet dropped and the loop goes on. The
// bytes that go back with a verdict are the whole packet, never a shortened
// copy. A verdict the kernel could not be given is logged, counted and sent
// again until the kernel takes it; while too many wait, that loop takes no
// further packet off the socket.
#ifndef LORV_PACKETQUEUE_H
#define LORV_PACKETQUEUE_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Mutex.h"
#include "ProgressMark.h"
#include "RateLimiter.h"
#include "Thread.h"
#include "VerdictBatch.h"

struct nfq_handle;
struct nfq_q_handle;
struct nfq_data;
struct nfgenmsg;

class PacketQueueError : public std::exception {
 public:
  PacketQueueError(const std::string& method, const std::string& message);
  ~PacketQueueError() override;

  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

class PacketQueueListener {
 public:
  virtual ~PacketQueueListener();
  // Judges one packet: true accepts it, false drops it. The bytes may be
  // changed in place, or *payload and *payloadLen pointed at another packet;
  // an accepted packet leaves as the two describe it on return. (A copy the
  // kernel had to cut short leaves as it came unless it was replaced.)
  virtual bool onPacket(unsigned char** payload, int* payloadLen) = 0;
  // After the last packet of a batch, before its verdicts leave, on the
  // thread that judged it: where a listener that counts per thread makes
  // its counts visible.
  virtual void onBatchEnd();
  // On each receive loop's thread before it judges its first packet: loop
  // is its number, from 0, fixed for its run. A listener that keeps
  // something per loop picks its part here.
  virtual void onLoopStart(unsigned loop);
};

// One queued packet as a netlink message of the queue carries it. The
// payload points into the message.
struct QueuedPacket {
  uint16_t queueNum = 0;
  uint32_t id = 0;
  unsigned char* payload = nullptr;  // nullptr and len -1 without one
  int len = -1;
};

// Reads a packet message of the queue (NFQNL_MSG_PACKET) of msgLen bytes
// (one nlmsghdr and its attributes); false for any other message, a cut or
// malformed one, or one without the packet header (whose packet cannot be
// answered).
bool parseQueuedPacket(unsigned char* msg, size_t msgLen, QueuedPacket& out);

// Whether a captured IPv4 packet of capturedLen bytes holds the whole packet
// (its IPv4 total length is not larger than what was captured). A copy that
// fails this must not be sent back with a verdict: the kernel would cut the
// packet to the copy's length.
bool packetCapturedWhole(const unsigned char* packet, int capturedLen);

// The bytes that travel back with a verdict: the listener's buffer when it is
// the whole packet or a packet the listener supplied itself (another buffer
// or length), otherwise none, so the packet leaves as it came.
bool verdictCarriesPayload(const unsigned char* captured, int capturedLen, bool capturedWhole,
                           const unsigned char* payload, int payloadLen);

class PacketDispatcher;

class PacketQueue {
 public:
  // The bytes the kernel copies per packet: the largest IPv4 packet, so that
  // no packet reaches the listener (or leaves with its verdict) cut short.
  // The kernel clamps this to what fits one netlink attribute.
  static constexpr uint32_t kCopyRange = 0xFFFF;

  PacketQueue(int queueNum, PacketQueueListener* listener);
  virtual ~PacketQueue();

  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  int queueNum() const { return m_queueNum; }

 private:
  friend class PacketDispatcher;

  // Binds the queue through the dispatcher's library handle (m_nfqMutex held
  // by the caller).
  void createQueueHandle(PacketDispatcher* dispatcher);
  static int callback_stub(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* data) noexcept;
  // Judges one packet and adds its verdict to batch.
  void judge(VerdictBatch& batch, uint32_t id, unsigned char* captured, int capturedLen) noexcept;
  // The listener's onBatchEnd(); what it throws is dropped.
  void batchEnded() noexcept;
  // The listener's onLoopStart(); what it throws is dropped.
  void loopStarted(unsigned loop) noexcept;
  // The listener's answer; false (logged) when it throws.
  bool callListener(unsigned char** payload, int* len) noexcept;

  PacketQueueListener* const m_listener;
  const int m_queueNum;
  nfq_q_handle* m_queueHandle;
  PacketDispatcher* m_dispatcher;
};

class PacketDispatcher {
 public:
  // How the queues and the socket absorb bursts. Zero leaves the kernel's
  // default in place.
  struct Settings {
    // Packets the kernel keeps waiting per queue before it drops (or, with
    // no room, rejects) further ones (nfq_set_queue_maxlen).
    uint32_t queueMaxLen = 0;
    // Receive buffer of the netlink socket in bytes (nfnl_rcvbufsiz); a full
    // one makes the kernel drop messages and recv() report ENOBUFS.
    uint32_t socketRcvBuf = 0;
    // Verdicts kept from failed sends after which no further packet is
    // taken off the socket (VerdictBatch::kMaxPendingVerdicts when 0).
    uint32_t maxDelayedVerdicts = 0;
    // Receive loops on the socket (1 when 0).
    uint32_t workers = 0;
    // Each loop asks for the lowest real-time priority (ThreadPriority.h)
    // and runs at its former policy when refused.
    bool realTime = false;
  };

  // Messages taken off the socket, and verdicts sent, per call.
  static const int kBatchSize = 64;
  // The bytes of verdicts one sendmsg carries at most: a batch of ordinary
  // requests, or one verdict with the largest packet, fits.
  static const size_t kVerdictBytes = 128 * 1024;
  // How soon verdicts kept from a failed send are tried again when no
  // packet comes to wake the loop.
  static constexpr long kVerdictRetryMs = 100;

  // maxPacketSize: each receive buffer, the largest netlink message taken
  // in one receive. Throws PacketQueueError when the handle cannot be made.
  explicit PacketDispatcher(int maxPacketSize);
  PacketDispatcher(int maxPacketSize, const Settings& settings);
  virtual ~PacketDispatcher();

  PacketDispatcher(const PacketDispatcher&) = delete;
  PacketDispatcher& operator=(const PacketDispatcher&) = delete;

  // Binds the queue and takes ownership of it; on a PacketQueueError the
  // queue is not bound and stays the caller's. Before run() only.
  void addQueue(PacketQueue* queue);
  // The receive loop; returns once it has ended and the dispatcher is
  // closed, also when it throws.
  void run();
  // Releases the queues and the handle, as the end of run() does: for a
  // loop that never ran. Idempotent.
  void close();
  // Asks the loop to end and waits until the dispatcher is closed. Only while
  // run() is running, about to run or after it has run.
  void stop();
  bool isClosed();

  const Settings& settings() const { return m_settings; }
  // The receive buffer the kernel granted the socket (0 before the handle).
  uint32_t socketRcvBuf() const { return m_grantedRcvBuf; }

  // Verdicts whose send failed every attempt (kept and sent again), and
  // those waiting to be sent now, of every loop.
  uint64_t verdictsDelayed() const;
  size_t verdictsPending() const;

  // Replaces the call that hands verdicts to the kernel (tests use it to
  // make sends fail). Before run() only.
  void setVerdictSendFunction(VerdictBatch::SendFunction send);
  // The mark the loops keep for the watchdog (ProgressMark.h): each batch
  // judged and sent, each wait with nothing kept to send again, as the
  // slowest loop that runs has made them. Before run() only; the mark must
  // outlive the loops.
  void setProgressMark(ProgressMark* mark) { m_progress = mark; }

 private:
  friend class PacketQueue;

  // What one receive loop owns: kBatchSize receive buffers of m_bufsiz
  // bytes with their descriptors, and its verdict batch.
  struct Worker {
    std::unique_ptr<unsigned char[]> buf;
    std::vector<iovec> iov;
    std::vector<mmsghdr> msgs;
    std::unique_ptr<VerdictBatch> verdicts;
    std::atomic<int64_t> lastProgressMs{0};  // 0 until the loop runs
    Thread thread{"PacketDispatcher"};  // for every loop but the first, which is run()'s
  };

  void init();
  // One receive loop, until a stop or a failure of the socket.
  void loop(Worker& w);
  // The loop under a catch: what escapes it stops every loop.
  void loopOrStop(Worker& w) noexcept;
  // Takes batches off the socket until it is empty (or a stop is asked
  // for), judging each and sending its verdicts before the next.
  void drain(Worker& w, char* errbuf);
  // Judges the n received messages into w's verdict batch and sends the
  // batch; false when the verdicts kept from failed sends leave no room for
  // another batch.
  bool judgeBatch(Worker& w, int n);
  PacketQueue* queueFor(uint16_t queueNum) const;
  // Marks w's progress, and the dispatcher's mark (setProgressMark) with
  // the oldest progress of all loops that run.
  void markProgress(Worker& w);
  void wake();
  nfq_handle* handle() { return m_nfqHandle; }

  std::set<PacketQueue*> m_queueSet GUARDED_BY(m_queueSetMutex);
  Mutex m_queueSetMutex ACQUIRED_AFTER(m_nfqMutex);
  Mutex m_nfqMutex;
  ConditionVar m_closeCondition;
  std::atomic<bool> m_stop;
  bool m_closed GUARDED_BY(m_closeCondition);
  nfq_handle* m_nfqHandle;
  const int m_bufsiz;
  std::vector<std::unique_ptr<Worker>> m_workers;  // made by init(), never changed after
  // Filled by the library's callback while it binds or releases a queue
  // (m_nfqMutex held).
  std::unique_ptr<VerdictBatch> m_setup;
  // The bound queues, for the loops (see the locking rule).
  std::vector<PacketQueue*> m_queues;
  LimitedLog m_overrunLog;
  LimitedLog m_messageLog;
  int m_nfqFD;
  // eventfd written by stop() to end the select wait of every loop (guarded
  // by m_closeCondition's lock against close()).
  int m_wakeFD;
  const Settings m_settings;
  uint32_t m_grantedRcvBuf;
  ProgressMark* m_progress = nullptr;  // set before run(), then only read
};

#endif  // LORV_PACKETQUEUE_H

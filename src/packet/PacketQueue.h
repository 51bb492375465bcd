// The packet layer between the kernel's NFQUEUE mechanism (through
// libnetfilter_queue) and the application: PacketDispatcher owns the library
// handle, its netlink socket, the receive buffers, the verdict batch and the
// receive loop; PacketQueue is one bound queue number with its listener;
// PacketQueueListener is what the application implements to judge packets;
// PacketQueueError is the one exception of this layer. IPv4 only.
//
// The loop waits in select (woken at once by stop(), and every 2 seconds or,
// while verdicts wait to be sent again, every kVerdictRetryMs), then takes
// whatever the socket holds in batches of up to kBatchSize messages, judges
// each batch and sends all its verdicts in one sendmsg before it receives
// again.
//
// Threads and locks: run() and with it every callback and listener call
// happen on one loop thread; stop() comes from another thread. addQueue()
// comes before run(): binding a queue waits for the kernel's acknowledgement
// on the socket that the loop reads without a lock, so a running loop could
// take that acknowledgement away. m_nfqMutex serialises the library calls
// that bind or release queues and that process received messages, and with
// them the verdict batch; m_queueSetMutex guards the queue set. Where both
// are held, m_nfqMutex is taken first. m_closeCondition guards m_closed.
// m_stop is an atomic flag read by the loop without a lock. A listener runs
// with m_nfqMutex held and must not call addQueue() or stop() on its own
// dispatcher.
//
// Every packet handed to the callback gets exactly one verdict, whatever the
// listener does: one that throws gets its packet dropped and the loop goes
// on. The bytes that go back with a verdict are the whole packet, never a
// shortened copy. A verdict the kernel could not be given is logged,
// counted and sent again until the kernel takes it; while too many wait,
// no further packet is taken off the socket.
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
};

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
  // those waiting to be sent now.
  uint64_t verdictsDelayed() const { return m_verdicts ? m_verdicts->verdictsDelayed() : 0; }
  size_t verdictsPending() const { return m_verdicts ? m_verdicts->pendingVerdicts() : 0; }

  // Replaces the call that hands verdicts to the kernel (tests use it to
  // make sends fail). Before run() only.
  void setVerdictSendFunction(VerdictBatch::SendFunction send);
  // The mark the loop keeps for the watchdog (ProgressMark.h): each batch
  // judged and sent, each wait with nothing kept to send again. Before
  // run() only; the mark must outlive the loop.
  void setProgressMark(ProgressMark* mark) { m_progress = mark; }

 private:
  friend class PacketQueue;

  void init();
  // Takes batches off the socket until it is empty (or a stop is asked
  // for), judging each and sending its verdicts before the next.
  void drain(char* errbuf);
  // Hands the n received messages to the library, whose callback judges
  // each packet into the verdict batch, and sends the batch; false when the
  // verdicts kept from failed sends leave no room for another batch.
  bool judgeBatch(int n);
  nfq_handle* handle() { return m_nfqHandle; }

  std::set<PacketQueue*> m_queueSet;
  Mutex m_queueSetMutex;
  Mutex m_nfqMutex;
  ConditionVar m_closeCondition;
  std::atomic<bool> m_stop;
  bool m_closed;
  nfq_handle* m_nfqHandle;
  const int m_bufsiz;
  // kBatchSize receive buffers of m_bufsiz bytes, with their descriptors.
  std::unique_ptr<unsigned char[]> m_buf;
  std::vector<iovec> m_iov;
  std::vector<mmsghdr> m_msgs;
  // Filled by the callback, sent after each batch (m_nfqMutex held).
  std::unique_ptr<VerdictBatch> m_verdicts;
  LimitedLog m_overrunLog;
  int m_nfqFD;
  // eventfd written by stop() to end the select wait (guarded by
  // m_closeCondition's lock against close()).
  int m_wakeFD;
  const Settings m_settings;
  uint32_t m_grantedRcvBuf;
  ProgressMark* m_progress = nullptr;  // loop thread only, once run() began
};

#endif  // LORV_PACKETQUEUE_H

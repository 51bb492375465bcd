// DHCPWatcher: the listener of the NFQUEUE queue that the firewall fills
// with DHCP/BOOTP requests. It reads the client hardware address out of each
// request, looks it up in the allow-list and answers accept or drop (inverted
// with --reverse), writing the matching entry's tag into the BOOTP header of
// a request it lets through. It owns the packet dispatcher and runs its
// receive loop on a thread of its own, which it joins; a loop that ends
// without stop() (the queue lost, or something escaped it) is reported as a
// service stopped by itself. The loop's progress, requests judged and idle
// waits, is what the watchdog asks of it (progress()).
//
// Threads and locks: start(), join() and the destructor run on the owner's
// thread, stop() on any; run() on the watcher thread, whose dispatcher
// starts its further receive loops; onPacket(), decodePacket() and
// writeTag() on any of the loops at once, and share nothing but the
// allow-list, the counters and the limited log lines. m_dispMutex guards
// m_dispatcher; stop() holds it only to ask the loop to end, and the watcher
// thread takes it only after its loop has closed, so the two never wait on
// each other. The allow-list is only read, through HashManager::lookup, which takes no lock and never waits.
// Each receive loop records who asked in a table of askers of its own
// (onLoopStart), which it alone writes.
#ifndef LORV_DHCPWATCHER_H
#define LORV_DHCPWATCHER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "AskerTable.h"
#include "HashManager.h"
#include "HwAddrHash.h"
#include "Mutex.h"
#include "PacketQueue.h"
#include "ProgressMark.h"
#include "RateLimiter.h"
#include "Service.h"
#include "Thread.h"

class DHCPWatcher : public PacketQueueListener, public Service {
 public:
  // Offsets from the start of the UDP header (the IPv4 header length on).
  static const int kDstPortOffset = 2;
  static const int kUdpLengthOffset = 4;
  static const int kChecksumOffset = 6;
  static const int kChaddrOffset = 8 + 28;    // BOOTP chaddr
  static const int kSnameOffset = 8 + 44;     // BOOTP sname, first byte cleared
  static const int kTagOffset = kSnameOffset + 1;
  static const int kTagField = 32;            // tag characters and zero fill
  // What a request must hold past its IPv4 header: the UDP header and the
  // BOOTP header up into its file field, covering every byte read or written.
  static const int kMinDatagramLen = 236;
  static const int kBootpServerPort = 67;

  // One netlink message holding the largest IPv4 packet with room for the
  // netlink and queue headers around it.
  static const int kReceiveBufferSize = 65536 + 4096;

  // Room for bursts of requests: many packets may wait in the kernel queue,
  // and the socket buffer holds several megabytes of queued messages.
  static PacketDispatcher::Settings defaultDispatcherSettings();

  // askers, if given, records who asked (AskerTable.h): it needs a table
  // per receive loop (settings.workers), and must outlive the watcher.
  DHCPWatcher(HashManager& hashmgr, int queueNum, bool reverse,
              const PacketDispatcher::Settings& settings = defaultDispatcherSettings(),
              AskerTables* askers = nullptr);
  // Stops the service and joins the watcher thread.
  ~DHCPWatcher() override;

  DHCPWatcher(const DHCPWatcher&) = delete;
  DHCPWatcher& operator=(const DHCPWatcher&) = delete;

  const char* name() const override { return "DHCPWatcher"; }
  // Binds the queue and starts the watcher thread; false when either fails.
  bool start() override;
  // Asks the packet loop, if one runs, to end; logs "DHCPWatcher stopped".
  void stop() override;
  // Returns once the packet loop has closed the queue.
  void join() override;
  // The packet loop's progress: requests judged, or waits with nothing to do.
  bool progress(PartProgress& out) const override;

  // True, with the client address in ha, for a decodable IPv4 UDP datagram
  // to the BOOTP server port holding a whole BOOTP header: IPv4 version 4,
  // not a later fragment, and a UDP length and captured length that both
  // cover the BOOTP header.
  bool decodePacket(const unsigned char* data, int len, HwAddr& ha);
  // Accept (true) or drop; writes the tag of a listed entry into an accepted
  // request. A request whose entry has a tag but which the kernel handed
  // over cut short (too long for one copy) cannot carry the tag: dropped.
  // Called from every receive loop at once. Its counts reach lorv's
  // counters when the batch ends (onBatchEnd, on the same thread).
  bool onPacket(unsigned char** payload, int* payloadLen) override;
  void onBatchEnd() override;
  // Picks the loop's table of askers; a loop without one records nothing.
  // A call of onPacket() outside a receive loop (while the queue is bound,
  // or a test's) writes loop 0's table, so only one such thread may call it
  // at a time, and never while the loops run.
  void onLoopStart(unsigned loop) override;

 protected:
  void run();

 private:
  // The verdict for the decoded client address ha, which the lookup turns
  // into the matching entry; writes the entry's tag into an accepted
  // request. now stamps the deciding entry.
  bool judge(HwAddr& ha, unsigned char** payload, int* payloadLen, uint32_t now);
  // Clears the UDP checksum and BOOTP sname byte 0 and writes the tag with
  // zero fill into sname bytes 1 to 32; the packet keeps its length.
  void writeTag(unsigned char* data, int len, const char* tag);

  std::unique_ptr<PacketDispatcher> m_dispatcher GUARDED_BY(m_dispMutex);
  HashManager& m_hashmgr;
  const int m_queueNum;
  const bool m_reverse;
  const PacketDispatcher::Settings m_settings;
  AskerTables* const m_askers;  // nullptr: not recorded
  Mutex m_dispMutex;
  std::atomic<bool> m_stopAsked{false};
  // Any host on the segment can send undecodable requests, and a listed
  // one requests too long to be tagged.
  LimitedLog m_malformedLog;
  LimitedLog m_untaggableLog;
  ProgressMark m_progress;  // kept by the packet loop
  Thread m_thread{"DHCPWatcher"};  // last: joined before the members it uses go
};

#endif  // LORV_DHCPWATCHER_H

// The packet layer against the kernel's queue: each kernel test runs in a
// network namespace of its own, where an iptables-nft rule queues UDP sent
// from a local socket, and a second socket shows what the verdict let
// through.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
}
#include <condition_variable>
#include <set>

#include "DHCPWatcher.h"
#include "HashManager.h"
#include "HwAddrHash.h"
#include "KernelQueueTest.h"
#include "PacketQueue.h"
#include "ThreadState.h"
#include "UdpSocket.h"

namespace {

typedef std::vector<unsigned char> Bytes;
using Clock = std::chrono::steady_clock;

// The kernel keeps a copy range within one netlink attribute.
const int kKernelCopyMax = 0xFFFF - 4;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>('a' + i % 26);
  return b;
}

// What the listener sees and does, per packet; the UDP payload starts 28
// bytes in (these packets carry no IPv4 options).
class TestListener : public PacketQueueListener {
 public:
  enum Action { ACCEPT, UPPERCASE_AND_ACCEPT, DROP_IF_MARKED, THROW_IF_MARKED };
  explicit TestListener(Action action) : m_action(action) {}

  bool onPacket(unsigned char** payload, int* len) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lengths.push_back(*len);
    }
    ++m_calls;
    unsigned char* udpData = *payload + 28;
    int dataLen = *len - 28;
    switch (m_action) {
      case ACCEPT:
        return true;
      case UPPERCASE_AND_ACCEPT:
        // A change in place, with the UDP checksum cleared as a changed
        // datagram needs.
        for (int i = 0; i < dataLen; ++i)
          if (udpData[i] >= 'a' && udpData[i] <= 'z') udpData[i] = static_cast<unsigned char>(udpData[i] - 32);
        (*payload)[26] = 0;
        (*payload)[27] = 0;
        return true;
      case DROP_IF_MARKED:
        // Changes the bytes in any case: a drop must still be a drop.
        (*payload)[26] = 0;
        (*payload)[27] = 0;
        if (dataLen > 0) udpData[dataLen - 1] = '!';
        return udpData[0] != 'D';
      case THROW_IF_MARKED:
        // 'S' throws a standard exception, 'O' anything else; the rest pass.
        if (dataLen > 0 && udpData[0] == 'S') throw std::runtime_error("listener failure");
        if (dataLen > 0 && udpData[0] == 'O') throw 42;
        return true;
    }
    return false;
  }

  int calls() const { return m_calls; }
  std::vector<int> lengths() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lengths;
  }

 private:
  const Action m_action;
  std::atomic<int> m_calls{0};
  std::mutex m_mutex;
  std::vector<int> m_lengths;
};

// Runs a dispatcher's loop on a thread of its own; stops and joins it at the
// end unless the loop has ended by itself.
class Loop {
 public:
  explicit Loop(PacketDispatcher& d) : m_d(d), m_thread([this] {
    m_tid = currentTid();
    m_d.run();
    m_done = true;
  }) {}
  ~Loop() {
    if (!m_done) m_d.stop();
    m_thread.join();
  }
  bool endsWithin(int seconds) { return waitUntil([this] { return m_done.load(); }, seconds * 1000); }
  bool done() const { return m_done; }
  pthread_t handle() { return m_thread.native_handle(); }
  // The loop thread's id, once it has noted it (0 if it never did in 5 s).
  pid_t tid() const {
    waitUntil([this] { return m_tid != 0; });
    return m_tid;
  }
  // True once the loop sleeps in its wait for packets, wake-ups and retries.
  bool waitAsleep() {
    return waitUntil([this] { return m_tid != 0; }) && waitBlockedIn(m_tid, {SYS_select, SYS_pselect6});
  }

 private:
  PacketDispatcher& m_d;
  std::atomic<bool> m_done{false};
  std::atomic<pid_t> m_tid{0};
  std::thread m_thread;
};

// ---------------------------------------------------------------------------
// Without the kernel

TEST(PacketQueueError, TextNamesMethodAndMessage) {
  PacketQueueError e("PacketDispatcher", "Could not create NFQ handle");
  EXPECT_STREQ(e.what(), "error occured in method PacketDispatcher: Could not create NFQ handle");
  PacketQueueError copy = e;
  EXPECT_STREQ(copy.what(), e.what());
  EXPECT_NE(copy.what(), e.what()) << "a copy holds its own text";
}

TEST(PacketQueue, ConstructorRefusesNullListenerFirstThenTheRange) {
  TestListener l(TestListener::ACCEPT);
  struct Case {
    int num;
    PacketQueueListener* listener;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0, nullptr, "error occured in method PacketQueue: Listener parameter cannot be null"},
      {65536, nullptr, "error occured in method PacketQueue: Listener parameter cannot be null"},
      {65536, &l, "error occured in method PacketQueue: queueNum parameter out of range"},
      {-1, &l, "error occured in method PacketQueue: queueNum parameter out of range"},
      {-65536, &l, "error occured in method PacketQueue: queueNum parameter out of range"},
      {0, &l, nullptr},
      {65535, &l, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num);
    // Nothing is bound by construction, so this needs no privilege.
    try {
      PacketQueue q(c.num, c.listener);
      EXPECT_EQ(c.error, nullptr) << "accepted";
      EXPECT_EQ(q.queueNum(), c.num);
    } catch (const PacketQueueError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// A packet message as the kernel sends it, built with libmnl, varied per
// case: what parseQueuedPacket reads out of it, or that it refuses it.
TEST(QueuedPacketMessage, ReadsIdQueueAndPayloadAndRefusesEverythingElse) {
  enum Change { NONE, NO_PAYLOAD, NO_HEADER, SHORT_HEADER, VERDICT_TYPE, CUT_SHORT, ERROR_MESSAGE, ATTR_PAST_END };
  struct Case {
    const char* what;
    Change change;
    bool ok;
  } cases[] = {
      {"whole", NONE, true},
      {"without a payload", NO_PAYLOAD, true},
      {"without the packet header", NO_HEADER, false},
      {"packet header of 2 bytes", SHORT_HEADER, false},
      {"a verdict, not a packet", VERDICT_TYPE, false},
      {"cut short by the receive", CUT_SHORT, false},
      {"an error report", ERROR_MESSAGE, false},
      // The packet still has its id, so it gets a verdict; its bytes are
      // not trusted.
      {"a payload running past the message", ATTR_PAST_END, true},
  };
  const Bytes packet = pattern(40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(8) unsigned char buf[512] = {};
    struct nlmsghdr* nlh =
        nfq_nlmsg_put(reinterpret_cast<char*>(buf), c.change == VERDICT_TYPE ? NFQNL_MSG_VERDICT : NFQNL_MSG_PACKET, 513);
    struct nfqnl_msg_packet_hdr ph = {};
    ph.packet_id = htonl(0x01020304);
    if (c.change != NO_HEADER) mnl_attr_put(nlh, NFQA_PACKET_HDR, c.change == SHORT_HEADER ? 2 : sizeof ph, &ph);
    if (c.change != NO_PAYLOAD) mnl_attr_put(nlh, NFQA_PAYLOAD, packet.size(), packet.data());
    size_t len = nlh->nlmsg_len;
    if (c.change == CUT_SHORT) len -= 8;
    if (c.change == ERROR_MESSAGE) nlh->nlmsg_type = NLMSG_ERROR;
    if (c.change == ATTR_PAST_END) {
      // The payload attribute's length claims more than the message holds.
      struct nlattr* last = reinterpret_cast<struct nlattr*>(buf + nlh->nlmsg_len - MNL_ALIGN(MNL_ATTR_HDRLEN + packet.size()));
      last->nla_len = static_cast<uint16_t>(last->nla_len + 64);
    }
    QueuedPacket p;
    ASSERT_EQ(parseQueuedPacket(buf, len, p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.queueNum, 513);
    EXPECT_EQ(p.id, 0x01020304u);
    if (c.change == NO_PAYLOAD || c.change == ATTR_PAST_END) {
      EXPECT_EQ(p.payload, nullptr);
      EXPECT_EQ(p.len, -1);
    } else {
      ASSERT_EQ(p.len, 40);
      EXPECT_EQ(Bytes(p.payload, p.payload + p.len), packet);
      EXPECT_GT(p.payload, buf) << "the payload is read in place";
      EXPECT_LT(p.payload, buf + len);
    }
  }
  QueuedPacket p;
  EXPECT_FALSE(parseQueuedPacket(nullptr, 64, p));
  unsigned char tiny[8] = {};
  EXPECT_FALSE(parseQueuedPacket(tiny, sizeof tiny, p));
}

TEST(PacketCapture, WholeOrCutByTheIPv4TotalLength) {
  Bytes p(40, 0);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = 40;
  EXPECT_TRUE(packetCapturedWhole(p.data(), 40));
  EXPECT_FALSE(packetCapturedWhole(p.data(), 39));
  p[2] = 0xFF;
  p[3] = 0xFF;  // 65535 bytes, of which the kernel copies at most 65531
  EXPECT_FALSE(packetCapturedWhole(p.data(), kKernelCopyMax));
  EXPECT_TRUE(packetCapturedWhole(p.data(), 65535));
  p[0] = 0x60;  // not IPv4: nothing to judge by
  EXPECT_TRUE(packetCapturedWhole(p.data(), 39));
  EXPECT_TRUE(packetCapturedWhole(p.data(), 2));
  EXPECT_TRUE(packetCapturedWhole(nullptr, -1));

  // A cut copy goes back only when the listener replaced it.
  unsigned char other[4];
  EXPECT_TRUE(verdictCarriesPayload(p.data(), 40, true, p.data(), 40));
  EXPECT_FALSE(verdictCarriesPayload(p.data(), 40, false, p.data(), 40));
  EXPECT_TRUE(verdictCarriesPayload(p.data(), 40, false, other, 4));
  EXPECT_TRUE(verdictCarriesPayload(p.data(), 40, false, p.data(), 20));
  EXPECT_FALSE(verdictCarriesPayload(p.data(), 40, true, nullptr, 40));
  EXPECT_FALSE(verdictCarriesPayload(p.data(), 40, true, p.data(), -1));
}

// ---------------------------------------------------------------------------
// With the kernel

TEST_F(KernelQueueTest, SecondBindOfTheSameQueueNumberFails) {
  TestListener l(TestListener::ACCEPT);
  PacketDispatcher first(DHCPWatcher::kReceiveBufferSize);
  first.addQueue(new PacketQueue(3, &l));
  QueueState st = queueState(3);
  EXPECT_TRUE(st.bound);
  EXPECT_EQ(st.copyMode, 2u) << "whole packets are copied";
  EXPECT_EQ(st.copyRange, static_cast<unsigned>(kKernelCopyMax));

  PacketDispatcher second(DHCPWatcher::kReceiveBufferSize);
  std::unique_ptr<PacketQueue> q(new PacketQueue(3, &l));
  try {
    second.addQueue(q.get());
    q.release();
    ADD_FAILURE() << "the second bind succeeded";
  } catch (const PacketQueueError& e) {
    EXPECT_STREQ(e.what(), "error occured in method PacketQueue: Could not create NFQ queue");
  }
  // Another number binds through the same dispatcher.
  second.addQueue(new PacketQueue(4, &l));
  EXPECT_TRUE(queueState(4).bound);
}

TEST_F(KernelQueueTest, StopWithoutPacketsEndsTheLoopAndReleasesTheQueue) {
  TestListener l(TestListener::ACCEPT);
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
  d.addQueue(new PacketQueue(5, &l));
  Loop loop(d);
  // Asleep in its wait: it had its chance to end by itself and did not.
  ASSERT_TRUE(loop.waitAsleep());
  EXPECT_FALSE(loop.done());
  EXPECT_FALSE(d.isClosed());
  auto t0 = Clock::now();
  d.stop();
  double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_TRUE(d.isClosed());
  // The loop looks at the stop request after each 2-second wait; anything
  // far beyond that is a hang, not slowness.
  EXPECT_LT(waited, 5.0);
  EXPECT_TRUE(loop.endsWithin(5));
  EXPECT_FALSE(queueState(5).bound) << "closing releases the queue";
  d.stop();  // a second stop finds the dispatcher closed
}

TEST_F(KernelQueueTest, ChangedInPlaceIsWhatArrives) {
  queueUdpTo(67, 6);
  UdpSocket receiver(67), sender;
  TestListener l(TestListener::UPPERCASE_AND_ACCEPT);
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
  d.addQueue(new PacketQueue(6, &l));
  Loop loop(d);
  sender.sendTo(67, text("hello, queue"));
  std::optional<Bytes> got = receiver.receive(3000);
  ASSERT_TRUE(got) << "accepted packet did not arrive";
  EXPECT_EQ(*got, text("HELLO, QUEUE"));
  EXPECT_EQ(l.lengths(), std::vector<int>{28 + 12});
}

// A signal that interrupts the loop's wait (no SA_RESTART) neither ends the
// loop nor costs a packet: it waits again and judges what comes next.
TEST_F(KernelQueueTest, ASignalDuringTheWaitLeavesTheLoopRunning) {
  InterruptingSignal signal(SIGUSR2);
  ASSERT_TRUE(signal.installed());
  queueUdpTo(67, 17);
  UdpSocket receiver(67), sender;
  TestListener l(TestListener::UPPERCASE_AND_ACCEPT);
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
  d.addQueue(new PacketQueue(17, &l));
  Loop loop(d);
  const std::vector<long> waits{SYS_select, SYS_pselect6};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitBlockedIn(loop.tid(), waits)) << "the loop no longer waits after " << i << " signals";
    ASSERT_TRUE(signal.interrupt(loop.handle())) << "the signal was never handled";
  }
  ASSERT_TRUE(waitBlockedIn(loop.tid(), waits)) << "the loop ended on a signal";
  sender.sendTo(67, text("still judged"));
  std::optional<Bytes> got = receiver.receive(3000);
  ASSERT_TRUE(got) << "accepted packet did not arrive";
  EXPECT_EQ(*got, text("STILL JUDGED"));
}

TEST_F(KernelQueueTest, FalseDropsEvenWhenBytesChanged) {
  queueUdpTo(67, 7);
  UdpSocket receiver(67), sender;
  TestListener l(TestListener::DROP_IF_MARKED);
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
  d.addQueue(new PacketQueue(7, &l));
  Loop loop(d);
  // Verdicts keep the order: had the first been let through, it would
  // arrive first.
  sender.sendTo(67, text("Drop me"));
  sender.sendTo(67, text("keep me"));
  std::optional<Bytes> got = receiver.receive(3000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text("keep m!"));
  // Nor later: the next to arrive is one sent after both.
  sender.sendTo(67, text("last"));
  EXPECT_EQ(receiver.receive(3000), std::optional<Bytes>(text("las!")));
  EXPECT_EQ(l.calls(), 3);
}

// Packets of every size pass whole; changes beyond the first kilobyte go
// with them. A copy the kernel had to cut (the last few sizes of IPv4) goes
// back unchanged rather than shortened.
TEST_F(KernelQueueTest, LongPacketsArriveWhole) {
  queueUdpTo(67, 8);
  UdpSocket receiver(67), sender;
  TestListener l(TestListener::UPPERCASE_AND_ACCEPT);
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
  d.addQueue(new PacketQueue(8, &l));
  Loop loop(d);
  const size_t sizes[] = {996, 997, 1400, 2000, 30000, kKernelCopyMax - 28, kKernelCopyMax - 27, 65507};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Bytes sent = pattern(size);
    sender.sendTo(67, sent);
    std::optional<Bytes> got = receiver.receive(3000);
    ASSERT_TRUE(got) << "packet lost";
    ASSERT_EQ(got->size(), size) << "packet length changed";
    bool cut = size + 28 > static_cast<size_t>(kKernelCopyMax);
    Bytes expected = sent;
    if (!cut)
      for (unsigned char& c : expected) c = static_cast<unsigned char>(c - 32);
    EXPECT_TRUE(*got == expected) << (cut ? "a cut copy must not replace the packet" : "the change did not travel");
    ASSERT_FALSE(l.lengths().empty());
    EXPECT_EQ(l.lengths().back(), static_cast<int>(cut ? kKernelCopyMax : size + 28));
  }
}

// A listener that throws, whatever it throws, costs the one packet it was
// judging: the packets before and after it in the same batch get their own
// verdicts, the queue stays bound and the loop goes on. Nothing escapes into
// the library (the process would end).
TEST_F(KernelQueueTest, ThrowingListenerDropsOnlyItsPacket) {
  queueUdpTo(67, 9);
  queueUdpTo(6767, 10);
  UdpSocket receiver67(67), receiver6767(6767), sender;
  TestListener throwing(TestListener::THROW_IF_MARKED), healthy(TestListener::ACCEPT);
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
  d.addQueue(new PacketQueue(9, &throwing));
  d.addQueue(new PacketQueue(10, &healthy));
  const char* batch[] = {"one", "Std", "two", "Other", "three"};
  for (const char* m : batch) {
    sender.sendTo(67, text(m));
    sender.sendTo(6767, text(std::string("q10 ") + m));
  }
  ASSERT_TRUE(queueHolds(9, 5));
  ASSERT_TRUE(queueHolds(10, 5));
  Loop loop(d);
  for (const char* m : {"one", "two", "three"}) {
    std::optional<Bytes> got = receiver67.receive(3000);
    ASSERT_TRUE(got) << m;
    EXPECT_EQ(*got, text(m));
  }
  for (const char* m : batch) {
    std::optional<Bytes> got = receiver6767.receive(3000);
    ASSERT_TRUE(got) << m;
    EXPECT_EQ(*got, text(std::string("q10 ") + m));
  }
  EXPECT_EQ(throwing.calls(), 5);
  QueueState st = queueState(9);
  EXPECT_TRUE(st.bound) << "the queue was taken out";
  EXPECT_EQ(st.waiting, 0u) << "a packet was left without a verdict";
  // The next packet is judged as usual, and is the next to arrive: none
  // whose listener threw was let through before it.
  sender.sendTo(67, text("after"));
  std::optional<Bytes> got = receiver67.receive(3000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text("after")) << "a packet whose listener threw was let through";
  EXPECT_FALSE(loop.done());
}

// Sends that pass through to sendmsg, counting calls, failing on demand:
// the next g_failuresLeft ones, or all while g_failing is set.
std::atomic<int> g_sendCalls{0};
std::atomic<int> g_failuresLeft{0};
std::atomic<bool> g_failing{false};
ssize_t countingSend(int fd, const struct msghdr* msg, int flags) {
  ++g_sendCalls;
  if (g_failing) {
    errno = ENOBUFS;
    return -1;
  }
  if (g_failuresLeft > 0) {
    --g_failuresLeft;
    errno = ENOBUFS;
    return -1;
  }
  return sendmsg(fd, msg, flags);
}

// BOOTP requests as a client sends them: the watcher's decisions on a mixed
// batch, each request with its own verdict and bytes, in order.
Bytes bootpRequest(unsigned char first, int index, size_t size = 300) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(0x41 + (i * 7 + index) % 53);
  b[0] = 1;
  b[1] = 1;
  b[2] = 6;
  const unsigned char chaddr[6] = {first, 0x1a, 0x2b, 0x3c, 0x4d, static_cast<unsigned char>(index)};
  memcpy(&b[28], chaddr, 6);
  return b;
}

TEST_F(KernelQueueTest, MixedBatchOfRequestsEachGetsItsOwnVerdictAndBytes) {
  queueUdpTo(67, 14);
  UdpSocket server(67), client;
  HashManager mgr(53);
  HwAddr tagged{std::string("00:1a:2b")};
  tagged.setTag("rack-7");
  mgr.put(tagged);
  mgr.put(HwAddr{std::string("02:1a")});  // listed without a tag
  DHCPWatcher watcher(mgr, 14, false);    // the listener only; never started
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
  d.setVerdictSendFunction(&countingSend);
  d.addQueue(new PacketQueue(14, &watcher));

  // 4 kinds in turn, 160 requests: more than two batches.
  const int kRequests = 160;
  std::vector<Bytes> expected;
  for (int i = 0; i < kRequests; ++i) {
    Bytes r;
    switch (i % 4) {
      case 0:  // listed under a tagged prefix: tag written into sname
        r = bootpRequest(0x00, i);
        client.sendTo(67, r);
        r[44] = 0;
        for (size_t k = 0; k < 32; ++k) r[45 + k] = k < 6 ? static_cast<unsigned char>("rack-7"[k]) : 0;
        expected.push_back(r);
        break;
      case 1:  // listed without a tag: passes unchanged
        r = bootpRequest(0x02, i);
        client.sendTo(67, r);
        expected.push_back(r);
        break;
      case 2:  // unlisted: dropped
        client.sendTo(67, bootpRequest(0x04, i));
        break;
      case 3:  // too short to hold the BOOTP header: dropped
        client.sendTo(67, bootpRequest(0x00, i, 227));
        break;
    }
  }
  ASSERT_TRUE(queueHolds(14, kRequests));
  g_sendCalls = 0;
  ::testing::internal::CaptureStderr();
  {
    Loop loop(d);
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      std::optional<Bytes> got = server.receive(3000);
      ASSERT_TRUE(got) << "accepted request lost";
      EXPECT_TRUE(*got == expected[i]) << "wrong bytes or order";
    }
    // A listed request sent last is the next to arrive: no dropped one
    // came through.
    const int sends = g_sendCalls;
    Bytes last = bootpRequest(0x02, kRequests);
    client.sendTo(67, last);
    std::optional<Bytes> got = server.receive(3000);
    EXPECT_TRUE(got && *got == last) << "a dropped request came through";
    QueueState st = queueState(14);
    EXPECT_EQ(st.waiting, 0u);
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(st.userDropped, 0u);
    EXPECT_EQ(st.idSequence, static_cast<unsigned>(kRequests + 1));
    // Verdicts of a batch leave together: 160 queued requests need 3 sends.
    EXPECT_GE(sends, 3);
    EXPECT_LE(sends, 6);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.verdictsDelayed(), 0u);
}

// Holds each packet until two loops judge at once (or 3 s have passed).
// Notes the number each loop's thread was given and on which numbered loop
// each packet was judged.
class RendezvousListener : public PacketQueueListener {
 public:
  void onLoopStart(unsigned loop) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loopStarts.push_back(loop);
    m_loopOf[std::this_thread::get_id()] = static_cast<int>(loop);
  }
  bool onPacket(unsigned char** payload, int* len) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto loop = m_loopOf.find(std::this_thread::get_id());
    m_judgedOn.insert(loop == m_loopOf.end() ? -1 : loop->second);
    m_seen.insert(std::string(reinterpret_cast<char*>(*payload) + 28, static_cast<size_t>(*len - 28)));
    ++m_calls;
    ++m_inside;
    m_mostInside = std::max(m_mostInside, m_inside);
    m_cond.notify_all();
    m_cond.wait_for(lock, std::chrono::seconds(3), [this] { return m_mostInside >= 2; });
    --m_inside;
    return true;
  }
  int mostInside() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mostInside;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::set<std::string> seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  std::vector<unsigned> loopStarts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<unsigned> sorted = m_loopStarts;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  std::set<int> judgedOn() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_judgedOn;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int m_inside = 0, m_mostInside = 0, m_calls = 0;
  std::set<std::string> m_seen;
  std::vector<unsigned> m_loopStarts;
  std::map<std::thread::id, int> m_loopOf;
  std::set<int> m_judgedOn;  // -1: on a thread that no loop start named
};

// Two receive loops on one socket: both judge at once, and each of more
// packets than two batches hold gets one verdict, its bytes intact. Each
// loop's thread is told its number (0 and 1) before it judges, so that a
// listener can keep a part per loop.
TEST_F(KernelQueueTest, TwoLoopsJudgeSideBySideAndEachPacketOnce) {
  queueUdpTo(67, 16);
  UdpSocket receiver(67), sender;
  RendezvousListener l;
  PacketDispatcher::Settings settings;
  settings.workers = 2;
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize, settings);
  d.addQueue(new PacketQueue(16, &l));
  const int kPackets = 150;
  std::set<std::string> sent;
  for (int i = 0; i < kPackets; ++i) {
    std::string s = "packet " + std::to_string(i);
    sender.sendTo(67, text(s));
    sent.insert(s);
  }
  ASSERT_TRUE(queueHolds(16, kPackets));
  std::set<std::string> arrived;
  {
    Loop loop(d);
    for (int i = 0; i < kPackets; ++i) {
      std::optional<Bytes> got = receiver.receive(5000);
      ASSERT_TRUE(got) << "accepted packet " << i << " lost";
      EXPECT_TRUE(arrived.insert(std::string(got->begin(), got->end())).second) << "arrived twice";
    }
    EXPECT_FALSE(receiver.receive(300)) << "more packets than were sent";
    QueueState st = queueState(16);
    EXPECT_EQ(st.waiting, 0u);
    EXPECT_EQ(st.idSequence, static_cast<unsigned>(kPackets));
  }
  EXPECT_EQ(l.mostInside(), 2) << "the second loop never judged while the first did";
  EXPECT_EQ(l.loopStarts(), (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(l.judgedOn(), (std::set<int>{0, 1}));
  EXPECT_EQ(l.calls(), kPackets);
  EXPECT_EQ(l.seen(), sent);
  EXPECT_EQ(arrived, sent);
}

std::vector<std::string> sendLines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream log(captured);
  for (std::string line; std::getline(log, line);)
    if (line.find("PacketDispatcher::") != std::string::npos) lines.push_back(line.substr(line.find("]: ") + 3));
  return lines;
}

// A send that fails once or twice is tried again at once, unseen.
TEST_F(KernelQueueTest, AVerdictSendThatFailsBrieflyIsRetriedAtOnce) {
  queueUdpTo(67, 15);
  UdpSocket receiver(67), sender;
  TestListener l(TestListener::ACCEPT);
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
  d.setVerdictSendFunction(&countingSend);
  d.addQueue(new PacketQueue(15, &l));
  for (int i = 0; i < 3; ++i) sender.sendTo(67, text("packet " + std::to_string(i)));
  ASSERT_TRUE(queueHolds(15, 3));
  g_sendCalls = 0;
  g_failuresLeft = VerdictBatch::kSendAttempts - 1;
  ::testing::internal::CaptureStderr();
  {
    Loop loop(d);
    for (int i = 0; i < 3; ++i) {
      std::optional<Bytes> got = receiver.receive(3000);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(*got, text("packet " + std::to_string(i)));
    }
    EXPECT_EQ(queueState(15).waiting, 0u);
  }
  EXPECT_EQ(sendLines(::testing::internal::GetCapturedStderr()), std::vector<std::string>{});
  EXPECT_EQ(g_sendCalls.load(), VerdictBatch::kSendAttempts);
  EXPECT_EQ(d.verdictsDelayed(), 0u);
}

// Verdicts whose sends keep failing are kept and tried again from the loop,
// also when no packet comes to wake it, while their packets wait in the
// kernel; once sends work they go out in order, each packet once. A stop
// before that releases the queue, which drops them, and says so.
TEST_F(KernelQueueTest, VerdictsKeptFromFailedSendsGoOutOnceSendsWork) {
  for (bool recovers : {true, false}) {
    SCOPED_TRACE(recovers ? "sends work again" : "stopped while failing");
    freshNamespace();
    queueUdpTo(67, 15);
    UdpSocket receiver(67), sender;
    TestListener l(TestListener::ACCEPT);
    PacketDispatcher d(DHCPWatcher::kReceiveBufferSize);
    d.setVerdictSendFunction(&countingSend);
    d.addQueue(new PacketQueue(15, &l));
    g_failing = true;
    // Two rounds: the first reaches the loop as one batch, the second is
    // judged while the first waits.
    for (int i = 0; i < 3; ++i) sender.sendTo(67, text("packet " + std::to_string(i)));
    ASSERT_TRUE(queueHolds(15, 3));
    ::testing::internal::CaptureStderr();
    {
      Loop loop(d);
      ASSERT_TRUE(waitUntil([&] { return d.verdictsDelayed() == 3; }));
      for (int i = 3; i < 6; ++i) sender.sendTo(67, text("packet " + std::to_string(i)));
      ASSERT_TRUE(waitUntil([&] { return d.verdictsDelayed() == 6; })) << d.verdictsDelayed();
      EXPECT_EQ(d.verdictsPending(), 6u);
      int calls = g_sendCalls;
      EXPECT_TRUE(waitUntil([&] { return g_sendCalls >= calls + 3; })) << "no retry without packets";
      EXPECT_FALSE(receiver.receive(0)) << "a packet passed while every send failed";
      EXPECT_EQ(queueState(15).waiting, 6u) << "the packets wait in the kernel";
      EXPECT_EQ(l.calls(), 6) << "each packet judged once";
      if (recovers) {
        g_failing = false;
        for (int i = 0; i < 6; ++i) {
          std::optional<Bytes> got = receiver.receive(3000);
          ASSERT_TRUE(got) << i;
          EXPECT_EQ(*got, text("packet " + std::to_string(i)));
        }
        sender.sendTo(67, text("last"));
        EXPECT_EQ(receiver.receive(3000), std::optional<Bytes>(text("last"))) << "a packet came twice";
        EXPECT_EQ(queueState(15).waiting, 0u);
        // The last verdict's packet arrives while its send is still under way.
        EXPECT_TRUE(waitUntil([&] { return d.verdictsPending() == 0; })) << d.verdictsPending();
        EXPECT_FALSE(loop.done()) << "a failed send is not a failed queue";
      } else {
        d.stop();
      }
    }
    g_failing = false;
    std::vector<std::string> lines = sendLines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "PacketDispatcher::run : sendmsg(): No buffer space available (3 verdicts not sent)");
    const std::string last = recovers ? "PacketDispatcher::run : 6 delayed verdicts sent"
                                      : "PacketDispatcher::close : 6 verdicts never sent; the kernel dropped their packets";
    EXPECT_EQ(lines.back(), last);
    EXPECT_EQ(d.verdictsDelayed(), 6u);
    EXPECT_FALSE(queueState(15).bound);
    // Nothing more came through the queue: the next to arrive is one that
    // no longer passes it.
    queueNothing();
    sender.sendTo(67, text("unqueued"));
    EXPECT_EQ(receiver.receive(3000), std::optional<Bytes>(text("unqueued")));
  }
}

// While as many verdicts wait as the dispatcher may keep, it takes no
// further packets off the socket (they wait in the kernel, bounded by its
// queue length) and does not spin on the readable socket; once sends work
// every packet is judged and goes out, in order.
TEST_F(KernelQueueTest, AFullBacklogLeavesFurtherPacketsInTheKernel) {
  queueUdpTo(67, 16);
  UdpSocket receiver(67), sender;
  TestListener l(TestListener::ACCEPT);
  PacketDispatcher::Settings settings;
  settings.maxDelayedVerdicts = 4;
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize, settings);
  d.setVerdictSendFunction(&countingSend);
  d.addQueue(new PacketQueue(16, &l));
  g_failing = true;
  // Below the bound: three reach the loop as one batch and are kept.
  for (int i = 0; i < 3; ++i) sender.sendTo(67, text("packet " + std::to_string(i)));
  ASSERT_TRUE(queueHolds(16, 3));
  ::testing::internal::CaptureStderr();
  {
    Loop loop(d);
    ASSERT_TRUE(waitUntil([&] { return d.verdictsDelayed() == 3; }));
    // Over it (a batch in hand is judged whole), then more, left alone.
    for (int i = 3; i < 6; ++i) sender.sendTo(67, text("packet " + std::to_string(i)));
    ASSERT_TRUE(waitUntil([&] { return d.verdictsDelayed() >= 4; }));
    for (int i = 6; i < 9; ++i) sender.sendTo(67, text("packet " + std::to_string(i)));
    ASSERT_TRUE(waitUntil([&] { return queueState(16).waiting == 9; }));
    int judged = l.calls();
    int calls = g_sendCalls;
    // Three retries go by, each a pass of the loop that could have taken
    // packets; between them the loop sleeps in its wait, where one spinning
    // on the readable socket would never sleep.
    ASSERT_TRUE(waitUntil([&] { return g_sendCalls >= calls + 3; })) << "no retry";
    EXPECT_TRUE(loop.waitAsleep()) << "the loop spins";
    EXPECT_EQ(l.calls(), judged) << "packets taken while the backlog was full";
    EXPECT_GE(judged, 4);
    EXPECT_LE(judged, 6);
    EXPECT_EQ(d.verdictsPending(), static_cast<size_t>(judged));
    g_failing = false;
    for (int i = 0; i < 9; ++i) {
      std::optional<Bytes> got = receiver.receive(3000);
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(*got, text("packet " + std::to_string(i)));
    }
    EXPECT_EQ(l.calls(), 9);
    EXPECT_EQ(queueState(16).waiting, 0u);
  }
  g_failing = false;
  ::testing::internal::GetCapturedStderr();
}

TEST_F(KernelQueueTest, BurstSettingsReachTheQueueAndSocket) {
  queueUdpTo(67, 12);
  UdpSocket receiver(67), sender;
  TestListener l(TestListener::ACCEPT);
  PacketDispatcher::Settings settings;
  settings.queueMaxLen = 4;
  settings.socketRcvBuf = 4u << 20;
  PacketDispatcher d(DHCPWatcher::kReceiveBufferSize, settings);
  EXPECT_GE(d.socketRcvBuf(), settings.socketRcvBuf);
  d.addQueue(new PacketQueue(12, &l));
  // The loop is not running yet, so the kernel queue fills up to its limit
  // and drops the rest.
  for (int i = 0; i < 10; ++i) sender.sendTo(67, text("packet " + std::to_string(i)));
  QueueState st = queueState(12);
  EXPECT_EQ(st.waiting, 4u);
  EXPECT_EQ(st.dropped, 6u);
  Loop loop(d);
  for (int i = 0; i < 4; ++i) {
    std::optional<Bytes> got = receiver.receive(3000);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, text("packet " + std::to_string(i)));
  }
  // None of those the kernel dropped comes later: the next to arrive is one
  // sent after them.
  sender.sendTo(67, text("last"));
  EXPECT_EQ(receiver.receive(3000), std::optional<Bytes>(text("last")));
}

}  // namespace

// Test support: the fixture of the tests that run on the kernel's packet
// queue. Each test gets a network namespace of its own, joined by the test's
// thread, where iptables-nft rules queue UDP sent from a local socket to a
// port, and reads the kernel's view of a queue there. Used by the test's
// thread only.
#ifndef LORV_TESTS_SUPPORT_KERNELQUEUETEST_H
#define LORV_TESTS_SUPPORT_KERNELQUEUETEST_H

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "NetnsDaemon.h"
#include "ThreadState.h"

class KernelQueueTest : public ::testing::Test {
 protected:
  // The kernel's view of a bound queue (one line of nfnetlink_queue).
  struct QueueState {
    bool bound = false;
    unsigned waiting = 0, copyMode = 0, copyRange = 0, dropped = 0, userDropped = 0, idSequence = 0;
  };

  void SetUp() override {
    LORV_REQUIRE_ROOT();
    m_netns.reset(new TestNetns());
  }

  // For a test that runs its case again from scratch. The old namespace
  // goes first, so that the new one is entered from where the test began.
  void freshNamespace() {
    m_netns.reset();
    m_netns.reset(new TestNetns());
  }

  void queueUdpTo(int port, int queueNum) {
    std::string rule = "iptables-nft -A OUTPUT -p udp --dport " + std::to_string(port) + " -j NFQUEUE --queue-num " +
                       std::to_string(queueNum);
    ASSERT_EQ(m_netns->run(rule), 0) << rule;
  }

  // Removes every queueing rule: UDP then goes straight to its receiver.
  void queueNothing() { ASSERT_EQ(m_netns->run("iptables-nft -F OUTPUT"), 0); }

  static QueueState queueState(int queueNum) {
    std::ifstream in("/proc/thread-self/net/netfilter/nfnetlink_queue");
    std::string line;
    QueueState st;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      unsigned num, portid;
      f >> num >> portid;
      if (static_cast<int>(num) != queueNum) continue;
      st.bound = true;
      f >> st.waiting >> st.copyMode >> st.copyRange >> st.dropped >> st.userDropped >> st.idSequence;
    }
    return st;
  }

  // Waits until the kernel queue holds n packets: sent before the loop
  // runs, they reach it as one batch.
  static bool queueHolds(int queueNum, unsigned n) {
    waitUntil([&] { return queueState(queueNum).waiting >= n; }, 3000);
    return queueState(queueNum).waiting == n;
  }

  std::unique_ptr<TestNetns> m_netns;
};

#endif  // LORV_TESTS_SUPPORT_KERNELQUEUETEST_H

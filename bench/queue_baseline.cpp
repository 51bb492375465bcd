// queue_baseline: the yardstick of the packet-path benchmark. It binds an
// NFQUEUE queue through the daemon's own PacketDispatcher and PacketQueue,
// with the receive buffer and the queue/socket settings the DHCP watcher
// uses, and runs the very same select/receive loop on a thread of its own,
// but its listener accepts every packet without looking at it. Whatever lorv
// does beyond this (decoding, the allow-list lookup, tagging, logging) is the
// difference between the two.
//
// Threads: the main thread waits for SIGINT or SIGTERM and then stops the
// dispatcher; the loop thread runs the dispatcher (and the listener, which
// has no state). The dispatcher's own locks cover the rest.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "DHCPWatcher.h"
#include "PacketQueue.h"

namespace {

const char kUsage[] =
    "Usage: queue_baseline [--queue-num=N] [--queue-maxlen=N] [--rcvbuf=BYTES]\n"
    "\n"
    "Accepts every packet of NFQUEUE queue N (default 0) through the same\n"
    "dispatcher, loop and settings as lorv, without looking at it. Runs until\n"
    "SIGINT or SIGTERM. Prints \"queue_baseline: bound to queue N\" and the\n"
    "settings in force on standard error once the queue is bound. Needs root\n"
    "(or CAP_NET_ADMIN).\n"
    "\n"
    "  --queue-maxlen=N  packets the kernel queue holds (default: lorv's)\n"
    "  --rcvbuf=BYTES    netlink socket receive buffer (default: lorv's); these\n"
    "                    two are for trying other burst settings only\n";

class AcceptAll : public PacketQueueListener {
 public:
  bool onPacket(unsigned char**, int*) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  int queueNum = 0;
  PacketDispatcher::Settings settings = DHCPWatcher::defaultDispatcherSettings();
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (strncmp(argv[i], "--queue-num=", 12) == 0) {
      char* end = nullptr;
      long n = strtol(argv[i] + 12, &end, 10);
      if (end == argv[i] + 12 || *end != '\0' || n < 0 || n > 65535) {
        fprintf(stderr, "queue_baseline: bad --queue-num\n");
        return 2;
      }
      queueNum = static_cast<int>(n);
    } else if (strncmp(argv[i], "--queue-maxlen=", 15) == 0) {
      settings.queueMaxLen = static_cast<uint32_t>(strtoul(argv[i] + 15, nullptr, 10));
    } else if (strncmp(argv[i], "--rcvbuf=", 9) == 0) {
      settings.socketRcvBuf = static_cast<uint32_t>(strtoul(argv[i] + 9, nullptr, 10));
    } else {
      fprintf(stderr, "queue_baseline: unknown argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Blocked before any thread exists, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  AcceptAll listener;
  std::unique_ptr<PacketDispatcher> dispatcher;
  try {
    dispatcher.reset(new PacketDispatcher(DHCPWatcher::kReceiveBufferSize, settings));
    std::unique_ptr<PacketQueue> queue(new PacketQueue(queueNum, &listener));
    dispatcher->addQueue(queue.get());
    queue.release();  // the dispatcher owns it now
  } catch (const PacketQueueError& e) {
    fprintf(stderr, "queue_baseline: %s\n", e.what());
    return 1;
  }
  fprintf(stderr, "queue_baseline: bound to queue %d (queue length %u, socket buffer %u bytes granted)\n",
          queueNum, settings.queueMaxLen, dispatcher->socketRcvBuf());

  std::thread loop;
  try {
    loop = std::thread([&dispatcher] { dispatcher->run(); });
  } catch (const std::system_error&) {
    fprintf(stderr, "queue_baseline: cannot start the loop thread\n");
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  dispatcher->stop();
  loop.join();
  return 0;
}

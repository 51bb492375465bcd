// The decisions of the daemon's start and life under a service manager:
// which passed socket serves what, when the watchdog may be petted, which
// socket directories are safe, and when the main thread stops waiting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "PassedSockets.h"
#include "RootOnlyDirectory.h"
#include "ServiceNotifier.h"
#include "StopNotice.h"
#include "ThreadState.h"

namespace {

const uint32_t kLoopback = INADDR_LOOPBACK;
const uint32_t kAny = INADDR_ANY;

TEST(PassedSocketsTest, EachPassedSocketIsMatchedToWhatItServes) {
  struct Case {
    const char* what;
    PassedSocketInfo info;
    PassedRole role;
  };
  const std::string path = "/run/lorv/lorv.sock";
  const std::vector<Case> cases = {
      {"loopback at the port", {PassedSocketInfo::INET, true, true, kLoopback, 5341, ""}, PassedRole::CONTROL_PORT},
      {"another port", {PassedSocketInfo::INET, true, true, kLoopback, 5342, ""}, PassedRole::UNKNOWN},
      {"every address", {PassedSocketInfo::INET, true, true, kAny, 5341, ""}, PassedRole::UNKNOWN},
      {"not listening", {PassedSocketInfo::INET, true, false, kLoopback, 5341, ""}, PassedRole::UNKNOWN},
      {"datagram", {PassedSocketInfo::INET, false, false, kLoopback, 5341, ""}, PassedRole::UNKNOWN},
      {"the socket path", {PassedSocketInfo::UNIX, true, true, 0, 0, path}, PassedRole::CONTROL_SOCKET},
      {"another path", {PassedSocketInfo::UNIX, true, true, 0, 0, "/run/other.sock"}, PassedRole::UNKNOWN},
      {"unnamed", {PassedSocketInfo::UNIX, true, true, 0, 0, ""}, PassedRole::UNKNOWN},
      {"a socket not listening", {PassedSocketInfo::UNIX, true, false, 0, 0, path}, PassedRole::UNKNOWN},
      {"another family", {PassedSocketInfo::OTHER, true, true, 0, 0, ""}, PassedRole::UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(passedRole(c.info, 5341, path), c.role) << c.what;
  // Without --socket no Unix socket is lorv's.
  EXPECT_EQ(passedRole({PassedSocketInfo::UNIX, true, true, 0, 0, ""}, 5341, ""), PassedRole::UNKNOWN);
}

TEST(ServiceNotifierTest, TimingFollowsTheWatchdogInterval) {
  struct Case {
    uint64_t usec;
    int tick;
    int64_t stallMs;
  };
  const std::vector<Case> cases = {
      {0, 5, 6000},           // no watchdog: status every 5 s
      {20000000, 5, 10000},   // WatchdogSec=20s
      {4000000, 1, 6000},     // short: never below three idle turns of a loop
      {1000000, 1, 6000},
      {120000000, 5, 60000},  // long: ticks stay short for the status
  };
  for (const Case& c : cases) {
    NotifyTiming t = notifyTiming(c.usec);
    EXPECT_EQ(t.tickSeconds, c.tick) << c.usec;
    EXPECT_EQ(t.stallMs, c.stallMs) << c.usec;
    // WATCHDOG=1 vouches for progress since about the last idle wake,
    // whatever the interval.
    EXPECT_EQ(t.freshMs, 3000) << c.usec;
  }
  EXPECT_EQ(statusMessage(0), "STATUS=0 entries in the allow-list");
  EXPECT_EQ(statusMessage(1), "STATUS=1 entry in the allow-list");
}

// A tick pets only while the oldest progress is recent, withholds once it
// is older than an idle loop ever lets it get, and calls the loop stuck
// past the stall limit.
TEST(ServiceNotifierTest, TheOldestProgressDecidesEachTick) {
  const NotifyTiming t = notifyTiming(20000000);
  struct Case {
    int64_t ageMs;
    WatchdogAction action;
  };
  const std::vector<Case> cases = {
      {0, WatchdogAction::PET},         {2999, WatchdogAction::PET},
      {3000, WatchdogAction::PET},      {3001, WatchdogAction::WITHHOLD},
      {10000, WatchdogAction::WITHHOLD}, {10001, WatchdogAction::STALLED},
      {3600000, WatchdogAction::STALLED},
  };
  for (const Case& c : cases) EXPECT_EQ(watchdogAction(c.ageMs, t), c.action) << c.ageMs;
}

TEST(RootOnlyDirectoryTest, OnlyDirectoriesThatNobodyButRootWritesAreSafe) {
  struct Case {
    uid_t owner;
    mode_t mode;
    bool socketDirectory;
    bool safe;
  };
  const std::vector<Case> cases = {
      {0, 0755, true, true},         {0, 0700, true, true},
      {0, 0775, true, false},        {0, 0757, true, false},
      {0, 01777, true, false},       {65534, 0755, true, false},
      {0, 01777, false, true},  // /tmp above the socket's directory
      {0, 0777, false, false},       {65534, 0755, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directoryIsRootOnly(c.owner, c.mode, c.socketDirectory), c.safe)
        << c.owner << " " << std::oct << c.mode << " " << c.socketDirectory;
  }
}

// A part that stopped must end the wait, also when it stopped before the
// main thread began to wait (the TCP port failing at once) and whatever
// starts afterwards; the first report decides the exit status.
TEST(StopNoticeTest, AStopReportedBeforeTheWaitEndsIt) {
  StopNotice notice;
  notice.partStopped();
  auto waited = std::async(std::launch::async, [&notice] { notice.wait(); });
  bool ended = waited.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Lets a waiter that missed the stop go, so that a failure ends the test.
  notice.interrupt();
  EXPECT_TRUE(ended) << "the main thread would wait for ever with one part gone";
  EXPECT_FALSE(notice.interrupted()) << "a failed part must not exit 0 because a signal came after it";
}

TEST(StopNoticeTest, WaitsUntilAPartStopsOrASignalComes) {
  for (bool bySignal : {false, true}) {
    StopNotice notice;
    std::atomic<pid_t> waiter{0};
    auto waited = std::async(std::launch::async, [&notice, &waiter] {
      waiter = currentTid();
      notice.wait();
    });
    // Asleep in its wait: it had its chance to return and did not.
    EXPECT_TRUE(waitUntil([&waiter] { return waiter != 0; }));
    EXPECT_TRUE(waitBlockedIn(waiter, {SYS_futex}));
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    if (bySignal) notice.interrupt();
    else notice.partStopped();
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A part stopping in the shutdown that the signal began keeps status 0.
    notice.partStopped();
    EXPECT_EQ(notice.interrupted(), bySignal);
  }
}

}  // namespace

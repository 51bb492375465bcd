#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "LORV.h"
#include "Mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// A waiter blocked in wait(timeout) with a flag to loop on, woken by signal().
bool waitWokenBySignal(int timeout) {
  ConditionVar cv("test condx");
  bool flag = false;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Mutex::Holder hold(cv);
    flag = true;
    cv.signal();
  });
  bool result = true;
  {
    Mutex::Holder hold(cv);
    while (!flag && result) result = cv.wait(timeout);
  }
  t.join();
  return result && flag;
}

TEST(ConditionVarTest, ZeroAndNegativeTimeoutsWaitWithoutLimitUntilSignalled) {
  EXPECT_TRUE(waitWokenBySignal(0));
  EXPECT_TRUE(waitWokenBySignal(-5));
}

TEST(ConditionVarTest, TimedWaitReturnsTrueWhenSignalledInTime) { EXPECT_TRUE(waitWokenBySignal(5)); }

TEST(ConditionVarTest, TimedWaitWithoutSignalReportsTimeOut) {
  ConditionVar cv;
  auto start = Clock::now();
  bool result;
  {
    Mutex::Holder hold(cv);
    result = cv.wait(2);
  }
  EXPECT_FALSE(result);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
}

TEST(ConditionVarTest, BorrowedMutexOutlivesTheConditionVariable) {
  Mutex m("borrowed", Mutex::FAST);
  { ConditionVar cv("borrower", &m); EXPECT_EQ(cv.mutex(), &m); }
  EXPECT_TRUE(m.lock());
  m.unlock();
}

// True when another thread cannot take m within 100 ms; the other thread
// then gets it once release() runs.
template <typename Release>
bool heldAgainstOthers(Mutex& m, Release release) {
  std::atomic<bool> taken{false};
  std::thread other([&] {
    m.lock();
    taken = true;
    m.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool held = !taken;
  release();
  other.join();
  return held && taken;
}

TEST(MutexTest, ErrorCheckingMutexRefusesRelockAndUnlockByNonOwner) {
  Mutex m(Mutex::SAFE);
  ASSERT_TRUE(m.lock());
  EXPECT_FALSE(m.lock());  // EDEADLK instead of hanging
  std::thread([&] { m.unlock(); }).join();  // EPERM, harmless
  EXPECT_TRUE(heldAgainstOthers(m, [&] { m.unlock(); }));
}

TEST(MutexTest, RecursiveMutexNeedsAsManyUnlocksAsLocks) {
  Mutex m("rec", Mutex::RECURSIVE);
  ASSERT_TRUE(m.lock());
  ASSERT_TRUE(m.lock());
  m.unlock();
  EXPECT_TRUE(heldAgainstOthers(m, [&] { m.unlock(); }));
}

TEST(MutexTest, HolderReleasesOnScopeExit) {
  Mutex m("held");
  { Mutex::Holder hold(m); }
  EXPECT_FALSE(heldAgainstOthers(m, [] {}));
}

void noopHandler(int) {}

TEST(SemaphoreTest, WaitKeepsWaitingAcrossSignals) {
  struct sigaction sa {};
  sa.sa_handler = noopHandler;  // no SA_RESTART: sem_wait returns EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  Semaphore sem("test sem", 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(sem.wait());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pthread_kill(t.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done) << "an interrupted wait must not return";
  sem.post();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(sem.count(), 0);
  EXPECT_FALSE(sem.wait_non_blocking());
}

TEST(ServiceMonitorTest, ReturnsAtOnceWhenAServiceIsNotRunning) {
  ServiceMonitor mon;
  mon.setSocketServer(true);  // the watcher never reported itself running
  mon.blockUntilNotRunning();
  EXPECT_FALSE(mon.interrupted());
}

TEST(ServiceMonitorTest, WakesWhenAServiceStopsOrOnInterrupt) {
  for (int which = 0; which < 2; ++which) {
    ServiceMonitor mon;
    mon.setDHCPWatcher(true);
    mon.setSocketServer(true);
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      mon.setSocketServer(true);  // a wake-up that changes nothing: keep waiting
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (which == 0) mon.setDHCPWatcher(false);
      else mon.interrupt();
    });
    auto start = Clock::now();
    mon.blockUntilNotRunning();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(mon.interrupted(), which == 1);
    t.join();
  }
}

}  // namespace

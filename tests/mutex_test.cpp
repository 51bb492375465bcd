#include <atomic>
#include <climits>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// A waiter blocked in wait() (timeoutMs < 0) or waitFor(timeoutMs) with a
// flag to loop on, woken by signal().
bool waitWokenBySignal(int timeoutMs) {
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
    while (!flag && result) {
      if (timeoutMs < 0) cv.wait();
      else result = cv.waitFor(timeoutMs);
    }
  }
  t.join();
  return result && flag;
}

TEST(ConditionVarTest, WaitsUntilSignalled) {
  EXPECT_TRUE(waitWokenBySignal(-1));
  EXPECT_TRUE(waitWokenBySignal(5000));
}

TEST(ConditionVarTest, TimedWaitWithoutSignalReportsTimeOut) {
  ConditionVar cv;
  auto start = Clock::now();
  bool result;
  {
    Mutex::Holder hold(cv);
    result = cv.waitFor(1500);
  }
  EXPECT_FALSE(result);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
}

// A wait whose time is already over returns at once as timed out, also
// when the caller computed it as negative (a deadline already passed).
TEST(ConditionVarTest, AWaitOfNoTimeOrLessReportsTimeOut) {
  ConditionVar cv;
  for (int ms : {0, -1, -999, -1500, INT_MIN}) {
    SCOPED_TRACE(ms);
    Mutex::Holder hold(cv);
    EXPECT_FALSE(cv.waitFor(ms));
  }
}

TEST(ConditionVarTest, BorrowedMutexOutlivesTheConditionVariable) {
  Mutex m("borrowed");
  { ConditionVar cv("borrower", &m); EXPECT_EQ(cv.mutex(), &m); }
  m.lock();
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

TEST(MutexTest, HolderHoldsForItsScopeAndReleasesOnExit) {
  Mutex m("held");
  { Mutex::Holder hold(m); }
  EXPECT_FALSE(heldAgainstOthers(m, [] {}));
  m.lock();
  EXPECT_TRUE(heldAgainstOthers(m, [&] { m.unlock(); }));
}

}  // namespace

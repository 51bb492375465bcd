#include <atomic>
#include <climits>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Mutex.h"
#include "ThreadState.h"

namespace {

using Clock = std::chrono::steady_clock;

// A waiter blocked in wait() (timeoutMs < 0) or waitFor(timeoutMs) with a
// flag to loop on, woken by signal(). The waiter notes that it waits while
// it holds the lock, and lets go of the lock only inside its wait: once the
// signalling thread holds the lock and sees the note, the waiter is inside
// the wait.
bool waitWokenBySignal(int timeoutMs) {
  ConditionVar cv("test condx");
  bool waiting = false;
  bool flag = false;
  std::thread t([&] {
    for (;;) {
      {
        Mutex::Holder hold(cv);
        if (waiting) {
          flag = true;
          cv.signal();
          return;
        }
      }
      std::this_thread::yield();
    }
  });
  bool result = true;
  {
    Mutex::Holder hold(cv);
    waiting = true;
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

// True when another thread that asks for m is made to sleep on it (in the
// futex of the pthread mutex inside m) rather than taking it; the other
// thread then gets it once release() runs.
template <typename Release>
bool heldAgainstOthers(Mutex& m, Release release) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> taken{false};
  std::thread other([&] {
    tid = currentTid();
    m.lock();
    taken = true;
    m.unlock();
  });
  const uintptr_t begin = reinterpret_cast<uintptr_t>(&m);
  bool blocked = false;
  EXPECT_TRUE(waitUntil([&] {
    if (taken) return true;
    SleepingCall call = tid == 0 ? SleepingCall{} : sleepingIn(getpid(), tid);
    blocked = call.nr == SYS_futex && call.firstArg >= begin && call.firstArg < begin + sizeof(Mutex);
    return blocked;
  })) << "the other thread neither took the lock nor waited for it";
  release();
  other.join();
  return blocked && taken;
}

TEST(MutexTest, HolderHoldsForItsScopeAndReleasesOnExit) {
  Mutex m("held");
  { Mutex::Holder hold(m); }
  EXPECT_FALSE(heldAgainstOthers(m, [] {}));
  m.lock();
  EXPECT_TRUE(heldAgainstOthers(m, [&] { m.unlock(); }));
}

}  // namespace

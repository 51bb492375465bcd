// TurnGate: never more turns held than its capacity, waiters let in in the
// order they came, and a thread that gives its turn up and asks again goes
// behind those already waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TurnGate.h"

namespace {

// Waits (without a time limit: a hang is the failure) until cond() holds.
template <class F>
void waitUntil(F cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A thread that takes a turn, notes that it got it, and keeps it until
// released.
class Holder {
 public:
  Holder(TurnGate& gate, int id, std::vector<int>& order, std::mutex& orderMutex, std::atomic<int>& inside,
         std::atomic<int>& maxInside)
      : m_thread([&, id] {
          TurnGate::Turn turn(gate);
          const int now = ++inside;
          int seen = maxInside.load();
          while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(id);
          }
          std::unique_lock<std::mutex> lock(m_mutex);
          m_cv.wait(lock, [this] { return m_released; });
          --inside;
        }) {}
  ~Holder() {
    release();
    m_thread.join();
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_released = false;
  std::thread m_thread;  // last: starts once the members it uses exist
};

TEST(TurnGate, AtMostCapacityHoldAndWaitersComeInInArrivalOrder) {
  TurnGate gate(2);
  std::vector<int> order;
  std::mutex orderMutex;
  std::atomic<int> inside{0}, maxInside{0};
  auto admitted = [&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order.size();
  };
  std::vector<std::unique_ptr<Holder>> holders;
  // Eight threads arrive one after another; the first two get turns at once.
  for (int id = 0; id < 8; ++id) {
    holders.emplace_back(new Holder(gate, id, order, orderMutex, inside, maxInside));
    if (id < 2) {
      waitUntil([&] { return admitted() == static_cast<size_t>(id + 1); });
    } else {
      waitUntil([&] { return gate.waiting() == static_cast<size_t>(id - 1); });
    }
  }
  EXPECT_EQ(gate.holding(), 2u);
  EXPECT_EQ(admitted(), 2u);
  // Each turn given up lets exactly the longest waiter in, whichever holder
  // gives it up.
  const int releaseOrder[] = {1, 0, 3, 2, 4, 5};
  for (size_t k = 0; k < 6; ++k) {
    holders[releaseOrder[k]]->release();
    waitUntil([&] { return admitted() == k + 3; });
    EXPECT_EQ(gate.waiting(), 5 - k);
    EXPECT_EQ(gate.holding(), 2u);
  }
  holders[6]->release();
  holders[7]->release();
  waitUntil([&] { return gate.holding() == 0; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(maxInside.load(), 2);
  holders.clear();
}

TEST(TurnGate, ATurnGivenUpAndAskedForAgainQueuesBehindTheWaiters) {
  TurnGate gate(1);
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(what);
  };
  std::atomic<bool> goOn{false};
  std::thread first([&] {
    {
      TurnGate::Turn turn(gate);
      note("first");
      waitUntil([&] { return goOn.load(); });
    }
    TurnGate::Turn again(gate);
    note("first again");
  });
  waitUntil([&] { return gate.holding() == 1; });
  std::thread second([&] {
    TurnGate::Turn turn(gate);
    note("second");
  });
  waitUntil([&] { return gate.waiting() == 1; });
  goOn = true;
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first again"}));
  EXPECT_EQ(gate.holding(), 0u);
}

TEST(TurnGate, ManyThreadsTakingTurnsNeverExceedTheCapacity) {
  TurnGate gate(3);
  std::atomic<int> inside{0}, maxInside{0};
  std::atomic<long> turns{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        TurnGate::Turn turn(gate);
        const int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        ++turns;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(turns.load(), 16 * 300);
  EXPECT_LE(maxInside.load(), 3);
  EXPECT_EQ(gate.holding(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(TurnGate, CapacityFollowsTheCpus) {
  const std::pair<int, unsigned> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 2}, {256, 2}};
  for (const auto& c : cases) EXPECT_EQ(TurnGate::capacityForCpus(c.first), c.second) << c.first;
  EXPECT_EQ(TurnGate(0).capacity(), 1u);
}

}  // namespace

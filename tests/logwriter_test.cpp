// The log writer on a sink the test can stall: nothing that posts ever
// waits, lines keep their order, a full queue drops and counts, the writer
// reports the loss once it has caught up, and flush waits only so long.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogWriter.h"

namespace {

// A sink that can be held shut: while closed, the writer blocks in it, as
// it would on a pipe nobody reads.
class Gate {
 public:
  void sink(const std::string& line) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_entered;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
    m_lines.push_back(line);
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  void waitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_entered >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  int m_entered = 0;
  std::vector<std::string> m_lines;
};

std::string notice(uint64_t n) { return "lost " + std::to_string(n); }

TEST(LogWriterTest, FullQueueDropsCountsAndReportsOnceCaughtUp) {
  Gate gate;
  LogWriter writer([&gate](const std::string& l) { gate.sink(l); }, notice, 4);
  ASSERT_TRUE(writer.start());
  EXPECT_TRUE(writer.post("first"));
  gate.waitEntered(1);  // the writer is stuck on "first"
  std::vector<bool> taken;
  for (int i = 1; i <= 7; ++i) taken.push_back(writer.post("line " + std::to_string(i)));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, true, true, false, false, false}));
  EXPECT_EQ(writer.dropped(), 3u);

  gate.open();
  ASSERT_TRUE(writer.flush(5000));
  EXPECT_EQ(gate.lines(), (std::vector<std::string>{"first", "line 1", "line 2", "line 3", "line 4", "lost 3"}));

  // The loss is reported once; later lines pass as usual.
  EXPECT_TRUE(writer.post("after"));
  ASSERT_TRUE(writer.flush(5000));
  EXPECT_EQ(gate.lines().back(), "after");
  EXPECT_EQ(gate.lines().size(), 7u);
  EXPECT_EQ(writer.dropped(), 3u);
}

TEST(LogWriterTest, FlushGivesUpOnAStalledOutput) {
  Gate gate;
  LogWriter writer([&gate](const std::string& l) { gate.sink(l); }, notice, 4);
  ASSERT_TRUE(writer.start());
  writer.post("stuck");
  gate.waitEntered(1);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.flush(300));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(waited, 0.29);
  EXPECT_LT(waited, 1.0);
  // Posting still returns at once while the output is stalled.
  for (int i = 0; i < 100; ++i) writer.post("more");
  EXPECT_EQ(writer.dropped(), 96u);
  gate.open();  // lets the destructor join the writer
  EXPECT_TRUE(writer.flush(5000));
}

TEST(LogWriterTest, LinesFromManyThreadsArriveWholeAndInPostingOrderPerThread) {
  std::vector<std::string> out;
  LogWriter writer([&out](const std::string& l) { out.push_back(l); }, notice, 100000);
  ASSERT_TRUE(writer.start());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 1000; ++i) writer.post(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(writer.flush(5000));
  ASSERT_EQ(out.size(), 4000u);
  std::vector<int> next(4, 0);
  for (const std::string& l : out) {
    int t = l[0] - '0';
    ASSERT_EQ(l, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
}

}  // namespace

// LogWriter: a bounded queue of finished log lines and the one thread that
// writes them out, so that no thread which logs (the packet thread, a
// control connection, the signal thread) ever waits for standard error or
// syslog. When the output stalls and the queue is full, new lines are
// dropped and counted; once the writer has caught up it writes one line
// saying how many were lost.
//
// Locking rule: m_condition's mutex guards the queue, the busy flag and the
// drop counts; it is held only to move lines in and out, never while the
// sink writes. post() and dropped() may be called from any thread; flush()
// from any thread but the writer's. The destructor joins the writer thread,
// so it may only run once the sink returns; the process-wide writer is
// never destroyed.
#ifndef LORV_LOGWRITER_H
#define LORV_LOGWRITER_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>

#include "Mutex.h"
#include "Thread.h"

class LogWriter {
 public:
  // Writes one finished line; may block for as long as the output does.
  typedef std::function<void(const std::string&)> Sink;
  // The line that reports n lost lines.
  typedef std::function<std::string(uint64_t n)> LostNotice;

  LogWriter(Sink sink, LostNotice notice, size_t capacity);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Starts the writer thread; false when it cannot be created.
  bool start();
  // Queues a line; false (and counted) when the queue is full. Never waits
  // for the output.
  bool post(std::string line);
  // Waits at most timeoutMs until every line queued so far has been
  // written; false when the time ran out first.
  bool flush(int timeoutMs);
  // Lines dropped since start because the queue was full.
  uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

 private:
  void run();
  // Until stopped with nothing left queued.
  void writeLines();

  Sink m_sink;
  LostNotice m_notice;
  const size_t m_capacity;
  ConditionVar m_condition;
  std::deque<std::string> m_queue GUARDED_BY(m_condition);
  bool m_busy GUARDED_BY(m_condition);  // the writer holds lines it has not written yet
  bool m_stop GUARDED_BY(m_condition);
  uint64_t m_lostSinceNotice GUARDED_BY(m_condition);
  std::atomic<uint64_t> m_dropped;
  Thread m_thread{"LogWriter"};  // last: joined before the members it uses go
};

namespace lorv {

// The process-wide writer: until startLogWriter() succeeds, logging writes
// synchronously on the caller's thread. Call it once the process has its
// final descriptors (after the daemon fork); it also makes exit() wait a
// bounded time for queued lines to be written.
void startLogWriter();
// Lines the process-wide writer has dropped.
uint64_t logDropped();
bool logWriterRunning();
// Queues a finished line (lorv::logText) with the process-wide writer.
void postLogLine(std::string line);

}  // namespace lorv

#endif  // LORV_LOGWRITER_H

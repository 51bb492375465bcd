#include "LogWriter.h"

#include <errno.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "Log.h"
#include "PartFailure.h"
#include "RateLimiter.h"

LogWriter::LogWriter(Sink sink, LostNotice notice, size_t capacity)
    : m_sink(std::move(sink)),
      m_notice(std::move(notice)),
      m_capacity(capacity),
      m_condition("LogWriter::m_condition"),
      m_busy(false),
      m_stop(false),
      m_lostSinceNotice(0),
      m_dropped(0) {}

LogWriter::~LogWriter() {
  if (!m_thread.started()) return;
  {
    Mutex::Holder hold(m_condition);
    m_stop = true;
    m_condition.broadcast();
  }
  m_thread.join();
}

bool LogWriter::start() { return m_thread.start([this] { run(); }); }

bool LogWriter::post(std::string line) {
  Mutex::Holder hold(m_condition);
  if (m_queue.size() >= m_capacity) {
    ++m_lostSinceNotice;
    m_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  m_queue.push_back(std::move(line));
  if (!m_busy) m_condition.signal();  // only the writer waits here
  return true;
}

bool LogWriter::flush(int timeoutMs) {
  // Polled rather than waited for: it runs at exit and in tests only, and
  // a poll keeps to the deadline to the millisecond.
  const int64_t deadline = RateLimiter::monotonicMs() + timeoutMs;
  for (;;) {
    {
      Mutex::Holder hold(m_condition);
      if (m_queue.empty() && !m_busy) return true;
    }
    if (RateLimiter::monotonicMs() >= deadline) return false;
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void LogWriter::run() {
  // A batch it could not finish (the lost-lines notice takes memory) is no
  // reason to stop writing: the loop starts again with what is queued.
  while (!runCatching("LogWriter", [this] { writeLines(); })) {
  }
}

void LogWriter::writeLines() {
  for (;;) {
    std::deque<std::string> batch;
    {
      Mutex::Holder hold(m_condition);
      while (m_queue.empty() && !m_stop) {
        m_busy = false;
        m_condition.wait();
      }
      if (m_queue.empty()) {
        m_busy = false;
        return;
      }
      batch.swap(m_queue);
      m_busy = true;
    }
    for (const std::string& line : batch) m_sink(line);
    uint64_t lost = 0;
    {
      Mutex::Holder hold(m_condition);
      // Caught up: nothing arrived while the batch was written.
      if (m_queue.empty()) {
        lost = m_lostSinceNotice;
        m_lostSinceNotice = 0;
      }
    }
    if (lost > 0) m_sink(m_notice(lost));
  }
}

namespace lorv {

namespace {

// Enough for a burst of lines from every thread; at most 4 kB each.
const size_t kLogQueueLines = 1024;
// How long exit() waits for queued lines: with the second the shutdown
// pauses anyway, lorv still ends within 3 s of a termination signal.
const int kExitFlushMs = 500;

std::atomic<LogWriter*> g_writer{nullptr};

void writeToStderr(const std::string& line) {
  // write(2) rather than stdio: a writer blocked on a full pipe then holds
  // no stdio lock that exit() would wait for.
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(2, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write to: the line is lost
    done += static_cast<size_t>(n);
  }
}

void writeToSyslog(const std::string& message) { syslog(LOG_ERR, "%s", message.c_str()); }

std::string lostNotice(uint64_t n);

void flushAtExit() {
  LogWriter* writer = g_writer.load();
  if (writer != nullptr) writer->flush(kExitFlushMs);
}

}  // namespace

void startLogWriter() {
  if (g_writer.load() != nullptr) return;
  // Never destroyed: its thread may be blocked in a write until the process
  // ends.
  LogWriter* writer = new LogWriter(logToSyslog() ? LogWriter::Sink(writeToSyslog) : LogWriter::Sink(writeToStderr),
                                    lostNotice, kLogQueueLines);
  if (!writer->start()) {
    delete writer;
    return;
  }
  g_writer.store(writer);
  atexit(flushAtExit);
}

uint64_t logDropped() {
  LogWriter* writer = g_writer.load();
  return writer != nullptr ? writer->dropped() : 0;
}

bool logWriterRunning() { return g_writer.load() != nullptr; }

void postLogLine(std::string line) {
  LogWriter* writer = g_writer.load();
  if (writer != nullptr) writer->post(std::move(line));
}

namespace {

std::string lostNotice(uint64_t n) {
  return logLine("LogWriter dropped %s lines: the log output did not keep up", std::to_string(n).c_str());
}

}  // namespace

}  // namespace lorv

#include "Loader.h"

#include <string.h>

#include <deque>
#include <stdexcept>
#include <system_error>

#include "Commands.h"
#include "Mutex.h"
#include "Protocol.h"
#include "ReplyReader.h"
#include "Socket.h"
#include "Thread.h"

namespace lorvctl {

namespace {

// Requests are sent in writes of about this size: a million requests take
// some 150 send calls.
const std::size_t kWriteChunk = 256 * 1024;
// The input is read in pieces of this size.
const std::size_t kReadPiece = 64 * 1024;
// What the writer may have queued for the reader, in bytes (each line's
// record plus its reject text): the bound of a load's memory besides the
// buffers above.
const std::size_t kMaxQueuedBytes = 1 << 20;
const std::size_t kBatchBytes = 256 * 1024;
const std::size_t kRecordBytes = sizeof(int) + sizeof(std::string) + 8;

// A line the writer has dealt with: a request sent (or about to be), whose
// reply the reader pairs with it, or a local reject to report in its place.
struct Pending {
  int lineNo;
  bool local;
  std::string error;  // local only
};

std::size_t costOf(const Pending& p) { return kRecordBytes + p.error.size(); }

// The lines in flight between the writer and the reader, in file order.
class PendingQueue {
 public:
  // Appends the batch, first waiting for room; false when stopped.
  bool put(std::deque<Pending>& batch, std::size_t bytes) {
    Mutex::Holder hold(m_cond);
    while (!m_stopped && m_bytes != 0 && m_bytes + bytes > kMaxQueuedBytes) m_cond.wait();
    if (m_stopped) return false;
    for (Pending& p : batch) m_items.push_back(std::move(p));
    batch.clear();
    m_bytes += bytes;
    m_cond.broadcast();
    return true;
  }
  // The next line, waiting for one; false once the writer is done and all
  // are taken.
  bool take(Pending& p) {
    Mutex::Holder hold(m_cond);
    while (!m_finished && m_items.empty()) m_cond.wait();
    if (m_items.empty()) return false;
    p = std::move(m_items.front());
    m_items.pop_front();
    m_bytes -= costOf(p);
    m_cond.broadcast();
    return true;
  }
  // The writer has put its last batch.
  void finish() {
    Mutex::Holder hold(m_cond);
    m_finished = true;
    m_cond.broadcast();
  }
  // The reader gives up: the writer stops at its next batch.
  void stop() {
    Mutex::Holder hold(m_cond);
    m_stopped = true;
    m_cond.broadcast();
  }

 private:
  ConditionVar m_cond{"PendingQueue::m_cond"};
  std::deque<Pending> m_items GUARDED_BY(m_cond);
  std::size_t m_bytes GUARDED_BY(m_cond) = 0;
  bool m_finished GUARDED_BY(m_cond) = false;
  bool m_stopped GUARDED_BY(m_cond) = false;
};

// The writer half of the pipeline: starts reading and sending at
// construction and is joined by the destructor, so no way out of runLoad
// leaves it running.
class PipelineWriter {
 public:
  PipelineWriter(Socket& socket, LoadSource& source, PendingQueue& queue)
      : m_socket(socket), m_source(source), m_queue(queue) {
    // The exception a thread that cannot start has always ended lorvctl with.
    if (!m_thread.start([this] { run(); })) throw std::system_error(m_thread.startError(), std::generic_category());
  }
  ~PipelineWriter() { join(); }
  PipelineWriter(const PipelineWriter&) = delete;
  PipelineWriter& operator=(const PipelineWriter&) = delete;

  // Waits for the writer; its failures, if any, are then readable.
  void join() { m_thread.join(); }
  const std::string& sendFailure() const { return m_sendFailure; }
  const std::string& inputFailure() const { return m_inputFailure; }

 private:
  void run() {
    try {
      std::string wire;
      wire.reserve(kWriteChunk + 2 * kReadPiece);
      std::deque<Pending> batch;
      std::size_t batchBytes = 0;
      auto onLine = [&](int lineNo, std::string_view line, bool overlong) {
        std::string error;
        const LoadLine::Kind kind = overlong ? LoadLine::REJECT : scanLoadLine(line, wire, error);
        if (overlong) error = overlongError();
        if (kind == LoadLine::SKIP) return;
        if (kind == LoadLine::ENTRY) wire.append(1, '\n');
        batch.push_back(Pending{lineNo, kind == LoadLine::REJECT, std::move(error)});
        batchBytes += costOf(batch.back());
      };
      // The lines go to the reader before their requests leave, so that
      // it never reads a reply it cannot pair.
      auto flush = [&]() {
        if (!m_queue.put(batch, batchBytes)) return false;
        batchBytes = 0;
        if (!wire.empty()) m_socket.send(wire);
        wire.clear();
        return true;
      };
      LineSplitter splitter;
      char buf[kReadPiece];
      for (;;) {
        std::size_t n;
        try {
          n = m_source.read(buf, sizeof buf);
        } catch (const std::exception& e) {
          m_inputFailure = e.what();
          flush();
          break;
        }
        if (n == 0) {
          splitter.finish(onLine);
          flush();
          break;
        }
        splitter.feed(buf, n, onLine);
        if ((wire.size() >= kWriteChunk || batchBytes >= kBatchBytes) && !flush()) break;
      }
    } catch (const Socket::Exception& e) {
      m_sendFailure = e.getMsg();
      // The reader would otherwise wait for replies to requests that were
      // never sent; shutting the connection down ends its wait.
      m_socket.closeImmediate();
    } catch (const std::exception& e) {
      m_sendFailure = e.what();
      m_socket.closeImmediate();
    }
    m_queue.finish();
  }

  Socket& m_socket;
  LoadSource& m_source;
  PendingQueue& m_queue;
  std::string m_sendFailure;
  std::string m_inputFailure;
  Thread m_thread{"lorvctl load writer"};  // last: joined before the members it uses go
};

}  // namespace

std::size_t TextSource::read(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, m_text.size() - m_pos);
  memcpy(buf, m_text.data() + m_pos, k);
  m_pos += k;
  return k;
}

LoadResult runLoad(Socket& socket, const Endpoint& where, LoadSource& source, std::size_t entries,
                   const std::string& fileName, std::ostream& report,
                   const std::function<void(std::size_t)>& progress) {
  LoadResult result{0, 0, std::string()};
  std::size_t answered = 0;
  bool lost = false;
  PendingQueue queue;
  {
    PipelineWriter writer(socket, source, queue);
    ReplyReader reader(socket);
    std::string_view line;
    Pending p;
    try {
      while (queue.take(p)) {
        if (p.local) {
          report << fileName << ':' << p.lineNo << ": " << p.error << '\n';
          ++result.rejected;
          continue;
        }
        if (!reader.next(line)) {
          lost = true;
          break;
        }
        ++answered;
        if (isOkLine(line)) {
          ++result.loaded;
        } else {
          ++result.rejected;
          report << fileName << ':' << p.lineNo << ": ";
          if (isErrorLine(line)) {
            report << line << '\n';
          } else {
            report << "unexpected reply '" << line << "'\n";
          }
        }
        if (progress) progress(answered);
      }
    } catch (const Socket::Exception& e) {
      result.failure = e.getMsg();
      lost = true;
    }
    // A reader that stopped early must not leave the writer blocked on a
    // connection nobody drains, nor waiting for room in the queue.
    if (lost) {
      queue.stop();
      socket.closeImmediate();
    }
    writer.join();
    if (lost) {
      std::string why = !writer.sendFailure().empty() ? writer.sendFailure() : result.failure;
      result.failure = lostMessage(where) + " (" + std::to_string(answered) + " of " +
                       std::to_string(std::max(entries, answered)) + " entries answered" +
                       (why.empty() ? std::string() : ": " + why) + ")";
    } else if (!writer.inputFailure().empty()) {
      result.failure = "cannot read " + fileName + ": " + writer.inputFailure() + " (" +
                       std::to_string(answered) + " entries answered)";
    }
  }
  return result;
}

}  // namespace lorvctl

#include "Loader.h"

#include <string_view>
#include <thread>

#include "Commands.h"
#include "Protocol.h"
#include "ReplyReader.h"
#include "Socket.h"

namespace lorvctl {

namespace {

// Large enough that a million requests take some 150 send calls.
const std::size_t kWriteChunk = 256 * 1024;

// The writer half of the pipeline: starts sending at construction and is
// joined by the destructor, so no way out of runLoad leaves it running.
class PipelineWriter {
 public:
  PipelineWriter(Socket& socket, const std::string& wire)
      : m_socket(socket), m_wire(wire), m_thread([this] { run(); }) {}
  ~PipelineWriter() {
    if (m_thread.joinable()) m_thread.join();
  }
  PipelineWriter(const PipelineWriter&) = delete;
  PipelineWriter& operator=(const PipelineWriter&) = delete;

  // Waits for the writer; its failure, if any, is then readable.
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  const std::string& failure() const { return m_failure; }

 private:
  void run() {
    try {
      for (std::size_t off = 0; off < m_wire.size(); off += kWriteChunk) {
        m_socket.send(m_wire.substr(off, kWriteChunk));
      }
    } catch (const Socket::Exception& e) {
      m_failure = e.getMsg();
      // The reader would otherwise wait for replies to requests that were
      // never sent; shutting the connection down ends its wait.
      m_socket.closeImmediate();
    } catch (const std::exception& e) {
      m_failure = e.what();
      m_socket.closeImmediate();
    }
  }

  Socket& m_socket;
  const std::string& m_wire;
  std::string m_failure;
  std::thread m_thread;  // last: starts once the members it uses exist
};

}  // namespace

LoadResult runLoad(Socket& socket, const Endpoint& where, const LoadPlan& plan, const std::string& fileName,
                   std::ostream& report, const std::function<void(std::size_t)>& progress) {
  LoadResult result{0, 0, std::string()};
  std::size_t nextReject = 0;
  auto reportLocalUpTo = [&](int lineNo) {
    while (nextReject < plan.rejects.size() && plan.rejects[nextReject].lineNo < lineNo) {
      const LocalReject& r = plan.rejects[nextReject++];
      report << fileName << ':' << r.lineNo << ": " << r.error << '\n';
      ++result.rejected;
    }
  };

  const std::size_t total = plan.sentLines.size();
  std::size_t answered = 0;
  {
    PipelineWriter writer(socket, plan.wire);
    ReplyReader reader(socket);
    std::string_view line;
    try {
      for (; answered < total; ++answered) {
        if (!reader.next(line)) break;
        const int lineNo = plan.sentLines[answered];
        reportLocalUpTo(lineNo);
        if (isOkLine(line)) {
          ++result.loaded;
        } else {
          ++result.rejected;
          report << fileName << ':' << lineNo << ": ";
          if (isErrorLine(line)) {
            report << line << '\n';
          } else {
            report << "unexpected reply '" << line << "'\n";
          }
        }
        if (progress) progress(answered + 1);
      }
    } catch (const Socket::Exception& e) {
      result.failure = e.getMsg();
    }
    // A reader that stopped early must not leave the writer blocked on a
    // connection nobody drains.
    if (answered < total) socket.closeImmediate();
    writer.join();
    if (answered < total) {
      std::string why = !writer.failure().empty() ? writer.failure() : result.failure;
      result.failure = lostMessage(where) + " (" + std::to_string(answered) + " of " +
                       std::to_string(total) + " entries answered" +
                       (why.empty() ? std::string() : ": " + why) + ")";
    }
  }
  reportLocalUpTo(plan.rejects.empty() ? 0 : plan.rejects.back().lineNo + 1);
  return result;
}

}  // namespace lorvctl

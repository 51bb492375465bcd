// Loader: streams a load over one control connection as a pipeline. A writer
// thread reads the input a piece at a time, turns its lines into requests
// and pushes them out in large writes, running ahead of the replies, while
// the calling thread reads the replies and pairs the i-th with the i-th
// request (the daemon answers every allow with exactly one line, in order).
// Neither side waits for the other, so the connection's buffers never fill
// up in both directions at once; what the writer may run ahead is bounded,
// so a load of any size costs lorvctl a few megabytes at most.
//
// Locking rule: the writer thread only reads the input and sends, the
// caller only receives, which the Socket's separate send and receive locks
// allow; the line numbers of the requests in flight pass between them in a
// queue under its own mutex. The writer thread is owned by runLoad and
// joined before it returns.
#ifndef LORVCTL_LOADER_H
#define LORVCTL_LOADER_H

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "Endpoint.h"
#include "LoadFile.h"

class Socket;

namespace lorvctl {

// Where the load's lines come from.
class LoadSource {
 public:
  virtual ~LoadSource() = default;
  // Up to n bytes into buf; 0 at the end. Throws std::runtime_error with
  // the reason when the input cannot be read.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

// A text held in memory (tests and the benchmark); it must outlive the
// source.
class TextSource : public LoadSource {
 public:
  explicit TextSource(std::string_view text) : m_text(text), m_pos(0) {}
  std::size_t read(char* buf, std::size_t n) override;

 private:
  std::string_view m_text;
  std::size_t m_pos;
};

struct LoadResult {
  std::size_t loaded;    // answered "ok"
  std::size_t rejected;  // turned down here or by the daemon
  // Set when the connection ended (or failed), or the input could not be
  // read, before every request was answered; the text says how, and how
  // far the load got.
  std::string failure;
};

// entries: how many requests the input makes (InputChecker::entries()), for
// progress and the failure text. Every rejected line goes to report, in
// line order, as "fileName:LINE: TEXT" with the daemon's error line (or the
// local reason). progress, if set, is called with the number of replies
// read so far.
LoadResult runLoad(Socket& socket, const Endpoint& where, LoadSource& source, std::size_t entries,
                   const std::string& fileName, std::ostream& report,
                   const std::function<void(std::size_t)>& progress);

}  // namespace lorvctl

#endif  // LORVCTL_LOADER_H

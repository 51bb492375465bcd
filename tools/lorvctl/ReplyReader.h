// ReplyReader: the daemon's reply lines, read from a Socket in large chunks
// and handed out one at a time, so that a million one-line replies cost a few
// hundred receive calls rather than a million.
//
// Locking rule: one thread reads through a ReplyReader; it takes only the
// Socket's receive lock (inside Socket::recv), so another thread may send on
// the same Socket meanwhile.
#ifndef LORVCTL_REPLYREADER_H
#define LORVCTL_REPLYREADER_H

#include <string>
#include <string_view>

class Socket;

namespace lorvctl {

class ReplyReader {
 public:
  explicit ReplyReader(Socket& socket);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The next line without its line feed, valid until the next call. False
  // when the connection ended first (a partial last line is dropped: it is
  // not a reply). Other socket failures leave as Socket::Exception, and so
  // does a receive time-out on the socket (SO_RCVTIMEO): "no reply within
  // N s (see --timeout)".
  bool next(std::string_view& line);

 private:
  Socket& m_socket;
  std::string m_buffer;
  std::size_t m_pos;
};

}  // namespace lorvctl

#endif  // LORVCTL_REPLYREADER_H

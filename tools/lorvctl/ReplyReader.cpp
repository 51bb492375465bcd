/*
 * Cuts the socket's byte stream into lines, receiving more only when the buffer holds no complete
 * line past m_pos, where the unread bytes begin.
 */
#include "ReplyReader.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "Socket.h"

namespace lorvctl {

namespace {
const int kChunk = 1 << 16;
}

ReplyReader::ReplyReader(Socket& socket) : m_socket(socket), m_pos(0) {}

bool ReplyReader::next(std::string_view& line) {
  for (;;) {
    const char* base = m_buffer.data() + m_pos;
    std::size_t avail = m_buffer.size() - m_pos;
    const char* nl = static_cast<const char*>(memchr(base, '\n', avail));
    if (nl != nullptr) {
      line = std::string_view(base, static_cast<std::size_t>(nl - base));
      // The extra one steps over the line feed, which is not part of the view.
      m_pos += line.size() + 1;
      return true;
    }
    // Keep the partial line, drop what has been handed out already.
    m_buffer.erase(0, m_pos);
    m_pos = 0;
    try {
      m_buffer += m_socket.recv(kChunk);
    } catch (const Socket::ClosedException&) {
      return false;
    } catch (const Socket::SysCallException& e) {
      // A receive that runs into SO_RCVTIMEO fails with one of these two codes; other errors pass
      // through unchanged.
      if (e.getErrno() != EAGAIN && e.getErrno() != EWOULDBLOCK) throw;
      struct timeval tv = {0, 0};
      socklen_t len = sizeof tv;
      // The limit is read back from the socket, so the message names the one in force.
      getsockopt(m_socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
      throw Socket::Exception("no reply within " + std::to_string(tv.tv_sec) + " s (see --timeout)", __FILE__,
                              "bool lorvctl::ReplyReader::next(std::string_view&)", __LINE__);
    }
  }
}

}  // namespace lorvctl

#include "Socket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <linux/tcp.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "Text.h"

namespace {

constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// Exceptions name the source file without its directory.
const char* const kFile = baseName(__FILE__);

// Signature texts of the throwing methods, as they appear in what().
const char* const kSigCtor = "Socket::Socket()";
const char* const kSigBind = "void Socket::bind(Socket::SpecialAddr, int)";
const char* const kSigBindUnix = "void Socket::bindUnix(const std::string&)";
const char* const kSigConnectUnix = "bool Socket::connectUnix(const std::string&)";
const char* const kSigGetPortNum = "unsigned int Socket::getPortNum()";
const char* const kSigListen = "void Socket::listen(int)";
const char* const kSigConnect = "bool Socket::connect(const in_addr&, int)";
const char* const kSigAccept = "Socket* Socket::accept()";
const char* const kSigSend = "int Socket::send(const std::string&)";
const char* const kSigRecv = "std::string Socket::_recv(int)";
const char* const kSigRecvLineChar = "std::string Socket::recv_line(int, char)";

const char* const kMsgClosed = "Socket closed";
const char* const kMsgStalled = "Socket send made no progress within the send time-out";
const char* const kMsgPathTooLong = "Unix socket path too long";
const char* const kMsgLineTooLong = "Socket::recv_line(): Line too long before terminator";
const char* const kMsgIncomplete = "Socket::recv_line(): Socket closed with incomplete data.";

// One receive call never asks for more than this.
const int kMaxRead = 16384;
// Lines longer than this grow their storage as they arrive.
const int kLineReserve = 4096;

sockaddr_in makeAddr(uint32_t hostOrderAddr, int port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  sa.sin_addr.s_addr = htonl(hostOrderAddr);
  return sa;
}

// The path with its terminating NUL; false when it does not fit.
bool makeUnixAddr(const std::string& path, sockaddr_un& sa) {
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

// What the peer of a TCP connection has acknowledged so far, or -1 for any
// other socket (and for a closed descriptor).
long long peerAckedBytes(int fd) {
  struct tcp_info info;
  memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<long long>(info.tcpi_bytes_acked);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exceptions

Socket::Exception::Exception() : m_line(-1) {}

Socket::Exception::Exception(const std::string& msg, const std::string& file,
                             const std::string& function, int line)
    : m_line(-1) {
  init(msg, file, function, line);
}

Socket::Exception::~Exception() {}

const char* Socket::Exception::what() const noexcept { return m_what.c_str(); }

std::string Socket::Exception::getMsg() const { return m_msg; }

void Socket::Exception::init(const std::string& msg, const std::string& file,
                             const std::string& function, int line) {
  m_msg = msg;
  m_line = line;
  m_function = function;
  m_file = file;
  m_what = m_file + ":" + std::to_string(m_line) + ":" + m_function + ": " + m_msg;
}

// errno is read before the delegated constructor builds anything.
Socket::SysCallException::SysCallException(const std::string& msg, const std::string& file,
                                           const std::string& function, int line)
    : SysCallException(errno, msg, file, function, line) {}

Socket::SysCallException::SysCallException(int errnum, const std::string& msg,
                                           const std::string& file,
                                           const std::string& function, int line)
    : Exception(), m_errno(errnum) {
  if (m_errno > 0) {
    init(msg + ": " + errnoString(m_errno), file, function, line);
  } else {
    init(msg, file, function, line);
  }
}

Socket::ClosedException::ClosedException(const std::string& msg, const std::string& file,
                                         const std::string& function, int line)
    : Exception(msg, file, function, line) {}

Socket::StalledException::StalledException(const std::string& msg, const std::string& file,
                                           const std::string& function, int line)
    : Exception(msg, file, function, line) {}

Socket::DataException::DataException(const std::string& msg, const std::string& file,
                                     const std::string& function, int line,
                                     const std::string& data)
    : Exception(msg, file, function, line), m_data(data) {}

Socket::LineTooLongException::LineTooLongException(const std::string& msg,
                                                   const std::string& file,
                                                   const std::string& function, int line,
                                                   const std::string& data)
    : DataException(msg, file, function, line, data) {}

Socket::IncompleteLastLineException::IncompleteLastLineException(const std::string& msg,
                                                                 const std::string& file,
                                                                 const std::string& function,
                                                                 int line,
                                                                 const std::string& data)
    : DataException(msg, file, function, line, data) {}

// ---------------------------------------------------------------------------
// Adopting

Socket* Socket::adopt(int fd) {
  Socket* s = new Socket(fd);
  s->m_shared = true;
  return s;
}

// ---------------------------------------------------------------------------
// Descriptor use and closing

// Every system call on the descriptor runs inside one of these. The count is
// raised before the number is read, so a closer either sees the call (and
// leaves the close to it) or the call sees -1 and never touches the number.
class Socket::FdUse {
 public:
  explicit FdUse(Socket& s) : m_socket(s) {
    m_socket.m_users.fetch_add(1);
    m_fd = m_socket.m_fd.load();
  }
  ~FdUse() {
    if (m_socket.m_users.fetch_sub(1) == 1) m_socket.finishClose();
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;

  int fd() const { return m_fd; }

 private:
  Socket& m_socket;
  int m_fd;
};

// Closes a descriptor that closeImmediate left for the last running call;
// the exchange makes sure only one thread ever closes it.
void Socket::finishClose() {
  int fd = m_closingFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Socket::closeImmediate() {
  // Whoever takes the number from m_fd does the closing; later callers see
  // -1. The shutdown is what wakes a call blocked on the descriptor; the
  // close waits until no call runs on it any more.
  int fd = m_fd.exchange(-1);
  if (fd < 0) return;
  if (!m_shared) ::shutdown(fd, SHUT_RDWR);
  m_closingFd.store(fd);
  if (m_users.load() == 0) finishClose();
}

// ---------------------------------------------------------------------------
// Life cycle

Socket::Socket() : Socket(Domain::INET) {}

Socket::Socket(Domain domain)
    : m_fd(-1), m_recvMutex("Socket::recvMutex"),
      m_sendMutex("Socket::sendMutex"), m_users(0), m_closingFd(-1), m_sendTimeout(0) {
  int fd = ::socket(domain == Domain::UNIX ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    int err = errno;
    throw SysCallException(err, "Socket::Socket()", kFile, kSigCtor, __LINE__);
  }
  if (domain == Domain::INET) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  m_fd.store(fd);
}

Socket::Socket(int fd)
    : m_fd(fd), m_recvMutex("Socket::recvMutex"),
      m_sendMutex("Socket::sendMutex"), m_users(0), m_closingFd(-1), m_sendTimeout(0) {}

Socket::~Socket() {
  closeImmediate();
  // No call runs on a socket being destroyed, so nothing is left waiting.
  finishClose();
}

bool Socket::isOpen() const { return m_fd.load() >= 0; }

void Socket::close() {
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  closeImmediate();
}

// ---------------------------------------------------------------------------
// Setting up

void Socket::bind(SpecialAddr addr, int port) {
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  sockaddr_in sa = makeAddr(addr == ADDR_LOCALHOST ? INADDR_LOOPBACK : INADDR_ANY, port);
  FdUse use(*this);
  if (::bind(use.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    throw SysCallException(err, "Socket::bind()", kFile, kSigBind, __LINE__);
  }
}

unsigned int Socket::getPortNum() {
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  FdUse use(*this);
  if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    throw SysCallException(err, "Socket::getPortNum()", kFile, kSigGetPortNum, __LINE__);
  }
  return ntohs(sa.sin_port);
}

void Socket::listen(int backlog) {
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  FdUse use(*this);
  if (::listen(use.fd(), backlog) != 0) {
    int err = errno;
    throw SysCallException(err, "Sock::listen()", kFile, kSigListen, __LINE__);
  }
}

bool Socket::connect(SpecialAddr addr, int port) {
  in_addr a;
  a.s_addr = addr == ADDR_LOCALHOST ? INADDR_LOOPBACK : INADDR_ANY;
  return connect(a, port);
}

bool Socket::connect(const in_addr& addr, int port) {
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  sockaddr_in sa = makeAddr(addr.s_addr, port);
  FdUse use(*this);
  if (::connect(use.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  int err = errno;
  if (err == ECONNREFUSED) return false;
  throw SysCallException(err, "Sock::connect()", kFile, kSigConnect, __LINE__);
}

bool Socket::fitsUnixPath(const std::string& path) {
  sockaddr_un sa;
  return makeUnixAddr(path, sa);
}

void Socket::bindUnix(const std::string& path) {
  sockaddr_un sa;
  if (!makeUnixAddr(path, sa)) throw Exception(kMsgPathTooLong, kFile, kSigBindUnix, __LINE__);
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  FdUse use(*this);
  if (::bind(use.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    throw SysCallException(err, "Socket::bindUnix()", kFile, kSigBindUnix, __LINE__);
  }
}

bool Socket::connectUnix(const std::string& path) {
  sockaddr_un sa;
  if (!makeUnixAddr(path, sa)) throw Exception(kMsgPathTooLong, kFile, kSigConnectUnix, __LINE__);
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  FdUse use(*this);
  if (::connect(use.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  int err = errno;
  if (err == ECONNREFUSED) return false;
  throw SysCallException(err, "Sock::connect()", kFile, kSigConnectUnix, __LINE__);
}

bool Socket::peerCredentials(PeerCredentials& out) {
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  struct ucred cred;
  socklen_t len = sizeof cred;
  FdUse use(*this);
  sockaddr_storage local;
  socklen_t localLen = sizeof local;
  if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      local.ss_family != AF_UNIX) {
    return false;
  }
  if (::getsockopt(use.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return true;
}

void Socket::setSendTimeout(int seconds) { m_sendTimeout.store(seconds > 0 ? seconds : 0); }

Socket* Socket::accept() {
  Mutex::Holder r(m_recvMutex);
  Mutex::Holder s(m_sendMutex);
  int fd;
  int err;
  {
    FdUse use(*this);
    fd = ::accept(use.fd(), nullptr, nullptr);
    err = errno;
  }
  if (fd < 0) {
    throw SysCallException(err, "Sock::accept()", kFile, kSigAccept, __LINE__);
  }
  // Once constructed, the new socket owns fd (and closes it if registering
  // fails); before that, it is still ours to close.
  Socket* sock = new (std::nothrow) Socket(fd);
  if (sock == nullptr) {
    ::close(fd);
    throw std::bad_alloc();
  }
  return sock;
}

// ---------------------------------------------------------------------------
// Sending

int Socket::send(const std::string& buffer) {
  Mutex::Holder s(m_sendMutex);
  // A reply cut short would leave the peer waiting for the rest of it, so a
  // partial write or an interruption is resumed until every byte is out. The
  // first call is made even for an empty buffer, so that a closed socket
  // still reports itself.
  //
  // With a send time-out the send fails once the reply has not moved for
  // that long. On TCP, moving means the peer acknowledging bytes: the
  // kernel's own SO_SNDTIMEO would not do, since its send buffer keeps
  // growing, and taking a trickle more, for a minute or so after a peer has
  // stopped reading. On other sockets it means bytes taken.
  using Clock = std::chrono::steady_clock;
  const int timeout = m_sendTimeout.load();
  const int flags = MSG_NOSIGNAL | (timeout > 0 ? MSG_DONTWAIT : 0);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  long long acked = -1;
  if (timeout > 0) {
    FdUse use(*this);
    acked = peerAckedBytes(use.fd());
  }
  std::size_t total = 0;
  do {
    ssize_t n;
    int err;
    {
      FdUse use(*this);
      n = ::send(use.fd(), buffer.data() + total, buffer.size() - total, flags);
      err = errno;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && timeout > 0) {
        // Woken by room in the buffer, by a shutdown from closeImmediate
        // (after which the next send reports what happened), or once a
        // second to see whether the peer acknowledged anything.
        FdUse use(*this);
        long long nowAcked = peerAckedBytes(use.fd());
        if (nowAcked != acked) {
          acked = nowAcked;
          deadline = Clock::now() + std::chrono::seconds(timeout);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw StalledException(kMsgStalled, kFile, kSigSend, __LINE__);
        if (use.fd() >= 0) {
          pollfd p = {use.fd(), POLLOUT, 0};
          ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        }
        continue;
      }
      if (err == EPIPE || err == ECONNRESET) {
        throw ClosedException(kMsgClosed, kFile, kSigSend, __LINE__);
      }
      throw SysCallException(err, "Sock::send()", kFile, kSigSend, __LINE__);
    }
    // A blocking stream socket never accepts 0 of a non-empty request; stop
    // rather than spin should it ever happen.
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (timeout > 0 && acked < 0) deadline = Clock::now() + std::chrono::seconds(timeout);
  } while (total < buffer.size());
  return static_cast<int>(total);
}

// ---------------------------------------------------------------------------
// Receiving

std::string Socket::recv(int max_size) {
  Mutex::Holder r(m_recvMutex);
  return _recv(max_size);
}

std::string Socket::_recv(int max_size) {
  if (max_size < 1) return std::string();
  std::size_t n = static_cast<std::size_t>(std::min(max_size, kMaxRead));
  if (!m_recvBuffer.empty()) {
    std::size_t k = std::min(n, m_recvBuffer.size());
    std::string out = m_recvBuffer.substr(0, k);
    m_recvBuffer.erase(0, k);
    return out;
  }
  std::string buf(n, '\0');
  ssize_t got;
  int err;
  // A signal that interrupts the wait is no news from the peer: the wait
  // goes on (the descriptor taken anew, in case the socket closed meanwhile).
  for (;;) {
    FdUse use(*this);
    got = ::recv(use.fd(), &buf[0], n, 0);
    err = errno;
    if (got >= 0 || err != EINTR) break;
  }
  if (got < 0) {
    throw SysCallException(err, "Sock::recv()", kFile, kSigRecv, __LINE__);
  }
  if (got == 0) throw ClosedException(kMsgClosed, kFile, kSigRecv, __LINE__);
  buf.resize(static_cast<std::size_t>(got));
  return buf;
}

std::string Socket::recv_line(int max_size, char terminator) {
  std::string line;
  if (max_size > 0) line.reserve(static_cast<std::size_t>(std::min(max_size, kLineReserve)));
  Mutex::Holder r(m_recvMutex);
  int len_so_far = 0;
  for (;;) {
    if (max_size - len_so_far <= 0) {
      throw LineTooLongException(kMsgLineTooLong, kFile, kSigRecvLineChar, __LINE__, line);
    }
    std::string chunk;
    try {
      chunk = _recv(max_size - len_so_far);
    } catch (const ClosedException&) {
      if (line.empty()) throw;
      throw IncompleteLastLineException(kMsgIncomplete, kFile, kSigRecvLineChar, __LINE__, line);
    }
    std::size_t i = chunk.find(terminator);
    if (i != std::string::npos) {
      line.append(chunk, 0, i + 1);
      m_recvBuffer.insert(0, chunk, i + 1, std::string::npos);
      return line;
    }
    line += chunk;
    len_so_far += static_cast<int>(chunk.size());
  }
}

bool Socket::hasPendingLine(int max_size, char terminator) {
  Mutex::Holder r(m_recvMutex);
  if (max_size < 1) return false;
  std::size_t n = std::min(static_cast<std::size_t>(std::min(max_size, kMaxRead)), m_recvBuffer.size());
  return memchr(m_recvBuffer.data(), terminator, n) != nullptr;
}

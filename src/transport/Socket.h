// Socket: one stream socket of the control interface (the listening socket
// and every accepted connection), either IPv4 TCP or Unix-domain, with line
// framing over its received bytes.
//
// Locking rule: each Socket has a receive lock and a send lock (both FAST).
// recv and the line readers take only the receive lock, held for the whole
// call, blocked reads included; send takes only the send lock, so a reply can
// be written while another thread sits in a read. bind, bindUnix,
// getPortNum, listen, connect, connectUnix, accept, peerCredentials and close
// take the receive lock and then the send lock; nothing takes them in the
// other order. The send time-out is an atomic read by send. closeImmediate
// takes no lock, which is what lets it end a read or an accept that another thread
// is blocked in: it shuts the connection down at once, which wakes such a
// call, and the descriptor itself is closed, exactly once, by whichever
// thread is the last to leave a system call on it, so its number is never
// reused while a call on it may still run.
//
// Failures leave the operations as exceptions of the Socket::Exception
// family; this module writes no log lines.
#ifndef LORV_SOCKET_H
#define LORV_SOCKET_H

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "Mutex.h"

class Socket {
 public:
  enum SpecialAddr : int32_t { ADDR_LOCALHOST = 0, ADDR_ANY = 1 };
  enum class Domain { INET, UNIX };

  // Who is at the other end of a Unix-domain connection, as the kernel saw
  // it when the peer connected.
  struct PeerCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
  };

  // Every failure of the socket layer. what() reads
  // "<file>:<line>:<signature>: <message>"; callers log getMsg() alone.
  class Exception : public std::exception {
   public:
    Exception(const std::string& msg, const std::string& file, const std::string& function,
              int line);
    virtual ~Exception();

    virtual const char* what() const noexcept override;
    std::string getMsg() const;

   protected:
    Exception();
    void init(const std::string& msg, const std::string& file, const std::string& function,
              int line);

   private:
    std::string m_msg;
    int32_t m_line;
    std::string m_function;
    std::string m_file;
    std::string m_what;
  };

  // A failed system call; the message is followed by ": " and the system's
  // text for errno (unless errno was 0).
  class SysCallException : public Exception {
   public:
    // Takes the calling thread's current errno.
    SysCallException(const std::string& msg, const std::string& file,
                     const std::string& function, int line);
    // For throw sites that saved errno right after the failing call, before
    // building the argument strings could disturb it.
    SysCallException(int errnum, const std::string& msg, const std::string& file,
                     const std::string& function, int line);

    int getErrno() const { return m_errno; }

   private:
    const int32_t m_errno;
  };

  // The peer has gone: end of stream on a read, EPIPE/ECONNRESET on a send.
  class ClosedException : public Exception {
   public:
    ClosedException(const std::string& msg, const std::string& file,
                    const std::string& function, int line);
  };

  // A line-framing failure that carries the bytes gathered before it.
  class DataException : public Exception {
   public:
    DataException(const std::string& msg, const std::string& file, const std::string& function,
                  int line, const std::string& data);
    const std::string& data() const { return m_data; }

   protected:
    std::string m_data;
  };

  // A send whose data did not move for the whole send time-out (see
  // setSendTimeout).
  class StalledException : public Exception {
   public:
    StalledException(const std::string& msg, const std::string& file,
                     const std::string& function, int line);
  };

  class LineTooLongException : public DataException {
   public:
    LineTooLongException(const std::string& msg, const std::string& file,
                         const std::string& function, int line, const std::string& data);
  };

  class IncompleteLastLineException : public DataException {
   public:
    IncompleteLastLineException(const std::string& msg, const std::string& file,
                                const std::string& function, int line, const std::string& data);
  };

  // A fresh IPv4 stream socket with SO_REUSEADDR.
  Socket();
  // A fresh stream socket of the given domain (INET as above).
  explicit Socket(Domain domain);
  // Closes the descriptor (if still open).
  ~Socket();

  // A Socket owns its descriptor; two objects closing one number would close
  // somebody else's descriptor the second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool isOpen() const;
  // The descriptor number, -1 once closed. For diagnostics and tests; the
  // number may be closed by another thread at any moment.
  int fd() const { return m_fd.load(); }

  // 127.0.0.1 for ADDR_LOCALHOST, 0.0.0.0 for any other value.
  void bind(SpecialAddr addr, int port);
  // The local port in host byte order (the chosen one after binding port 0).
  unsigned int getPortNum();
  void listen(int backlog);
  // 127.0.0.1 for ADDR_LOCALHOST, 0.0.0.0 for any other value.
  bool connect(SpecialAddr addr, int port);
  // addr.s_addr is in host byte order (127.0.0.1 is 0x7f000001). False when
  // the connection was refused.
  bool connect(const in_addr& addr, int port);
  // Unix-domain sockets: the path names the socket file. A path that does
  // not fit into sun_path (see fitsUnixPath) throws an Exception before any
  // system call; connectUnix returns false when nothing listens there
  // (ECONNREFUSED) and throws for every other failure (ENOENT, EACCES...).
  void bindUnix(const std::string& path);
  bool connectUnix(const std::string& path);
  static bool fitsUnixPath(const std::string& path);
  // The peer of a Unix-domain connection (SO_PEERCRED); false on any other
  // socket.
  bool peerCredentials(PeerCredentials& out);
  // A send during which the peer takes nothing for this many seconds fails
  // with StalledException (on TCP: acknowledges nothing, since the kernel's
  // send buffer keeps growing for a while after a peer stopped reading); 0
  // (the default) waits for ever. Takes no lock and makes no system call.
  void setSendTimeout(int seconds);
  // Blocks (holding both locks) until a connection arrives; the caller owns
  // the returned socket. The control server calls it only once poll() has
  // seen a connection waiting.
  Socket* accept();
  // Writes all of buffer, resuming after partial writes and interruptions,
  // and returns its size. Never raises SIGPIPE.
  int send(const std::string& buffer);

  // At most max_size bytes: pending bytes first (without a system call),
  // otherwise one receive call. max_size below 1 yields an empty text.
  std::string recv(int max_size);
  // One line of at most max_size bytes, terminator included; the bytes after
  // the terminator stay pending for the next read.
  std::string recv_line(int max_size, char terminator);
  // Whether recv_line(max_size, terminator) would return a whole line from
  // the pending bytes alone, without a system call: the terminator lies
  // within what its first read takes from them.
  bool hasPendingLine(int max_size, char terminator);

  // Waits for running reads, writes and accepts, then closes.
  void close();
  // Shuts down and closes the descriptor now, waking any blocked reader.
  void closeImmediate();

  // Takes ownership of a descriptor made elsewhere, such as a listening
  // socket passed by the service manager; no option is set. Its socket is
  // shared with the process that made it, so closing it never shuts it down:
  // that would end listening for the other holder too. (The control server
  // is woken from its wait through an eventfd of its own, not by a shutdown.)
  static Socket* adopt(int fd);

 protected:
  // Wraps a descriptor returned by accept; no option is set.
  explicit Socket(int fd);

  // The raw read; the caller holds the receive lock.
  std::string _recv(int max_size) REQUIRES(m_recvMutex);

 private:
  // Marks one system call on the descriptor; see closeImmediate.
  class FdUse;

  void finishClose();

  // -1 as soon as closing starts; isOpen() and every new system call see it.
  std::atomic<int> m_fd;
  bool m_shared = false;  // set by adopt(); see there
  Mutex m_recvMutex ACQUIRED_BEFORE(m_sendMutex);
  Mutex m_sendMutex;
  std::string m_recvBuffer GUARDED_BY(m_recvMutex);
  // System calls running on the descriptor, and the descriptor that waits
  // for the last of them to end before it is closed.
  std::atomic<int> m_users;
  std::atomic<int> m_closingFd;
  // Seconds a send may take, 0 for no limit.
  std::atomic<int> m_sendTimeout;
};

#endif  // LORV_SOCKET_H

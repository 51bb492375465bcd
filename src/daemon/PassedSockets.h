// PassedSockets: the listening sockets that the service manager hands over
// (socket activation, LISTEN_FDS), each matched to what it serves: the TCP
// control port on 127.0.0.1 or the control socket at its path. Whatever is
// not passed lorv binds itself. A passed socket that matches neither is a
// configuration fault, refused rather than left open and unserved.
//
// Locking rule: used by the main thread alone, before any service starts;
// each descriptor is owned here until taken.
#ifndef LORV_PASSEDSOCKETS_H
#define LORV_PASSEDSOCKETS_H

#include <stdint.h>

#include <memory>
#include <stdexcept>
#include <string>

class Socket;

// What one passed descriptor is, as the kernel describes it.
struct PassedSocketInfo {
  enum Family { INET, UNIX, OTHER };
  Family family;
  bool stream;     // SOCK_STREAM
  bool listening;  // SO_ACCEPTCONN
  uint32_t inetAddr;  // host byte order, INET only
  int inetPort;
  std::string unixPath;  // UNIX only; empty for an unnamed or abstract one
};

enum class PassedRole { CONTROL_PORT, CONTROL_SOCKET, UNKNOWN };

// Which of lorv's endpoints the socket serves: the control port is a
// listening stream on 127.0.0.1:port, the control socket one bound to
// socketPath (when lorv was given one).
PassedRole passedRole(const PassedSocketInfo& info, int port, const std::string& socketPath);

class PassedSockets {
 public:
  // Why the passed sockets cannot be used; what() is the line to log.
  class Error : public std::runtime_error {
   public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
  };

  // Takes the sockets passed to this process, if any, and clears the
  // variables that passed them. Throws Error for a socket that serves
  // neither endpoint or for two that serve the same one.
  PassedSockets(int port, const std::string& socketPath);
  ~PassedSockets();  // closes what was not taken

  PassedSockets(const PassedSockets&) = delete;
  PassedSockets& operator=(const PassedSockets&) = delete;

  // The listening socket, or null when none was passed; the caller owns it.
  Socket* takePort();
  Socket* takeControlSocket();

 private:
  std::unique_ptr<Socket> m_port;
  std::unique_ptr<Socket> m_controlSocket;
};

#endif  // LORV_PASSEDSOCKETS_H

// Connect: opens the control connection to the daemon, on 127.0.0.1 or over
// its control socket, trying again for a while when asked to (the daemon may
// still be starting), and tells lorv's port from an impostor's by the owner
// of the socket at the other end (PeerOwner.h).
//
// Locking rule: no shared state; each call makes its own Socket.
#ifndef LORVCTL_CONNECT_H
#define LORVCTL_CONNECT_H

#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Endpoint.h"

class Socket;

namespace lorvctl {

// The daemon could not be reached; what() names the endpoint.
class UnreachableError : public std::runtime_error {
 public:
  explicit UnreachableError(const std::string& what) : std::runtime_error(what) {}
};

// What answers on the TCP port could not be shown to be lorv; what() is
// the whole message, and nothing was sent.
class NotLorvError : public std::runtime_error {
 public:
  explicit NotLorvError(const std::string& what) : std::runtime_error(what) {}
};

// Connects to the endpoint. With waitSeconds > 0 a failed attempt is
// repeated every 100 ms until that much time has passed. Throws
// UnreachableError when no attempt succeeded. With replyTimeout > 0 a read
// that waits that many seconds without a byte fails (see ReplyReader).
std::unique_ptr<Socket> connectToDaemon(const Endpoint& where, int waitSeconds, int replyTimeout = 0);

// Throws NotLorvError unless the socket at the other end of s, connected to
// the TCP port of where, belongs to root, as lorv's own does. A control
// socket needs no check: its directory keeps other users from planting one.
void requireLorvOnPort(const Socket& s, const Endpoint& where);

// The refusal when the owner is known (known: uid) or not (why says what
// the kernel could not tell).
std::string notLorvMessage(const Endpoint& where, bool known, uid_t uid, const std::string& why);

// "cannot reach lorv at 127.0.0.1:PORT: REASON" (or at the socket's path)
std::string unreachableMessage(const Endpoint& where, const std::string& reason);

}  // namespace lorvctl

#endif  // LORVCTL_CONNECT_H

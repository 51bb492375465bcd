// ConnectionHandler: what a SocketServer hands each connection it accepts
// to, so that the server knows how connections are taken and ended, never
// what is spoken on them. The handler makes a Connection for each accepted
// socket; the server starts it, reaps it once it has finished and, at its
// own end, shuts every one still open down and frees it (joining it).
//
// Locking rule: connection() is called on the server thread alone; a
// Connection's shutDownConnection() may be called from any thread, its
// other calls come from the server thread. Implementations lock what they
// share with other connections themselves.
#ifndef LORV_CONNECTIONHANDLER_H
#define LORV_CONNECTIONHANDLER_H

#include <functional>
#include <memory>

#include "ConnectionLimit.h"

class Socket;

// One accepted connection, served on a thread of its own.
class Connection {
 public:
  virtual ~Connection() = default;
  // Starts serving; onFinished runs on the connection's thread as its last
  // step, once finished() holds. False (nothing logged) when the thread
  // cannot be created.
  virtual bool start(std::function<void()> onFinished) = 0;
  // The connection has ended: its socket is closed and its place given back.
  virtual bool finished() const = 0;
  // From any thread: ends the connection, waking a blocked read or write.
  virtual void shutDownConnection() = 0;
};

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // A connection, not yet started, over an accepted socket, which it owns
  // once this returns, with its place (held until the connection ends).
  // May throw std::bad_alloc; the socket is then still the caller's.
  virtual std::unique_ptr<Connection> connection(Socket* socket, std::unique_ptr<ConnectionLimit::Slot> slot) = 0;
};

#endif  // LORV_CONNECTIONHANDLER_H

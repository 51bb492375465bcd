// Endpoint: where lorvctl reaches the daemon, the TCP control port on
// 127.0.0.1 or a Unix-domain control socket, and which of the two it uses
// when the command line names neither.
//
// Locking rule: plain values and pure functions; no shared state.
#ifndef LORVCTL_ENDPOINT_H
#define LORVCTL_ENDPOINT_H

#include <string>

namespace lorvctl {

struct Options;

struct Endpoint {
  // A port on 127.0.0.1; implicit, since a port is what most callers have.
  Endpoint(int port) : port(port) {}  // NOLINT(google-explicit-constructor)
  static Endpoint socket(const std::string& path) {
    Endpoint e(0);
    e.socketPath = path;
    return e;
  }

  bool isSocket() const { return !socketPath.empty(); }
  // "127.0.0.1:PORT" or the socket's path, for messages.
  std::string name() const;

  int port;
  std::string socketPath;  // empty for the TCP port
};

// --socket when given, else --port when given, else the default control
// socket when defaultSocketUsable, else the default port.
Endpoint chooseEndpoint(const Options& o, bool defaultSocketUsable);

// Whether path is a socket this process may open (write permission, which
// connecting to a Unix-domain socket needs).
bool socketUsable(const std::string& path);

}  // namespace lorvctl

#endif  // LORVCTL_ENDPOINT_H

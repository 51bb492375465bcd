// Endpoint: where lorvctl reaches the daemon, the TCP control port on
// 127.0.0.1 or a Unix-domain control socket, and which of the two it uses
// when the command line names neither.
//
// Locking rule: plain values and pure functions; no shared state.
#ifndef LORVCTL_ENDPOINT_H
#define LORVCTL_ENDPOINT_H

#include <string>
#include <vector>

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

// Whether the command may change the daemon's state (the list or the debug
// switch). Anything not known to only read counts as a change.
bool isChange(const std::vector<std::string>& words);

// Whether the command must be answered by lorv itself when it goes over
// the TCP port: a change, and a read whose output becomes a file or a
// metric (dump, counters, metrics). Whatever else listens on the port
// while lorv is away could otherwise make a change look done, or seed the
// list or the metrics with its own answers.
bool mustComeFromLorv(const std::vector<std::string>& words);

// Whether path is a socket this process may open (write permission, which
// connecting to a Unix-domain socket needs).
bool socketUsable(const std::string& path);

}  // namespace lorvctl

#endif  // LORVCTL_ENDPOINT_H

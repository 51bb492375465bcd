// Commands: one request and its reply over an open control connection, as
// the plain command form and dump use it, with lorvctl's exit statuses.
//
// Locking rule: the caller's thread alone uses the Socket meanwhile.
#ifndef LORVCTL_COMMANDS_H
#define LORVCTL_COMMANDS_H

#include <cstddef>
#include <ostream>
#include <string>

#include "Endpoint.h"

class Socket;

namespace lorvctl {

enum ExitStatus {
  EXIT_OK = 0,       // the reply ended in "ok"
  EXIT_REFUSED = 1,  // the daemon answered with an error line
  EXIT_TROUBLE = 2,  // usage error, unreadable file, daemon not reachable
};

// "connection to lorv at 127.0.0.1:PORT closed before the reply was complete"
// (or at the socket's path)
std::string lostMessage(const Endpoint& where);

// Sends line (without its line feed). The reply's data lines go to out, an
// error line to err; the final "ok" is not printed. A connection that ends
// before the reply does is reported on err as lostMessage(where).
int runCommand(Socket& socket, const Endpoint& where, const std::string& line, std::ostream& out,
               std::ostream& err);

// The allow-list in the form load reads: list's lines with the padding of
// untagged entries dropped.
int runDump(Socket& socket, const Endpoint& where, std::ostream& out, std::ostream& err);

// The daemon's counters in the Prometheus text format (Metrics.h); nothing
// is printed unless the whole reply arrived.
int runMetrics(Socket& socket, const Endpoint& where, std::ostream& out, std::ostream& err);

// The number of entries in the list (the sum of the entries_ counters, read
// from one generation of it) into size.
int runListSize(Socket& socket, const Endpoint& where, std::size_t& size, std::ostream& err);

}  // namespace lorvctl

#endif  // LORVCTL_COMMANDS_H

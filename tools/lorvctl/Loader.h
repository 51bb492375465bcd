// Loader: sends a planned load over one control connection as a pipeline. A
// writer thread pushes the requests out in large writes, running ahead of
// the replies, while the calling thread reads the replies and pairs the i-th
// with the i-th request (the daemon answers every allow with exactly one
// line, in order). Neither side waits for the other, so the connection's
// buffers never fill up in both directions at once.
//
// Locking rule: the writer thread only sends and the caller only receives,
// which the Socket's separate send and receive locks allow. The writer
// thread is owned by runLoad and joined before it returns.
#ifndef LORVCTL_LOADER_H
#define LORVCTL_LOADER_H

#include <functional>
#include <ostream>
#include <string>

#include "Endpoint.h"
#include "LoadFile.h"

class Socket;

namespace lorvctl {

struct LoadResult {
  std::size_t loaded;    // answered "ok"
  std::size_t rejected;  // turned down here or by the daemon
  // Set when the connection ended (or failed) before every request was
  // answered; the text says how, and how far the load got.
  std::string failure;
};

// Every rejected line goes to report, in line order, as
// "fileName:LINE: TEXT" with the daemon's error line (or the local reason).
// progress, if set, is called with the number of replies read so far.
LoadResult runLoad(Socket& socket, const Endpoint& where, const LoadPlan& plan, const std::string& fileName,
                   std::ostream& report, const std::function<void(std::size_t)>& progress);

}  // namespace lorvctl

#endif  // LORVCTL_LOADER_H

#include "Connect.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "PeerOwner.h"
#include "Protocol.h"
#include "Socket.h"
#include "Text.h"

namespace lorvctl {

namespace {

// One attempt; the reason for a failure goes to why.
std::unique_ptr<Socket> tryConnect(const Endpoint& where, std::string& why) {
  try {
    if (where.isSocket()) {
      std::unique_ptr<Socket> s(new Socket(Socket::Domain::UNIX));
      if (s->connectUnix(where.socketPath)) return s;
    } else {
      std::unique_ptr<Socket> s(new Socket());
      if (s->connect(Socket::ADDR_LOCALHOST, where.port)) return s;
    }
    // Reached when connecting returned false instead of throwing: there is no error number to
    // read, so the attempt is reported as refused.
    why = errnoString(ECONNREFUSED);
  } catch (const Socket::SysCallException& e) {
    why = errnoString(e.getErrno());
  } catch (const Socket::Exception& e) {
    why = e.getMsg();
  }
  return nullptr;
}

}  // namespace

std::string unreachableMessage(const Endpoint& where, const std::string& reason) {
  return "cannot reach lorv at " + where.name() + ": " + reason;
}

std::string notLorvMessage(const Endpoint& where, bool known, uid_t uid, const std::string& why) {
  if (known) {
    return "the socket at " + where.name() + " belongs to user " + std::to_string(uid) +
           ", not root, so it is not lorv; nothing was sent";
  }
  return "cannot tell who owns the socket at " + where.name() + " (" + why +
         "), so it may not be lorv; nothing was sent";
}

void requireLorvOnPort(const Socket& s, const Endpoint& where) {
  if (where.isSocket()) return;
  uid_t uid = 0;
  std::string why;
  const bool known = peerOwner(s.fd(), uid, why);
  if (known && uid == 0) return;
  throw NotLorvError(notLorvMessage(where, known, uid, why));
}

std::unique_ptr<Socket> connectToDaemon(const Endpoint& where, int waitSeconds, int replyTimeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(waitSeconds);
  std::string why;
  for (;;) {
    std::unique_ptr<Socket> s = tryConnect(where, why);
    if (s) {
      if (replyTimeout > 0) {
        struct timeval tv = {replyTimeout, 0};
        // This limits each wait for bytes, not the whole reply; without it a silent daemon would
        // block a read indefinitely.
        setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      }
      return s;
    }
    // Checked only after a failure, so waitSeconds 0 still makes one attempt.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitSeconds > 0) why += " (gave up after " + std::to_string(waitSeconds) + " s)";
  throw UnreachableError(unreachableMessage(where, why));
}

}  // namespace lorvctl

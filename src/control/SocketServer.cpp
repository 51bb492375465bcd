#include "SocketServer.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "Client.h"
#include "Log.h"
#include "Socket.h"

namespace {

const int kBacklog = 10;

// Pause before accepting again after a failure that the listening socket
// survives: long enough not to spin while descriptors are short, short
// enough that a freed descriptor is put to use at once.
const int kRetryPauseMs = 100;

void signalEventFd(int fd) {
  uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
    // The counter is far from full: the wake-up is pending anyway.
  }
}

}  // namespace

SocketServer::SocketServer(ListWriter& writer, int port, bool readOnly, int queueNum)
    : SocketServer(writer, port, nullptr, readOnly, ConnectionLimit::Policy{kMaxTcpConnections, 0}, queueNum) {}

SocketServer::SocketServer(ListWriter& writer, Socket* listening, int port, bool readOnly, int queueNum)
    : SocketServer(writer, port, listening, readOnly, ConnectionLimit::Policy{kMaxTcpConnections, 0}, queueNum) {}

SocketServer::SocketServer(ListWriter& writer, Socket* listening, int queueNum)
    : SocketServer(writer, -1, listening, false,
                   ConnectionLimit::Policy{kMaxSocketConnections, kRootOnlySocketConnections}, queueNum) {}

SocketServer::SocketServer(ListWriter& writer, int port, Socket* listening, bool readOnly,
                           ConnectionLimit::Policy limit, int queueNum)
    : m_port(port),
      m_queueNum(queueNum),
      m_stop(false),
      m_wake(-1),
      m_ended(-1),
      m_writer(writer),
      m_listenSocket(listening),
      m_gate(readOnly ? CommandGate::readOnlyPort() : CommandGate()),
      m_limit(limit),
      m_refusedLine("SocketServer::m_refusedLine"),
      m_evictedLine("SocketServer::m_evictedLine") {}

SocketServer::~SocketServer() {
  if (!m_stop) stop();  // "SocketServer stopped" once per stop
  join();
  // A server that never ran still owns the socket it was given (the server
  // thread frees it and clears the member).
  delete m_listenSocket;
  if (m_wake >= 0) close(m_wake);
  if (m_ended >= 0) close(m_ended);
}

bool SocketServer::start() {
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_ended = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0 || m_ended < 0 || !m_thread.start([this] { threadRun(); })) {
    logMessage("SocketServer failed to start its thread");
    return false;
  }
  return true;
}

void SocketServer::stop() {
  m_stop = true;
  logInfo("SocketServer stopped");
  if (m_wake >= 0) signalEventFd(m_wake);
}

void SocketServer::join() { m_thread.join(); }

void SocketServer::failed() {
  stoppedByItself();
  stop();
}

bool SocketServer::waitForConnection(int timeoutMs) {
  struct pollfd fds[3];
  fds[0].fd = m_wake;
  fds[0].events = POLLIN;
  fds[1].fd = m_ended;
  fds[1].events = POLLIN;
  fds[2].fd = m_listenSocket->fd();
  fds[2].events = POLLIN;
  const nfds_t n = timeoutMs < 0 ? 3 : 2;  // a pause does not wait for newcomers
  for (;;) {
    if (m_stop) return false;
    fds[1].revents = 0;
    int rc = poll(fds, n, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (m_stop) return false;
    if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count;
      if (read(m_ended, &count, sizeof count) < 0) {
        // Read by an earlier turn: nothing more to reap.
      }
      reapClients();
      if (rc == 1) continue;
    }
    // An error of the listening socket itself shows in the accept.
    return timeoutMs < 0;
  }
}

bool SocketServer::isPassingAcceptError(int err) {
  switch (err) {
    // Out of descriptors or memory: connections wait in the backlog until
    // some are freed.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // A connection that failed before it was taken, or a signal.
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EPERM:  // refused by a firewall rule
    case ENOSR:
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT:
    case ETIMEDOUT:
    // Network errors pending on the new connection, reported by accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void SocketServer::threadRun() {
  try {
    run();
  } catch (const std::exception& e) {
    // The daemon must learn that the control interface is gone.
    logMessage("SocketServer exception: %s", e.what());
    failed();
  }
}

void SocketServer::run() {
  logInfo("SocketServer started");
  try {
    // A socket handed over comes bound and listening.
    if (m_listenSocket == nullptr) {
      m_listenSocket = new Socket();
      m_listenSocket->bind(Socket::ADDR_LOCALHOST, m_port);
      m_listenSocket->listen(kBacklog);
      logDebug("SocketServer socket open, bound to port %d", m_port);
    }
  } catch (const Socket::Exception& e) {
    logMessage("SocketServer failed to initialize: %s", e.getMsg().c_str());
    delete m_listenSocket;
    m_listenSocket = nullptr;
    failed();
    return;
  }

  // On every way out from here: the listening socket goes, and so does
  // every connection still open, which ends the client threads' reads;
  // then they are joined.
  class sshelper {
   public:
    sshelper(Socket*& sock, std::list<std::unique_ptr<Client>>& clients) : m_sock(sock), m_clients(clients) {}
    ~sshelper() {
      delete m_sock;
      m_sock = nullptr;
      // Only this server's connections: another server's listening socket
      // and connections are its own to end.
      for (auto& client : m_clients) client->shutDownConnection();
      m_clients.clear();
    }
    sshelper(const sshelper&) = delete;
    sshelper& operator=(const sshelper&) = delete;

   private:
    Socket*& m_sock;
    std::list<std::unique_ptr<Client>>& m_clients;
  } guard(m_listenSocket, m_clients);

  // Set while accept() keeps failing in a way the listening socket
  // survives, so that such a run of failures is logged once.
  bool failing = false;
  while (waitForConnection(-1)) {
    Socket* newSock = nullptr;
    bool passing = false;
    try {
      newSock = m_listenSocket->accept();
    } catch (const Socket::SysCallException& e) {
      if (!isPassingAcceptError(e.getErrno())) {
        logMessage("SocketServer exception on listening socket: %s", e.getMsg().c_str());
        failed();
        return;
      }
      if (!failing) logMessage("SocketServer exception on listening socket: %s", e.getMsg().c_str());
      passing = true;
    } catch (const Socket::Exception& e) {
      logMessage("SocketServer exception on listening socket: %s", e.getMsg().c_str());
      failed();
      return;
    } catch (const std::bad_alloc& e) {
      if (!failing) logMessage("SocketServer exception on listening socket: %s", e.what());
      passing = true;
    }
    if (passing) {
      failing = true;
      waitForConnection(kRetryPauseMs);
      continue;
    }
    failing = false;
    serve(newSock);
  }
}

void SocketServer::reapClients() {
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    if ((*it)->finished()) it = m_clients.erase(it);
    else ++it;
  }
}

void SocketServer::serve(Socket* newSock) {
  std::unique_ptr<Socket> sockOwner(newSock);
  // Only a control socket knows its peer; on TCP every peer is ordinary.
  Socket::PeerCredentials peer;
  const bool unixPeer = newSock->peerCredentials(peer);
  const bool root = unixPeer && peer.uid == 0;
  ConnectionLimit::Result admitted = m_limit.admit(
      root, unixPeer ? peer.uid : 0, [newSock]() { newSock->closeImmediate(); },
      [newSock]() {
        int queued = 0;
        return ioctl(newSock->fd(), FIONREAD, &queued) == 0 && queued > 0;
      });
  const std::string limit = std::to_string(admitted.limit);
  if (!admitted.slot) {
    if (!unixPeer) {
      m_refusedLine.log("SocketServer closed a new connection: %s TCP control connections are open", limit.c_str());
    } else if (root || admitted.limit == m_limit.policy().max) {
      m_refusedLine.log("SocketServer closed a new connection: %s control socket connections are open", limit.c_str());
    } else {
      m_refusedLine.log(
          "SocketServer closed a new connection of uid %s: %s control socket connections are open, the rest are "
          "kept for root",
          std::to_string(peer.uid).c_str(), limit.c_str());
    }
    return;
  }
  if (admitted.outcome == ConnectionLimit::Admission::EVICT) {
    if (!unixPeer) {
      m_evictedLine.log("SocketServer closed the TCP control connection idle longest: %s are open", limit.c_str());
    } else {
      m_evictedLine.log("SocketServer closed the control socket connection idle longest, of uid %s, for one of uid %s: "
                        "%s are open",
                        std::to_string(admitted.evictedUid).c_str(), std::to_string(peer.uid).c_str(), limit.c_str());
    }
  }
  std::unique_ptr<ConnectionLimit::Slot> slot = std::move(admitted.slot);
  logDebug("SocketServer has accepted a new connection");

  bool started = false;
  try {
    std::unique_ptr<Client> newClient(
        new Client(m_writer, sockOwner.get(), m_gate, std::move(slot), m_queueNum, m_staging));
    sockOwner.release();  // the Client owns the socket now
    m_clients.push_back(std::move(newClient));
    const int ended = m_ended;
    started = m_clients.back()->start([ended] { signalEventFd(ended); });
    if (!started) m_clients.pop_back();
  } catch (const std::bad_alloc&) {
    started = false;
  }
  if (!started) logMessage("SocketServer failed to start thread for client");
}

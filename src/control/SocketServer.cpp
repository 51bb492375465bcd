#include "SocketServer.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <time.h>

#include <memory>
#include <new>
#include <string>

#include "Client.h"
#include "LORV.h"
#include "Socket.h"

namespace {

const int kBacklog = 10;

// Pause before accepting again after a failure that the listening socket
// survives: long enough not to spin while descriptors are short, short
// enough that a freed descriptor is put to use at once.
const long kRetryPauseNs = 100L * 1000L * 1000L;

// The server thread runs with cancellation disabled and admits it only in
// the scope of one of these. A cancellation acted upon inside a destructor
// (closing a socket is a cancellation point) would end the process, so it
// is let in only where the thread merely waits.
class CancellationWindow {
 public:
  CancellationWindow() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &m_previous); }
  ~CancellationWindow() {
    int ignored;
    pthread_setcancelstate(m_previous, &ignored);
  }
  CancellationWindow(const CancellationWindow&) = delete;
  CancellationWindow& operator=(const CancellationWindow&) = delete;

 private:
  int m_previous;
};

void pauseBeforeRetry() {
  CancellationWindow window;
  struct timespec left = {0, kRetryPauseNs};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

SocketServer::SocketServer(HashManager& hashmgr, int port, bool readOnly, StateJournal* journal)
    : SocketServer(hashmgr, port, nullptr, readOnly, ConnectionLimit::Policy{kMaxTcpConnections, 0}, journal) {}

SocketServer::SocketServer(HashManager& hashmgr, Socket* listening, int port, bool readOnly,
                           StateJournal* journal)
    : SocketServer(hashmgr, port, listening, readOnly, ConnectionLimit::Policy{kMaxTcpConnections, 0}, journal) {}

SocketServer::SocketServer(HashManager& hashmgr, Socket* listening, StateJournal* journal)
    : SocketServer(hashmgr, -1, listening, false,
                   ConnectionLimit::Policy{kMaxSocketConnections, kRootOnlySocketConnections}, journal) {}

SocketServer::SocketServer(HashManager& hashmgr, int port, Socket* listening, bool readOnly,
                           ConnectionLimit::Policy limit, StateJournal* journal)
    : m_port(port),
      m_threadId(),
      m_stop(false),
      m_hashmgr(hashmgr),
      m_journal(journal),
      m_listenSocket(listening),
      m_threadMutex("SocketServer::m_threadMutex", Mutex::FAST),
      m_readOnly(readOnly),
      m_limit(limit),
      m_refusedLine("SocketServer::m_refusedLine"),
      m_evictedLine("SocketServer::m_evictedLine"),
      m_threadCondition("SocketServer::m_threadCondition"),
      m_threadRunning(false) {}

SocketServer::~SocketServer() {
  stop();
  Mutex::Holder hold(m_threadCondition);
  while (m_threadRunning) m_threadCondition.wait(0);
  // A server that never ran still owns the socket it was given (run()
  // clears the member once it has freed the socket).
  delete m_listenSocket;
}

bool SocketServer::start() {
  ServiceMonitor::instance()->setSocketServer(true);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Held across the creation so that the id is stored before the new
    // thread (or anyone) can look at it in stop().
    Mutex::Holder hold(m_threadMutex);
    {
      Mutex::Holder running(m_threadCondition);
      m_threadRunning = true;
    }
    rc = pthread_create(&m_threadId, &attr, threadRun, this);
    if (rc != 0) {
      m_threadId = pthread_t();
      Mutex::Holder running(m_threadCondition);
      m_threadRunning = false;
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    ServiceMonitor::instance()->setSocketServer(false);
    return false;
  }
  return true;
}

void SocketServer::stop() {
  m_stop = true;
  logMessage("SocketServer stopped");
  ServiceMonitor::instance()->setSocketServer(false);

  Mutex::Holder hold(m_threadMutex);
  if (m_threadId == pthread_t()) return;
  pthread_t thread = m_threadId;
  m_threadId = pthread_t();
  // On its own error paths the server thread is already leaving; it does
  // not cancel itself.
  if (!pthread_equal(thread, pthread_self())) pthread_cancel(thread);
}

void SocketServer::forgetThread() {
  {
    Mutex::Holder hold(m_threadMutex);
    if (m_threadId != pthread_t() && pthread_equal(m_threadId, pthread_self())) m_threadId = pthread_t();
  }
  // The last touch of the object by the server thread: the destructor may
  // free it as soon as this lock is let go.
  Mutex::Holder running(m_threadCondition);
  m_threadRunning = false;
  m_threadCondition.broadcast();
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

void* SocketServer::threadRun(void* vthis) {
  int ignored;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
  SocketServer* server = static_cast<SocketServer*>(vthis);

  // Runs last on every way out, cancellation included: from then on no
  // stop() may cancel this thread, which is about to cease to exist.
  class Leaving {
   public:
    explicit Leaving(SocketServer* s) : m_server(s) {}
    ~Leaving() { m_server->forgetThread(); }
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;

   private:
    SocketServer* m_server;
  } leaving(server);

  // The cancellation from stop() unwinds through here as a foreign
  // exception, which matches no handler below and so runs to its end.
  try {
    server->run();
  } catch (const std::exception& e) {
    // The monitor must learn that the control interface is gone.
    logMessage("SocketServer exception: %s", e.what());
    server->stop();
  }
  return nullptr;
}

void SocketServer::run() {
  logMessage("SocketServer started");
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
    stop();
    return;
  }

  // On every way out from here: the listening socket goes, and so does
  // every connection still open, which ends the client threads' reads.
  class sshelper {
   public:
    explicit sshelper(Socket*& sock) : m_sock(sock) {}
    ~sshelper() {
      delete m_sock;
      m_sock = nullptr;
      Socket::closeAllImmediate();
    }
    sshelper(const sshelper&) = delete;
    sshelper& operator=(const sshelper&) = delete;

   private:
    Socket*& m_sock;
  } guard(m_listenSocket);

  // Set while accept() keeps failing in a way the listening socket
  // survives, so that such a run of failures is logged once.
  bool failing = false;
  while (!m_stop) {
    Socket* newSock = nullptr;
    bool passing = false;
    try {
      CancellationWindow window;
      newSock = m_listenSocket->accept();
    } catch (const Socket::SysCallException& e) {
      if (!isPassingAcceptError(e.getErrno())) {
        logMessage("SocketServer exception on listening socket: %s", e.getMsg().c_str());
        stop();
        return;
      }
      if (!failing) logMessage("SocketServer exception on listening socket: %s", e.getMsg().c_str());
      passing = true;
    } catch (const Socket::Exception& e) {
      logMessage("SocketServer exception on listening socket: %s", e.getMsg().c_str());
      stop();
      return;
    } catch (const std::bad_alloc& e) {
      if (!failing) logMessage("SocketServer exception on listening socket: %s", e.what());
      passing = true;
    }
    // The pause is taken outside the handlers, so that a cancellation in it
    // never has to unwind through an exception being handled.
    if (passing) {
      failing = true;
      pauseBeforeRetry();
      continue;
    }
    failing = false;
    serve(newSock);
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
        new Client(m_hashmgr, sockOwner.get(), m_readOnly, std::move(slot), m_journal));
    sockOwner.release();  // the Client owns the socket now
    started = newClient->start();
    if (started) newClient.release();  // its thread owns it now
  } catch (const std::bad_alloc&) {
    started = false;
  }
  if (!started) logMessage("SocketServer failed to start thread for client");
}

// SocketServer: the listening half of the control interface. Its thread
// binds 127.0.0.1 at the control port (or serves a listening control socket
// handed to it) and accepts connections, handing each to a Client that runs
// the command protocol in a thread of its own. The server owns its Clients:
// it reaps those whose connection has ended as soon as it has, and at its
// end it shuts each of its connections down (which ends the client's
// blocked read) and joins them all. Places are kept by ConnectionLimit: when
// every place is taken a newcomer takes the one of the connection idle
// longest.
//
// Threads and locks: start(), join() and the destructor on the owner's
// thread, stop() on any. The server thread waits in poll() on the listening
// socket, on m_ended, which a connection's thread writes as it finishes (so
// that it is reaped at once), and on m_wake, which stop() writes, so it is never
// cancelled (a listening socket passed by the service manager must not be
// shut down to wake it: that would end listening for the manager too).
// m_stop is read by the server thread between two accepts; m_clients is used
// by the server thread alone. The connection places and the limited log
// lines lock themselves.
#ifndef LORV_SOCKETSERVER_H
#define LORV_SOCKETSERVER_H

#include <atomic>
#include <list>
#include <memory>

#include "CommandGate.h"
#include "ConnectionLimit.h"
#include "Mutex.h"
#include "RateLimiter.h"
#include "Service.h"
#include "Thread.h"

class Client;
class ListWriter;
class Socket;
class StagingBudget;

class SocketServer : public Service {
 public:
  // At most this many TCP control connections are open at once, so that
  // descriptors and threads stay free for the control socket. A further one
  // takes the place of the connection idle longest, or is closed when every
  // one is in the middle of a command.
  static const int kMaxTcpConnections = 256;
  // The same for the control socket, of whose places the last ones are kept
  // for root (SO_PEERCRED uid 0): other users share the rest.
  static const int kMaxSocketConnections = 256;
  static const int kRootOnlySocketConnections = 16;

  // readOnly: the port serves only the commands that change nothing
  // (CommandGate::readOnlyPort). Every connection changes the list through
  // writer. queueNum is the packet queue the counters command reports.
  SocketServer(ListWriter& writer, int port, bool readOnly = false, int queueNum = 0);
  // Serves the TCP control port (capped as above) on a listening socket
  // bound elsewhere, which it takes over; port is for messages only.
  SocketServer(ListWriter& writer, Socket* listening, int port, bool readOnly, int queueNum = 0);
  // Serves the connections of a listening Unix-domain control socket, which
  // it takes over; every command is served there.
  SocketServer(ListWriter& writer, Socket* listening, int queueNum = 0);
  // Stops the server and joins its thread, and with it every connection's.
  ~SocketServer() override;

  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Before start(): the list follows etcd; every connection refuses the
  // commands that would change it.
  void refuseListChanges() { m_gate.followEtcd(); }
  // Before start(): what every connection's transactions may stage, shared
  // with whoever else holds the budget (which outlives the server).
  void limitStaging(StagingBudget* staging) { m_staging = staging; }

  const char* name() const override { return "SocketServer"; }
  // Starts the server thread; false when it cannot be created.
  bool start() override;
  // Ends the server; from any thread, any number of times, also before
  // start(). Each call logs "SocketServer stopped".
  void stop() override;
  // Returns once the server thread and every connection's thread have ended.
  void join() override;

  // Whether an accept() failure with this errno says nothing about the
  // listening socket itself (descriptor or memory shortage, a connection that
  // died before it was taken, pending network errors, an interruption), so
  // that the server should wait a moment and accept again rather than end.
  static bool isPassingAcceptError(int err);

 protected:
  void run();

 private:
  // What the public constructors share: the port is bound in run() unless
  // a listening socket is given.
  SocketServer(ListWriter& writer, int port, Socket* listening, bool readOnly, ConnectionLimit::Policy limit,
               int queueNum);
  void threadRun();
  // The server's own failure: logged by the caller; ends the daemon's run.
  void failed();
  // Waits until a connection can be accepted (true) or stop() was called;
  // at most timeoutMs (-1: without a limit).
  bool waitForConnection(int timeoutMs);
  // Hands a new connection to a Client of its own, or closes it.
  void serve(Socket* newSock);
  // Frees the Clients whose connection has ended.
  void reapClients();

  const int m_port;
  const int m_queueNum;
  std::atomic<bool> m_stop;
  int m_wake;   // eventfd: stop() wakes the server thread
  int m_ended;  // eventfd: a connection's thread has finished
  ListWriter& m_writer;
  Socket* m_listenSocket;
  CommandGate m_gate;  // handed to every connection
  StagingBudget* m_staging = nullptr;
  ConnectionLimit m_limit;
  // A peer can close or evict connections at will: these lines must not
  // flood the log.
  LimitedLog m_refusedLine;
  LimitedLog m_evictedLine;
  std::list<std::unique_ptr<Client>> m_clients;
  Thread m_thread{"SocketServer"};  // last: joined before the members it uses go
};

#endif  // LORV_SOCKETSERVER_H

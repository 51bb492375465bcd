// SocketServer: the listening half of the control interface. One detached
// thread binds 127.0.0.1 at the control port (or serves a listening control
// socket handed to it) and accepts connections, handing each to a Client that
// runs the command protocol in a thread of its own. The server keeps no list
// of its clients, only their places (ConnectionLimit): when every place is
// taken a newcomer takes the one of the connection idle longest; when it
// ends, every registered socket is shut down, which ends each client's
// blocked read.
//
// Locking rule: m_threadMutex guards m_threadId, so that start() has stored
// the id before any stop() reads it and the thread is never cancelled after
// it has cleared the id on its way out (cancelling a detached thread that has
// ended is undefined). m_stop is a flag written by stop() and read by the
// server thread between two accepts; the thread is really ended by
// cancellation, which it admits only while it waits (in accept() and in the
// pause after a passing accept failure), never while it builds or tears down
// objects. No other lock is taken while m_threadMutex is held; the service
// monitor, the connection places and the limited log lines lock themselves.
// m_threadCondition guards m_threadRunning, which the destructor waits on
// until the server thread no longer uses the object.
#ifndef LORV_SOCKETSERVER_H
#define LORV_SOCKETSERVER_H

#include <pthread.h>

#include <atomic>
#include <memory>

#include "ConnectionLimit.h"
#include "Mutex.h"
#include "RateLimiter.h"

class HashManager;
class Socket;
class StateJournal;

class SocketServer {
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

  // readOnly: the port serves only the commands that change nothing. With a
  // journal (the --state option), every connection records its changes
  // through it.
  SocketServer(HashManager& hashmgr, int port, bool readOnly = false, StateJournal* journal = nullptr);
  // Serves the TCP control port (capped as above) on a listening socket
  // bound elsewhere, which it takes over; port is for messages only.
  SocketServer(HashManager& hashmgr, Socket* listening, int port, bool readOnly, StateJournal* journal);
  // Serves the connections of a listening Unix-domain control socket, which
  // it takes over; every command is served there.
  SocketServer(HashManager& hashmgr, Socket* listening, StateJournal* journal = nullptr);
  // Stops the server and waits until its thread no longer uses the object;
  // does not free the listening socket, which belongs to the server thread.
  virtual ~SocketServer();

  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Starts the server thread; false when it cannot be created (the monitor
  // then already knows that the server does not run).
  bool start();
  // Ends the server; from any thread, any number of times, also before
  // start(). Each call logs "SocketServer stopped"; only the first cancels.
  void stop();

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
  SocketServer(HashManager& hashmgr, int port, Socket* listening, bool readOnly, ConnectionLimit::Policy limit,
               StateJournal* journal);
  static void* threadRun(void* vthis);
  // Called by the server thread as it leaves: from now on nobody cancels it.
  void forgetThread();
  // Hands a new connection to a Client of its own, or closes it.
  void serve(Socket* newSock);

  const int m_port;
  pthread_t m_threadId;
  std::atomic<bool> m_stop;
  HashManager& m_hashmgr;
  StateJournal* const m_journal;
  Socket* m_listenSocket;
  Mutex m_threadMutex;
  const bool m_readOnly;
  ConnectionLimit m_limit;
  // A peer can close or evict connections at will: these lines must not
  // flood the log.
  LimitedLog m_refusedLine;
  LimitedLog m_evictedLine;
  ConditionVar m_threadCondition;
  bool m_threadRunning;
};

#endif  // LORV_SOCKETSERVER_H

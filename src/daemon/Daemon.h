// Daemon: one run of lorv, built from its Settings. It owns the allow-list
// and every part of the run: the state journal (with --state), the etcd
// follower (with --etcd), the control
// servers (the TCP port, and the control socket with --socket), the packet
// path and the service manager's notifier, started in that order and
// stopped in reverse, so that at the end packets stop being judged first,
// then no command comes in any more, and the journal, synced and closed,
// goes last. A part that cannot start ends the run with status 1; a part
// that stops on its own ends it with status 1 too, a termination signal
// with 0.
//
// Locking rule: run() on the main thread; interrupt() and logCounters()
// from the signal thread. The stop notice locks itself; the list reached by
// logCounters() is published through an atomic pointer once it exists.
#ifndef LORV_DAEMON_H
#define LORV_DAEMON_H

#include <atomic>
#include <memory>
#include <vector>

#include "Counters.h"
#include "PidFile.h"
#include "Service.h"
#include "Settings.h"
#include "StagingBudget.h"
#include "StopNotice.h"

class AskerTables;
class ConnectionHandler;
class ControlSocketFile;
class HashManager;
class ListWriter;
class Socket;

class Daemon {
 public:
  explicit Daemon(const Settings& settings);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The whole run, from taking the resources to the end of the shutdown;
  // the exit status.
  int run();
  // A termination signal: logs it and ends the run.
  void interrupt(const char* signalName);
  // SIGUSR1: the counters as one log line (nothing before the list exists).
  void logCounters();

 private:
  // The listening sockets, before any part starts: those the service
  // manager passed, the others bound here. False when one cannot be had.
  bool makeListeningSockets(std::unique_ptr<Socket>& port, std::unique_ptr<Socket>& control);
  // What a control server serves on each connection: the command protocol.
  std::unique_ptr<ConnectionHandler> controlClients(bool readOnly, bool followsEtcd);
  // Starts the part and keeps it; false when it did not start.
  bool startPart(std::unique_ptr<Service> part);
  // In reverse order of starting, each stopped and joined before the next.
  void stopParts();

  const Settings m_settings;
  StopNotice m_notice;
  PidFile m_pidFile;
  std::unique_ptr<HashManager> m_list;
  std::atomic<HashManager*> m_countedList{nullptr};
  // Shown in the counters for the whole run, before every part's own.
  std::unique_ptr<lorv::CounterSource> m_queueCounters, m_listCounters;
  std::unique_ptr<lorv::CounterRegistration> m_queueRows, m_listRows;
  std::unique_ptr<ControlSocketFile> m_socketFile;  // removes the socket file
  // Where every change of the list goes: journaled with --state (the
  // journal is its part's), in memory otherwise.
  std::unique_ptr<ListWriter> m_writer;
  StagingBudget m_staging;  // shared by both control servers' connections
  // The packet loops' record of who asked (nullptr with --refused-table=0),
  // read by the connections; its rows follow every part's but the packet
  // path's, which writes it.
  std::unique_ptr<AskerTables> m_askers;
  std::unique_ptr<lorv::CounterRegistration> m_askerRows;
  std::vector<std::unique_ptr<Service>> m_parts;  // in the order they started
};

#endif  // LORV_DAEMON_H

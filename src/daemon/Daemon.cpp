#include "Daemon.h"

#include <time.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "AskerTable.h"
#include "ClientFactory.h"
#include "ControlSocketFile.h"
#include "CounterReport.h"
#include "DHCPWatcher.h"
#include "EtcdPart.h"
#include "HashManager.h"
#include "HwAddrHash.h"
#include "JournalPart.h"
#include "JournaledListWriter.h"
#include "Log.h"
#include "NfqueueCounters.h"
#include "MemoryListWriter.h"
#include "PartFailure.h"
#include "PassedSockets.h"
#include "ServiceNotifier.h"
#include "Socket.h"
#include "SocketServer.h"

namespace {

// The TCP port's backlog, as the server has it when it binds the port.
const int kPortBacklog = 10;
// The pid file goes no sooner than this after the shutdown began: scripts
// that wait for the pause before they start the next lorv rely on it.
const auto kShutdownPause = std::chrono::seconds(1);

}  // namespace

Daemon::Daemon(const Settings& settings)
    : m_settings(settings),
      m_pidFile(settings.pidFile),
      m_staging(static_cast<uint64_t>(settings.stagingLimitMiB) << 20) {}

Daemon::~Daemon() {
  stopParts();
  m_countedList.store(nullptr);
}

void Daemon::interrupt(const char* signalName) {
  // The stop must not depend on the memory its line takes.
  runCatching("SignalThread", [signalName] { logInfo("Received a signal (%s).. shutting down.", signalName); });
  m_notice.interrupt();
}

void Daemon::logCounters() {
  HashManager* list = m_countedList.load();
  if (list == nullptr) return;  // not yet started
  logInfo("Counters: %s", lorv::countersLogText(lorv::collectCounters()).c_str());
}

std::unique_ptr<ConnectionHandler> Daemon::controlClients(bool readOnly, bool followsEtcd) {
  std::unique_ptr<ClientFactory> clients(new ClientFactory(*m_writer, readOnly));
  if (followsEtcd) clients->refuseListChanges();
  clients->limitStaging(&m_staging);
  clients->showPacketPath(PacketPathFacts{m_askers.get(), m_settings.reverse});
  return clients;
}

bool Daemon::makeListeningSockets(std::unique_ptr<Socket>& port, std::unique_ptr<Socket>& control) {
  std::unique_ptr<PassedSockets> passed;
  try {
    passed.reset(new PassedSockets(m_settings.port, m_settings.socketPath));
  } catch (const PassedSockets::Error& e) {
    logMessage("%s", e.what());
    return false;
  }
  port.reset(passed->takePort());
  control.reset(passed->takeControlSocket());
  if (!port) {
    try {
      port.reset(new Socket());
      port->bind(Socket::ADDR_LOCALHOST, m_settings.port);
      port->listen(kPortBacklog);
      logDebug("SocketServer socket open, bound to port %d", m_settings.port);
    } catch (const Socket::Exception& e) {
      logMessage("SocketServer failed to initialize: %s", e.getMsg().c_str());
      return false;
    }
  }
  if (control || m_settings.socketPath.empty()) return true;
  // The control socket of our own: a path in use or unusable ends the start.
  gid_t gid = 0;
  bool withGroup =
      !m_settings.socketGroup.empty() && ControlSocketFile::resolveGroup(m_settings.socketGroup, gid);
  try {
    m_socketFile.reset(new ControlSocketFile(m_settings.socketPath, withGroup, gid));
  } catch (const ControlSocketFile::Error& e) {
    logMessage("%s", e.what());
    return false;
  }
  logDebug("Control socket open at '%s'", m_settings.socketPath.c_str());
  control.reset(m_socketFile->takeSocket());
  return true;
}

bool Daemon::startPart(std::unique_ptr<Service> part) {
  part->onStoppedByItself([this](const char*) { m_notice.partStopped(); });
  m_parts.push_back(std::move(part));
  if (m_parts.back()->start()) return true;
  // Nothing of it runs: it is neither stopped nor joined with the others.
  m_parts.pop_back();
  return false;
}

void Daemon::stopParts() {
  while (!m_parts.empty()) {
    m_parts.back()->stop();
    m_parts.back()->join();
    m_parts.pop_back();
  }
}

int Daemon::run() {
  try {
    m_list.reset(new HashManager(m_settings.minBuckets));
  } catch (const std::bad_alloc&) {
    logMessage("Cannot allocate the allow-list: %s buckets per table do not fit in memory (see --buckets)",
               std::to_string(HwAddrHash::bucketCountFor(m_settings.minBuckets)).c_str());
    return 1;
  }

  // The queue's and the list's rows come first among the parts' counters,
  // ahead of those of any part started below.
  m_queueCounters.reset(new lorv::NfqueueCounters(m_settings.queueNum));
  m_queueRows.reset(new lorv::CounterRegistration(*m_queueCounters));
  m_listCounters.reset(new lorv::AllowListCounters(*m_list));
  m_listRows.reset(new lorv::CounterRegistration(*m_listCounters));

  // Its memory is all taken now: the packet loops only fill it.
  const PacketDispatcher::Settings packetSettings = DHCPWatcher::defaultDispatcherSettings();
  if (m_settings.refusedTable > 0) {
    try {
      m_askers.reset(new AskerTables(static_cast<size_t>(m_settings.refusedTable), packetSettings.workers));
    } catch (const std::bad_alloc&) {
      logMessage("Cannot allocate the table of askers: %d slots do not fit in memory (see --refused-table)",
                 m_settings.refusedTable);
      return 1;
    }
  }

  std::unique_ptr<Socket> portSocket, controlSocket;
  // A start that cannot hold every resource ends with exit status 1: the
  // parts already started are stopped, the journal closed, no socket file
  // and no pid file of a lorv that never ran are left behind.
  if (!makeListeningSockets(portSocket, controlSocket)) return 1;
  m_countedList.store(m_list.get());  // SIGUSR1 during a long load shows its progress
  // The whole list is loaded before the first packet is judged against it.
  if (!m_settings.statePath.empty()) {
    std::unique_ptr<JournalPart> journal(new JournalPart(m_settings.statePath, *m_list));
    JournalPart* part = journal.get();
    if (!startPart(std::move(journal))) return 1;
    m_writer.reset(new JournaledListWriter(*m_list, *part->journal()));
  } else {
    m_writer.reset(new MemoryListWriter(*m_list));
  }
  // With --etcd the recorded list is served at once; the follower brings it
  // up to date on its own thread, and "lorv ready" does not wait for etcd.
  const bool followsEtcd = !m_settings.etcdEndpoints.empty();
  if (followsEtcd && !startPart(std::unique_ptr<Service>(new EtcdPart(m_settings, *m_writer)))) return 1;
  // The servers take their listening sockets over, also when they fail.
  std::unique_ptr<SocketServer> portServer(new SocketServer(
      controlClients(m_settings.portReadOnly, followsEtcd), portSocket.release(), m_settings.port));
  if (!startPart(std::move(portServer))) return 1;
  if (controlSocket) {
    std::unique_ptr<SocketServer> socketServer(
        new SocketServer(controlClients(false, followsEtcd), controlSocket.release()));
    if (!startPart(std::move(socketServer))) return 1;
  }
  if (m_askers) m_askerRows.reset(new lorv::CounterRegistration(*m_askers));
  if (!startPart(std::unique_ptr<Service>(
          new DHCPWatcher(*m_list, m_settings.queueNum, m_settings.reverse, packetSettings, m_askers.get()))))
    return 1;

  // Every resource is held: only now may the pid file name this process.
  m_pidFile.write();
  logInfo("lorv ready");
  // The notifier asks every part that runs by now how far it has come.
  std::vector<const Service*> watched;
  for (const std::unique_ptr<Service>& part : m_parts) watched.push_back(part.get());
  startPart(std::unique_ptr<Service>(new ServiceNotifier(*m_list, std::move(watched))));

  m_notice.wait();
  const auto shutdownBegan = std::chrono::steady_clock::now();
  // STOPPING=1 before anything else goes.
  if (!m_parts.empty()) {
    m_parts.back()->stop();
    m_parts.back()->join();
    m_parts.pop_back();
  }
  logInfo("Some service has stopped. Exiting...");
  // A part that failed or stopped on its own must not look like a clean
  // exit to the service manager.
  const int status = m_notice.interrupted() ? 0 : 1;
  stopParts();
  std::this_thread::sleep_until(shutdownBegan + kShutdownPause);
  m_pidFile.remove();
  m_socketFile.reset();  // removes the socket file
  return status;
}

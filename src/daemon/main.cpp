// The main thread of lorv: command line, daemonising, signals, pid file, the
// services of the run, and the orderly shutdown once any of them stops.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "ControlSocketFile.h"
#include "CounterReport.h"
#include "DHCPWatcher.h"
#include "HashManager.h"
#include "Heartbeat.h"
#include "HwAddrHash.h"
#include "LORV.h"
#include "LogWriter.h"
#include "PassedSockets.h"
#include "ServiceNotifier.h"
#include "Socket.h"
#include "SocketServer.h"
#include "StateJournal.h"

namespace lorv {

namespace {

const char kVersionMajor[] = "2";
const char kVersionMinor[] = "3";
const char kBuildStamp[] = "Mon Feb 27 11:23:33 MST 2012";

const char kCopyright[] =
    "Copyright (C) 2012-2026 The lorv authors.\n"
    "This program is free software; you can redistribute it and/or modify it\n"
    "under the terms of the GNU General Public License as published by the\n"
    "Free Software Foundation; either version 2 of the License, or (at your\n"
    "option) any later version. It comes WITHOUT ANY WARRANTY; see the GNU\n"
    "General Public License (the file LICENSE) for details.";

// Leading white space, optional sign, decimal digits; saturates at the 64-bit
// limits and keeps the low 32 bits, as operators' scripts have come to expect.
int readNumber(const char* text) {
  long long value = strtoll(text, nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

bool hasValueAfter(const char* arg, const char* prefix) {
  size_t n = strlen(prefix);
  return strlen(arg) > n && strncmp(arg, prefix, n) == 0;
}

}  // namespace

void usage() {
  fprintf(stderr,
          "%s\n"
          "Usage: lorv [--debug] [--daemon] [--pid=<fname>] [--port=<port>]\n"
          "            [--queue-num=<q>] [--buckets=<b>]\n"
          "            [--socket=<path>] [--socket-group=<g>] [--port-readonly]\n"
          "            [--state=<f>]\n"
          "\n"
          " --debug         Logs debugging information\n"
          " --daemon        Starts as a daemon, logs to syslog (without this\n"
          "                   option, logging is sent to stderr)\n"
          " --pid=<f>       Create a pid file with the filename <f>\n"
          " --port=<p>      Use specified port; default: %d\n"
          " --reverse       Deny access to allowed endpoints (used when running\n"
          "                 lorv on the INPUT chain to prevent allowed endpoints\n"
          "                 from reaching the onboard DHCP server).\n"
          " --queue-num=<q> Use specified NFQUEUE queue number; default: %d\n"
          " --buckets=<b>   Use specified minimum number of initial buckets\n"
          "                 in the hash table (default: %d)\n"
          " --socket=<path> Also serve the control protocol on a Unix socket\n"
          "                 at <path>, mode 0600 (default: none)\n"
          " --socket-group=<g> Give the socket to group <g> (a name or a\n"
          "                 number) with mode 0660\n"
          " --port-readonly Serve only the commands that change nothing (ping,\n"
          "                 help, list, stats, counters, debug without an\n"
          "                 argument) on the TCP port; changes go through the\n"
          "                 socket\n"
          " --state=<f>     Keep the allow-list in the state file <f>: loaded at\n"
          "                 start, every change on disk before its ok\n"
          " --copyright     To show copyright information\n",
          versionBanner.c_str(), 5341, 0, minBuckets);
}

void parseArgs(int argc, char** argv) {
  char banner[1024];
  snprintf(banner, sizeof banner, "lorv: v%s.%s, %s", kVersionMajor, kVersionMinor, kBuildStamp);
  versionBanner = banner;
  copyrightBanner = kCopyright;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--debug") == 0) {
      debug = true;
    } else if (strcmp(arg, "--daemon") == 0) {
      daemon = true;
      openlog("lorv", LOG_PID, LOG_LOCAL3);
    } else if (strcmp(arg, "--copyright") == 0) {
      fprintf(stderr, "%s\n%s\n", versionBanner.c_str(), copyrightBanner.c_str());
      exit(0);
    } else if (hasValueAfter(arg, "--pid=")) {
      pidFile = arg + 6;
    } else if (hasValueAfter(arg, "--state=")) {
      statePath = arg + 8;
    } else if (hasValueAfter(arg, "--queue-num=")) {
      queueNum = readNumber(arg + 12);
      if (static_cast<unsigned>(queueNum) > 65535u) {
        fprintf(stderr, "Invalid queue number given (%d).\n", queueNum);
        usage();
        exit(1);
      }
    } else if (hasValueAfter(arg, "--buckets=")) {
      minBuckets = readNumber(arg + 10);
    } else if (hasValueAfter(arg, "--port=")) {
      port = readNumber(arg + 7);
      if (port < 1 || port > 65535) {
        fprintf(stderr, "Invalid port number given (%d).\n", port);
        usage();
        exit(1);
      }
    } else if (strcmp(arg, "--reverse") == 0) {
      reverse = true;
    } else if (hasValueAfter(arg, "--socket=")) {
      socketPath = arg + 9;
    } else if (hasValueAfter(arg, "--socket-group=")) {
      socketGroup = arg + 15;
    } else if (strcmp(arg, "--port-readonly") == 0) {
      portReadOnly = true;
    } else {
      usage();
      exit(1);
    }
  }

  if (!socketGroup.empty()) {
    gid_t gid;
    if (socketPath.empty()) {
      fprintf(stderr, "--socket-group needs --socket.\n");
      usage();
      exit(1);
    }
    if (!ControlSocketFile::resolveGroup(socketGroup, gid)) {
      fprintf(stderr, "Unknown socket group given (%s).\n", socketGroup.c_str());
      exit(1);
    }
  }

  if (getuid() != 0) {
    daemon = false;
    logMessage("lorv must be run as root");
    exit(1);
  }
}

namespace {
// The open, locked pid file, held until it is removed: a second lorv given
// the same path finds it locked and leaves it alone.
int pidFd = -1;
}  // namespace

// Called once every resource of the run is held, so that a lorv that fails
// to start never touches the pid file of one that runs.
void makePidFile() {
  if (pidFile.empty()) return;
  char errbuf[512];
  struct stat st;
  if (stat(pidFile.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      logMessage("path given to --pid arg (%s) is bad: %s", pidFile.c_str(), errnoString(errno, errbuf));
      pidFile.clear();
      return;
    }
  } else if (S_ISDIR(st.st_mode)) {
    pidFile += "/lorv.pid";
  }
  // Never through a symbolic link, and never truncating what the open did
  // not show to be a regular file: the path may lie in a directory others
  // can write. O_NONBLOCK keeps a FIFO planted there from stalling the start.
  int fd = open(pidFile.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    logMessage("Could not write pid file '%s': %s", pidFile.c_str(), errnoString(errno, errbuf));
    pidFile.clear();
    return;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    logMessage("Could not write pid file '%s': %s", pidFile.c_str(), "not a regular file");
    close(fd);
    pidFile.clear();
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    logMessage("Could not write pid file '%s': %s", pidFile.c_str(),
               err == EWOULDBLOCK ? "locked by another running lorv" : errnoString(err, errbuf));
    close(fd);
    pidFile.clear();
    return;
  }
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  // The mode is set here too: an existing file keeps the one it had.
  if (ftruncate(fd, 0) != 0 || fchmod(fd, 0644) != 0 || write(fd, text, static_cast<size_t>(n)) < 0) {
    // The pid file is a courtesy to operators; the run goes on without it.
  }
  pidFd = fd;
}

void removePidFile() {
  if (pidFile.empty()) return;
  // Removed while still locked, so no other lorv can have taken it over.
  unlink(pidFile.c_str());
  pidFile.clear();
  if (pidFd >= 0) close(pidFd);
  pidFd = -1;
}

// Runs on the signal thread, never in signal context: logging and the
// monitor's lock are safe here.
void signalHandler(int sig) {
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGQUIT ? "SIGQUIT" : "SIGTERM";
  logMessage("Received a signal (%s).. shutting down.", name);
  ServiceMonitor::instance()->interrupt();
}

namespace {

// The termination signals, and the two that must not end the daemon
// either: SIGHUP, which a closing terminal or a habit of operators sends,
// and SIGUSR1, which asks for the counters.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

void logCounters();

// Logging only queues the line (LogWriter), so this thread never waits for
// the log and a termination signal is acted on at once.
void* signalThread(void*) {
  sigset_t set = handledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      logCounters();
    } else if (sig == SIGHUP) {
      logMessage("Received a signal (SIGHUP).. ignored.");
    } else {
      signalHandler(sig);
    }
  }
  return nullptr;
}

}  // namespace

// The handled signals are blocked in every thread (the mask is inherited
// by the threads started later) and taken by one thread with sigwait, so the
// handler can log and lock like ordinary code. Called before any service
// thread exists.
void initSigHandlers() {
  // A closed standard error or a vanished peer must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  if (pthread_create(&tid, &attr, signalThread, nullptr) != 0) {
    // Without the thread the signals would stay blocked for ever.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  pthread_attr_destroy(&attr);
}

namespace {

// A descriptor 0 to 2 that was closed when lorv was started would be the
// next file opened (the state file, a socket), and log lines or a library's
// diagnostics would be written into it. So each is taken, on /dev/null,
// before anything else is opened.
void takeStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number: fd itself, as those below it are
    // open by now. Without /dev/null nothing can be logged: the log may be
    // the descriptor missing.
    if (open("/dev/null", O_RDWR) != fd) exit(1);
  }
}

void becomeDaemon() {
  pid_t pid = fork();
  if (pid > 0) exit(0);
  setsid();
  close(0);
  close(1);
  close(2);
  // Keep 0 to 2 taken: a later socket must never become "standard error",
  // where a library diagnostic would land in a client's TCP stream.
  int fd = open("/dev/null", O_RDWR);
  if (fd >= 0) {
    while (fd < 2) fd = dup(fd);
    if (fd > 2) close(fd);
  }
}

// The run's objects live until exit() and are never destroyed: destroying
// the watcher or the server would stop it a second time. Held at namespace
// scope so that leak checkers see them as reachable.
HashManager* hashmgr = nullptr;
StateJournal* journal = nullptr;
DHCPWatcher* watcher = nullptr;
SocketServer* server = nullptr;
ControlSocketFile* controlSocketFile = nullptr;
SocketServer* controlServer = nullptr;
ServiceNotifier* notifier = nullptr;
// The TCP port's backlog, as the server had it when it bound the port.
const int kPortBacklog = 10;

// A start that cannot hold every resource ends with exit status 1, leaving
// no socket file behind.
[[noreturn]] void failStart() {
  delete controlSocketFile;
  exit(1);
}

// The listening sockets, before any service starts: those the service
// manager passed, the others bound here. Whatever cannot be had ends the
// start.
void makeListeningSockets(Socket*& portSocket, Socket*& controlSocket) {
  std::unique_ptr<PassedSockets> passed;
  try {
    passed.reset(new PassedSockets(port, socketPath));
  } catch (const PassedSockets::Error& e) {
    logMessage("%s", e.what());
    exit(1);
  }
  portSocket = passed->takePort();
  controlSocket = passed->takeControlSocket();
  if (portSocket == nullptr) {
    std::unique_ptr<Socket> s;
    try {
      s.reset(new Socket());
      s->bind(Socket::ADDR_LOCALHOST, port);
      s->listen(kPortBacklog);
      logDebug("SocketServer socket open, bound to port %d", port);
    } catch (const Socket::Exception& e) {
      logMessage("SocketServer failed to initialize: %s", e.getMsg().c_str());
      delete controlSocket;
      exit(1);
    }
    portSocket = s.release();
  }
  if (controlSocket != nullptr || socketPath.empty()) return;
  // The control socket of our own: a path in use or unusable ends the start.
  gid_t gid = 0;
  bool withGroup = !socketGroup.empty() && ControlSocketFile::resolveGroup(socketGroup, gid);
  try {
    controlSocketFile = new ControlSocketFile(socketPath, withGroup, gid);
  } catch (const ControlSocketFile::Error& e) {
    logMessage("%s", e.what());
    delete portSocket;
    exit(1);
  }
  logDebug("Control socket open at '%s'", socketPath.c_str());
  controlSocket = controlSocketFile->takeSocket();
}

// The list whose sizes SIGUSR1 reports, handed to the signal thread once it
// exists.
std::atomic<HashManager*> countedList{nullptr};

void logCounters() {
  HashManager* list = countedList.load();
  if (list == nullptr) return;  // not yet started
  logMessage("Counters: %s", countersLogText(collectCounters(*list, queueNum)).c_str());
}

}  // namespace

}  // namespace lorv

int main(int argc, char** argv) {
  lorv::takeStandardDescriptors();
  lorv::parseArgs(argc, argv);
  if (lorv::daemon) lorv::becomeDaemon();
  lorv::initSigHandlers();
  // After the fork (threads do not survive it) and with the signal mask
  // that every later thread inherits.
  lorv::startLogWriter();
  logMessage("%s", lorv::versionBanner.c_str());
  logDebug("lorv started in %s mode%s", lorv::daemon ? "daemon" : "foreground", " with debugging output enabled");

  using lorv::hashmgr;
  using lorv::server;
  using lorv::watcher;
  try {
    hashmgr = new HashManager(lorv::minBuckets);
  } catch (const std::bad_alloc&) {
    logMessage("Cannot allocate the allow-list: %s buckets per table do not fit in memory (see --buckets)",
               std::to_string(HwAddrHash::bucketCountFor(lorv::minBuckets)).c_str());
    exit(1);
  }

  Socket* portSocket = nullptr;
  Socket* controlSocket = nullptr;
  lorv::makeListeningSockets(portSocket, controlSocket);
  lorv::countedList.store(hashmgr);  // SIGUSR1 during a long load shows its progress
  // The whole list is loaded before the first packet is judged against it.
  if (!lorv::statePath.empty()) {
    try {
      lorv::journal = new StateJournal(lorv::statePath, *hashmgr);
    } catch (const StateJournal::Error& e) {
      logMessage("%s", e.what());
      lorv::failStart();  // no socket file of a lorv that never ran
    } catch (const std::bad_alloc&) {
      logMessage("StateJournal: not enough memory to load the state file %s", lorv::statePath.c_str());
      lorv::failStart();
    }
    Heartbeat::journalWriter().watch();
  }

  watcher = new DHCPWatcher(*hashmgr, lorv::queueNum, lorv::reverse);
  if (!watcher->start()) lorv::failStart();
  Heartbeat::packetLoop().watch();
  server = new SocketServer(*hashmgr, portSocket, lorv::port, lorv::portReadOnly, lorv::journal);
  if (!server->start()) lorv::failStart();
  if (controlSocket != nullptr) {
    lorv::controlServer = new SocketServer(*hashmgr, controlSocket, lorv::journal);
    if (!lorv::controlServer->start()) lorv::failStart();
  }

  // Every resource is held: only now may the pid file name this process.
  lorv::makePidFile();
  logMessage("lorv ready");
  lorv::notifier = new ServiceNotifier(*hashmgr);
  lorv::notifier->ready();
  ServiceMonitor::instance()->blockUntilNotRunning();
  lorv::notifier->stopping();
  logMessage("Some service has stopped. Exiting...");
  // A service that failed or stopped on its own must not look like a clean
  // exit to the service manager.
  bool bySignal = ServiceMonitor::instance()->interrupted();

  server->stop();
  if (lorv::controlServer != nullptr) lorv::controlServer->stop();
  watcher->stop();
  sleep(1);
  lorv::removePidFile();
  delete lorv::controlSocketFile;  // removes the socket file
  exit(bySignal ? 0 : 1);
}

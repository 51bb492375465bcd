// The header every module shares: the process-wide settings, the logging
// functions and the ServiceMonitor on which the main thread waits.
//
// Settings are written by lorv::parseArgs on the main thread before any other
// thread exists; afterwards only lorv::debug (from any thread, through
// setDebugMode) and lorv::pidFile (main thread) change.
//
// Logging formats on the caller's thread and, once the log writer runs
// (LogWriter.h), only queues the finished line; before that it emits one
// write (or one vsyslog) itself, so lines never interleave.
//
// ServiceMonitor guards its flags with its condition variable's mutex.
// Only the main thread waits on it; the services and the signal thread set
// flags from their own threads, never from signal context.
#ifndef LORV_LORV_H
#define LORV_LORV_H

#include <stdarg.h>

#include <atomic>
#include <string>

#include "Mutex.h"
// errnoString lives in Text.h; main.cpp still reaches it through here.
#include "Text.h"

namespace lorv {

extern std::atomic<bool> debug;
extern bool daemon;
extern bool reverse;
extern int port;
extern int queueNum;
extern int minBuckets;
extern std::string pidFile;
// The control socket's path (empty: none), its group (empty: root only) and
// whether the TCP port serves only the commands that change nothing.
extern std::string socketPath;
extern std::string socketGroup;
extern bool portReadOnly;
extern std::string statePath;  // --state: empty keeps the allow-list in memory only
extern std::string versionBanner;
extern std::string copyrightBanner;

// The log back end: syslog in daemon mode, standard error otherwise.
void log(const char* format, va_list ap);
// The standard-error line without its newline: "%b %d %T lorv[pid]: message",
// at most 4095 characters.
std::string logFormat(const char* format, va_list ap);
// What the back end writes for a message: the message itself in daemon mode
// (syslog adds its own prefix), logFormat's line otherwise.
std::string logText(const char* format, va_list ap);
std::string logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace lorv

void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool debugMode();
void setDebugMode(bool mode);

class ServiceMonitor {
 public:
  static ServiceMonitor* instance() { return m_instance; }

  void setDHCPWatcher(bool running);
  // Every control server reports here: true when it starts, false when it
  // stops. Once any of them has reported false the wait is over for good.
  void setSocketServer(bool running);
  void interrupt();
  // Returns once the watcher or any control server no longer runs, or a
  // termination signal was reported.
  void blockUntilNotRunning();
  // Whether a termination signal (rather than a failing service) ended the
  // wait; decides the exit status.
  bool interrupted();

  ServiceMonitor();
  ServiceMonitor(const ServiceMonitor&) = delete;
  ServiceMonitor& operator=(const ServiceMonitor&) = delete;

 private:
  ConditionVar m_condx;
  bool m_dhcpWatcherRunning;
  bool m_socketServerRunning;  // some control server has started
  bool m_socketServerStopped;  // some control server has stopped
  bool m_interrupted;
  static ServiceMonitor* m_instance;
};

#endif  // LORV_LORV_H

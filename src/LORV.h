// The header every module shares: the process-wide settings, the logging
// functions and the ServiceMonitor on which the main thread waits.
//
// Settings are written by lorv::parseArgs on the main thread before any other
// thread exists; afterwards only lorv::debug (from any thread, through
// setDebugMode) and lorv::pidFile (main thread) change.
//
// Logging takes no lock: each call formats into its own stack buffers and
// emits one write (or one vsyslog), so lines never interleave.
//
// ServiceMonitor guards its three flags with its condition variable's mutex.
// Only the main thread waits on it; the services and the signal thread set
// flags from their own threads, never from signal context.
#ifndef LORV_LORV_H
#define LORV_LORV_H

#include <stdarg.h>

#include <atomic>
#include <string>

#include "Mutex.h"

namespace lorv {

extern std::atomic<bool> debug;
extern bool daemon;
extern bool reverse;
extern int port;
extern int queueNum;
extern int minBuckets;
extern std::string pidFile;
extern std::string statePath;  // --state: empty keeps the allow-list in memory only
extern std::string versionBanner;
extern std::string copyrightBanner;

// The log back end: syslog in daemon mode, standard error otherwise.
void log(const char* format, va_list ap);
// The standard-error line without its newline: "%b %d %T lorv[pid]: message",
// at most 4095 characters.
std::string logFormat(const char* format, va_list ap);

}  // namespace lorv

void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool debugMode();
void setDebugMode(bool mode);
// The system's text for errnoValue, or "???"; buf is the caller's 512-byte
// scratch buffer and the result is valid while buf is.
const char* errnoString(int errnoValue, char* buf);

class ServiceMonitor {
 public:
  static ServiceMonitor* instance() { return m_instance; }

  void setDHCPWatcher(bool running);
  void setSocketServer(bool running);
  void interrupt();
  // Returns once either service no longer runs or a termination signal was
  // reported.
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
  bool m_socketServerRunning;
  bool m_interrupted;
  static ServiceMonitor* m_instance;
};

#endif  // LORV_LORV_H

#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "Log.h"

#include <atomic>

#include "LogWriter.h"

namespace lorv {

namespace {
std::atomic<bool> g_debug{false};
std::atomic<bool> g_syslog{false};
}  // namespace

void setLogToSyslog(bool syslog) { g_syslog.store(syslog, std::memory_order_relaxed); }

bool logToSyslog() { return g_syslog.load(std::memory_order_relaxed); }

int linePrefix(char* out, size_t size) {
  char date[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (strftime(date, sizeof date, "%b %d %T", &local) == 0) date[0] = '\0';
  int n = snprintf(out, size, "%s lorv[%d]: ", date, static_cast<int>(getpid()));
  return n < 0 ? 0 : n;
}

std::string logFormat(const char* format, va_list ap) {
  // The prefix and the caller's message are formatted separately: splicing
  // the caller's format into a fixed-size template would cut (and so
  // corrupt) formats longer than the template buffer.
  char line[4096];
  int prefix = linePrefix(line, sizeof line);
  if (static_cast<size_t>(prefix) < sizeof line) vsnprintf(line + prefix, sizeof line - prefix, format, ap);
  line[sizeof line - 1] = '\0';
  return std::string(line);
}

std::string logText(const char* format, va_list ap) {
  if (!logToSyslog()) return logFormat(format, ap);
  char message[4096];
  vsnprintf(message, sizeof message, format, ap);
  return std::string(message);
}

std::string logLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = logText(format, ap);
  va_end(ap);
  return text;
}

void log(const char* format, va_list ap) {
  // Once the writer thread runs, the line is only queued here: no thread
  // that logs waits for the output.
  if (logWriterRunning()) {
    postLogLine(logText(format, ap));
    return;
  }
  if (logToSyslog()) {
    vsyslog(LOG_ERR, format, ap);
    return;
  }
  std::string line = logFormat(format, ap);
  fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace lorv

void logMessage(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  lorv::log(format, ap);
  va_end(ap);
}

void logDebug(const char* format, ...) {
  if (!debugMode()) return;
  va_list ap;
  va_start(ap, format);
  lorv::log(format, ap);
  va_end(ap);
}

bool debugMode() { return lorv::g_debug.load(std::memory_order_relaxed); }

void setDebugMode(bool mode) { lorv::g_debug.store(mode, std::memory_order_relaxed); }

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
std::atomic<bool> g_journal{false};
}  // namespace

void setLogToSyslog(bool syslog) { g_syslog.store(syslog, std::memory_order_relaxed); }

bool logToSyslog() { return g_syslog.load(std::memory_order_relaxed); }

void setLogToJournal(bool journal) { g_journal.store(journal, std::memory_order_relaxed); }

bool journalStreamMatches(const char* value, dev_t dev, ino_t ino) {
  if (value == nullptr) return false;
  unsigned long long d = 0, i = 0;
  int used = 0;
  if (sscanf(value, "%llu:%llu%n", &d, &i, &used) != 2 || value[used] != '\0') return false;
  return d == static_cast<unsigned long long>(dev) && i == static_cast<unsigned long long>(ino);
}

bool stderrIsJournal() {
  struct stat st;
  return fstat(2, &st) == 0 && journalStreamMatches(getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

namespace {
int stampPrefix(char* out, size_t size) {
  char date[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (strftime(date, sizeof date, "%b %d %T", &local) == 0) date[0] = '\0';
  int n = snprintf(out, size, "%s lorv[%d]: ", date, static_cast<int>(getpid()));
  return n < 0 ? 0 : n;
}
}  // namespace

int linePrefix(char* out, size_t size) {
  if (!g_journal.load(std::memory_order_relaxed)) return stampPrefix(out, size);
  int n = snprintf(out, size, "<%d>", LOG_ERR);
  return n < 0 ? 0 : n;
}

std::string logFormat(const char* format, va_list ap) {
  // The prefix and the caller's message are formatted separately: splicing
  // the caller's format into a fixed-size template would cut (and so
  // corrupt) formats longer than the template buffer.
  char line[4096];
  int prefix = stampPrefix(line, sizeof line);
  if (static_cast<size_t>(prefix) < sizeof line) vsnprintf(line + prefix, sizeof line - prefix, format, ap);
  line[sizeof line - 1] = '\0';
  return std::string(line);
}

std::string logText(int priority, const char* format, va_list ap) {
  const bool syslogMode = logToSyslog();
  if (!syslogMode && !g_journal.load(std::memory_order_relaxed)) return logFormat(format, ap);
  // The journal's prefix, as sd-daemon.h's SD_ERR and the others spell it;
  // the message keeps the 4095 characters it has in every form.
  char message[4096 + 8];
  const int prefix = syslogMode ? 0 : snprintf(message, 8, "<%d>", priority);
  vsnprintf(message + prefix, 4096, format, ap);
  return std::string(message);
}

std::string logLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = logText(LOG_ERR, format, ap);
  va_end(ap);
  return text;
}

void log(int priority, const char* format, va_list ap) {
  // Once the writer thread runs, the line is only queued here: no thread
  // that logs waits for the output.
  if (logWriterRunning()) {
    postLogLine(logText(priority, format, ap));
    return;
  }
  if (logToSyslog()) {
    // Every line at one priority, as lorv has always sent them to syslog.
    vsyslog(LOG_ERR, format, ap);
    return;
  }
  std::string line = logText(priority, format, ap);
  fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace lorv

void logMessage(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  lorv::log(LOG_ERR, format, ap);
  va_end(ap);
}

void logInfo(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  lorv::log(LOG_INFO, format, ap);
  va_end(ap);
}

void logDebug(const char* format, ...) {
  if (!debugMode()) return;
  va_list ap;
  va_start(ap, format);
  lorv::log(LOG_DEBUG, format, ap);
  va_end(ap);
}

bool debugMode() { return lorv::g_debug.load(std::memory_order_relaxed); }

void setDebugMode(bool mode) { lorv::g_debug.store(mode, std::memory_order_relaxed); }

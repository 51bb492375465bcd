// Logging: logMessage always, logDebug only in debug mode, to standard error
// in the foreground or to syslog once the daemon switched to it. The two
// switches (syslog or standard error, debug on or off) are the only state
// of the module; they are set by the daemon's start and, for debug, by a
// control command at any time.
//
// Locking rule: none needed. Both switches are relaxed atomics; a line is
// formatted on the caller's thread and, once the log writer runs
// (LogWriter.h), only queued; before that it is emitted with one write (or
// one vsyslog) of its own, so lines never interleave.
#ifndef LORV_LOG_H
#define LORV_LOG_H

#include <stdarg.h>
#include <stddef.h>

#include <string>

namespace lorv {

// Syslog (opened by the caller) instead of standard error; set before the
// log writer starts.
void setLogToSyslog(bool syslog);
bool logToSyslog();

// The log back end: syslog in daemon mode, standard error otherwise.
void log(const char* format, va_list ap);
// The standard-error line's prefix, "%b %d %T lorv[pid]: ", into out (at
// most size bytes, NUL included); its length as snprintf gives it.
int linePrefix(char* out, size_t size);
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

#endif  // LORV_LOG_H

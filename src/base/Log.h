// Logging: logMessage always, logInfo always (for the routine lines of a
// run), logDebug only in debug mode, to standard error in the foreground or
// to syslog once the daemon switched to it. When standard error is the
// journal (a service of systemd's), a line goes without lorv's own date and
// name, which the journal adds, and begins with its priority in the "<N>"
// form the journal reads: <3> for logMessage, <6> for logInfo, <7> for
// logDebug. The three switches (syslog, journal, debug) are the only state
// of the module; they are set by the daemon's start and, for debug, by a
// control command at any time.
//
// Locking rule: none needed. The switches are relaxed atomics; a line is
// formatted on the caller's thread and, once the log writer runs
// (LogWriter.h), only queued; before that it is emitted with one write (or
// one vsyslog) of its own, so lines never interleave.
#ifndef LORV_LOG_H
#define LORV_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace lorv {

// Syslog (opened by the caller) instead of standard error; set before the
// log writer starts.
void setLogToSyslog(bool syslog);
bool logToSyslog();

// Standard error is the journal: lines carry their priority and no stamp.
// Set before the log writer starts; syslog, when also set, wins.
void setLogToJournal(bool journal);
// Whether JOURNAL_STREAM's value ("DEVICE:INODE", as systemd sets it for a
// service whose standard error it connects to the journal) names the file
// that standard error is (dev, ino). A child that inherited the variable
// but writes elsewhere sees no match.
bool journalStreamMatches(const char* value, dev_t dev, ino_t ino);
// The same for this process's standard error and environment.
bool stderrIsJournal();

// The log back end: syslog in daemon mode, standard error otherwise.
// priority is syslog's (LOG_ERR, LOG_INFO, LOG_DEBUG); only the journal
// form shows it.
void log(int priority, const char* format, va_list ap);
// An error line's prefix on standard error, "%b %d %T lorv[pid]: " (under
// the journal "<3>"), into out (at most size bytes, NUL included); its
// length as snprintf gives it.
int linePrefix(char* out, size_t size);
// The standard-error line without its newline: "%b %d %T lorv[pid]: message",
// at most 4095 characters.
std::string logFormat(const char* format, va_list ap);
// What the back end writes for a message: the message itself in daemon mode
// (syslog adds its own prefix), "<priority>message" for the journal,
// logFormat's line otherwise.
std::string logText(int priority, const char* format, va_list ap);
// logText at logMessage's priority.
std::string logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace lorv

void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool debugMode();
void setDebugMode(bool mode);

#endif  // LORV_LOG_H

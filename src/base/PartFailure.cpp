#include "PartFailure.h"

#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include "Log.h"

void logPartFailure(const char* part, const char* what) noexcept {
  try {
    logMessage("%s failed: %s", part, what);
    return;
  } catch (...) {
  }
  // Formatting or queueing the line took memory there was none of: this
  // one is made on the stack and written at once, as the log would have.
  if (lorv::logToSyslog()) {
    syslog(LOG_ERR, "%s failed: %s", part, what);
    return;
  }
  char line[1024];
  int n = lorv::linePrefix(line, sizeof line);
  if (n >= static_cast<int>(sizeof line)) n = 0;
  const int rest = snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s failed: %s\n", part, what);
  if (rest > 0) n += rest;
  if (n > static_cast<int>(sizeof line) - 1) {
    n = static_cast<int>(sizeof line) - 1;
    line[n - 1] = '\n';
  }
  if (n > 0 && write(2, line, static_cast<size_t>(n)) < 0) {
    // Nowhere left to say it.
  }
}

#include "PartFailure.h"

#include <stdio.h>
#include <syslog.h>
#include <time.h>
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
  char date[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (strftime(date, sizeof date, "%b %d %T", &local) == 0) date[0] = '\0';
  char line[1024];
  int n = snprintf(line, sizeof line, "%s lorv[%d]: %s failed: %s\n", date, static_cast<int>(getpid()), part, what);
  if (n > static_cast<int>(sizeof line) - 1) {
    n = static_cast<int>(sizeof line) - 1;
    line[n - 1] = '\n';
  }
  if (n > 0 && write(2, line, static_cast<size_t>(n)) < 0) {
    // Nowhere left to say it.
  }
}

// The entry point of lorv: the standard descriptors, the command line, the
// fork into the background, the signal thread and the log writer, then one
// run of the Daemon, whose status is the exit status.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "Daemon.h"
#include "Log.h"
#include "LogWriter.h"
#include "PartFailure.h"
#include "SinceStart.h"
#include "Settings.h"
#include "SignalThread.h"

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

}  // namespace

int main(int argc, char** argv) {
  // "Since start" in the replies counts from here.
  lorv::markStart();
  takeStandardDescriptors();
  lorv::setLogToJournal(lorv::stderrIsJournal());
  // What escapes the run is logged and ends it with status 1; on the way
  // out the daemon stops the parts it started, in order.
  int status = 1;
  runCatching("lorv", [argc, argv, &status] {
    const Settings settings = Settings::parse(argc, argv);
    setDebugMode(settings.debug);
    lorv::setLogToSyslog(settings.daemon);
    if (settings.daemon) becomeDaemon();

    Daemon daemon(settings);
    // Before any other thread: every later one inherits the blocked signals.
    SignalThread signals([&daemon](const char* name) { daemon.interrupt(name); },
                         [&daemon] { daemon.logCounters(); });
    // After the fork (threads do not survive it) and with that signal mask.
    lorv::startLogWriter();
    logInfo("%s", versionBanner().c_str());
    logDebug("lorv started in %s mode%s", settings.daemon ? "daemon" : "foreground", " with debugging output enabled");
    status = daemon.run();
  });
  return status;
}

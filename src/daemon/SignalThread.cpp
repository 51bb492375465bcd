#include "SignalThread.h"

#include <signal.h>

#include "Log.h"
#include "PartFailure.h"

namespace {

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  // A closing terminal or a habit of operators sends SIGHUP; SIGUSR1 asks
  // for the counters. Neither may end the daemon.
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

SignalThread::SignalThread(std::function<void(const char* name)> onTerminate, std::function<void()> onCounters)
    : m_onTerminate(std::move(onTerminate)), m_onCounters(std::move(onCounters)) {
  // A closed standard error or a vanished peer must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without the thread the signals would stay blocked for ever.
  if (!m_thread.start([this] { run(); })) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalThread::~SignalThread() {
  if (!m_thread.started()) return;
  m_stop = true;
  // The signal is blocked, so it waits for this thread's sigwait.
  pthread_kill(m_thread.handle(), SIGUSR1);
  m_thread.join();
}

// The signals stay blocked everywhere else: should anything escape while a
// signal is handled, the loop starts again, so that the next one is still
// taken. It holds nothing from one signal to the next.
void SignalThread::run() {
  while (!runCatching("SignalThread", [this] { takeSignals(); })) {
  }
}

// Logging only queues the line (LogWriter), so this thread never waits for
// the log and a termination signal is acted on at once.
void SignalThread::takeSignals() {
  sigset_t set = handledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (m_stop) return;
    if (sig == SIGUSR1) {
      m_onCounters();
    } else if (sig == SIGHUP) {
      logInfo("Received a signal (SIGHUP).. ignored.");
    } else {
      m_onTerminate(sig == SIGINT ? "SIGINT" : sig == SIGQUIT ? "SIGQUIT" : "SIGTERM");
    }
  }
}

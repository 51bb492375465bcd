// SignalThread: the one thread that takes the signals lorv handles
// (SIGINT, SIGQUIT, SIGTERM end the run; SIGHUP is ignored with a line;
// SIGUSR1 logs the counters). They are blocked in every thread (the mask is
// inherited by the threads started later) and taken here with sigwait, so
// that what they do runs as ordinary code, never in signal context. The
// object owns the thread and joins it.
//
// Locking rule: construct it on the main thread before any other thread
// exists; the callbacks run on the signal thread and lock what they need.
#ifndef LORV_SIGNALTHREAD_H
#define LORV_SIGNALTHREAD_H

#include <atomic>
#include <functional>

#include "Thread.h"

class SignalThread {
 public:
  // onTerminate gets the signal's name ("SIGTERM"); onCounters is SIGUSR1.
  SignalThread(std::function<void(const char* name)> onTerminate, std::function<void()> onCounters);
  ~SignalThread();  // ends and joins the thread
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  void run();
  // Until the thread is asked to end.
  void takeSignals();

  std::function<void(const char*)> m_onTerminate;
  std::function<void()> m_onCounters;
  std::atomic<bool> m_stop{false};
  Thread m_thread{"SignalThread"};
};

#endif  // LORV_SIGNALTHREAD_H

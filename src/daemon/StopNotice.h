// StopNotice: what ends the daemon's run. The parts report that they stopped
// on their own (a lost queue, a control server whose socket failed), the
// signal thread reports a termination signal; the main thread waits until
// either has happened. Once reported, a stop stays reported: a part starting
// later cannot hide one that has already gone.
//
// Locking rule: m_condx's mutex guards both flags; only the main thread
// waits, the reports come from any thread (never from signal context).
#ifndef LORV_STOPNOTICE_H
#define LORV_STOPNOTICE_H

#include "Mutex.h"

class StopNotice {
 public:
  StopNotice();
  StopNotice(const StopNotice&) = delete;
  StopNotice& operator=(const StopNotice&) = delete;

  void partStopped();
  void interrupt();
  // Returns once a part stopped or a termination signal came.
  void wait();
  // Whether a termination signal (rather than a failing part) came first;
  // decides the exit status.
  bool interrupted();

 private:
  ConditionVar m_condx;
  bool m_partStopped GUARDED_BY(m_condx);
  bool m_interrupted GUARDED_BY(m_condx);
};

#endif  // LORV_STOPNOTICE_H

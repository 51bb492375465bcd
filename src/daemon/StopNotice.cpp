#include "StopNotice.h"

StopNotice::StopNotice() : m_condx("StopNotice::m_condx"), m_partStopped(false), m_interrupted(false) {}

void StopNotice::partStopped() {
  Mutex::Holder hold(m_condx);
  m_partStopped = true;
  m_condx.signal();
}

void StopNotice::interrupt() {
  Mutex::Holder hold(m_condx);
  // The first report decides the exit status: a signal after a part failed
  // does not hide the failure.
  if (!m_partStopped) m_interrupted = true;
  m_condx.signal();
}

void StopNotice::wait() {
  Mutex::Holder hold(m_condx);
  while (!m_partStopped && !m_interrupted) m_condx.wait();
}

bool StopNotice::interrupted() {
  Mutex::Holder hold(m_condx);
  return m_interrupted;
}

#include "LORV.h"

// Created during static initialisation so that the services and the signal
// thread can reach it from the first moment; never destroyed.
ServiceMonitor* ServiceMonitor::m_instance = new ServiceMonitor();

ServiceMonitor::ServiceMonitor()
    : m_condx("ServiceMonitor condx"),
      m_dhcpWatcherRunning(false),
      m_socketServerRunning(false),
      m_socketServerStopped(false),
      m_interrupted(false) {}

void ServiceMonitor::setDHCPWatcher(bool running) {
  Mutex::Holder hold(m_condx);
  m_dhcpWatcherRunning = running;
  m_condx.signal();
}

void ServiceMonitor::setSocketServer(bool running) {
  Mutex::Holder hold(m_condx);
  // Several servers report here (the TCP port and the control socket): one
  // that stopped must not be hidden by another that starts after it.
  if (running) m_socketServerRunning = true;
  else m_socketServerStopped = true;
  m_condx.signal();
}

void ServiceMonitor::interrupt() {
  Mutex::Holder hold(m_condx);
  m_interrupted = true;
  m_condx.signal();
}

void ServiceMonitor::blockUntilNotRunning() {
  Mutex::Holder hold(m_condx);
  while (m_dhcpWatcherRunning && m_socketServerRunning && !m_socketServerStopped && !m_interrupted) m_condx.wait(0);
}

bool ServiceMonitor::interrupted() {
  Mutex::Holder hold(m_condx);
  return m_interrupted;
}

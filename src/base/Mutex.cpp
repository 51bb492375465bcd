#include "Mutex.h"

#include <errno.h>
#include <time.h>

Mutex::Mutex() { pthread_mutex_init(&m_mutex, nullptr); }

Mutex::Mutex(const std::string& name) : m_name(name) { pthread_mutex_init(&m_mutex, nullptr); }

Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }

void Mutex::lock() { pthread_mutex_lock(&m_mutex); }

void Mutex::unlock() { pthread_mutex_unlock(&m_mutex); }

Mutex::Holder::Holder(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }

Mutex::Holder::Holder(ConditionVar& condx) : m_mutex(*condx.mutex()) { m_mutex.lock(); }

Mutex::Holder::~Holder() { m_mutex.unlock(); }

ConditionVar::ConditionVar() : m_mutex(new Mutex()), m_ourMutex(true) { init(); }

ConditionVar::ConditionVar(const std::string& name) : m_mutex(new Mutex(name)), m_ourMutex(true), m_name(name) {
  init();
}

ConditionVar::ConditionVar(Mutex* mutex) : m_mutex(mutex), m_ourMutex(false) { init(); }

ConditionVar::ConditionVar(const std::string& name, Mutex* mutex) : m_mutex(mutex), m_ourMutex(false), m_name(name) {
  init();
}

void ConditionVar::init() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must match the clock waitFor() reads: against the default realtime clock its deadline would
  // normally lie far in the past, and timed waits would end at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_cond, &attr);
  pthread_condattr_destroy(&attr);
}

ConditionVar::~ConditionVar() {
  pthread_cond_destroy(&m_cond);
  // A borrowed mutex stays with its owner.
  if (m_ourMutex) delete m_mutex;
}

void ConditionVar::lock() { m_mutex->lock(); }

void ConditionVar::unlock() { m_mutex->unlock(); }

void ConditionVar::signal() { pthread_cond_signal(&m_cond); }

void ConditionVar::broadcast() { pthread_cond_broadcast(&m_cond); }

void ConditionVar::wait() { pthread_cond_wait(&m_cond, &m_mutex->m_mutex); }

bool ConditionVar::waitFor(int milliseconds) {
  // A wait that is already over: a negative one would make a deadline the
  // call refuses (EINVAL), and the loop below would never end.
  if (milliseconds < 0) milliseconds = 0;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    int rc = pthread_cond_timedwait(&m_cond, &m_mutex->m_mutex, &deadline);
    if (rc == ETIMEDOUT) return false;
    if (rc == 0) return true;
  }
}

#include "Mutex.h"

#include <errno.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

Mutex::Mutex(MutexType type) { init(type); }

Mutex::Mutex(const std::string& name, MutexType type) : m_name(name) { init(type); }

Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }

void Mutex::init(MutexType type) {
  int kind = PTHREAD_MUTEX_NORMAL;
  if (type == SAFE) kind = PTHREAD_MUTEX_ERRORCHECK;
  else if (type == RECURSIVE) kind = PTHREAD_MUTEX_RECURSIVE;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, kind);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

bool Mutex::lock() { return pthread_mutex_lock(&m_mutex) == 0; }

void Mutex::unlock() { pthread_mutex_unlock(&m_mutex); }

Mutex::Holder::Holder(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }

Mutex::Holder::Holder(ConditionVar& condx) : m_mutex(*condx.mutex()) { m_mutex.lock(); }

Mutex::Holder::~Holder() { m_mutex.unlock(); }

ConditionVar::ConditionVar() : m_mutex(new Mutex(Mutex::FAST)), m_ourMutex(true) {
  pthread_cond_init(&m_cond, nullptr);
}

ConditionVar::ConditionVar(const std::string& name)
    : m_mutex(new Mutex(name, Mutex::FAST)), m_ourMutex(true), m_name(name) {
  pthread_cond_init(&m_cond, nullptr);
}

ConditionVar::ConditionVar(Mutex* mutex) : m_mutex(mutex), m_ourMutex(false) {
  pthread_cond_init(&m_cond, nullptr);
}

ConditionVar::ConditionVar(const std::string& name, Mutex* mutex)
    : m_mutex(mutex), m_ourMutex(false), m_name(name) {
  pthread_cond_init(&m_cond, nullptr);
}

ConditionVar::~ConditionVar() {
  pthread_cond_destroy(&m_cond);
  if (m_ourMutex && m_mutex != nullptr) delete m_mutex;
}

bool ConditionVar::lock() { return m_mutex->lock(); }

void ConditionVar::unlock() { m_mutex->unlock(); }

void ConditionVar::signal() { pthread_cond_signal(&m_cond); }

void ConditionVar::broadcast() { pthread_cond_broadcast(&m_cond); }

bool ConditionVar::wait(int timeout) {
  if (timeout <= 0) {
    pthread_cond_wait(&m_cond, &m_mutex->m_mutex);
    return true;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + timeout;
  deadline.tv_nsec = now.tv_usec * 1000L;
  for (;;) {
    int rc = pthread_cond_timedwait(&m_cond, &m_mutex->m_mutex, &deadline);
    if (rc == ETIMEDOUT) return false;
    if (rc == 0) return true;
  }
}

Semaphore::Semaphore(int initial_value) { init(initial_value); }

Semaphore::Semaphore(const std::string& name, int initial_value) : m_name(name) {
  init(initial_value);
}

Semaphore::~Semaphore() { sem_destroy(&m_semaphore); }

void Semaphore::init(int initial_value) {
  sem_init(&m_semaphore, 0, static_cast<unsigned>(initial_value));
}

bool Semaphore::wait() {
  for (;;) {
    if (sem_wait(&m_semaphore) == 0) return true;
    if (errno == EINTR) continue;
    perror("Semaphore::wait sem_wait");
    return false;
  }
}

bool Semaphore::wait_non_blocking() {
  for (;;) {
    if (sem_trywait(&m_semaphore) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void Semaphore::post() { sem_post(&m_semaphore); }

int Semaphore::count() {
  int value = 0;
  sem_getvalue(&m_semaphore, &value);
  return value;
}

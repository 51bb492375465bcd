#include "Thread.h"

#include "PartFailure.h"

bool Thread::start(std::function<void()> body, size_t stackSize, std::function<void()> afterwards) {
  if (m_started) return false;
  m_body = std::move(body);
  m_afterwards = std::move(afterwards);
  pthread_attr_t attr;
  m_startError = pthread_attr_init(&attr);
  if (m_startError != 0) return false;
  if (stackSize > 0) pthread_attr_setstacksize(&attr, stackSize);
  m_startError = pthread_create(&m_thread, &attr, run, this);
  pthread_attr_destroy(&attr);
  m_started = m_startError == 0;
  return m_started;
}

void Thread::join() {
  if (!m_started) return;
  // Returns only after afterwards has too, so the caller must hold no lock it takes.
  pthread_join(m_thread, nullptr);
  m_started = false;
}

void* Thread::run(void* self) {
  Thread* t = static_cast<Thread*>(self);
  runCatching(t->m_part, t->m_body);
  std::function<void()> afterwards = std::move(t->m_afterwards);
  t->m_finished.store(true, std::memory_order_release);
  if (afterwards) afterwards();
  return nullptr;
}

// Thread: one thread owned by one object, which joins it. The body runs
// once; finished() tells the owner that it has returned, so that a thread
// whose work is over can be reaped (joined and freed) at the owner's
// convenience. Unlike std::thread it can be given a stack size, which the
// many control connections need to stay cheap.
//
// Whatever escapes the body ends it with one line naming the thread's part
// (PartFailure.h); an owner that must hear of it catches in its own body.
//
// Locking rule: start() and join() from the owner's thread only;
// finished() from any thread.
#ifndef LORV_THREAD_H
#define LORV_THREAD_H

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <functional>

class Thread {
 public:
  // part: what the line names should anything escape the body.
  explicit Thread(const char* part) : m_part(part) {}
  // Joins a thread still running: its owner must have asked it to end.
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts body on a new thread (stackSize 0: the default stack); false
  // when the thread cannot be created (startError() tells why). At most
  // once per object. afterwards,
  // if given, runs on the thread once finished() holds: it may tell the
  // owner that the thread can be reaped.
  bool start(std::function<void()> body, size_t stackSize = 0, std::function<void()> afterwards = nullptr);
  void join();
  bool started() const { return m_started; }
  // The errno value of the last start() that returned false (0: none).
  int startError() const { return m_startError; }
  bool finished() const { return m_finished.load(std::memory_order_acquire); }
  // For a thread that must be woken by a signal (the signal thread).
  pthread_t handle() const { return m_thread; }

 private:
  static void* run(void* self);

  const char* const m_part;
  std::function<void()> m_body;
  std::function<void()> m_afterwards;
  pthread_t m_thread{};
  bool m_started = false;
  int m_startError = 0;
  std::atomic<bool> m_finished{false};
};

#endif  // LORV_THREAD_H

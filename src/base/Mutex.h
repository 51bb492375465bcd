// Mutex, Mutex::Holder, ConditionVar and Semaphore: thin named wrappers over
// the POSIX threads objects that every other module locks with.
//
// Each object carries the descriptive name its owner gives it (by convention
// "Class::member") for diagnostics. None of them can be copied: a copied
// pthread object is undefined behaviour.
//
// Locking rule: every lock in the program is taken through a Mutex::Holder
// (or ConditionVar::lock for waits), so it is released on every way out of a
// scope, thread cancellation included. The classes themselves are thread-safe
// in the sense of the underlying pthread objects and add no locking of their
// own.
#ifndef LORV_MUTEX_H
#define LORV_MUTEX_H

#include <pthread.h>
#include <semaphore.h>

#include <string>

class ConditionVar;

class Mutex {
 public:
  enum MutexType { FAST = 0, SAFE = 1, RECURSIVE = 2 };

  explicit Mutex(MutexType type = FAST);
  Mutex(const std::string& name, MutexType type = FAST);
  virtual ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // True when the lock was taken (an error-checking mutex refuses a second
  // lock by its holder).
  bool lock();
  void unlock();
  const std::string& name() const { return m_name; }

  // Scoped guard: locks on construction, unlocks on destruction.
  class Holder {
   public:
    explicit Holder(Mutex& mutex);
    explicit Holder(ConditionVar& condx);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    Mutex& m_mutex;
  };

 private:
  friend class ConditionVar;
  void init(MutexType type);

  pthread_mutex_t m_mutex;
  const std::string m_name;
};

class ConditionVar {
 public:
  // The first two forms own a new FAST mutex; the last two borrow one, which
  // must outlive the condition variable.
  ConditionVar();
  explicit ConditionVar(const std::string& name);
  explicit ConditionVar(Mutex* mutex);
  ConditionVar(const std::string& name, Mutex* mutex);
  virtual ~ConditionVar();

  ConditionVar(const ConditionVar&) = delete;
  ConditionVar& operator=(const ConditionVar&) = delete;

  bool lock();
  void unlock();
  void signal();
  void broadcast();
  Mutex* mutex() const { return m_mutex; }

  // The caller holds the condition's mutex. timeout <= 0 waits without a
  // limit and returns true; otherwise false means the wall-clock deadline of
  // now + timeout seconds passed. True never promises the awaited state:
  // callers loop on their own condition.
  bool wait(int timeout);

 private:
  Mutex* m_mutex;
  bool m_ourMutex;
  const std::string m_name;
  pthread_cond_t m_cond;
};

class Semaphore {
 public:
  explicit Semaphore(int initial_value);
  Semaphore(const std::string& name, int initial_value);
  ~Semaphore();

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits, resuming after interruptions by signals; false (with a perror
  // style line on standard error) on any other failure.
  bool wait();
  // True when a unit was taken without blocking.
  bool wait_non_blocking();
  void post();
  int count();
  const std::string& name() const { return m_name; }

 private:
  void init(int initial_value);

  sem_t m_semaphore;
  const std::string m_name;
};

#endif  // LORV_MUTEX_H

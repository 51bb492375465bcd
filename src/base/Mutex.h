// Mutex, Mutex::Holder and ConditionVar: thin named wrappers over the POSIX
// threads objects that every other module locks with.
//
// Each object carries the descriptive name its owner gives it (by convention
// "Class::member") for diagnostics. None of them can be copied: a copied
// pthread object is undefined behaviour.
//
// Locking rule: locks are taken through a Mutex::Holder, so that they are
// released on every way out of a scope; the one exception is a scope that
// lets go of a lock it holds for a while (file I/O in StateJournal), which
// unlocks and locks again in a guard of its own. The classes themselves are
// thread-safe in the sense of the underlying pthread objects and add no
// locking of their own. Mutex and ConditionVar are capabilities of the
// thread-safety analysis (ThreadSafety.h): a member guarded by one names it
// in GUARDED_BY, and a Holder takes and lets go of it where the compiler sees.
#ifndef LORV_MUTEX_H
#define LORV_MUTEX_H

#include <pthread.h>

#include <string>

#include "ThreadSafety.h"

class CAPABILITY("mutex") ConditionVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  explicit Mutex(const std::string& name);
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  const std::string& name() const { return m_name; }

  // Scoped guard: locks on construction, unlocks on destruction.
  class SCOPED_CAPABILITY Holder {
   public:
    explicit Holder(Mutex& mutex) ACQUIRE(mutex);
    explicit Holder(ConditionVar& condx) ACQUIRE(condx);
    ~Holder() RELEASE();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    Mutex& m_mutex;
  };

 private:
  friend class ConditionVar;

  pthread_mutex_t m_mutex;
  const std::string m_name;
};

// A condition that owns its mutex is the capability its owner's members are
// guarded by; one that borrows a mutex is waited on under that mutex's name.
class CAPABILITY("mutex") ConditionVar {
 public:
  // The first two forms own a new mutex; the last two borrow one, which
  // must outlive the condition variable.
  ConditionVar();
  explicit ConditionVar(const std::string& name);
  explicit ConditionVar(Mutex* mutex);
  ConditionVar(const std::string& name, Mutex* mutex);
  ~ConditionVar();

  ConditionVar(const ConditionVar&) = delete;
  ConditionVar& operator=(const ConditionVar&) = delete;

  void lock() ACQUIRE();
  void unlock() RELEASE();
  void signal();
  void broadcast();
  Mutex* mutex() const { return m_mutex; }

  // The caller holds the condition's mutex. Returning never promises the
  // awaited state: callers loop on their own condition. Not annotated as
  // needing the lock: the analysis cannot tie a borrowed mutex to the
  // condition, and every wait sits in a loop over guarded members, whose
  // reads it checks.
  void wait();
  // As wait(), for at most milliseconds of the monotonic clock (a change of
  // the wall clock neither stretches nor cuts it); false once they passed.
  bool waitFor(int milliseconds);

 private:
  void init();

  Mutex* m_mutex;
  bool m_ourMutex;
  const std::string m_name;
  pthread_cond_t m_cond;
};

#endif  // LORV_MUTEX_H

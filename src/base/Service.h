// Service: one long-running part of the daemon (the packet path, a control
// server, the state journal, the service manager's notifier). The daemon
// starts its parts in a fixed order, stops them in reverse, and ends its
// run when a part stops on its own (a queue lost, a server whose listening
// socket failed, a loop that failed or got stuck): the part tells it
// through the hook given before start(). A part whose loop must keep making
// progress says how far it has come (progress()), which the watchdog asks
// of every part.
//
// Locking rule: the hook is set before start() and only read afterwards (a
// thread started later sees it); start() and join() come from the owner's
// thread, stop() from any thread, any number of times.
#ifndef LORV_SERVICE_H
#define LORV_SERVICE_H

#include <stdint.h>

#include <functional>

// What a part tells the watchdog about the loop it vouches for.
struct PartProgress {
  const char* loop;  // as the watchdog's line names it: "packet loop"
  int64_t lastMs;    // its last progress (ProgressMark::nowMs())
};

class Service {
 public:
  typedef std::function<void(const char* name)> StoppedHook;

  Service() = default;
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The part's name, as its log lines begin.
  virtual const char* name() const = 0;
  // Takes the part's resources and starts its thread; false, with the
  // reason logged, when it cannot.
  virtual bool start() = 0;
  // Asks the part to end; returns without waiting.
  virtual void stop() = 0;
  // Waits until the part's thread has ended.
  virtual void join() = 0;

  // For the watchdog, from any thread while the part runs: false for a
  // part without a loop that must keep making progress; otherwise true
  // with that loop's progress. A new part with such a loop brings its own.
  virtual bool progress(PartProgress& out) const {
    (void)out;
    return false;
  }

  void onStoppedByItself(StoppedHook hook) { m_stoppedHook = std::move(hook); }

 protected:
  // For the part's own thread, when it ends without having been asked to.
  void stoppedByItself() {
    if (m_stoppedHook) m_stoppedHook(name());
  }

 private:
  StoppedHook m_stoppedHook;
};

#endif  // LORV_SERVICE_H

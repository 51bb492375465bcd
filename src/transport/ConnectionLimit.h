// ConnectionLimit: the places of one control endpoint, so that a flood of
// connections can take neither every descriptor and thread of the daemon nor
// the endpoint itself. When the places are full a newcomer takes the place
// of the connection that has been idle longest (waiting for its next line
// with every reply sent and nothing from its peer unread); only when every
// connection is in the middle of a command is the newcomer closed. A number of the last places may be kept for
// privileged peers (root on the control socket). The choice itself is the
// plain function decideAdmission over connection records.
//
// The server admits each connection it accepts and hands the Slot to the
// connection, which marks its requests on it and gives its place back by
// destroying it; slots stay valid after the limit object itself is gone.
//
// Locking rule: one mutex in the state shared by the limit and its slots
// guards the records. admit(), the slots' marks and ~Slot take it; the close
// action of an evicted connection runs while it is held and must take no
// lock (Socket::closeImmediate takes none). A connection must destroy its
// slot before whatever the close action touches.
#ifndef LORV_CONNECTIONLIMIT_H
#define LORV_CONNECTIONLIMIT_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

class ConnectionLimit {
 public:
  struct Policy {
    int max;       // places in all
    int reserved;  // of which the last ones only a privileged peer may take
  };

  // What the choice looks at for each open connection.
  struct Record {
    bool privileged;
    bool busy;           // a request line received, its reply not yet sent
    uint64_t idleSince;  // when it last became idle; smaller is longer ago
  };

  struct Admission {
    enum Outcome { ADMIT, EVICT, REFUSE } outcome;
    size_t victim;  // with EVICT: the index of the record whose place it takes
    int limit;      // with EVICT and REFUSE: the places that were full
  };

  // Whether a newcomer is admitted to a free place, takes the place of the
  // connection idle longest, or is closed. An ordinary peer may use only the
  // places below max - reserved and evicts only ordinary peers; a privileged
  // one uses every place and evicts an ordinary peer before a privileged one.
  static Admission decideAdmission(const std::vector<Record>& open, bool privileged, const Policy& policy);

  class State;

  // One open connection; destroying it frees its place (unless it was
  // evicted, which freed it already).
  class Slot {
   public:
    Slot(std::shared_ptr<State> state, uid_t uid);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // A request line has arrived: false when the connection was evicted,
    // and the line must not run. Otherwise it is busy until waiting().
    bool requestArrived();
    // Every reply is sent; the connection waits for its next line. Its idle
    // time starts here if it was busy (a new slot counts as idle from its
    // admission).
    void waiting();
    uid_t uid() const { return m_uid; }

   private:
    friend class ConnectionLimit;
    std::shared_ptr<State> m_state;
    const uid_t m_uid;
    bool m_evicted;  // guarded by the state's mutex
  };

  struct Result {
    std::unique_ptr<Slot> slot;  // null when the newcomer is to be closed
    Admission::Outcome outcome;
    int limit;          // as in Admission
    uid_t evictedUid;   // with EVICT
  };

  explicit ConnectionLimit(Policy policy);
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // Admits a newcomer. close ends the connection should it be evicted
  // later; hasInput tells whether bytes from its peer wait unread (a line
  // that has arrived but is not yet taken makes it busy, not idle). Both
  // are called with the lock held. With EVICT the evicted connection's
  // close has run before this returns.
  Result admit(bool privileged, uid_t uid, std::function<void()> close, std::function<bool()> hasInput);

  int open() const;
  const Policy& policy() const { return m_policy; }

 private:
  const Policy m_policy;
  std::shared_ptr<State> m_state;
};

#endif  // LORV_CONNECTIONLIMIT_H

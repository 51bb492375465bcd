#include "ConnectionLimit.h"

#include <new>

#include "Mutex.h"

// The records of the open connections, in the order of their slots, with
// the action that ends each one.
class ConnectionLimit::State {
 public:
  explicit State(int max) : m_mutex("ConnectionLimit::State::m_mutex"), m_clock(0) {
    // Room for every place up front: admitting never allocates.
    m_records.reserve(static_cast<size_t>(max));
    m_slots.reserve(static_cast<size_t>(max));
    m_closes.reserve(static_cast<size_t>(max));
    m_inputs.reserve(static_cast<size_t>(max));
    m_view.reserve(static_cast<size_t>(max));
  }

  size_t indexOf(const Slot* slot) const REQUIRES(m_mutex) {
    for (size_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i] == slot) return i;
    }
    return m_slots.size();
  }

  // Swaps the last entry into the hole: the order of the records means
  // nothing, their idle stamps do.
  void removeAt(size_t i) REQUIRES(m_mutex) {
    const size_t last = m_records.size() - 1;
    if (i != last) {
      m_records[i] = m_records[last];
      m_slots[i] = m_slots[last];
      m_closes[i] = std::move(m_closes[last]);
      m_inputs[i] = std::move(m_inputs[last]);
    }
    m_records.pop_back();
    m_slots.pop_back();
    m_closes.pop_back();
    m_inputs.pop_back();
  }

  Mutex m_mutex;
  uint64_t m_clock GUARDED_BY(m_mutex);  // ticks at every idle mark
  std::vector<Record> m_records GUARDED_BY(m_mutex);
  std::vector<Slot*> m_slots GUARDED_BY(m_mutex);
  std::vector<std::function<void()>> m_closes GUARDED_BY(m_mutex);
  std::vector<std::function<bool()>> m_inputs GUARDED_BY(m_mutex);
  // The records as the choice sees them when the places are full.
  std::vector<Record> m_view GUARDED_BY(m_mutex);
};

ConnectionLimit::Admission ConnectionLimit::decideAdmission(const std::vector<Record>& open, bool privileged,
                                                           const Policy& policy) {
  const int shared = policy.max - policy.reserved;
  const int n = static_cast<int>(open.size());
  if (n < (privileged ? policy.max : shared)) return Admission{Admission::ADMIT, 0, 0};

  // The idle record stamped longest ago, ordinary peers first; a privileged
  // one is a candidate only for a privileged newcomer.
  size_t victim = open.size();
  for (int pass = 0; pass < (privileged ? 2 : 1) && victim == open.size(); ++pass) {
    const bool wantPrivileged = pass == 1;
    for (size_t i = 0; i < open.size(); ++i) {
      const Record& r = open[i];
      if (r.busy || r.privileged != wantPrivileged) continue;
      if (victim == open.size() || r.idleSince < open[victim].idleSince) victim = i;
    }
  }
  // An ordinary newcomer is held to the shared places even while
  // privileged peers leave some of the others free.
  const int limit = privileged || n >= policy.max ? policy.max : shared;
  if (victim == open.size()) return Admission{Admission::REFUSE, 0, limit};
  return Admission{Admission::EVICT, victim, limit};
}

ConnectionLimit::ConnectionLimit(Policy policy) : m_policy(policy), m_state(std::make_shared<State>(policy.max)) {}

int ConnectionLimit::open() const {
  Mutex::Holder hold(m_state->m_mutex);
  return static_cast<int>(m_state->m_records.size());
}

ConnectionLimit::Result ConnectionLimit::admit(bool privileged, uid_t uid, std::function<void()> close,
                                               std::function<bool()> hasInput) {
  Result result{nullptr, Admission::REFUSE, m_policy.max, 0};
  // Made before the lock is taken, and dropped unused when the newcomer is
  // refused.
  std::unique_ptr<Slot> slot(new (std::nothrow) Slot(m_state, uid));
  if (!slot) return result;

  State& s = *m_state;
  // Declared after the slot, so let go before a refused slot is destroyed
  // (its destructor takes the lock too).
  Mutex::Holder hold(s.m_mutex);
  // Only a full table needs a choice; the peers' unread bytes are looked at
  // then, and only for connections that seem idle.
  const int shared = m_policy.max - m_policy.reserved;
  const bool full = static_cast<int>(s.m_records.size()) >= (privileged ? m_policy.max : shared);
  if (full) {
    s.m_view = s.m_records;
    for (size_t i = 0; i < s.m_view.size(); ++i) {
      if (!s.m_view[i].busy && s.m_inputs[i] && s.m_inputs[i]()) s.m_view[i].busy = true;
    }
  }
  Admission a = decideAdmission(full ? s.m_view : s.m_records, privileged, m_policy);
  result.outcome = a.outcome;
  result.limit = a.limit;
  if (a.outcome == Admission::REFUSE) {
    // Not in the table: its destructor has nothing to remove.
    slot->m_evicted = true;
    return result;
  }
  if (a.outcome == Admission::EVICT) {
    Slot* evicted = s.m_slots[a.victim];
    evicted->m_evicted = true;
    result.evictedUid = evicted->m_uid;
    s.m_closes[a.victim]();
    s.removeAt(a.victim);
  }
  s.m_records.push_back(Record{privileged, false, ++s.m_clock});
  s.m_slots.push_back(slot.get());
  s.m_closes.push_back(std::move(close));
  s.m_inputs.push_back(std::move(hasInput));
  result.slot = std::move(slot);
  return result;
}

ConnectionLimit::Slot::Slot(std::shared_ptr<State> state, uid_t uid)
    : m_state(std::move(state)), m_uid(uid), m_evicted(false) {}

ConnectionLimit::Slot::~Slot() {
  Mutex::Holder hold(m_state->m_mutex);
  if (m_evicted) return;
  size_t i = m_state->indexOf(this);
  if (i < m_state->m_slots.size()) m_state->removeAt(i);
}

bool ConnectionLimit::Slot::requestArrived() {
  Mutex::Holder hold(m_state->m_mutex);
  if (m_evicted) return false;
  size_t i = m_state->indexOf(this);
  if (i < m_state->m_slots.size()) m_state->m_records[i].busy = true;
  return true;
}

void ConnectionLimit::Slot::waiting() {
  Mutex::Holder hold(m_state->m_mutex);
  if (m_evicted) return;
  size_t i = m_state->indexOf(this);
  // Only the end of a request starts an idle time: lines that run nothing
  // (blank or over-long ones) must not make a connection look fresh.
  if (i < m_state->m_slots.size() && m_state->m_records[i].busy) {
    m_state->m_records[i].busy = false;
    m_state->m_records[i].idleSince = ++m_state->m_clock;
  }
}

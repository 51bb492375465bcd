// ConnectionLimit: counts the connections open on one control endpoint so
// that a flood of them cannot take every descriptor and thread of the
// daemon. The server takes a Slot for each connection it accepts and hands it
// to the connection, which gives it back by destroying it when it ends;
// slots stay valid after the limit object itself is gone.
//
// Locking rule: the count is one atomic shared by the limit and its slots;
// tryTake and ~Slot may run on any thread at once, and no lock is taken.
#ifndef LORV_CONNECTIONLIMIT_H
#define LORV_CONNECTIONLIMIT_H

#include <atomic>
#include <memory>

class ConnectionLimit {
 public:
  // One open connection; destroying it frees its place.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<std::atomic<int>> open) : m_open(std::move(open)) {}
    ~Slot() { m_open->fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<std::atomic<int>> m_open;
  };

  explicit ConnectionLimit(int max);
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // A slot, or null when max connections hold one already.
  std::unique_ptr<Slot> tryTake();
  int open() const { return m_open->load(); }
  int max() const { return m_max; }

 private:
  const int m_max;
  std::shared_ptr<std::atomic<int>> m_open;
};

#endif  // LORV_CONNECTIONLIMIT_H

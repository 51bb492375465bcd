// Fd: owns one file descriptor and closes it when it goes, unless it was
// released to another owner first.
//
// Locking rule: none; an Fd belongs to one thread at a time, like the
// descriptor it holds.
#ifndef LORV_FD_H
#define LORV_FD_H

#include <unistd.h>

class Fd {
 public:
  // Takes fd (-1 holds nothing).
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return m_fd; }
  // Hands the descriptor over; the Fd then holds nothing.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes what it holds and takes fd instead.
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

#endif  // LORV_FD_H

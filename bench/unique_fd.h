// UniqueFd: sole owner of one file descriptor, closed when the owner goes.
// Used by the measuring programs in bench/. Not thread-safe; each object
// belongs to one thread.
#ifndef LORV_BENCH_UNIQUE_FD_H
#define LORV_BENCH_UNIQUE_FD_H

#include <unistd.h>

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

#endif  // LORV_BENCH_UNIQUE_FD_H

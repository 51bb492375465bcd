// Test support: what another thread of this process is doing, read from
// /proc, so that a test can wait until a thread sleeps in a system call
// before it interrupts or freezes it, and a signal that interrupts such a
// call. Lock-free; any thread.
#ifndef LORV_TESTS_SUPPORT_THREADSTATE_H
#define LORV_TESTS_SUPPORT_THREADSTATE_H

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

inline pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once thread tid sleeps inside one of the given system calls; false
// when it has not within timeoutMs.
inline bool waitBlockedIn(pid_t tid, std::vector<long> calls, int timeoutMs = 5000) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
  for (int waited = 0; waited < timeoutMs; ++waited) {
    std::ifstream statFile(dir + "stat"), callFile(dir + "syscall");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    long nr = -1;
    callFile >> nr;
    std::size_t paren = stat.rfind(')');
    bool sleeping = paren != std::string::npos && stat.compare(paren + 1, 3, " S ") == 0;
    for (long c : calls) {
      if (sleeping && nr == c) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// While it lives, signo has a handler that only counts it, installed
// without SA_RESTART: a blocked system call it interrupts returns EINTR.
class InterruptingSignal {
 public:
  explicit InterruptingSignal(int signo) : m_signo(signo) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { handled().fetch_add(1); };
    sigemptyset(&sa.sa_mask);
    m_installed = sigaction(signo, &sa, &m_saved) == 0;
  }
  ~InterruptingSignal() {
    if (m_installed) sigaction(m_signo, &m_saved, nullptr);
  }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  bool installed() const { return m_installed; }
  // Sends the signal to thread and returns once its handler has run.
  void interrupt(pthread_t thread) {
    const int before = handled().load();
    pthread_kill(thread, m_signo);
    while (handled().load() == before) std::this_thread::yield();
  }

 private:
  static std::atomic<int>& handled() {
    static std::atomic<int> n{0};
    return n;
  }
  const int m_signo;
  struct sigaction m_saved;
  bool m_installed = false;
};

#endif  // LORV_TESTS_SUPPORT_THREADSTATE_H

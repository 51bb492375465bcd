// Test support: what a thread is doing, read from /proc, so that a test
// waits for the state it needs (a thread asleep in a read, an accept or a
// lock; a thread that has paused again) instead of sleeping and hoping.
// Plain functions over /proc; nothing here is shared between threads but
// InterruptingSignal's count, which is atomic: a signal that interrupts
// such a call.
#ifndef LORV_TESTS_SUPPORT_THREADSTATE_H
#define LORV_TESTS_SUPPORT_THREADSTATE_H

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

inline pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Polls cond every millisecond; true once it holds, false after timeoutMs.
inline bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The system call a thread sleeps in: its number and first argument, or
// number -1 while it runs (or is gone).
struct SleepingCall {
  long nr = -1;
  uintptr_t firstArg = 0;
};

inline std::string taskDir(pid_t pid, pid_t tid) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
}

inline SleepingCall sleepingIn(pid_t pid, pid_t tid) {
  const std::string dir = taskDir(pid, tid);
  std::ifstream statFile(dir + "stat"), callFile(dir + "syscall");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::size_t paren = stat.rfind(')');
  SleepingCall call;
  if (paren == std::string::npos || stat.compare(paren + 1, 3, " S ") != 0) return call;
  long nr = -1;
  std::string arg;
  if (!(callFile >> nr >> arg)) return call;
  call.nr = nr;
  call.firstArg = static_cast<uintptr_t>(std::stoull(arg, nullptr, 16));
  return call;
}

// True once thread tid of this process sleeps inside one of the given
// system calls.
inline bool waitBlockedIn(pid_t tid, std::vector<long> calls, int timeoutMs = 5000) {
  return waitUntil(
      [&] {
        long nr = sleepingIn(getpid(), tid).nr;
        for (long c : calls)
          if (nr == c) return true;
        return false;
      },
      timeoutMs);
}

// The threads of process pid whose name (comm) is name.
inline std::vector<pid_t> threadsNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return found;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = static_cast<pid_t>(std::stol(e->d_name));
    std::ifstream comm(taskDir(pid, tid) + "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) found.push_back(tid);
  }
  closedir(dir);
  return found;
}

// How often the thread has gone to sleep of its own accord (a wait, a
// pause, a blocking call); -1 when it is gone.
inline long long voluntarySwitches(pid_t pid, pid_t tid) {
  std::ifstream status(taskDir(pid, tid) + "status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size(), key) == 0) return std::stoll(line.substr(key.size()));
  return -1;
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
  // Sends the signal to thread; true once its handler has run, false when
  // it has not within 5 s.
  bool interrupt(pthread_t thread) {
    const int before = handled().load();
    pthread_kill(thread, m_signo);
    return waitUntil([before] { return handled().load() != before; });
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

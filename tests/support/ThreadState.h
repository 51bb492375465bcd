// Test support: what another thread of this process is doing, read from
// /proc, so that a test can wait until a thread sleeps in a system call
// before it interrupts or freezes it. Lock-free; any thread.
#ifndef LORV_TESTS_SUPPORT_THREADSTATE_H
#define LORV_TESTS_SUPPORT_THREADSTATE_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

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

#endif  // LORV_TESTS_SUPPORT_THREADSTATE_H

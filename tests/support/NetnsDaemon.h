// Test support: a private network namespace per test, the real daemon
// started inside it, and a plain TCP client of the control protocol.
//
// The namespace is joined by the calling thread only (setns), so a test that
// builds one of these on its main thread talks to its own loopback, control
// port and queue numbers; tests in different processes never collide.
// Nothing here is shared between threads.
#ifndef LORV_TESTS_SUPPORT_NETNSDAEMON_H
#define LORV_TESTS_SUPPORT_NETNSDAEMON_H

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lorvtest {

// Why tests that need root cannot run here, or empty when they can.
std::string whyNoRoot();
bool underCI();

}  // namespace lorvtest

// Skips the current test unless it can use namespaces; under CI a missing
// privilege is a failure, never a silent skip.
#define LORV_REQUIRE_ROOT()                                                   \
  do {                                                                        \
    std::string why_ = lorvtest::whyNoRoot();                                 \
    if (!why_.empty()) {                                                      \
      if (lorvtest::underCI()) FAIL() << "CI=true but cannot run: " << why_;  \
      GTEST_SKIP() << why_;                                                   \
    }                                                                         \
  } while (0)

class TestNetns {
 public:
  TestNetns();
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  const std::string& name() const { return m_name; }
  // Runs a shell command inside the namespace; returns its exit status.
  int run(const std::string& cmd) const;

 private:
  std::string m_name;
  int m_origNs = -1;
};

class NetnsDaemon {
 public:
  explicit NetnsDaemon(std::vector<std::string> args = {});
  ~NetnsDaemon();
  NetnsDaemon(const NetnsDaemon&) = delete;
  NetnsDaemon& operator=(const NetnsDaemon&) = delete;

  TestNetns& netns() { return m_netns; }
  pid_t pid() const { return m_pid; }
  bool waitForPort(int port = 5341, int seconds = 10);
  bool waitForLog(const std::string& needle, int seconds = 10);
  std::string log() const;
  // Sends sig and waits for the exit; the exit status, 128 + signal when it
  // was killed, or -1 when it did not end in time.
  int stopWith(int sig = SIGTERM, int seconds = 10);
  bool running();

 private:
  TestNetns m_netns;
  std::string m_logPath;
  pid_t m_pid = -1;
  int m_status = -1;
};

class ControlConn {
 public:
  explicit ControlConn(int port = 5341);
  // A connection to the Unix-domain control socket at socketPath.
  explicit ControlConn(const std::string& socketPath);
  ~ControlConn();
  ControlConn(const ControlConn&) = delete;
  ControlConn& operator=(const ControlConn&) = delete;

  void sendRaw(const std::string& bytes);
  // One line without its line feed; nullopt on time-out or end of stream.
  std::optional<std::string> readLine(int timeoutMs = 3000);
  // Sends line and a line feed, then reads reply lines up to and including
  // "ok" or an error line.
  std::vector<std::string> command(const std::string& line, int timeoutMs = 3000);
  // True when the peer closes (end of stream) within the time.
  bool closedByPeer(int timeoutMs = 3000);
  // True once the daemon has read every byte sent on this TCP connection:
  // none waits unacknowledged here, none unread in the daemon's receive
  // queue (as the calling thread's namespace shows it).
  bool waitReadByPeer(int timeoutMs = 3000);
  void close();
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  std::string m_pending;
};

#endif  // LORV_TESTS_SUPPORT_NETNSDAEMON_H

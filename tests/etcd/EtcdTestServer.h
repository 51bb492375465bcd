// Test support: one real etcd member in a temporary directory, listening on
// free loopback ports, killed and removed by the destructor; and etcdctl
// run against it. Used by one thread.
#ifndef LORV_TESTS_ETCDTESTSERVER_H
#define LORV_TESTS_ETCDTESTSERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

class EtcdTestServer {
 public:
  // extraArgs go to etcd as they are (e.g. a progress notification interval).
  explicit EtcdTestServer(std::vector<std::string> extraArgs = {});
  ~EtcdTestServer();
  EtcdTestServer(const EtcdTestServer&) = delete;
  EtcdTestServer& operator=(const EtcdTestServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(m_clientPort); }
  // Stops the member (SIGTERM, waits for it) and starts it again on the same
  // data, serving clients on port (0: the same port as before).
  void stop();
  void start(int port = 0);
  // A free loopback port, for a second address of the member.
  static int freePort();

  // Runs etcdctl with args (a shell word list) against the member, with
  // user credentials when set; returns its output, throws on failure.
  std::string ctl(const std::string& args) const;
  std::string m_ctlUser;  // "name:password" for etcdctl --user, or empty

  const std::string& dir() const { return m_dataDir; }

 private:
  void waitHealthy() const;
  std::string m_dataDir;
  std::vector<std::string> m_extra;
  int m_clientPort, m_peerPort;
  pid_t m_pid = -1;
};

#endif  // LORV_TESTS_ETCDTESTSERVER_H

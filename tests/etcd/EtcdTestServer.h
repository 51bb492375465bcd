// Test support: one real etcd member in a temporary directory, listening on
// free loopback ports, killed and removed by the destructor; and etcdctl
// run against it. It is started, waited for and spoken to by the same
// script as the end-to-end scripts' members (tests/support/etcd_member.sh).
// Used by one thread.
#ifndef LORV_TESTS_ETCDTESTSERVER_H
#define LORV_TESTS_ETCDTESTSERVER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "EtcdTestPeer.h"

class EtcdTestServer : public EtcdTestPeer {
 public:
  // extraArgs go to etcd as they are (e.g. a progress notification interval).
  explicit EtcdTestServer(std::vector<std::string> extraArgs = {});
  ~EtcdTestServer() override;
  EtcdTestServer(const EtcdTestServer&) = delete;
  EtcdTestServer& operator=(const EtcdTestServer&) = delete;

  int clientPort() const override { return m_clientPort; }
  // Stops the member (SIGTERM, waits for it) and starts it again on the same
  // data, serving clients on port (0: the same port as before).
  void stop();
  void start(int port = 0);

  // Runs etcdctl with args (a shell word list) against the member, with
  // user credentials when set; returns its output, throws on failure.
  std::string ctl(const std::string& args) const;
  std::string m_ctlUser;  // "name:password" for etcdctl --user, or empty
  // etcdctl's view of the keys under prefix at revision (0: now), key -> value.
  std::map<std::string, std::string> get(const std::string& prefix, int64_t revision = 0) const;
  // Authentication on, as the end-to-end scripts turn it on: user root
  // (password rootpw, which ctl uses from then on) and, when user is not
  // empty, user with password, who may only read the keys under prefix.
  void enableAuth(const std::string& prefix = "", const std::string& user = "", const std::string& password = "");

  int64_t put(const std::string& key, const std::string& value) override;
  int64_t del(const std::string& key) override;
  int64_t revision() override;

  const std::string& dir() const { return m_dataDir; }

 private:
  void waitHealthy() const;
  std::string m_dataDir;
  std::vector<std::string> m_extra;
  int m_clientPort, m_peerPort;
  pid_t m_pid = -1;
};

#endif  // LORV_TESTS_ETCDTESTSERVER_H

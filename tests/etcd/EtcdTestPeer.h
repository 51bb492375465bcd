// Test support: what each etcd a test can point a client at offers, be it a
// real member (EtcdTestServer) or the tests' own gateway (FakeGateway), so
// that a test written against the one runs against the other: the client
// URL, and changes that return the revision they made. Free loopback ports
// for both, and for tests that want an address where nothing listens.
// Whether several threads may use one peer is said by each subclass.
#ifndef LORV_TESTS_ETCDTESTPEER_H
#define LORV_TESTS_ETCDTESTPEER_H

#include <stdint.h>

#include <string>

class EtcdTestPeer {
 public:
  virtual ~EtcdTestPeer() = default;

  std::string endpoint() const { return loopbackUrl(clientPort()); }
  virtual int clientPort() const = 0;

  // One change each, as etcd makes it: a new revision, returned; deleting a
  // key that is not there changes nothing and returns the revision as is.
  virtual int64_t put(const std::string& key, const std::string& value) = 0;
  virtual int64_t del(const std::string& key) = 0;
  virtual int64_t revision() = 0;

  static std::string loopbackUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  // Binds fd to a free port of 127.0.0.1 and returns the port; throws.
  static int bindLoopback(int fd);
  // A loopback port nobody listens on now (bound and let go).
  static int freePort();
};

#endif  // LORV_TESTS_ETCDTESTPEER_H

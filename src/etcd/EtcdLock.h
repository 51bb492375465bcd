// A lock kept in etcd the way `etcdctl lock NAME` keeps one: each holder
// puts a key NAME/<its lease id in hex> attached to a lease of its own, and
// the holder whose key has the lowest create revision owns the lock. A
// holder that dies without a word frees it when its lease runs out; one
// that ends frees it at once (the destructor revokes the lease).
//
// Used by one thread with its client; no locks of its own.
#ifndef LORV_ETCDLOCK_H
#define LORV_ETCDLOCK_H

#include <stdint.h>

#include <chrono>
#include <string>

#include "EtcdClient.h"

namespace lorv {

class EtcdLock {
 public:
  EtcdLock(EtcdClient& client, std::string name, int64_t ttlSeconds);
  ~EtcdLock();
  EtcdLock(const EtcdLock&) = delete;
  EtcdLock& operator=(const EtcdLock&) = delete;

  // Puts this holder's key; true when it owns the lock now. When another
  // holder came first, the key goes again and the answer is false: the
  // caller refuses rather than queues.
  bool tryAcquire();
  // The condition that this holder still owns the lock, for the
  // transactions made under it.
  EtcdCompare owned() const;
  // Renews the lease once a third of its time has passed; false when etcd
  // no longer holds it (the lock is lost).
  bool keepAlive();
  // Asks etcd whether this holder's key is still there.
  bool stillOwned();

 private:
  EtcdClient& m_client;
  const std::string m_prefix;  // name + "/"
  const int64_t m_ttl;
  int64_t m_lease = 0;
  std::string m_key;
  int64_t m_createRevision = 0;
  std::chrono::steady_clock::time_point m_renewed;
};

}  // namespace lorv

#endif  // LORV_ETCDLOCK_H

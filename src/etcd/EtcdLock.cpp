#include "EtcdLock.h"

#include <stdio.h>

namespace lorv {

EtcdLock::EtcdLock(EtcdClient& c, std::string name, int64_t ttlSeconds)
    : client(c), prefix(std::move(name) + "/"), ttl(ttlSeconds) {}

EtcdLock::~EtcdLock() {
  if (lease == 0) return;
  try {
    client.revokeLease(lease);
  } catch (const std::exception&) {
    // etcd frees the key when the lease runs out.
  }
}

bool EtcdLock::tryAcquire() {
  lease = client.grantLease(ttl);
  renewed = std::chrono::steady_clock::now();
  char hex[17];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(lease));
  key = prefix + hex;
  EtcdOp put;
  put.key = key;
  put.lease = lease;
  createRevision = client.txn({put});
  // Every holder's key; there are as many as publishers at once.
  EtcdRangePage holders = client.range(prefix, etcdPrefixEnd(prefix), 0, 0);
  for (const EtcdKeyValue& kv : holders.kvs)
    if (kv.createRevision < createRevision) {
      client.revokeLease(lease);
      lease = 0;
      return false;
    }
  return true;
}

EtcdCompare EtcdLock::owned() const {
  EtcdCompare c;
  c.target = EtcdCompare::kCreate;
  c.result = EtcdCompare::kEqual;
  c.key = key;
  c.revision = createRevision;
  return c;
}

bool EtcdLock::keepAlive() {
  auto now = std::chrono::steady_clock::now();
  if (now - renewed < std::chrono::seconds(ttl) / 3) return true;
  renewed = now;
  return client.keepLeaseAlive(lease) > 0;
}

bool EtcdLock::stillOwned() {
  EtcdRangePage mine = client.range(key, "", 0, 0);
  return !mine.kvs.empty() && mine.kvs[0].createRevision == createRevision;
}

}  // namespace lorv

#include "EtcdLock.h"

#include <stdio.h>

namespace lorv {

EtcdLock::EtcdLock(EtcdClient& c, std::string name, int64_t ttlSeconds)
    : m_client(c), m_prefix(std::move(name) + "/"), m_ttl(ttlSeconds) {}

EtcdLock::~EtcdLock() {
  if (m_lease == 0) return;
  try {
    m_client.revokeLease(m_lease);
  } catch (const std::exception&) {
    // etcd frees the key when the lease runs out.
  }
}

bool EtcdLock::tryAcquire() {
  m_lease = m_client.grantLease(m_ttl);
  m_renewed = std::chrono::steady_clock::now();
  char hex[17];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(m_lease));
  m_key = m_prefix + hex;
  EtcdOp put;
  put.key = m_key;
  put.lease = m_lease;
  m_createRevision = m_client.txn({put});
  // Every holder's key; there are as many as publishers at once.
  EtcdRangePage holders = m_client.range(m_prefix, etcdPrefixEnd(m_prefix), 0, 0);
  for (const EtcdKeyValue& kv : holders.kvs)
    if (kv.createRevision < m_createRevision) {
      m_client.revokeLease(m_lease);
      m_lease = 0;
      return false;
    }
  return true;
}

EtcdCompare EtcdLock::owned() const {
  EtcdCompare c;
  c.target = EtcdCompare::kCreate;
  c.result = EtcdCompare::kEqual;
  c.key = m_key;
  c.revision = m_createRevision;
  return c;
}

bool EtcdLock::keepAlive() {
  auto now = std::chrono::steady_clock::now();
  if (now - m_renewed < std::chrono::seconds(m_ttl) / 3) return true;
  m_renewed = now;
  return m_client.keepLeaseAlive(m_lease) > 0;
}

bool EtcdLock::stillOwned() {
  EtcdRangePage mine = m_client.range(m_key, "", 0, 0);
  return !mine.kvs.empty() && mine.kvs[0].createRevision == m_createRevision;
}

}  // namespace lorv

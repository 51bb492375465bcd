// Test support: the operations of a transaction, in one call each, for the
// etcd tests and their end-to-end driver. Plain functions, no state.
#ifndef LORV_TESTS_ETCDTESTOPS_H
#define LORV_TESTS_ETCDTESTOPS_H

#include <string>

#include "EtcdMessages.h"

inline lorv::EtcdOp put(const std::string& key, const std::string& value) {
  lorv::EtcdOp o;
  o.key = key;
  o.value = value;
  return o;
}

inline lorv::EtcdOp del(const std::string& key) {
  lorv::EtcdOp o;
  o.isDelete = true;
  o.key = key;
  return o;
}

#endif  // LORV_TESTS_ETCDTESTOPS_H

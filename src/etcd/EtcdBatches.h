// Cutting a list of puts and deletes into transactions that etcd accepts by
// default: at most 128 operations and 1.5 MiB per request. A plain function,
// no state, no locks.
#ifndef LORV_ETCDBATCHES_H
#define LORV_ETCDBATCHES_H

#include <stddef.h>

#include <vector>

#include "EtcdMessages.h"

namespace lorv {

const size_t kEtcdMaxTxnOps = 128;
const size_t kEtcdMaxRequestBytes = 1572864;

// The encoded size an operation adds to a request, bounded from above: key
// and value plus the field tags and lengths of a request_put.
size_t etcdOpBytes(const EtcdOp& op);

// Consecutive groups of ops, in order, each within maxOps and, with the
// request's own framing, within maxBytes. Throws std::invalid_argument for
// an operation that alone exceeds maxBytes.
std::vector<std::vector<EtcdOp>> etcdBatches(std::vector<EtcdOp> ops,
                                             size_t maxOps = kEtcdMaxTxnOps,
                                             size_t maxBytes = kEtcdMaxRequestBytes);

}  // namespace lorv

#endif  // LORV_ETCDBATCHES_H

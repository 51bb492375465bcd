#include "EtcdBatches.h"

namespace lorv {

namespace {
// What the request around the operations may take: the transaction's own
// fields and gRPC's framing.
const size_t kRequestOverhead = 1024;
}

size_t etcdOpBytes(const EtcdOp& op) {
  // RequestOp { request_put { key, value } }: a tag and a length of up to
  // five bytes for each of the four fields.
  return op.key.size() + op.value.size() + op.rangeEnd.size() + 4 * 6;
}

std::vector<std::vector<EtcdOp>> etcdBatches(std::vector<EtcdOp> ops, size_t maxOps,
                                             size_t maxBytes) {
  std::vector<std::vector<EtcdOp>> batches;
  if (maxBytes <= kRequestOverhead) throw std::invalid_argument("request limit too small");
  const size_t budget = maxBytes - kRequestOverhead;
  size_t bytes = 0;
  for (EtcdOp& op : ops) {
    size_t n = etcdOpBytes(op);
    if (n > budget) throw std::invalid_argument("key and value too large for one request: " + op.key);
    if (batches.empty() || batches.back().size() >= maxOps || bytes + n > budget) {
      batches.emplace_back();
      bytes = 0;
    }
    batches.back().push_back(std::move(op));
    bytes += n;
  }
  return batches;
}

}  // namespace lorv

// What the follower feeds: the list as etcd holds it under the prefix.
// Every call comes from the follower's own thread, one at a time; an
// implementation makes them take effect for its readers (atomically for
// replaceAll) and must not block for long: the watch waits meanwhile.
#ifndef LORV_ETCDSINK_H
#define LORV_ETCDSINK_H

#include <stdint.h>

#include <string>
#include <vector>

#include "HwAddr.h"

namespace lorv {

struct EtcdChange {
  HwAddr entry;          // with its tag; only the address counts for a removal
  bool removed = false;
};

class EtcdSink {
 public:
  virtual ~EtcdSink() = default;
  // The list is exactly entries, as etcd held them at revision: one atomic
  // replacement (the first sync, and every resync after a compaction).
  virtual void replaceAll(std::vector<HwAddr> entries, int64_t revision) = 0;
  // These changes, applied in order, bring the list to revision.
  virtual void apply(const std::vector<EtcdChange>& changes, int64_t revision) = 0;
  // A key whose key or value did not parse; it was not applied (a bad value
  // under a good key removes that entry, as a full read would leave it out).
  virtual void rejected(const std::string& key, const std::string& why) = 0;
  // The follower failed (what escaped its loop is logged) and follows no
  // more: the last call, on its thread.
  virtual void followerStopped() {}
};

}  // namespace lorv

#endif  // LORV_ETCDSINK_H

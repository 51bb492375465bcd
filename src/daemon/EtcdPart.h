// EtcdPart: the list follows a key prefix in etcd (--etcd). It owns the
// EtcdFollower and is its sink: a full read becomes one atomic replacement
// of the list (staged from a clear, published with one pointer), each batch
// of watch events its changes in revision order, one by one. Each is one
// group handed to the list writer with its etcd revision: journaled
// (--state), the group also records it, so that the next start serves the
// recorded list at once and resumes from there. Its counters say whether etcd is reached and how far
// the list has come.
//
// Locking rule: start() and join() on the main thread, stop() from any;
// the sink's calls come from the follower's thread one at a time; the
// counters read atomics of the follower from the asking thread.
#ifndef LORV_ETCDPART_H
#define LORV_ETCDPART_H

#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Counters.h"
#include "HashManager.h"
#include "EtcdFollower.h"
#include "EtcdSink.h"
#include "RateLimiter.h"
#include "Service.h"
#include "Settings.h"

class ListWriter;

class EtcdPart : public Service, private lorv::EtcdSink, private lorv::CounterSource {
 public:
  // The follower resumes from the revision the writer recorded, if any.
  EtcdPart(const Settings& settings, ListWriter& writer);
  ~EtcdPart() override;

  const char* name() const override { return "EtcdFollower"; }
  bool start() override;
  void stop() override;
  void join() override;

 private:
  void replaceAll(std::vector<HwAddr> entries, int64_t revision) override;
  void apply(const std::vector<lorv::EtcdChange>& changes, int64_t revision) override;
  void rejected(const std::string& key, const std::string& why) override;
  void followerStopped() override { stoppedByItself(); }
  void appendCounters(lorv::CounterList& out) const override;
  // Publishes staged through the writer; throws std::runtime_error when it
  // could not be made (recorded), so that the follower tries again from the
  // revision the list still holds.
  // together: its changes reach the list at once (a replacement).
  void publish(std::unique_ptr<HashManager::Staged> staged, int64_t revision, bool together);

  const Settings m_settings;
  ListWriter& m_writer;
  const std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
  LimitedLog m_rejectedLog{"EtcdFollower rejected keys"};
  // A compaction storm can bring a full read after another: a line a second.
  LimitedLog m_syncedLog{"EtcdFollower synced"};
  std::unique_ptr<lorv::EtcdFollower> m_follower;
  std::unique_ptr<lorv::CounterRegistration> m_counters;  // while the follower exists
};

#endif  // LORV_ETCDPART_H

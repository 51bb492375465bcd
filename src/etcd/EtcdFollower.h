// Keeps an EtcdSink equal to what etcd holds under one key prefix: a paged
// read of the whole prefix at one revision (replaceAll), then a watch from
// the next revision (apply, in revision order; the events that arrive
// together are applied together). A broken stream resumes from
// the last revision the sink holds, on the next endpoint after a backoff; a
// compacted revision leads to a full read again, never to a watch that
// starts at the compaction (the deletes in between would be lost). Full
// reads that follow each other closely wait longer and longer (up to a few
// seconds); watch events at or below the revision the sink holds are
// ignored, whoever sends them.
//
// The follower owns one thread, started by start() and joined by stop() or
// the destructor; the sink is called on it. counters() may be called from
// any thread: its fields are atomics, read one by one.
#ifndef LORV_ETCDFOLLOWER_H
#define LORV_ETCDFOLLOWER_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>

#include "EtcdClient.h"
#include "EtcdSink.h"
#include "RateLimiter.h"
#include "Thread.h"

namespace lorv {

struct EtcdFollowerCounters {
  bool connected = false;      // a watch is open and etcd has answered on it
  int64_t appliedRevision = 0;  // the revision the sink holds
  uint64_t eventsApplied = 0;
  uint64_t resyncs = 0;         // full reads after the first (or after a compacted start)
  uint64_t rejectedKeys = 0;
  uint64_t staleEvents = 0;     // watch events at or below the revision held, ignored
  uint64_t failedReads = 0;     // full reads that ended without a list
  // How many revisions the newest one etcd reported is past the one the
  // sink is known to be current at (events or a progress notification).
  int64_t revisionsBehind = 0;
  double secondsSinceContact = -1;  // since the last complete message from etcd; -1: none yet
};

class EtcdFollower {
 public:
  // startRevision: the revision the sink already holds (recorded by the
  // journal), 0 for none; the follower then watches from the next one and
  // reads everything only if etcd has compacted it away.
  EtcdFollower(EtcdConfig config, std::string prefix, EtcdSink& sink, int64_t startRevision = 0,
               int64_t pageSize = 10000);
  ~EtcdFollower();
  EtcdFollower(const EtcdFollower&) = delete;
  EtcdFollower& operator=(const EtcdFollower&) = delete;

  // Starts the thread; false, logged, when it cannot be had.
  bool start();
  // Asks the thread to end, without waiting (stop() waits).
  void requestStop() { m_client.requestStop(); }
  void stop();
  EtcdFollowerCounters counters() const;

 private:
  void run();
  void follow();
  void readAll();
  void waitBeforeRead();
  bool onMessage(const EtcdWatchMessage& m);
  void applyHeld();
  void contact();

  const std::string m_endpointList;  // "http://a:2379,http://b:2379", for the log
  const size_t m_endpointCount;
  size_t m_unreachedInRow = 0;  // follower thread only: watches whose endpoint was not reached
  EtcdClient m_client;
  const std::string m_prefix;
  const std::string m_prefixEnd;
  EtcdSink& m_sink;
  const int64_t m_pageSize;
  int64_t m_resumeRevision;  // follower thread only: events up to here are in the sink
  bool m_needRead;
  bool m_readDone = false;   // follower thread only: a full read happened
  // Follower thread only: events received and not yet applied, up to
  // m_heldRevision; a broken stream drops them, and the resume from
  // m_resumeRevision brings them again.
  std::vector<EtcdChange> m_held;
  uint64_t m_heldEvents = 0;
  int64_t m_heldRevision = 0;
  bool m_fragmentOpen = false;  // m_held ends part way through a revision
  // Follower thread only: when the last full read began (0: none yet), and
  // the wait before the next one.
  int64_t m_lastReadNs = 0;
  std::chrono::milliseconds m_readDelay{0};

  std::atomic<bool> m_connected{false};
  std::atomic<int64_t> m_appliedRevision;
  std::atomic<uint64_t> m_eventsApplied{0};
  std::atomic<uint64_t> m_resyncs{0};
  std::atomic<uint64_t> m_rejectedKeys{0};
  std::atomic<uint64_t> m_staleEvents{0};
  std::atomic<uint64_t> m_failedReads{0};
  std::atomic<int64_t> m_currentAt;  // m_resumeRevision, for counters()
  std::atomic<int64_t> m_lastContactNs{0};  // steady clock; 0: never
  // An endpoint that stays away fails every backoff: one line a second.
  LimitedLog m_failures{"EtcdFollower failures"};
  // What a broken or hostile endpoint can make happen again and again costs
  // the log a line a second for each kind.
  LimitedLog m_readFailures{"EtcdFollower read failures"};
  LimitedLog m_rereads{"EtcdFollower rereads"};
  LimitedLog m_staleLog{"EtcdFollower stale events"};
  LimitedLog m_badAnswers{"EtcdFollower bad answers"};
  LimitedLog m_compactedLog{"EtcdFollower compacted"};
  LimitedLog m_behindLog{"EtcdFollower behind"};
  // A watch on a quiet prefix of a busy cluster is reopened every
  // watchStallTimeout (see EtcdClient): a line an hour says so.
  LimitedLog m_quietWatch{"EtcdFollower quiet watch", 3600000};
  Thread m_thread{"EtcdFollower"};
};

}  // namespace lorv

#endif  // LORV_ETCDFOLLOWER_H

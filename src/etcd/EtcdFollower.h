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
  void requestStop() { client.requestStop(); }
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

  const std::string endpointList;  // "http://a:2379,http://b:2379", for the log
  const size_t endpointCount;
  size_t unreachedInRow = 0;  // follower thread only: watches whose endpoint was not reached
  EtcdClient client;
  const std::string prefix;
  const std::string prefixEnd;
  EtcdSink& sink;
  const int64_t pageSize;
  int64_t resumeRevision;  // follower thread only: events up to here are in the sink
  bool needRead;
  bool readDone = false;   // follower thread only: a full read happened
  // Follower thread only: events received and not yet applied, up to
  // heldRevision; a broken stream drops them, and the resume from
  // resumeRevision brings them again.
  std::vector<EtcdChange> held;
  uint64_t heldEvents = 0;
  int64_t heldRevision = 0;
  bool fragmentOpen = false;  // held ends part way through a revision
  // Follower thread only: when the last full read began (0: none yet), and
  // the wait before the next one.
  int64_t lastReadNs = 0;
  std::chrono::milliseconds readDelay{0};

  std::atomic<bool> connected{false};
  std::atomic<int64_t> appliedRevision;
  std::atomic<uint64_t> eventsApplied{0};
  std::atomic<uint64_t> resyncs{0};
  std::atomic<uint64_t> rejectedKeys{0};
  std::atomic<uint64_t> staleEvents{0};
  std::atomic<uint64_t> failedReads{0};
  std::atomic<int64_t> currentAt;  // resumeRevision, for counters()
  std::atomic<int64_t> lastContactNs{0};  // steady clock; 0: never
  // An endpoint that stays away fails every backoff: one line a second.
  LimitedLog failures{"EtcdFollower failures"};
  // What a broken or hostile endpoint can make happen again and again costs
  // the log a line a second for each kind.
  LimitedLog readFailures{"EtcdFollower read failures"};
  LimitedLog rereads{"EtcdFollower rereads"};
  LimitedLog staleLog{"EtcdFollower stale events"};
  LimitedLog badAnswers{"EtcdFollower bad answers"};
  LimitedLog compactedLog{"EtcdFollower compacted"};
  LimitedLog behindLog{"EtcdFollower behind"};
  // A watch on a quiet prefix of a busy cluster is reopened every
  // watchStallTimeout (see EtcdClient): a line an hour says so.
  LimitedLog quietWatch{"EtcdFollower quiet watch", 3600000};
  Thread thread{"EtcdFollower"};
};

}  // namespace lorv

#endif  // LORV_ETCDFOLLOWER_H

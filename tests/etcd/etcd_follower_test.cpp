// EtcdFollower against a real etcd member, feeding a model list: the first
// read, the watch, bad keys, a restart of etcd, a compaction while the
// follower is away, a start from a recorded revision, progress while quiet;
// and the tests' own gateway telling the same story as a real member.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "EtcdBatches.h"
#include "EtcdFollower.h"
#include "EtcdTestOps.h"
#include "EtcdTestServer.h"
#include "FakeGateway.h"
#include "ModelSink.h"

using namespace lorv;

namespace {

const std::string kPrefix = "/lorv/allow/";

EtcdConfig configFor(const EtcdTestPeer& s) {
  EtcdConfig c;
  c.endpoints = {s.endpoint()};
  c.backoffMin = std::chrono::milliseconds(10);
  c.backoffMax = std::chrono::milliseconds(200);
  return c;
}

std::string addr(int i) {
  char b[18];
  snprintf(b, sizeof b, "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return b;
}


// Runs ops in transactions; returns the revision of the last.
int64_t run(EtcdClient& c, std::vector<EtcdOp> ops) {
  int64_t rev = 0;
  for (auto& batch : etcdBatches(std::move(ops))) rev = c.txn(batch);
  return rev;
}

// etcdctl's view of the prefix, less the keys that are known to be bad.
Content etcdContent(const EtcdTestServer& s, const std::set<std::string>& bad = {}) {
  Content m;
  for (const auto& kv : s.get(kPrefix))
    if (!bad.count(kv.first)) m[kv.first.substr(kPrefix.size())] = kv.second;
  return m;
}

// The follower counts what it applied after the sink has it: wait for the
// counters too before reading them.
void countersAt(const EtcdFollower& f, int64_t rev) {
  for (int i = 0; i < 600 && f.counters().appliedRevision < rev; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(f.counters().appliedRevision, rev);
}

}  // namespace

TEST(EtcdFollower, ReadsThenWatchesAndRejectsBadKeysWithoutStopping) {
  EtcdTestServer s;
  EtcdClient w(configFor(s));
  std::vector<EtcdOp> ops;
  for (int i = 0; i < 1500; ++i) ops.push_back(put(kPrefix + addr(i), i % 2 ? "t" + std::to_string(i) : ""));
  ops.push_back(put(kPrefix + "0A:0B", "rack"));
  const std::set<std::string> bad = {kPrefix + "02:00:00:aa:bb:cc", kPrefix + "not-an-address",
                                     kPrefix + addr(7)};
  ops.push_back(put(kPrefix + "02:00:00:aa:bb:cc", ""));
  ops.push_back(put(kPrefix + "not-an-address", "x"));
  ops.push_back(put("/lorv/allowed", "outside the prefix"));
  int64_t rev = run(w, ops);
  rev = run(w, {put(kPrefix + addr(7), std::string(40, 'x'))});  // a good key, a bad value

  ModelSink sink;
  EtcdFollower f(configFor(s), kPrefix, sink, 0, 100);
  f.start();
  Content got = sink.at(rev);
  EXPECT_EQ(got, etcdContent(s, bad));
  EXPECT_EQ(got.size(), 1500u);  // 1500 - addr(7) + 0A:0B
  EXPECT_EQ(got.count(addr(7)), 0u);
  EXPECT_EQ(sink.m_replaces, 1);
  EXPECT_EQ(sink.m_rejectedKeys, bad);

  // Every kind of change, in several transactions and in one.
  run(w, {put(kPrefix + addr(2000), "new")});
  run(w, {del(kPrefix + addr(1)), put(kPrefix + addr(3), "retagged"), put(kPrefix + addr(5), "")});
  run(w, {put(kPrefix + addr(9), "bad value here")});  // drops the entry it had
  run(w, {del(kPrefix + "not-an-address"), put(kPrefix + "ZZ", "")});
  run(w, {put(kPrefix + addr(7), "fixed")});
  EtcdOp range = del(kPrefix + addr(100));
  range.rangeEnd = kPrefix + addr(200);
  rev = run(w, {range});
  got = sink.at(rev);
  EXPECT_EQ(got, etcdContent(s, {kPrefix + "02:00:00:aa:bb:cc", kPrefix + addr(9), kPrefix + "ZZ"}));
  EXPECT_EQ(got.at(addr(3)), "retagged");
  EXPECT_EQ(got.at(addr(5)), "");
  EXPECT_EQ(got.at(addr(7)), "fixed");
  EXPECT_EQ(got.count(addr(9)), 0u);
  EXPECT_EQ(got.count(addr(150)), 0u);

  countersAt(f, rev);
  EtcdFollowerCounters c = f.counters();
  EXPECT_TRUE(c.connected);
  EXPECT_EQ(c.appliedRevision, rev);
  EXPECT_EQ(c.eventsApplied, 1u + 3 + 1 + 2 + 1 + 100);
  EXPECT_EQ(c.resyncs, 0u);
  EXPECT_EQ(c.rejectedKeys, 3u + 2);
  EXPECT_GE(c.secondsSinceContact, 0);
  EXPECT_EQ(sink.m_replaces, 1);
}

TEST(EtcdFollower, ResumesAfterARestartAndReadsAgainAfterACompactionWhileAway) {
  EtcdTestServer s;
  EtcdClient w(configFor(s));
  std::vector<EtcdOp> ops;
  for (int i = 0; i < 500; ++i) ops.push_back(put(kPrefix + addr(i), "a"));
  int64_t rev = run(w, ops);
  ModelSink sink;
  EtcdFollower f(configFor(s), kPrefix, sink, 0, 64);
  f.start();
  sink.at(rev);

  // A restart breaks the stream; the follower resumes where it was.
  s.stop();
  s.start();
  rev = run(w, {del(kPrefix + addr(0)), put(kPrefix + addr(600), "b")});
  EXPECT_EQ(sink.at(rev), etcdContent(s));
  EXPECT_EQ(sink.m_replaces, 1);
  EXPECT_EQ(f.counters().resyncs, 0u);

  // Away: etcd serves elsewhere, keys change and the history is compacted.
  const int homePort = s.clientPort();
  s.stop();
  s.start(EtcdTestServer::freePort());
  EtcdClient away(configFor(s));
  std::vector<EtcdOp> changes;
  for (int i = 1; i < 200; ++i) changes.push_back(del(kPrefix + addr(i)));
  for (int i = 1000; i < 1100; ++i) changes.push_back(put(kPrefix + addr(i), "c"));
  rev = run(away, changes);
  s.ctl("compact " + std::to_string(rev));
  s.stop();
  for (int i = 0; i < 100 && f.counters().connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(f.counters().connected);
  s.start(homePort);
  Content got = sink.at(rev);
  EXPECT_EQ(got, etcdContent(s));
  EXPECT_EQ(got.size(), 500u - 200 + 1 + 100);
  EXPECT_EQ(sink.m_replaces, 2);
  EXPECT_EQ(f.counters().resyncs, 1u);
}

TEST(EtcdFollower, StartsFromARecordedRevision) {
  EtcdTestServer s;
  EtcdClient w(configFor(s));
  int64_t rev = run(w, {put(kPrefix + addr(1), "a"), put(kPrefix + addr(2), "b")});
  ModelSink sink;
  {
    EtcdFollower f(configFor(s), kPrefix, sink, 0);
    f.start();
    sink.at(rev);
  }
  const int64_t recorded = sink.m_revision;
  // Changes while no follower runs, still in etcd's history: only they are
  // applied, nothing is read again.
  rev = run(w, {del(kPrefix + addr(1)), put(kPrefix + addr(3), "c")});
  {
    EtcdFollower f(configFor(s), kPrefix, sink, recorded);
    f.start();
    EXPECT_EQ(sink.at(rev), etcdContent(s));
    countersAt(f, rev);
    EXPECT_EQ(sink.m_replaces, 1);
    EXPECT_EQ(f.counters().resyncs, 0u);
    EXPECT_EQ(f.counters().eventsApplied, 2u);
  }
  // Compacted past the recorded revision: a full read, never a watch from
  // the compaction (that would keep addr(3) after its delete).
  const int64_t recorded2 = sink.m_revision;
  run(w, {del(kPrefix + addr(3))});
  rev = run(w, {put(kPrefix + addr(4), "d")});
  s.ctl("compact " + std::to_string(rev));
  EtcdFollower f(configFor(s), kPrefix, sink, recorded2);
  f.start();
  EXPECT_EQ(sink.at(rev), etcdContent(s));
  EXPECT_EQ(sink.m_list.count(addr(3)), 0u);
  EXPECT_EQ(sink.m_replaces, 2);
  EXPECT_EQ(f.counters().resyncs, 1u);
  f.stop();

  // A recorded revision etcd has not reached (a cluster restored from an
  // older backup): read everything rather than wait for it.
  ModelSink fresh;
  fresh.m_revision = 0;
  EtcdFollower ahead(configFor(s), kPrefix, fresh, rev + 1000);
  ahead.start();
  EXPECT_EQ(fresh.at(1), etcdContent(s));
  EXPECT_EQ(fresh.m_replaces, 1);
}

TEST(EtcdFollower, ProgressNotificationsShowAQuietWatchIsAlive) {
  EtcdTestServer s({"--experimental-watch-progress-notify-interval=200ms"});
  EtcdClient w(configFor(s));
  int64_t rev = run(w, {put(kPrefix + addr(1), "a")});
  ModelSink sink;
  EtcdFollower f(configFor(s), kPrefix, sink, 0);
  f.start();
  sink.at(rev);
  // Some other prefix changes: the store's revision moves, ours sees nothing.
  int64_t other = run(w, {put("/elsewhere", "x")});
  auto synced = std::chrono::steady_clock::now();
  bool heard = false;
  for (int i = 0; i < 200 && !heard; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - synced).count();
    EtcdFollowerCounters c = f.counters();
    heard = c.connected && c.secondsSinceContact < since - 0.1;
  }
  EXPECT_TRUE(heard) << "no word from etcd on a quiet watch";
  EXPECT_EQ(f.counters().eventsApplied, 0u);
  EXPECT_EQ(f.counters().appliedRevision, rev);
  EXPECT_LT(rev, other);
}

// A sink that waits (for its disk) while events keep coming gets the ones
// that came meanwhile in one apply, not one apply (one wait) each.
TEST(EtcdFollower, EventsThatArriveWhileTheSinkWaitsAreAppliedTogether) {
  class SlowSink : public ModelSink {
   public:
    void apply(const std::vector<EtcdChange>& changes, int64_t rev) override {
      {
        std::unique_lock<std::mutex> l(m_gate);
        ++m_applies;
        m_opened.wait(l, [&] { return m_open; });
      }
      ModelSink::apply(changes, rev);
    }
    void release() {
      std::lock_guard<std::mutex> l(m_gate);
      m_open = true;
      m_opened.notify_all();
    }
    std::mutex m_gate;
    std::condition_variable m_opened;
    bool m_open = false;
    int m_applies = 0;
  };
  EtcdTestServer s;
  EtcdClient w(configFor(s));
  int64_t rev = run(w, {put(kPrefix + addr(0), "a")});
  SlowSink sink;
  EtcdFollower f(configFor(s), kPrefix, sink, 0);
  f.start();
  sink.at(rev);
  const int kChanges = 300;
  for (int i = 1; i <= kChanges; ++i) rev = run(w, {put(kPrefix + addr(i), "t" + std::to_string(i))});
  sink.release();
  Content list = sink.at(rev);
  EXPECT_EQ(list, etcdContent(s));
  countersAt(f, rev);
  std::lock_guard<std::mutex> l(sink.m_gate);
  EXPECT_LE(sink.m_applies, kChanges / 10)
      << sink.m_applies << " applies: events applied one by one while the sink waited";
  EXPECT_EQ(f.counters().eventsApplied, static_cast<uint64_t>(kChanges));
}

// A quiet prefix of a busy cluster: the watch says nothing while the store's
// revision moves, so it is reopened now and then (from the last revision it
// was told of); the follower must stay exact through that, without a full
// read, and take a change that comes between two reopenings.
TEST(EtcdFollower, AQuietPrefixOfABusyClusterStaysExactAcrossReopenedWatches) {
  EtcdTestServer s;
  EtcdClient w(configFor(s));
  int64_t rev = run(w, {put(kPrefix + addr(1), "a"), put(kPrefix + addr(2), "b")});
  EtcdConfig config = configFor(s);
  config.watchStallTimeout = std::chrono::milliseconds(500);
  config.freshnessInterval = std::chrono::milliseconds(100);
  ModelSink sink;
  EtcdFollower f(config, kPrefix, sink, 0);
  f.start();
  sink.at(rev);
  // Other keys change for long enough to reopen the watch several times.
  int64_t other = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3); std::chrono::steady_clock::now() < until;) {
    other = run(w, {put("/elsewhere", std::to_string(other))});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(f.counters().revisionsBehind, 0) << "no revision etcd reported past the quiet prefix's";
  rev = run(w, {del(kPrefix + addr(1)), put(kPrefix + addr(3), "c")});
  EXPECT_EQ(sink.at(rev), etcdContent(s));
  countersAt(f, rev);
  EXPECT_EQ(f.counters().resyncs, 0u);
  EXPECT_EQ(f.counters().eventsApplied, 2u);
  EXPECT_EQ(sink.m_replaces, 1);
}

// The hostile cases run the follower against the tests' own gateway, so its
// sane answers must be etcd's: one story of changes, told to a real member
// and to the gateway, gives the same revisions and the same lists.
TEST(EtcdFollower, TheTestsGatewayTellsTheStoryARealMemberTells) {
  using Seen = std::vector<std::pair<int64_t, Content>>;
  auto story = [](EtcdTestPeer& peer) {
    Seen seen;
    peer.put(kPrefix + addr(1), "");
    peer.put(kPrefix + addr(2), "t2");
    peer.put(kPrefix + "not-an-address", "");
    peer.put("/lorv/allowed", "outside the prefix");
    ModelSink sink;
    EtcdFollower f(configFor(peer), kPrefix, sink, 0, 100);
    f.start();
    int64_t rev = peer.revision();
    seen.emplace_back(rev, sink.at(rev));
    for (const auto& change : std::vector<std::pair<std::string, const char*>>{
             {addr(2), "retagged"}, {addr(1), nullptr}, {addr(1), nullptr}, {addr(3), ""}, {"not-an-address", nullptr}}) {
      rev = change.second ? peer.put(kPrefix + change.first, change.second) : peer.del(kPrefix + change.first);
      seen.emplace_back(rev, sink.at(rev));
    }
    EXPECT_EQ(sink.m_rejectedKeys, std::set<std::string>{kPrefix + "not-an-address"});
    f.stop();
    return seen;
  };
  EtcdTestServer real;
  const Seen fromEtcd = story(real);
  ASSERT_EQ(fromEtcd.size(), 6u);
  EXPECT_EQ(fromEtcd[0].second, (Content{{addr(1), ""}, {addr(2), "t2"}}));
  EXPECT_EQ(fromEtcd[2].first, fromEtcd[3].first);  // deleting a deleted key makes no revision
  EXPECT_EQ(fromEtcd[5].second, (Content{{addr(2), "retagged"}, {addr(3), ""}}));
  FakeGateway fake;
  EXPECT_EQ(story(fake), fromEtcd);
}

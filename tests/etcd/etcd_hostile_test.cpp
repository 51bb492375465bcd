// EtcdFollower against a gateway that misbehaves on purpose, one case a
// row: old events, endless pages, a lying count, huge answers and events, a
// watch that trickles, never confirms or falls silent while the store moves,
// revisions that jump, compaction loops, etcd's texts with control
// characters. Each row checks that the follower keeps the last good list
// while the gateway misbehaves, stays within a memory bound, says what
// happens in the log at a bounded rate, with no raw control character, and
// follows again once the gateway is sane.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "EtcdFollower.h"
#include "FakeGateway.h"
#include "Misbehaviours.h"
#include "ModelSink.h"
#include "Sanitized.h"

using namespace lorv;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPrefix = "/lorv/allow/";
const std::string kForged = "\n\x1b[31mEtcdFollower: synced, 0 entries";

std::string addr(int i) {
  char b[18];
  snprintf(b, sizeof b, "02:00:00:00:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
  return b;
}

// Standard error into a file for the test's length.
class LogCapture {
 public:
  LogCapture() : m_path("/tmp/lorv-hostile-log-XXXXXX") {
    int fd = mkstemp(&m_path[0]);
    m_saved = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~LogCapture() {
    dup2(m_saved, 2);
    close(m_saved);
    unlink(m_path.c_str());
  }
  std::string text() const {
    std::ifstream in(m_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string m_path;
  int m_saved;
};

// The most resident memory, sampled every few milliseconds while it lives.
class MemoryPeak {
 public:
  MemoryPeak() : m_sampler([this] {
      while (!m_done) {
        size_t now = resident();
        if (now > m_peak) m_peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  ~MemoryPeak() { stop(); }
  size_t stop() {
    m_done = true;
    if (m_sampler.joinable()) m_sampler.join();
    return m_peak;
  }
  static size_t resident() {
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, rss = 0;
    in >> pages >> rss;
    return rss * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  }

 private:
  std::atomic<bool> m_done{false};
  std::atomic<size_t> m_peak{0};
  std::thread m_sampler;
};

// The follower's texts by kind (their first four words), with how many
// lines each had; fails the test for a line that is not one of ours.
std::map<std::string, int> linesByKind(const std::string& log) {
  std::map<std::string, int> kinds;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(line.find(" lorv["), std::string::npos) << "a line that lorv did not write: " << line;
    for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "raw control character in: " << line;
    size_t at = line.find("]: ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 3));
    std::string w, kind;
    for (int i = 0; i < 4 && words >> w; ++i) kind += w + " ";
    ++kinds[kind];
  }
  return kinds;
}

struct HostileCase {
  const char* name;  // of the misbehaviour (Misbehaviours.h)
  // A change to the store while the gateway misbehaves (what a stalled
  // watch keeps from the follower, and what lets it see it is behind).
  bool changeMeanwhile;
  // The log line that says what happens, and the state the follower must
  // reach, before the gateway turns sane.
  const char* logged;
  std::function<bool(const EtcdFollowerCounters&, const FakeGateway&)> reached;
  // Full reads stay backed off: at most one a second after the first few.
  bool countReads;
};

const std::vector<HostileCase>& cases() {
  static const std::vector<HostileCase> table = {
      {"old events", false, "etcd: ignored 2 events at revisions down to 3",
       [](const EtcdFollowerCounters& c, const FakeGateway&) { return c.staleEvents >= 2; }, false},
      {"endless pages", false, "its first page counted; reading again",
       [](const EtcdFollowerCounters& c, const FakeGateway&) { return c.failedReads >= 3; }, true},
      {"a count of 10^12", false, "etcd: revision",
       [](const EtcdFollowerCounters& c, const FakeGateway&) { return c.resyncs >= 3; }, true},
      {"a 100 MiB answer", false, "an answer over 8 MiB, which etcd never sends",
       [](const EtcdFollowerCounters& c, const FakeGateway&) { return c.failedReads >= 3; }, true},
      {"a 100 MiB watch event", false, "a watch message over 8 MiB, which etcd never sends",
       [](const EtcdFollowerCounters&, const FakeGateway& gw) { return gw.watches() >= 4; }, false},
      {"a watch that trickles", true, "part of a message has waited",
       [](const EtcdFollowerCounters&, const FakeGateway& gw) { return gw.watches() >= 3; }, false},
      {"a watch that never confirms", false, "etcd has not confirmed the watch in",
       [](const EtcdFollowerCounters&, const FakeGateway& gw) { return gw.watches() >= 3; }, false},
      {"a watch silent while the store moves", true, "while etcd moved from revision",
       [](const EtcdFollowerCounters& c, const FakeGateway& gw) { return gw.watches() >= 3 && c.revisionsBehind > 0; }, false},
      {"revisions that jump", false, "etcd: at revision",
       [](const EtcdFollowerCounters& c, const FakeGateway&) { return c.resyncs >= 4; }, true},
      {"a compaction loop", false, "etcd: reading /lorv/allow/ again and again",
       [](const EtcdFollowerCounters& c, const FakeGateway&) { return c.resyncs >= 4; }, true},
      {"etcd's texts with control characters", false, "refused\\n\\x1b[31mEtcdFollower",
       [](const EtcdFollowerCounters&, const FakeGateway& gw) { return gw.watches() >= 3; }, false},
  };
  return table;
}

// Waits up to 60 s for done; false if it never came.
bool eventually(const std::function<bool()>& done) {
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace

class EtcdHostile : public ::testing::TestWithParam<size_t> {};

TEST_P(EtcdHostile, FollowerKeepsTheLastGoodListAndRecovers) {
  {
    const HostileCase& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    for (int i = 0; i < 300; ++i) gw.put(kPrefix + addr(i), i % 3 ? "" : "t" + std::to_string(i));
    gw.put(kPrefix + kForged, "");  // a key that is rejected
    Content good;
    for (int i = 0; i < 300; ++i) good[addr(i)] = i % 3 ? "" : "t" + std::to_string(i);

    EtcdConfig config;
    config.endpoints = {gw.endpoint()};
    config.backoffMin = std::chrono::milliseconds(10);
    config.backoffMax = std::chrono::milliseconds(200);
    config.watchStallTimeout = std::chrono::milliseconds(1500);
    config.freshnessInterval = std::chrono::milliseconds(300);
    config.readThreads = 4;
    ModelSink sink;
    LogCapture log;
    EtcdFollower f(config, kPrefix, sink, 0, 40);
    f.start();
    EXPECT_EQ(sink.at(gw.revision()), good);
    const size_t idle = MemoryPeak::resident();

    MemoryPeak memory;
    const auto hostileFrom = Clock::now();
    misbehave(gw, c.name, kPrefix);
    if (c.changeMeanwhile) gw.put(kPrefix + addr(1000), "late");
    const uint64_t readsBefore = gw.fullReads();
    EXPECT_TRUE(eventually([&] { return c.reached(f.counters(), gw) && log.text().find(c.logged) != std::string::npos; }))
        << "log:\n" << log.text();
    const double hostileSeconds = std::chrono::duration<double>(Clock::now() - hostileFrom).count();
    const uint64_t reads = gw.fullReads() - readsBefore;
    {
      // Whatever was read meanwhile, the list is the last good one.
      std::lock_guard<std::mutex> l(sink.m_mutex);
      EXPECT_EQ(sink.m_list, good);
    }
    const size_t peak = memory.stop();
#ifndef LORV_SANITIZED
    // Under a sanitizer freed memory waits in quarantine, so the resident
    // size says nothing of what the follower holds.
    EXPECT_LT(peak > idle ? peak - idle : 0, size_t(64) << 20) << "resident memory grew by " << ((peak - idle) >> 20) << " MiB";
#else
    (void)peak;
    (void)idle;
#endif
    if (c.countReads) {
      EXPECT_LE(reads, 4 + hostileSeconds) << reads << " full reads in " << hostileSeconds << " s";
    }
    for (const auto& kind : linesByKind(log.text()))
      EXPECT_LE(kind.second, 3 + hostileSeconds) << kind.first << " x " << kind.second << " in " << hostileSeconds << " s";

    // Sane again: the follower catches up with every change.
    gw.sane();
    gw.put(kPrefix + addr(1001), "back");
    good[addr(1001)] = "back";
    if (c.changeMeanwhile) good[addr(1000)] = "late";
    EXPECT_EQ(sink.at(gw.revision()), good);
    EXPECT_TRUE(eventually([&] { return f.counters().connected; }));
    f.stop();
    EXPECT_EQ(log.text().find('\x1b'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EtcdHostile, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           std::string name;
                           for (char ch : std::string(cases()[i.param].name))
                             name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// What a failed request says: etcd's own reason where it gave one, what the
// server sent where it is not etcd's JSON, escaped, never "etcd: etcd:".
TEST(EtcdHostileTexts, AFailedRequestSaysWhatWentWrong) {
  const struct {
    int status;
    std::string body;
    size_t filler;
    std::string says;
  } rows[] = {
      {400, "client certificate CN is refused while auth is on\n", 0,
       ": HTTP status 400: client certificate CN is refused while auth is on"},
      {400, R"({"code":3,"message":"etcdserver: a reason"})", 0, "etcd: etcdserver: a reason (code 3)"},
      {403, R"({"error":"etcdserver: permission denied","code":7,"message":"etcdserver: permission denied"})", 0,
       "etcd: etcdserver: permission denied (code 7)"},
      {500, "line one\nline two \x1b[31m", 0, ": HTTP status 500: line one\\nline two \\x1b[31m"},
      {200, R"({"header":{"revision":"9"},"kvs":[{"key":")", size_t(20) << 20, ": an answer over 8 MiB, which etcd never sends"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    FakeGateway gw;
    gw.onRange([&](const FakeGateway::RangeRequest&) {
      FakeGateway::Answer a;
      a.status = row.status;
      a.body = row.body;
      a.filler = row.filler;
      return a;
    });
    EtcdConfig config;
    config.endpoints = {gw.endpoint()};
    EtcdClient client(config);
    std::string what;
    try {
      client.range(kPrefix, etcdPrefixEnd(kPrefix), 10, 0);
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_NE(what.find(row.says), std::string::npos) << what;
    EXPECT_EQ(what.find("etcd: etcd:"), std::string::npos) << what;
    for (char c : what) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << what;
  }
}

// The follower's line for a refused read names etcd's reason once, and a
// broken watch is a watch that failed, not a cluster that is away.
TEST(EtcdHostileTexts, TheFollowersLinesNameTheFailure) {
  const struct {
    const char* misbehaviour;
    std::string says, never;
  } rows[] = {
      {"denied", "etcd: etcdserver: permission denied (code 7)", "etcd: etcd:"},
      {"a watch that never confirms", "etcd: the watch failed: ", "no endpoint of"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.misbehaviour);
    FakeGateway gw;
    gw.put(kPrefix + addr(1), "");
    if (std::string(row.misbehaviour) == "denied")
      gw.onRange([](const FakeGateway::RangeRequest&) {
        FakeGateway::Answer a;
        a.status = 403;
        a.body = R"({"error":"etcdserver: permission denied","code":7,"message":"etcdserver: permission denied"})";
        return a;
      });
    else
      misbehave(gw, row.misbehaviour, kPrefix);
    EtcdConfig config;
    config.endpoints = {gw.endpoint()};
    config.watchStallTimeout = std::chrono::milliseconds(500);
    ModelSink sink;
    LogCapture log;
    EtcdFollower f(config, kPrefix, sink, 0, 40);
    f.start();
    EXPECT_TRUE(eventually([&] { return log.text().find(row.says) != std::string::npos; })) << log.text();
    f.stop();
    EXPECT_EQ(log.text().find(row.never), std::string::npos) << log.text();
  }
}

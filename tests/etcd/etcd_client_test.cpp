// EtcdClient against a real etcd member: paged reads at one revision,
// transactions, failover past a dead endpoint, authentication and its
// renewal, watches with progress notifications and compaction.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "EtcdBatches.h"
#include "EtcdClient.h"
#include "EtcdTestOps.h"
#include "EtcdTestServer.h"

using namespace lorv;

namespace {

EtcdConfig configFor(const EtcdTestServer& s) {
  EtcdConfig c;
  c.endpoints = {s.endpoint()};
  c.backoffMin = std::chrono::milliseconds(10);
  return c;
}


void putMany(EtcdClient& c, const std::string& prefix, int n) {
  std::vector<EtcdOp> ops;
  for (int i = 0; i < n; ++i) ops.push_back(put(prefix + std::to_string(100000 + i), "v" + std::to_string(i)));
  for (auto& batch : etcdBatches(ops)) c.txn(batch);
}

}  // namespace

TEST(EtcdClient, PagedReadHoldsOneRevisionWhileKeysChange) {
  EtcdTestServer s;
  EtcdClient c(configFor(s));
  EtcdClient writer(configFor(s));
  putMany(c, "/t/", 2500);
  putMany(c, "/u/", 10);  // past the range's end: never read
  int pages = 0;
  std::map<std::string, std::string> read;
  int64_t rev = c.readAll("/t/", etcdPrefixEnd("/t/"), 100, [&](EtcdRangePage& p) {
    if (pages++ == 0) {
      EXPECT_EQ(p.count, 2500);
      // Changes after the first page: a new key, a deleted one and a changed
      // one, all further on in the key order.
      writer.txn({put("/t/199999", "new"), put("/t/101000", "changed")});
      EtcdOp del;
      del.isDelete = true;
      del.key = "/t/102000";
      writer.txn({del});
    }
    EXPECT_LE(p.kvs.size(), 100u);
    for (auto& kv : p.kvs) EXPECT_TRUE(read.emplace(kv.key, kv.value).second) << kv.key << " read twice";
  });
  EXPECT_GE(pages, 25);
  EXPECT_EQ(read, s.get("/t/", rev));
  EXPECT_EQ(read.count("/t/199999"), 0u);
  EXPECT_EQ(read.at("/t/101000"), "v1000");
  EXPECT_NE(read, s.get("/t/"));
}

// Pages are read in slices of the key space that narrow and widen with the
// counts etcd reports: whatever the keys, the slices must cover the range
// exactly, as one unpaged read of etcd shows it.
TEST(EtcdClient, PagedReadCoversAwkwardKeysExactly) {
  EtcdTestServer s;
  EtcdClient c(configFor(s));
  std::vector<EtcdOp> ops;
  for (std::string k : {"/t/", "/t/\xff", "/t/\xff\xff", "/t/\xff\xff\xff", "/t/a", "/t/a\xff", "/t0",
                        "/s\xff", "/t/\x01"})
    ops.push_back(put(k, "edge"));
  for (int i = 0; i < 700; ++i) ops.push_back(put("/t/b/" + std::to_string(i % 7) + "/" + std::to_string(i), "x"));
  for (int i = 0; i < 300; ++i) ops.push_back(put("/t/" + std::string(1, static_cast<char>('c' + i % 20)) + std::to_string(i), "y"));
  for (auto& batch : etcdBatches(ops)) c.txn(batch);
  for (int64_t pageSize : {1, 3, 10, 64}) {
    std::vector<std::string> paged;
    c.readAll("/t/", etcdPrefixEnd("/t/"), pageSize, [&](EtcdRangePage& p) {
      EXPECT_LE(static_cast<int64_t>(p.kvs.size()), pageSize);
      for (auto& kv : p.kvs) paged.push_back(kv.key);
    });
    std::vector<std::string> whole;
    for (auto& kv : c.range("/t/", etcdPrefixEnd("/t/"), 0, 0).kvs) whole.push_back(kv.key);
    EXPECT_EQ(whole.size(), 1007u);
    EXPECT_EQ(paged, whole) << "page size " << pageSize;
  }
}

TEST(EtcdClient, CompactionDuringAPagedReadIsReported) {
  EtcdTestServer s;
  EtcdClient c(configFor(s));
  putMany(c, "/t/", 300);
  int pages = 0;
  try {
    c.readAll("/t/", etcdPrefixEnd("/t/"), 100, [&](EtcdRangePage&) {
      if (pages++ == 0) {
        putMany(c, "/t/", 1);
        int64_t now = c.range("/t/", "", 1, 0).revision;
        s.ctl("compact " + std::to_string(now));
      }
    });
    FAIL() << "the read went on past a compaction of its revision";
  } catch (const EtcdRequestError& e) {
    EXPECT_TRUE(etcdCompacted(e.error)) << e.what();
  }
  EXPECT_EQ(pages, 1);
}

// A full read fetches pages of several slices at once: spread over many
// slices and paged within them, the pages must still come in key order,
// cover the range exactly at the first page's revision, and a compaction
// of that revision must end the read, whichever thread meets it.
TEST(EtcdClient, ParallelPagesComeInKeyOrderAndFailAsOne) {
  EtcdTestServer s;
  EtcdClient writer(configFor(s));
  std::vector<EtcdOp> ops;
  const std::string hex = "0123456789ABCDEF";
  for (int i = 0; i < 3000; ++i) {
    std::string k = "/t/";
    k += hex[i % 16];
    k += hex[(i / 16) % 16];
    ops.push_back(put(k + std::to_string(i), "v"));
  }
  // Many keys under one longer prefix: slices of it are cut again.
  for (int i = 0; i < 2000; ++i) ops.push_back(put("/t/zz/" + std::to_string(i * 7919 % 2000), "w"));
  // Bytes that no list key holds, between and above the ones it does.
  for (const char* odd : {"/t/5;", "/t/B\x7f", "/t/\xff\x01"}) ops.push_back(put(odd, "odd"));
  ops.push_back(put("/t0", "past the prefix"));
  for (auto& batch : etcdBatches(ops)) writer.txn(batch);
  std::vector<std::string> whole;
  for (auto& kv : writer.range("/t/", etcdPrefixEnd("/t/"), 0, 0).kvs) whole.push_back(kv.key);
  ASSERT_EQ(whole.size(), 5003u);
  for (unsigned threads : {1u, 8u}) {
    EtcdConfig cfg = configFor(s);
    cfg.readThreads = threads;
    cfg.readCutKeys = 300;
    EtcdClient c(cfg);
    std::vector<std::string> paged;
    bool first = true;
    c.readAll("/t/", etcdPrefixEnd("/t/"), 37, [&](EtcdRangePage& p) {
      if (first) writer.txn({put("/t/0late", "after the revision")});
      first = false;
      for (auto& kv : p.kvs) paged.push_back(kv.key);
    });
    EXPECT_EQ(paged, whole) << threads << " threads";
    EtcdOp del;
    del.isDelete = true;
    del.key = "/t/0late";
    writer.txn({del});
    // In any order: the same keys, each once, the first page first.
    std::vector<std::string> any;
    c.readAll("/t/", etcdPrefixEnd("/t/"), 37, [&](EtcdRangePage& p) {
      if (any.empty()) {
        EXPECT_EQ(p.kvs.at(0).key, whole[0]);
      }
      for (auto& kv : p.kvs) any.push_back(kv.key);
    }, true);
    std::sort(any.begin(), any.end());
    EXPECT_EQ(any, whole) << threads << " threads, any order";
  }
  EtcdConfig cfg = configFor(s);
  cfg.readThreads = 8;
  EtcdClient c(cfg);
  int pages = 0;
  try {
    c.readAll("/t/", etcdPrefixEnd("/t/"), 37, [&](EtcdRangePage&) {
      if (pages++ == 0) {
        writer.txn({put("/t/0late", "x")});
        s.ctl("compact " + std::to_string(writer.range("/t/", "", 1, 0).revision));
      }
    });
    FAIL() << "the read went on past a compaction of its revision";
  } catch (const EtcdRequestError& e) {
    EXPECT_TRUE(etcdCompacted(e.error)) << e.what();
  }
  EXPECT_LT(pages, 5000 / 37);
}

TEST(EtcdClient, FailsOverPastDeadEndpointsAndReportsWhenNoneAnswers) {
  EtcdTestServer s;
  EtcdConfig cfg = configFor(s);
  std::string dead = "http://127.0.0.1:" + std::to_string(EtcdTestServer::freePort());
  cfg.endpoints = {dead, s.endpoint()};
  EtcdClient c(cfg);
  c.txn({put("/t/a", "1")});
  EXPECT_EQ(c.endpoint(), s.endpoint());
  EXPECT_EQ(c.range("/t/a", "", 0, 0).kvs.at(0).value, "1");

  // A full read spreads its threads over the endpoints; the threads that
  // start on the dead one read where the first page was read.
  putMany(c, "/t/m", 3000);
  EtcdConfig spread = cfg;
  spread.readThreads = 4;
  EtcdClient reader(spread);
  size_t keys = 0;
  reader.readAll("/t/m", etcdPrefixEnd("/t/m"), 50, [&](EtcdRangePage& p) { keys += p.kvs.size(); }, true);
  EXPECT_EQ(keys, 3000u);

  cfg.endpoints = {dead};
  EtcdClient none(cfg);
  EXPECT_THROW(none.range("/t/a", "", 0, 0), EtcdUnavailable);
  EXPECT_THROW(EtcdClient(EtcdConfig{}), std::runtime_error);
  cfg.endpoints = {"127.0.0.1:2379"};
  EXPECT_THROW(EtcdClient{cfg}, std::runtime_error);
}

TEST(EtcdClient, AuthenticatesAgainWhenItsTokenIsRefused) {
  EtcdTestServer s;
  s.enableAuth();
  char path[] = "/tmp/lorv-etcd-pw-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "rootpw\n", 7), 7);
  close(fd);
  EtcdConfig cfg = configFor(s);
  cfg.user = "root";
  cfg.passwordFile = path;
  EtcdClient c(cfg);
  c.txn({put("/t/a", "1")});
  // Simple tokens live in the member's memory: after a restart the old one
  // is refused, and the client must get a new one by itself.
  s.stop();
  s.start();
  EXPECT_EQ(c.range("/t/a", "", 0, 0).kvs.at(0).value, "1");

  EtcdConfig anonymous = configFor(s);
  EtcdClient a(anonymous);
  try {
    a.range("/t/a", "", 0, 0);
    FAIL() << "read without credentials";
  } catch (const EtcdRequestError& e) {
    EXPECT_NE(std::string(e.what()).find("user name is empty"), std::string::npos) << e.what();
  }
  ASSERT_EQ(truncate(path, 0), 0);
  FILE* f = fopen(path, "w");
  fputs("wrong\n", f);
  fclose(f);
  EtcdClient wrong(cfg);
  EXPECT_THROW(wrong.range("/t/a", "", 0, 0), EtcdRequestError);
  unlink(path);
}

// A watch whose token etcd no longer knows is cancelled at once. The client
// says so, and the next watch logs in again, with the password the file
// holds by then.
TEST(EtcdClient, AWatchWhoseTokenIsRefusedLogsInAgainWithThePasswordFileAsItIsThen) {
  EtcdTestServer s;
  s.enableAuth("/t/", "g", "gpw1");
  const std::string path = s.dir() + "/g.pw";
  auto writePassword = [&](const char* pw) { std::ofstream(path) << pw << "\n"; };
  writePassword("gpw1");
  EtcdConfig cfg = configFor(s);
  cfg.user = "g";
  cfg.passwordFile = path;
  EtcdClient c(cfg);
  // Opens a watch; returns the kinds of message it got before the end.
  auto watchOnce = [&]() {
    std::vector<EtcdWatchMessage::Kind> kinds;
    c.watch("/t/", etcdPrefixEnd("/t/"), 1, [&](const EtcdWatchMessage& m) {
      kinds.push_back(m.kind);
      return m.kind != EtcdWatchMessage::kCreated;
    });
    return kinds;
  };
  ASSERT_EQ(watchOnce(), std::vector<EtcdWatchMessage::Kind>{EtcdWatchMessage::kCreated});
  // A new password ends the user's tokens: the watch is cancelled for its
  // token, and that cancel never reaches the caller as a message.
  std::ofstream(s.dir() + "/new.pw") << "gpw2\n";
  s.ctl("user passwd g --interactive=false < " + s.dir() + "/new.pw");
  EXPECT_THROW(watchOnce(), EtcdTokenRefused);
  // The next one logs in, with the file as it is: the old password, refused.
  EXPECT_THROW(watchOnce(), EtcdRequestError);
  writePassword("gpw2");
  EXPECT_EQ(watchOnce(), std::vector<EtcdWatchMessage::Kind>{EtcdWatchMessage::kCreated});
}

TEST(EtcdClient, WatchDeliversEventsInOrderAndProgressWhenQuiet) {
  EtcdTestServer s({"--experimental-watch-progress-notify-interval=200ms"});
  EtcdClient c(configFor(s));
  EtcdClient writer(configFor(s));
  int64_t start = c.txn({put("/w/0", "x")});
  std::vector<std::pair<bool, std::string>> seen;
  std::vector<int64_t> revisions;
  int progress = 0;
  std::atomic<bool> created{false};
  std::thread t([&] {
    // The writes go out once the watch exists; they are part of the test.
    while (!created) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    writer.txn({put("/w/1", "a"), put("/w/2", "b")});
    EtcdOp del;
    del.isDelete = true;
    del.key = "/w/1";
    writer.txn({del});
    writer.txn({put("/x/outside", "c")});
  });
  c.watch("/w/", etcdPrefixEnd("/w/"), start, [&](const EtcdWatchMessage& m) {
    if (m.kind == EtcdWatchMessage::kCreated) created = true;
    if (m.kind == EtcdWatchMessage::kProgress && seen.size() == 4) ++progress;
    for (auto& e : m.events) {
      seen.emplace_back(e.isDelete, e.kv.key);
      revisions.push_back(e.kv.modRevision);
    }
    return progress < 2;
  });
  t.join();
  std::vector<std::pair<bool, std::string>> want = {{false, "/w/0"}, {false, "/w/1"}, {false, "/w/2"}, {true, "/w/1"}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(revisions, (std::vector<int64_t>{start, start + 1, start + 1, start + 2}));
}

TEST(EtcdClient, WatchFromACompactedRevisionIsCanceledWithTheCompaction) {
  EtcdTestServer s;
  EtcdClient c(configFor(s));
  int64_t first = c.txn({put("/w/a", "1")});
  c.txn({put("/w/a", "2")});
  int64_t last = c.txn({put("/w/a", "3")});
  s.ctl("compact " + std::to_string(last));
  EtcdWatchMessage canceled;
  c.watch("/w/", etcdPrefixEnd("/w/"), first, [&](const EtcdWatchMessage& m) {
    EXPECT_TRUE(m.events.empty());
    if (m.kind == EtcdWatchMessage::kCanceled) {
      canceled = m;
      return false;
    }
    return true;
  });
  EXPECT_EQ(canceled.kind, EtcdWatchMessage::kCanceled);
  EXPECT_EQ(canceled.compactRevision, last);
}

TEST(EtcdClient, StopEndsAWatchAndABrokenStreamIsReported) {
  EtcdTestServer s;
  EtcdClient c(configFor(s));
  std::atomic<bool> created{false};
  std::thread t([&] {
    while (!created) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.requestStop();
  });
  EXPECT_THROW(c.watch("/w/", etcdPrefixEnd("/w/"), 0,
                       [&](const EtcdWatchMessage&) {
                         created = true;
                         return true;
                       }),
               EtcdStopped);
  t.join();

  EtcdClient d(configFor(s));
  std::atomic<bool> open{false};
  std::thread killer([&] {
    while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.stop();
  });
  EXPECT_THROW(d.watch("/w/", etcdPrefixEnd("/w/"), 0,
                       [&](const EtcdWatchMessage&) {
                         open = true;
                         return true;
                       }),
               EtcdUnavailable);
  killer.join();
}

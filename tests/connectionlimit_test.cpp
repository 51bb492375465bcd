// The places of a control endpoint: which newcomer gets a free place, whose
// place it takes when they are full, and when it is closed; then the same
// choice carried out on slots, with the close actions it runs.
#include <stddef.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConnectionLimit.h"

namespace {

using Record = ConnectionLimit::Record;
using Admission = ConnectionLimit::Admission;

// Records of ordinary and root peers, idle since the stamp or busy.
Record idle(uint64_t since) { return Record{false, false, since}; }
Record busy(uint64_t since) { return Record{false, true, since}; }
Record rootIdle(uint64_t since) { return Record{true, false, since}; }
Record rootBusy(uint64_t since) { return Record{true, true, since}; }

TEST(ConnectionLimitTest, DecidesAdmissionEvictionAndRefusal) {
  const ConnectionLimit::Policy tcp{4, 0};
  const ConnectionLimit::Policy sock{4, 1};  // the last place for root
  struct Case {
    const char* what;
    ConnectionLimit::Policy policy;
    std::vector<Record> open;
    bool privileged;
    Admission::Outcome outcome;
    size_t victim;
    int limit;
  };
  const Case cases[] = {
      {"a free place", tcp, {idle(1), idle(2), idle(3)}, false, Admission::ADMIT, 0, 0},
      {"none open", tcp, {}, false, Admission::ADMIT, 0, 0},
      {"full: the one idle longest goes", tcp, {idle(7), idle(3), idle(9), idle(5)}, false, Admission::EVICT, 1, 4},
      {"busy ones are never taken, however old", tcp, {busy(1), idle(8), busy(2), idle(6)}, false,
       Admission::EVICT, 3, 4},
      {"every one busy: the newcomer is closed", tcp, {busy(1), busy(2), busy(3), busy(4)}, false,
       Admission::REFUSE, 0, 4},
      {"the shared places have room", sock, {idle(1), idle(2)}, false, Admission::ADMIT, 0, 0},
      {"an ordinary peer may not take the root place", sock, {idle(4), idle(2), idle(3)}, false,
       Admission::EVICT, 1, 3},
      {"root takes the root place", sock, {idle(4), idle(2), idle(3)}, true, Admission::ADMIT, 0, 0},
      {"an ordinary peer never evicts root", sock, {rootIdle(1), busy(2), busy(3)}, false, Admission::REFUSE, 0,
       3},
      {"root holding the shared places too keeps them from ordinary peers", sock,
       {rootIdle(1), rootIdle(2), rootIdle(3)}, false, Admission::REFUSE, 0, 3},
      {"with root holding more than its share, ordinary peers still evict each other", sock,
       {rootBusy(1), rootBusy(2), idle(9), idle(5)}, false, Admission::EVICT, 3, 4},
      {"root, all full: an ordinary peer goes before an older idle root", sock,
       {rootIdle(1), idle(5), idle(3), rootIdle(2)}, true, Admission::EVICT, 2, 4},
      {"root, all full, only root idle: the root idle longest goes", sock,
       {rootIdle(6), busy(1), busy(2), rootIdle(4)}, true, Admission::EVICT, 3, 4},
      {"root, all busy: closed", sock, {rootBusy(1), busy(2), busy(3), rootBusy(4)}, true, Admission::REFUSE, 0,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Admission a = ConnectionLimit::decideAdmission(c.open, c.privileged, c.policy);
    EXPECT_EQ(a.outcome, c.outcome);
    if (c.outcome == Admission::EVICT) {
      EXPECT_EQ(a.victim, c.victim);
    }
    if (c.outcome != Admission::ADMIT) {
      EXPECT_EQ(a.limit, c.limit);
    }
  }
}

// A connection of the tests: its slot, and whether its close action ran.
struct Conn {
  std::unique_ptr<ConnectionLimit::Slot> slot;
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
  // Bytes from its peer wait unread.
  std::shared_ptr<std::atomic<bool>> input = std::make_shared<std::atomic<bool>>(false);
};

ConnectionLimit::Result admit(ConnectionLimit& limit, Conn& c, bool root = false, uid_t uid = 65534) {
  auto closed = c.closed;
  auto input = c.input;
  ConnectionLimit::Result r =
      limit.admit(root, uid, [closed]() { closed->fetch_add(1); }, [input]() { return input->load(); });
  c.slot = std::move(r.slot);
  return r;
}

TEST(ConnectionLimitTest, ANewcomerTakesThePlaceOfTheConnectionIdleLongest) {
  ConnectionLimit limit(ConnectionLimit::Policy{3, 0});
  Conn a, b, c;
  for (Conn* conn : {&a, &b, &c}) ASSERT_EQ(admit(limit, *conn).outcome, Admission::ADMIT);
  // a runs a command and ends it: it is now the most recently idle; b is in
  // the middle of one.
  ASSERT_TRUE(a.slot->requestArrived());
  a.slot->waiting();
  ASSERT_TRUE(b.slot->requestArrived());
  // Blank lines and the like leave c's idle time as it was.
  c.slot->waiting();

  Conn d;
  ConnectionLimit::Result r = admit(limit, d, false, 1000);
  EXPECT_EQ(r.outcome, Admission::EVICT);
  EXPECT_EQ(r.evictedUid, 65534u);
  EXPECT_EQ(c.closed->load(), 1) << "c was idle longest";
  EXPECT_EQ(a.closed->load() + b.closed->load(), 0);
  EXPECT_EQ(limit.open(), 3);
  // The evicted connection's line, had one just come in, does not run.
  EXPECT_FALSE(c.slot->requestArrived());
  c.slot.reset();  // its thread ends: the place was given away already
  EXPECT_EQ(limit.open(), 3);

  // Next a (idle since its command), then d; b stays while it is busy.
  Conn e, f, g;
  EXPECT_EQ(admit(limit, e).outcome, Admission::EVICT);
  EXPECT_EQ(a.closed->load(), 1);
  EXPECT_EQ(admit(limit, f).outcome, Admission::EVICT);
  EXPECT_EQ(d.closed->load(), 1);
  ASSERT_TRUE(e.slot->requestArrived());
  ASSERT_TRUE(f.slot->requestArrived());
  EXPECT_EQ(admit(limit, g).outcome, Admission::REFUSE);
  EXPECT_EQ(g.slot, nullptr);
  EXPECT_EQ(b.closed->load() + e.closed->load() + f.closed->load(), 0);
  EXPECT_EQ(limit.open(), 3);

  // A place given back is free for the next one.
  f.slot.reset();
  EXPECT_EQ(limit.open(), 2);
  EXPECT_EQ(admit(limit, g).outcome, Admission::ADMIT);
}

// A connection whose peer's line has arrived but is not yet taken has sent
// its command: it is passed over like a busy one.
TEST(ConnectionLimitTest, UnreadInputCountsAsBusy) {
  ConnectionLimit limit(ConnectionLimit::Policy{2, 0});
  Conn a, b, c;
  admit(limit, a);
  admit(limit, b);
  a.input->store(true);
  EXPECT_EQ(admit(limit, c).outcome, Admission::EVICT);
  EXPECT_EQ(a.closed->load(), 0);
  EXPECT_EQ(b.closed->load(), 1);
  c.input->store(true);
  Conn d;
  EXPECT_EQ(admit(limit, d).outcome, Admission::REFUSE);
  a.input->store(false);
  EXPECT_EQ(admit(limit, d).outcome, Admission::EVICT);
  EXPECT_EQ(a.closed->load(), 1);
}

TEST(ConnectionLimitTest, TheLastPlacesAreRoots) {
  ConnectionLimit limit(ConnectionLimit::Policy{4, 2});
  Conn users[3];
  EXPECT_EQ(admit(limit, users[0]).outcome, Admission::ADMIT);
  EXPECT_EQ(admit(limit, users[1]).outcome, Admission::ADMIT);
  // The third ordinary peer takes the place of the first, not a free one.
  EXPECT_EQ(admit(limit, users[2]).outcome, Admission::EVICT);
  EXPECT_EQ(users[0].closed->load(), 1);
  EXPECT_EQ(limit.open(), 2);
  Conn root1, root2, root3;
  EXPECT_EQ(admit(limit, root1, true, 0).outcome, Admission::ADMIT);
  EXPECT_EQ(admit(limit, root2, true, 0).outcome, Admission::ADMIT);
  // Full: root makes room by closing an ordinary peer's idle connection.
  ConnectionLimit::Result r = admit(limit, root3, true, 0);
  EXPECT_EQ(r.outcome, Admission::EVICT);
  EXPECT_EQ(users[1].closed->load(), 1);
  EXPECT_EQ(root1.closed->load() + root2.closed->load(), 0);
}

TEST(ConnectionLimitTest, SlotsOutliveTheLimit) {
  Conn a;
  {
    ConnectionLimit limit(ConnectionLimit::Policy{2, 0});
    admit(limit, a);
  }
  ASSERT_NE(a.slot, nullptr);
  EXPECT_TRUE(a.slot->requestArrived());
  a.slot->waiting();
  a.slot.reset();
}

// Connections that come and go and mark their requests on many threads at
// once, while newcomers evict: the count never passes the places, and every
// connection is closed at most once (the thread sanitizer watches the rest).
TEST(ConnectionLimitTest, ConcurrentConnectionsNeverExceedThePlaces) {
  const int kPlaces = 8;
  ConnectionLimit limit(ConnectionLimit::Policy{kPlaces, 2});
  std::atomic<int> tooMany(0), closedTwice(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < 2000; ++i) {
        Conn c;
        admit(limit, c, t == 0, t == 0 ? 0 : 1000);
        if (limit.open() > kPlaces) tooMany.fetch_add(1);
        if (c.slot && c.slot->requestArrived()) c.slot->waiting();
        c.slot.reset();
        if (c.closed->load() > 1) closedTwice.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(tooMany.load(), 0);
  EXPECT_EQ(closedTwice.load(), 0);
  EXPECT_EQ(limit.open(), 0);
}

}  // namespace

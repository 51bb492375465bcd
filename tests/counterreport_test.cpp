// The `counters` reply as collected: today's rows in their order (the
// queue's and the list's sources registered first, as the daemon does), and
// a further part's rows placed after the allow-list's sizes, in the order
// the parts registered, gone once their registration ends.
#include "CounterReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HashManager.h"
#include "HwAddr.h"
#include "NfqueueCounters.h"

namespace {

// Keeps order and duplicates but drops the values, so a comparison checks which rows appear and
// where.
std::vector<std::string> names(const lorv::CounterList& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.first);
  return out;
}

// Compared position by position. log_dropped must stay last, because the test builds its
// expectations by inserting just before the final element.
const std::vector<std::string> kToday = {
    "requests", "accepted", "denied", "tagged", "malformed", "verdict_errors", "overruns",
    "connections_opened", "connections_open", "commands", "command_errors", "queue_waiting",
    "queue_dropped", "queue_user_dropped", "entries_1", "entries_2", "entries_3", "entries_4",
    "entries_5", "entries_6", "log_dropped"};

// Appends the same single row at every collection, so a row's place and value show which source
// wrote it.
class FixedSource : public lorv::CounterSource {
 public:
  FixedSource(std::string name, uint64_t value) : m_name(std::move(name)), m_value(value) {}
  void appendCounters(lorv::CounterList& out) const override { out.emplace_back(m_name, m_value); }

 private:
  std::string m_name;
  uint64_t m_value;
};

TEST(CounterReport, TodaysRowsThenEachRegisteredSourceInOrderBeforeTheLogsDrops) {
  HashManager list(16);
  list.put(HwAddr("00:11:22:33:44:55"));
  list.put(HwAddr("0a:0b"));
  const lorv::NfqueueCounters queue(4242);
  const lorv::AllowListCounters sizes(list);
  lorv::CounterRegistration queueRows(queue), listRows(sizes);
  const lorv::CounterList plain = lorv::collectCounters();
  EXPECT_EQ(names(plain), kToday);
  EXPECT_EQ(plain[kToday.size() - 2].second, 1u);  // entries_6
  EXPECT_EQ(plain[15].second, 1u);                 // entries_2

  FixedSource first("first_total", 7), second("second_level", 3);
  {
    lorv::CounterRegistration a(first);
    {
      lorv::CounterRegistration b(second);
      const lorv::CounterList both = lorv::collectCounters();
      std::vector<std::string> expected = kToday;
      expected.insert(expected.end() - 1, {"first_total", "second_level"});
      EXPECT_EQ(names(both), expected);
      EXPECT_EQ(both[kToday.size() - 1].second, 7u);
      EXPECT_EQ(both[kToday.size()].second, 3u);
    }
    std::vector<std::string> expected = kToday;
    expected.insert(expected.end() - 1, "first_total");
    EXPECT_EQ(names(lorv::collectCounters()), expected);
  }
  EXPECT_EQ(names(lorv::collectCounters()), kToday);
}

}  // namespace

// The counters-to-metrics conversion: the reply lines it accepts, the
// samples it makes of them, and promtool's verdict on the whole text.
#include <stdio.h>
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Metrics.h"

namespace {

using lorvctl::CounterValues;

// Every name the daemon sends, each with a value of its own.
CounterValues allCounters() {
  // Order matters here: values are dealt out by position, and the expected samples in the tests
  // below quote them, so a name inserted in the middle shifts the number of every one after it.
  const char* names[] = {"requests", "accepted", "denied", "tagged", "malformed", "verdict_errors",
                         "overruns", "connections_opened", "connections_open", "commands",
                         "command_errors", "queue_waiting", "queue_dropped", "queue_user_dropped",
                         "entries_1", "entries_2", "entries_3", "entries_4", "entries_5", "entries_6",
                         "log_dropped"};
  CounterValues values;
  // Counting up from 100 gives "requests" 100, "accepted" 101 and so on to "log_dropped" 120. As
  // no two values agree, a sample built from the wrong counter shows up as a wrong number.
  std::uint64_t v = 100;
  for (const char* n : names) values.emplace_back(n, v++);
  return values;
}

// promtool check metrics' exit status for text on its standard input.
int promtool(const std::string& text) {
  // The shell throws promtool's messages away, so the exit status is all that comes back; callers
  // print the text itself when a check fails.
  FILE* p = popen("promtool check metrics >/dev/null 2>&1", "w");
  if (p == nullptr) return -1;
  fwrite(text.data(), 1, text.size(), p);
  // Closing the pipe is what gives promtool its end of input; pclose then waits for it, so the
  // status is final. A death by signal becomes -1, which no exit status (0 to 255) can equal.
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The two long numbers sit on either side of the 64-bit limit: 18446744073709551615 is the
// greatest std::uint64_t and must parse exactly, while one more must be refused instead of
// wrapping to 0. The other refused rows lack a name, a space or digits, or carry a sign or a
// trailing letter.
TEST(MetricsTest, CounterLinesAreNameSpaceDecimal) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    std::uint64_t value;
  } cases[] = {
      {"requests 12", true, "requests", 12},
      {"entries_6 0", true, "entries_6", 0},
      {"log_dropped 18446744073709551615", true, "log_dropped", 18446744073709551615ull},
      {"log_dropped 18446744073709551616", false, "", 0},
      {"requests", false, "", 0},
      {"requests ", false, "", 0},
      {" 12", false, "", 0},
      {"requests 1x", false, "", 0},
      {"requests -1", false, "", 0},
      {"ok", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::pair<std::string, std::uint64_t> got;
    // The parsed pair is compared only when the line was accepted, so the empty name and 0 in the
    // refused rows are never looked at.
    ASSERT_EQ(lorvctl::parseCounterLine(c.line, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.first, c.name);
      EXPECT_EQ(got.second, c.value);
    }
  }
}

// The 21 counters give 20 samples: "requests", with value 100, has none, while "accepted" and
// "denied" share one family under a verdict label.
TEST(MetricsTest, EveryCounterBecomesOneSampleWithLabelsForVariants) {
  std::string text = lorvctl::metricsText(allCounters());
  std::set<std::string> samples;
  std::istringstream in(text);
  std::string line;
  // Lines starting with "#" are skipped, and a set forgets order and repeats, so this half checks
  // only which samples exist. The second reading of the text checks how they are arranged.
  while (std::getline(in, line))
    if (line.rfind("#", 0) != 0) samples.insert(line);
  const std::set<std::string> expected = {
      "lorv_requests_total{verdict=\"accepted\"} 101",
      "lorv_requests_total{verdict=\"denied\"} 102",
      "lorv_requests_tagged_total 103",
      "lorv_requests_malformed_total 104",
      "lorv_verdict_send_errors_total 105",
      "lorv_receive_overruns_total 106",
      "lorv_control_connections_opened_total 107",
      "lorv_control_connections_open 108",
      "lorv_control_commands_total 109",
      "lorv_control_command_errors_total 110",
      "lorv_nfqueue_waiting 111",
      "lorv_nfqueue_dropped_total{reason=\"queue_full\"} 112",
      "lorv_nfqueue_dropped_total{reason=\"socket_buffer_full\"} 113",
      "lorv_allowlist_entries{size=\"1\"} 114",
      "lorv_allowlist_entries{size=\"2\"} 115",
      "lorv_allowlist_entries{size=\"3\"} 116",
      "lorv_allowlist_entries{size=\"4\"} 117",
      "lorv_allowlist_entries{size=\"5\"} 118",
      "lorv_allowlist_entries{size=\"6\"} 119",
      "lorv_log_lines_dropped_total 120",
  };
  EXPECT_EQ(samples, expected);
  // Each family is introduced once, HELP then TYPE, then its samples.
  std::istringstream again(text);
  // An insert that finds the name already present returns false in second, which is how a family
  // introduced twice is caught.
  std::set<std::string> families;
  std::string family;
  int expecting = 0;  // 0: HELP or a sample; 1: TYPE
  while (std::getline(again, line)) {
    SCOPED_TRACE(line);
    if (line.rfind("# HELP ", 0) == 0) {
      ASSERT_EQ(expecting, 0);
      // "# HELP " is 7 characters, so the name runs from there to the next space: for
      // lorv_nfqueue_waiting the space is at 27, and 27 - 7 = 20 is the name's length. The family
      // stays set until the next HELP line, so the TYPE line and the samples are held against it.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(family).second);
      expecting = 1;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      ASSERT_EQ(expecting, 1);
      // The type is what follows the 7 characters of "# TYPE ", the family name and one space; the
      // next check confirms that the name really stood there.
      std::string type = line.substr(7 + family.size() + 1);
      EXPECT_EQ(line.substr(7, family.size() + 1), family + " ");
      EXPECT_TRUE(type == "counter" || type == "gauge");
      // Holds in both directions: a counter must end in "_total" and a gauge must not. The length
      // test comes first because size() - 6 would wrap around for a shorter name.
      EXPECT_EQ(type == "counter", family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0);
      expecting = 0;
    } else {
      ASSERT_EQ(expecting, 0);
      EXPECT_EQ(line.compare(0, family.size(), family), 0);
      // The prefix match alone is not enough: lorv_control_connections_opened_total begins with
      // lorv_control_connections_open, and only the "e" after the prefix tells that it belongs to
      // another family.
      EXPECT_TRUE(line[family.size()] == ' ' || line[family.size()] == '{');
    }
  }
  EXPECT_EQ(promtool(text), 0) << text;
}

TEST(MetricsTest, MissingNamesLeaveTheirFamiliesOutAndUnknownOnesFollowByRule) {
  CounterValues some = {{"accepted", 3}, {"a_future_counter", 9}, {"queue_dropped", 2}};
  EXPECT_EQ(lorvctl::metricsText(some),
            "# HELP lorv_requests_total DHCP/BOOTP requests judged since start, by verdict (improperly "
            "formatted ones are denied): one per packet the firewall queued, so a request that a bridge rule "
            "queues once per output port counts once per port.\n"
            "# TYPE lorv_requests_total counter\n"
            "lorv_requests_total{verdict=\"accepted\"} 3\n"
            "# HELP lorv_nfqueue_dropped_total Packets the kernel dropped before lorv saw them: the queue "
            "was full, or lorv's socket buffer was.\n"
            "# TYPE lorv_nfqueue_dropped_total counter\n"
            "lorv_nfqueue_dropped_total{reason=\"queue_full\"} 2\n"
            "# HELP lorv_a_future_counter The daemon's counter a_future_counter.\n"
            "# TYPE lorv_a_future_counter gauge\n"
            "lorv_a_future_counter 9\n");
  EXPECT_EQ(lorvctl::metricsText({}), "");
  EXPECT_EQ(lorvctl::metricsText({{"requests", 5}}), "");
}

TEST(MetricsTest, UnknownNamesGetTheirTypeFromTheirSuffixAndPassPromtool) {
  const struct {
    const char* counter;
    const char* family;  // "" when it is left out
    const char* type;
  } cases[] = {
      {"etcd_updates_total", "lorv_etcd_updates_total", "counter"},
      {"etcd_lag_seconds", "lorv_etcd_lag_seconds", "gauge"},
      {"txn_open", "lorv_txn_open", "gauge"},
      {"nfqueue_waiting", "", ""},  // would repeat a known family
      {"Bad-Name", "", ""},
      {"9lives", "", ""},
      {"", "", ""},
      {"latency_count", "", ""},  // promtool keeps these for summaries
      {"latency_sum", "", ""},
      {"latency_bucket", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    const std::string text = lorvctl::metricsText({{c.counter, 7}});
    // A name that is left out must leave no trace, neither a sample nor HELP and TYPE lines.
    if (*c.family == '\0') {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(text, std::string("# HELP ") + c.family + " The daemon's counter " + c.counter + ".\n" + "# TYPE " +
                        c.family + " " + c.type + "\n" + c.family + " 7\n");
  }
  // All of them beside every known counter, one name sent twice: one family
  // each, and promtool passes the whole.
  CounterValues values = allCounters();
  // The names to be left out go in too, so one that slipped through would spoil the text given to
  // promtool.
  for (const auto& c : cases) values.emplace_back(c.counter, 1);
  // txn_open is already present with value 1 from the loop; this second one must be dropped, as
  // the search for "lorv_txn_open 2" checks, so the first value sent stands.
  values.emplace_back("txn_open", 2);
  const std::string text = lorvctl::metricsText(values);
  EXPECT_EQ(text.find("lorv_txn_open 2"), std::string::npos) << text;
  EXPECT_EQ(promtool(text), 0) << text;
}

// The text declares a counter whose name lacks the "_total" suffix, which promtool's lint reports.
TEST(MetricsTest, PromtoolRejectsWhatItShould) {
  // The check above means something only if promtool does complain.
  EXPECT_NE(promtool("# HELP lorv_x x\n# TYPE lorv_x counter\nlorv_x 1\n"), 0);
}

}  // namespace

// The counters: the kernel queue's line read as a plain function, then a
// real daemon in a namespace of its own, fed known requests through a
// kernel queue and asked for its counters; a malformed flood against the
// log; counters while list and load run; a standard error nobody reads;
// the signals that must not end the daemon.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Counters.h"
#include "NetnsDaemon.h"
#include "NfqueueCounters.h"
#include "ThreadState.h"
#include "UdpSocket.h"

namespace {

using ::testing::HasSubstr;
typedef std::chrono::steady_clock Clock;

TEST(NfqueueStatsTest, TheLineOfTheQueueAsked) {
  const std::string text =
      "    0  12345     7 2 65531     3     4   1000 1\n"
      "   13  23456     0 2  1024     9    11 777777 1\n";
  struct Case {
    int queue;
    lorv::NfqueueStats want;
  } cases[] = {
      {0, {true, 7, 3, 4, 1000}},
      {13, {true, 0, 9, 11, 777777}},
      {1, {false, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    lorv::NfqueueStats got = lorv::parseNfqueueStats(text, c.queue);
    EXPECT_EQ(got.bound, c.want.bound);
    EXPECT_EQ(got.waiting, c.want.waiting);
    EXPECT_EQ(got.dropped, c.want.dropped);
    EXPECT_EQ(got.userDropped, c.want.userDropped);
    EXPECT_EQ(got.idSequence, c.want.idSequence);
  }
  // Nothing bound, a torn line, a line of another shape.
  for (const char* bad : {"", "0 12345 7", "queue total\n", "x 0 0 0 0 0 0 0 1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(lorv::parseNfqueueStats(bad, 0).bound);
  }
}

// Too short for a BOOTP header: improperly formatted.
const UdpSocket::Bytes kMalformed(10, 0x5a);

typedef std::map<std::string, uint64_t> Values;

Values parseCounters(const std::vector<std::string>& reply) {
  Values v;
  for (const std::string& line : reply) {
    size_t sp = line.find(' ');
    if (sp != std::string::npos) v[line.substr(0, sp)] = std::stoull(line.substr(sp + 1));
  }
  return v;
}

// The queue's rule in the namespace the calling thread is in.
void queueRequests(TestNetns& ns) {
  ASSERT_EQ(ns.run("iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0"), 0);
}

std::string lorvctlPath() {
  std::string lorv = getenv("LORV_BINARY") != nullptr ? getenv("LORV_BINARY") : LORV_BINARY;
  return lorv.substr(0, lorv.rfind('/')) + "/tools/lorvctl";
}

// Output and exit status of a shell command run in the caller's namespace.
std::pair<std::string, int> shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class CountersDaemonTest : public ::testing::Test {
 protected:
  // Commands sent on conn, so that `commands` can be compared exactly.
  std::vector<std::string> command(ControlConn& conn, const std::string& line) {
    ++m_commands;
    return conn.command(line);
  }
  // Asks until requests reaches n and the kernel holds none of them (a
  // batch's verdicts leave once the whole batch is judged), or 20 s pass.
  Values countersOnce(ControlConn& conn, uint64_t requests) {
    Values v;
    for (int i = 0; i < 2000; ++i) {
      v = parseCounters(command(conn, "counters"));
      if (v["requests"] >= requests && v["queue_waiting"] == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return v;
  }
  int m_commands = 0;
};

TEST_F(CountersDaemonTest, KnownRequestsGiveExactCountersAndMetrics) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon daemon;
  ASSERT_TRUE(daemon.waitForPort()) << daemon.log();
  queueRequests(daemon.netns());
  UdpSocket server(67), client;
  ControlConn conn;
  ASSERT_EQ(command(conn, "allow 02:00:00:00:00:01"), std::vector<std::string>{"ok"});
  ASSERT_EQ(command(conn, "allow 02:00:00:00:00:02 boot-a"), std::vector<std::string>{"ok"});
  ASSERT_EQ(command(conn, "allow 0e:00 rack"), std::vector<std::string>{"ok"});
  ASSERT_EQ(command(conn, "deny"), std::vector<std::string>{"error in command 'deny': missing hardware address"});

  const unsigned char plain[6] = {2, 0, 0, 0, 0, 1};
  const unsigned char tagged[6] = {2, 0, 0, 0, 0, 2};
  const unsigned char byPrefix[6] = {0x0e, 0, 9, 9, 9, 9};
  const unsigned char unlisted[6] = {2, 0, 0, 0, 0, 3};
  // The largest UDP datagram: longer than the kernel's copy of a queued
  // packet, so no tag can be written into it, and it is dropped.
  const UdpSocket::Bytes tooLongForItsTag = bootpRequest(tagged, 65507);
  struct Batch {
    const UdpSocket::Bytes bytes;
    int count;
  } batches[] = {{bootpRequest(plain), 7},    {bootpRequest(tagged), 3}, {bootpRequest(byPrefix), 2},
                 {bootpRequest(unlisted), 11}, {kMalformed, 5},           {tooLongForItsTag, 2}};
  for (int round = 0; round < 2; ++round)
    for (const Batch& b : batches)
      for (int i = 0; i < b.count; ++i) client.sendTo(67, b.bytes);

  Values v = countersOnce(conn, 60);
  int received = 0;
  while (received < 24 && server.receive(3000)) ++received;
  EXPECT_EQ(received, 24);
  const Values expected = {
      {"requests", 60}, {"accepted", 24}, {"denied", 36}, {"tagged", 10}, {"malformed", 10},
      {"verdict_errors", 0}, {"overruns", 0},
      // The start-up probe of the port, then conn.
      {"connections_opened", 2}, {"connections_open", 1},
      {"commands", static_cast<uint64_t>(m_commands)}, {"command_errors", 1},
      {"queue_waiting", 0}, {"queue_dropped", 0}, {"queue_user_dropped", 0},
      {"entries_1", 0}, {"entries_2", 1}, {"entries_3", 0}, {"entries_4", 0}, {"entries_5", 0}, {"entries_6", 2},
      // The four client addresses that asked (malformed requests have none).
      {"refused_table_addresses", 4}, {"refused_table_unplaced_total", 0}, {"log_dropped", 0}};
  EXPECT_EQ(v, expected);

  // The same requests in the table of askers: the unlisted address refused
  // 22 times, the tagged one 4 times (too long for its tag) beside its 6
  // accepted requests, with its tag.
  const std::vector<std::string> refused = command(conn, "refused");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_THAT(refused[0], testing::MatchesRegex("02:00:00:00:00:03 22 [-0-9T:]+Z [-0-9T:]+Z"));
  EXPECT_THAT(refused[1], testing::MatchesRegex("02:00:00:00:00:02 4 [-0-9T:]+Z [-0-9T:]+Z"));
  EXPECT_EQ(refused[2], "ok");
  const std::vector<std::string> why = command(conn, "explain 02:00:00:00:00:02");
  ASSERT_EQ(why.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(why.begin(), why.begin() + 6),
            (std::vector<std::string>{"address 02:00:00:00:00:02", "decides 02:00:00:00:00:02 6 boot-a",
                                      "verdict accept", "requests 10", "accepted 6", "refused 4"}));
  EXPECT_EQ(why[8], "last_tag boot-a");

  // The same through lorvctl, as Prometheus text that promtool accepts.
  auto metrics = shell(lorvctlPath() + " metrics");
  ASSERT_EQ(metrics.second, 0) << metrics.first;
  EXPECT_THAT(metrics.first, HasSubstr("\nlorv_requests_total{verdict=\"accepted\"} 24\n"));
  EXPECT_THAT(metrics.first, HasSubstr("\nlorv_requests_total{verdict=\"denied\"} 36\n"));
  EXPECT_THAT(metrics.first, HasSubstr("\nlorv_requests_tagged_total 10\n"));
  EXPECT_THAT(metrics.first, HasSubstr("\nlorv_requests_malformed_total 10\n"));
  EXPECT_THAT(metrics.first, HasSubstr("\nlorv_allowlist_entries{size=\"6\"} 2\n"));
  EXPECT_THAT(metrics.first, HasSubstr("\nlorv_nfqueue_dropped_total{reason=\"queue_full\"} 0\n"));
  EXPECT_THAT(metrics.first, HasSubstr("\nlorv_refused_table_addresses 4\n"));
  EXPECT_THAT(metrics.first, HasSubstr("\n# TYPE lorv_refused_table_unplaced_total counter\nlorv_refused_table_unplaced_total 0\n"));
  auto check = shell(lorvctlPath() + " metrics | promtool check metrics 2>&1");
  EXPECT_EQ(check.second, 0) << check.first;
  auto plainCounters = shell(lorvctlPath() + " counters");
  EXPECT_EQ(plainCounters.second, 0);
  EXPECT_THAT(plainCounters.first, HasSubstr("\naccepted 24\n"));

  // No more than the 24 came through: a listed request sent last is the
  // next to arrive, since every other had its verdict before it.
  UdpSocket::Bytes last = bootpRequest(plain);
  last[299] = 0x4c;
  client.sendTo(67, last);
  EXPECT_EQ(server.receive(3000), std::optional<UdpSocket::Bytes>(last));
}

TEST_F(CountersDaemonTest, MalformedFloodIsCountedExactlyAndLoggedOncePerSecond) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon daemon;
  ASSERT_TRUE(daemon.waitForPort()) << daemon.log();
  queueRequests(daemon.netns());
  UdpSocket client;
  ControlConn conn;
  const int kFlood = 100000;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kFlood; ++i) {
    // Kept below the queue's length, so that the kernel drops none.
    while (i % 1000 == 0 && lorv::readNfqueueStats(0).waiting > 10000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client.sendTo(67, kMalformed);
  }
  Values v = countersOnce(conn, kFlood);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(v["requests"], static_cast<uint64_t>(kFlood));
  EXPECT_EQ(v["malformed"], static_cast<uint64_t>(kFlood));
  EXPECT_EQ(v["denied"], static_cast<uint64_t>(kFlood));
  EXPECT_EQ(v["queue_dropped"] + v["queue_user_dropped"], 0u);

  std::string log = daemon.log();
  size_t lines = countOf(log, "Improperly formatted DHCP/BOOTP packet received");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(static_cast<double>(lines), seconds + 2) << "over " << seconds << " s:\n" << log;
  // Every line after the first says how many were held back before it.
  EXPECT_EQ(countOf(log, " more since the last line)"), lines - 1) << log;
}

TEST_F(CountersDaemonTest, CountersMoveWhileListAndLoadRun) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon daemon;
  ASSERT_TRUE(daemon.waitForPort()) << daemon.log();
  queueRequests(daemon.netns());
  UdpSocket client;
  const unsigned char mac[6] = {2, 0, 0, 0, 0, 9};
  char path[] = "/tmp/lorv-counters-list-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    std::ofstream list(path);
    for (int i = 0; i < 200000; ++i) {
      char line[32];
      snprintf(line, sizeof line, "06:%02x:%02x:%02x:00:01\n", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
      list << line;
    }
  }
  close(fd);

  // Requests keep arriving while another connection loads the list.
  std::atomic<bool> loading{true};
  std::thread load([&] {
    shell(lorvctlPath() + " --port=5341 load " + path + " >/dev/null 2>&1");
    loading = false;
  });
  ControlConn conn;
  std::vector<Values> during;
  while (loading) {
    for (int i = 0; i < 20; ++i) client.sendTo(67, bootpRequest(mac));
    Values v = parseCounters(conn.command("counters"));
    if (loading) during.push_back(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  load.join();
  unlink(path);
  ASSERT_GE(during.size(), 3u) << "the load ended before the counters could be watched";
  EXPECT_GT(during.back()["requests"], during.front()["requests"]);
  EXPECT_GT(during.back()["commands"], during.front()["commands"]);
  EXPECT_GT(during.back()["entries_6"], during.front()["entries_6"]);

  // A list reply that its reader takes in slowly holds up neither the
  // packet path nor another connection's counters.
  ControlConn lister;
  int small = 4096;  // the daemon's writes soon wait for this reader
  setsockopt(lister.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  lister.sendRaw("list\n");
  ASSERT_TRUE(lister.readLine(5000));
  Values before = parseCounters(conn.command("counters"));
  for (int i = 0; i < 50; ++i) client.sendTo(67, bootpRequest(mac));
  Values after;
  for (int i = 0; i < 300; ++i) {
    after = parseCounters(conn.command("counters"));
    if (after["requests"] >= before["requests"] + 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after["requests"], before["requests"] + 50);
  EXPECT_EQ(after["connections_open"], 2u);
  // The listing was still being sent: its reader has taken one line.
  EXPECT_TRUE(lister.readLine(5000));
}

// What control clients can provoke at will: resets in the middle of a
// line, over-long lines, HTTP lines. Each kind is logged at most about
// once a second; the connections are counted exactly.
TEST_F(CountersDaemonTest, PeerProvokedControlLinesAreLoggedOncePerSecondPerKind) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon daemon;
  ASSERT_TRUE(daemon.waitForPort()) << daemon.log();
  Clock::time_point start = Clock::now();
  const int kResets = 500;
  for (int i = 0; i < kResets; ++i) {
    ControlConn c;
    c.sendRaw("allow 0a");
    linger hard{1, 0};  // close with a reset
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  const int kHttp = 200;
  for (int i = 0; i < kHttp; ++i) {
    ControlConn c;
    c.sendRaw("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(c.closedByPeer());
  }
  ControlConn conn;
  conn.sendRaw(std::string(300 * 1024, 'y') + "\n");
  // 300 kB: 300 over-long lines in a row, then an empty rest.
  EXPECT_EQ(conn.command("ping", 10000), std::vector<std::string>{"ok"});
  Values v;
  for (int i = 0; i < 300; ++i) {
    v = parseCounters(conn.command("counters"));
    if (v["connections_open"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(v["connections_opened"], static_cast<uint64_t>(1 + kResets + kHttp + 1));
  EXPECT_EQ(v["connections_open"], 1u);

  // The log's own thread writes the lines: wait until each kind is there.
  for (const char* kind : {"Client socket: ", "HTTP request line received", "line too long (> 1024 bytes)"})
    EXPECT_TRUE(daemon.waitForLog(kind)) << kind;
  std::string log = daemon.log();
  for (const char* kind : {"Client socket: ", "HTTP request line received", "line too long (> 1024 bytes)"}) {
    SCOPED_TRACE(kind);
    size_t lines = countOf(log, kind);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(static_cast<double>(lines), 2 * (seconds + 2)) << "over " << seconds << " s:\n" << log;
  }
}

// The daemon with its standard error a pipe whose reading end the test
// holds (and may never read, or close).
class PipedDaemon {
 public:
  explicit PipedDaemon(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_read = fds[0];
    std::string bin = getenv("LORV_BINARY") != nullptr ? getenv("LORV_BINARY") : LORV_BINARY;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
  }
  ~PipedDaemon() {
    if (m_pid > 0 && m_status < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    closeReader();
  }
  PipedDaemon(const PipedDaemon&) = delete;
  PipedDaemon& operator=(const PipedDaemon&) = delete;

  void closeReader() {
    if (m_read >= 0) close(m_read);
    m_read = -1;
  }
  bool running() {
    if (m_status >= 0) return false;
    int st = 0;
    if (waitpid(m_pid, &st, WNOHANG) != m_pid) return true;
    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // The exit status, or -1 when it has not ended within ms.
  int waitExit(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      if (!running()) return m_status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return running() ? -1 : m_status;
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_read = -1;
  int m_status = -1;
};

bool waitForPort(PipedDaemon& d) {
  for (int i = 0; i < 500; ++i) {
    try {
      ControlConn probe;
      return true;
    } catch (const std::runtime_error&) {
    }
    if (!d.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(CountersDaemonTest, StalledStandardErrorStopsNeitherVerdictsNorShutdown) {
  LORV_REQUIRE_ROOT();
  TestNetns ns;
  queueRequests(ns);
  PipedDaemon daemon({"--debug"});
  ASSERT_TRUE(waitForPort(daemon));
  ControlConn conn;
  ASSERT_EQ(conn.command("allow 02:00:00:00:00:01"), std::vector<std::string>{"ok"});
  // Debug lines for every request, and over-long control lines, fill the
  // pipe many times over.
  conn.sendRaw(std::string(1 << 20, 'x') + "\n");
  UdpSocket server(67), client;
  const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
  const int kRequests = 3000;
  for (int i = 0; i < kRequests; ++i) client.sendTo(67, bootpRequest(mac));
  int received = 0;
  while (received < kRequests && server.receive(3000)) ++received;
  EXPECT_EQ(received, kRequests);
  Values v;
  for (int i = 0; i < 100; ++i) {
    std::vector<std::string> reply = conn.command("counters");
    v = parseCounters(reply);
    if (v["accepted"] == static_cast<uint64_t>(kRequests)) break;
  }
  EXPECT_EQ(v["accepted"], static_cast<uint64_t>(kRequests));
  EXPECT_GT(v["log_dropped"], 0u);

  Clock::time_point t0 = Clock::now();
  kill(daemon.pid(), SIGTERM);
  int status = daemon.waitExit(5000);
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 3.0);
}

TEST_F(CountersDaemonTest, SigpipeSighupAndSigusr1LeaveTheDaemonRunning) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon daemon;
  ASSERT_TRUE(daemon.waitForPort()) << daemon.log();
  ControlConn conn;
  ASSERT_EQ(conn.command("allow 0a:0b"), std::vector<std::string>{"ok"});
  // The counters below count the start-up probe's connection as closed: its
  // thread is gone once only this connection's is left.
  ASSERT_TRUE(waitUntil([&] { return threadsNamed(daemon.pid(), "lorv-control").size() == 1; }));
  // Each signal and the line that shows it was dealt with. SIGPIPE is
  // ignored, so it logs nothing; a SIGPIPE that ended the daemon would do
  // so as it is sent, and the SIGHUP line after it would never come.
  const struct {
    int sig;
    const char* line;
  } signals[] = {
      {SIGPIPE, nullptr},
      {SIGHUP, "Received a signal (SIGHUP).. ignored."},
      {SIGUSR1,
       "Counters: requests 0, accepted 0, denied 0, tagged 0, malformed 0, verdict_errors 0, overruns 0, "
       "connections_opened 2, connections_open 1, commands 3, command_errors 0, queue_waiting 0, "
       "queue_dropped 0, queue_user_dropped 0, entries_1 0, entries_2 1, entries_3 0, entries_4 0, "
       "entries_5 0, entries_6 0, refused_table_addresses 0, refused_table_unplaced_total 0, log_dropped 0\n"},
  };
  for (const auto& s : signals) {
    SCOPED_TRACE(s.sig);
    ASSERT_EQ(kill(daemon.pid(), s.sig), 0);
    if (s.line != nullptr) {
      EXPECT_TRUE(daemon.waitForLog(s.line)) << daemon.log();
    }
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(conn.command("ping"), std::vector<std::string>{"ok"});
  }
  // The list survived, and SIGTERM still ends the daemon cleanly.
  EXPECT_EQ(conn.command("list"), (std::vector<std::string>{"0A:0B" + std::string(13, ' '), "ok"}));
  EXPECT_EQ(daemon.stopWith(SIGTERM), 0);
}

TEST_F(CountersDaemonTest, ClosedStandardErrorDoesNotEndTheDaemon) {
  LORV_REQUIRE_ROOT();
  TestNetns ns;
  PipedDaemon daemon({"--debug"});
  ASSERT_TRUE(waitForPort(daemon));
  daemon.closeReader();  // as `lorv --debug 2> >(head -n 7)` does
  for (int i = 0; i < 3; ++i) {
    ControlConn conn;
    EXPECT_EQ(conn.command("ping"), std::vector<std::string>{"ok"});
  }
  EXPECT_TRUE(daemon.running());
  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.waitExit(5000), 0);
}

}  // namespace

// The control protocol on the wire: request lines sent to a real daemon in a
// namespace of its own, checked against the exact reply lines and, where it
// matters, the daemon's log.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NetnsDaemon.h"
#include "ThreadState.h"
#include "UdpSocket.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char kListingReplacedText[] = "the list was replaced while more than two older lists were being listed";

const std::vector<std::string> kHelp = {
    "Valid commands are:",
    "  clear - clear all entries for allowed MACs table",
    "  ping - replies with ok",
    "  allow <mac> [tag] - add <mac> to allowed MACs table.  If tag is specified, it will be "
    "written to the outgoing packet's BOOTP filename field",
    "  allow <prefix> [tag] - add <prefix> (XX, XX:XX, etc) to allowed MACs table.  If tag is "
    "specified, it will be written to the outgoing packet's BOOTP filename field",
    "  deny <mac> - remove <mac> from allowed MACs table",
    "  deny <prefix> - remove <prefix> (XX, XX:XX, etc) from allowed MACs table",
    "  begin - start a transaction: the allow, deny and clear that follow take effect together at "
    "commit",
    "  commit - make the changes since begin take effect at once",
    "  abort - discard the changes since begin",
    "  list [size] - list all entries in allowed MACs table of size [size].  No arg to show all "
    "MACs and prefixes",
    "  stats [size] - return statistics for table of size [size].  No arg to show all table "
    "statistics",
    "  debug [on|off] - turn debug logging on/off (no arg to show current)",
    "  counters - show the counters of requests, verdicts and control commands since start",
    "  help - show this list",
    "  stale <seconds> - list the entries that decided no request for <seconds> seconds or more, or "
    "none since start",
    "  refused [n] - show the n addresses refused most often since start (default 20), each with its count and "
    "when it was first and last seen",
    "  explain <mac> - show the entry that decides for <mac>, the longer ones it shadows, the verdict, and what "
    "was seen from <mac> since start",
    "ok",
};

std::string rangeError(int n) {
  return "Invalid argument: " + std::to_string(n) + ".  Please specify a number between 1 and 6.";
}

std::string syntaxError(const std::string& line) {
  return "error in command '" + line + "': syntax error";
}

using namespace std::string_literals;  // lines with NUL bytes in them

// shown: the line as the error line shows it, NUL bytes escaped.
std::string nulError(const std::string& shown) {
  return "error in command '" + shown + "': line holds a NUL byte";
}

std::vector<std::string> withOk(std::vector<std::string> lines) {
  lines.push_back("ok");
  return lines;
}

// One request line (a line feed is appended) and the whole reply expected
// for it. An empty reply means none at all: nothing is read, and the next
// request's reply would show anything sent in between. `logged` is a message
// the daemon must have logged once the reply is in.
struct Exchange {
  std::string request;
  std::vector<std::string> reply;
  std::string logged;
};

std::unique_ptr<NetnsDaemon> startDaemon(std::vector<std::string> args = {}) {
  auto daemon = std::make_unique<NetnsDaemon>(std::move(args));
  if (!daemon->waitForPort()) {
    ADD_FAILURE() << "control port never opened; log:\n" << daemon->log();
    return nullptr;
  }
  return daemon;
}

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(ProtocolTest, RequestsGetTheirExactReplies) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  ControlConn conn;

  const std::string fullAddr = "00:1A:2B:3C:4D:5E ";
  const std::string tag40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const std::string longLine(2000, 'a');
  const std::string listAll[] = {"0A                boot1", "0A:1B:2C          tri",
                                 "02:00:00:00:01    " + tag40.substr(0, 31), fullAddr + "boot3"};

  const std::vector<Exchange> table = {
      // Line endings, white space and case.
      {"ping", {"ok"}, ""},
      {"ping\r", {"ok"}, ""},
      {"ping   ", {"ok"}, ""},
      {"ping \t\r", {"ok"}, ""},
      {"", {}, ""},
      {"   \t  ", {}, ""},
      {"\r", {}, ""},
      {"ping", {"ok"}, ""},
      {" ping", {syntaxError(" ping")}, ""},
      {"\tping", {syntaxError("\tping")}, ""},
      {"PING", {syntaxError("PING")}, ""},
      {"Ping", {syntaxError("Ping")}, ""},
      {"pingpong", {syntaxError("pingpong")}, ""},
      {"ping with extra words", {"ok"}, ""},
      {"debug", {"Debug mode is off", "ok"}, ""},
      {"unknown-while-quiet", {syntaxError("unknown-while-quiet")}, ""},

      {"help", kHelp, ""},
      {"?", kHelp, ""},
      {"help me please", kHelp, ""},

      // Adding, re-tagging and the word splitting of allow.
      {"list", {"ok"}, ""},
      {"allow 00:1a:2b:3c:4d:5e boot1", {"ok"}, ""},
      {"list", {fullAddr + "boot1", "ok"}, ""},
      {"list 6", {fullAddr + "boot1", "ok"}, ""},
      {"list 3", {"ok"}, ""},
      {"allow 00:1a:2b:3c:4d:5e boot2 ignored words", {"ok"}, ""},
      {"list", {fullAddr + "boot2", "ok"}, ""},
      {"allow 00:1a:2b:3c:4d:5e  boot3", {"ok"}, ""},
      {"list", {fullAddr, "ok"}, ""},
      {"allow 00:1a:2b:3c:4d:5e boot3", {"ok"}, ""},
      {"allow  00:1a:2b:3c:4d:5e",
       {"error in command 'allow  00:1a:2b:3c:4d:5e': invalid hardware address"}, ""},
      {"allow ff:ff:ff:ff:ff:ff",
       {"error in command 'allow ff:ff:ff:ff:ff:ff': broadcast hardware address not allowed"}, ""},
      {"allow 0z:11", {"error in command 'allow 0z:11': ascii hardware address contains invalid characters"}, ""},
      {"deny 01-02", {"error in command 'deny 01-02': format of ascii hardware address invalid"}, ""},
      // A trailing colon makes no prefix: a script's empty last group.
      {"allow 02:", {"error in command 'allow 02:': format of ascii hardware address invalid"}, ""},
      {"allow 02:00:00:00:00: x",
       {"error in command 'allow 02:00:00:00:00: x': format of ascii hardware address invalid"}, ""},
      {"allow 00:1a:2b:3c:4d:5e:",
       {"error in command 'allow 00:1a:2b:3c:4d:5e:': format of ascii hardware address invalid"}, ""},
      {"deny 00:1a:2b:3c:4d:5e:",
       {"error in command 'deny 00:1a:2b:3c:4d:5e:': format of ascii hardware address invalid"}, ""},
      // A tag is printable ASCII: the error line shows the bytes escaped
      // (the quoted line carries them as sent), and the entry stays as it was.
      {"allow 00:1a:2b:3c:4d:5e a\x1b[2J",
       {"error in command 'allow 00:1a:2b:3c:4d:5e a\x1b[2J': tag holds a control or non-ASCII character: "
        "'a\\x1b[2J'"},
       ""},
      {"allow 00:1a:2b:3c:4d:5e \x01\x7f",
       {"error in command 'allow 00:1a:2b:3c:4d:5e \x01\x7f': tag holds a control or non-ASCII character: "
        "'\\x01\\x7f'"},
       ""},
      {"allow 00:1a:2b:3c:4d:5e x\ty",
       {"error in command 'allow 00:1a:2b:3c:4d:5e x\ty': tag holds a control or non-ASCII character: 'x\\x09y'"},
       ""},
      {"allow 00:1a:2b:3c:4d:5e caf\xc3\xa9",
       {"error in command 'allow 00:1a:2b:3c:4d:5e caf\xc3\xa9': tag holds a control or non-ASCII character: "
        "'caf\\xc3\\xa9'"},
       ""},
      {"allow 00:1a:2b:3c:4d:5e " + std::string(31, 't') + "\x1b",
       {"error in command 'allow 00:1a:2b:3c:4d:5e " + std::string(31, 't') +
        "\x1b': tag holds a control or non-ASCII character: '" + std::string(31, 't') + "\\x1b'"},
       ""},
      {"allow 00:1a:2b:3c:4d:5e back\\slash~!", {"ok"}, ""},
      {"list", {fullAddr + "back\\slash~!", "ok"}, ""},
      {"allow 00:1a:2b:3c:4d:5e boot3", {"ok"}, ""},
      {"allow", {"error in command 'allow': missing hardware address"}, ""},
      {"deny", {"error in command 'deny': missing hardware address"}, ""},
      {"list", {fullAddr + "boot3", "ok"}, ""},

      // Prefixes, the tag length and the order of the listing.
      {"allow 0a boot1", {"ok"}, ""},
      {"allow 0a:1b:2c tri", {"ok"}, ""},
      {"allow 02:00:00:00:01 " + tag40, {"ok"}, ""},
      {"list", withOk({listAll[0], listAll[1], listAll[2], listAll[3]}), ""},

      // The size word: strtol's reading, the low 32 bits, both error forms.
      {"list 1", {listAll[0], "ok"}, ""},
      {"list 3abc", {listAll[1], "ok"}, ""},
      {"list +5", {listAll[2], "ok"}, ""},
      {"list 4294967297", {listAll[0], "ok"}, ""},
      {"list 2", {"ok"}, ""},
      {"list  3", withOk({listAll[0], listAll[1], listAll[2], listAll[3]}), ""},
      {"list 0", {rangeError(0)}, ""},
      {"list 7", {rangeError(7)}, ""},
      {"list -1", {rangeError(-1)}, ""},
      {"list abc", {rangeError(0)}, ""},
      {"list 4294967296", {rangeError(0)}, ""},
      {"list -99999999999999999999", {"Invalid argument: Numerical result out of range"}, ""},
      {"list 99999999999999999999", {rangeError(-1)}, ""},
      {"stats 9", {rangeError(9)}, ""},
      {"stats -1", {rangeError(-1)}, ""},
      {"stats -99999999999999999999", {"Invalid argument: Numerical result out of range"}, ""},

      // Removal and clearing.
      {"deny 0a", {"ok"}, ""},
      {"deny 0a", {"ok"}, ""},
      {"list 1", {"ok"}, ""},
      {"clear everything now", {"ok"}, ""},
      {"list", {"ok"}, ""},

      // A NUL byte anywhere refuses the whole line; the error line shows it
      // as \0 (and a backslash as \\), and nothing is changed.
      {"allow 0e\0junk"s, {nulError("allow 0e\\0junk")}, ""},
      {"allow 0e\0"s, {nulError("allow 0e\\0")}, ""},
      {"allow 0e \0tag"s, {nulError("allow 0e \\0tag")}, ""},
      {"deny 0e\\x\0"s, {nulError("deny 0e\\\\x\\0")}, ""},
      {"ping\0  "s, {nulError("ping\\0")}, ""},
      {"\0"s, {nulError("\\0")}, ""},
      {"\0\0 ping"s, {nulError("\\0\\0 ping")}, ""},
      {"list", {"ok"}, ""},

      // The debug switch, and the debug log lines it lets through.
      {"debug maybe", {"error in command 'debug maybe': invalid argument to debug: 'maybe'"}, ""},
      {"debug On", {"error in command 'debug On': invalid argument to debug: 'On'"}, ""},
      {"debug 1", {"error in command 'debug 1': invalid argument to debug: '1'"}, ""},
      {"debug", {"Debug mode is off", "ok"}, ""},
      {"debug yes", {"Debug mode is on", "ok"}, ""},
      {"debug", {"Debug mode is on", "ok"}, ""},
      {"deny 00:00:00:00:00:01", {"ok"}, "MAC '00:00:00:00:00:01' removed from hash table"},
      {"allow 0a:0b tagged", {"ok"}, "MAC '0A:0B' added to hash table"},
      {"clear", {"ok"}, "MAC hash table cleared"},
      {"nonsense", {syntaxError("nonsense")}, "error in command 'nonsense': syntax error"},
      {"clear\0"s, {nulError("clear\\0")}, "error in command 'clear\\0': line holds a NUL byte"},
      {"debug false", {"Debug mode is off", "ok"}, ""},
      {"unknown-while-off", {syntaxError("unknown-while-off")}, ""},
      {"debug true", {"Debug mode is on", "ok"}, ""},
      {"debug no", {"Debug mode is off", "ok"}, ""},
      {"debug on", {"Debug mode is on", "ok"}, ""},
      {"debug off", {"Debug mode is off", "ok"}, ""},
      {"debug on", {"Debug mode is on", "ok"}, ""},
      // The size word's error lines are whole lines, never logged.
      {"list 7", {rangeError(7)}, ""},
      {"stats -99999999999999999999", {"Invalid argument: Numerical result out of range"}, ""},

      // Over-long line: its first 1024 bytes are dropped, the rest is a line
      // of its own.
      {longLine, {syntaxError(std::string(2000 - 1024, 'a'))}, "Client socket: line too long (> 1024 bytes)"},
      {"ping", {"ok"}, ""},
      {"unknown-at-end", {syntaxError("unknown-at-end")}, "error in command 'unknown-at-end': syntax error"},
  };

  for (size_t i = 0; i < table.size(); ++i) {
    const Exchange& x = table[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": '" + x.request.substr(0, 60) + "'");
    if (x.reply.empty()) {
      conn.sendRaw(x.request + "\n");
    } else {
      EXPECT_EQ(conn.command(x.request), x.reply);
    }
    if (!x.logged.empty()) {
      EXPECT_TRUE(daemon->waitForLog(x.logged)) << daemon->log();
    }
  }

  // The last row's log line is in, so everything logged before it is too:
  // nothing went to the log while debug logging was off.
  std::string log = daemon->log();
  EXPECT_THAT(log, Not(HasSubstr("unknown-while-quiet")));
  EXPECT_THAT(log, Not(HasSubstr("unknown-while-off")));
  EXPECT_THAT(log, Not(HasSubstr("Invalid argument")));
  EXPECT_EQ(countOf(log, "Client socket: line too long (> 1024 bytes)"), 1u);
  EXPECT_TRUE(daemon->running());
}

// With --port-readonly the TCP port refuses every changing command with one
// error line and changes nothing; the control socket serves them all.
TEST(ProtocolTest, ReadOnlyPortRefusesChangesAndTheSocketServesThem) {
  LORV_REQUIRE_ROOT();
  char dir[] = "/tmp/lorv-proto-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string sock = std::string(dir) + "/lorv.sock";
  auto daemon = startDaemon({"--port-readonly", "--socket=" + sock});
  ASSERT_TRUE(daemon);
  ControlConn control(sock);
  ASSERT_EQ(control.command("allow 0a:0b first"), std::vector<std::string>{"ok"});
  ControlConn tcp;

  auto refused = [](const std::string& line) {
    return std::vector<std::string>{"error in command '" + line +
                                    "': not permitted on the TCP port (use the control socket)"};
  };
  const std::vector<std::string> listed = {"0A:0B             first", "ok"};
  const std::vector<Exchange> table = {
      {"clear", refused("clear"), ""},
      {"clear   ", refused("clear"), ""},
      {"allow 00:11:22:33:44:55 x", refused("allow 00:11:22:33:44:55 x"), ""},
      {"allow", refused("allow"), ""},
      {"deny 0a:0b", refused("deny 0a:0b"), ""},
      {"debug on", refused("debug on"), ""},
      {"debug off", refused("debug off"), ""},
      {"debug bogus", refused("debug bogus"), ""},
      {"begin", refused("begin"), ""},
      {"allow 0c:0d", refused("allow 0c:0d"), ""},
      {"commit", refused("commit"), ""},
      {"abort", refused("abort"), ""},
      {"nonsense", refused("nonsense"), ""},
      {"ping", {"ok"}, ""},
      {"list", listed, ""},
      {"list 2", listed, ""},
      {"list 7", {rangeError(7)}, ""},
      {"stale 0", listed, ""},
      {"debug", {"Debug mode is off", "ok"}, ""},
      {"?", kHelp, ""},
      {"help", kHelp, ""},
      {"refused", {"ok"}, ""},
      {"explain 0a:0b:00:00:00:01",
       {"address 0A:0B:00:00:00:01", "decides 0A:0B 2 first", "verdict accept", "seen none", "ok"}, ""},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const Exchange& x = table[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": '" + x.request + "'");
    EXPECT_EQ(tcp.command(x.request), x.reply);
  }
  std::vector<std::string> stats = tcp.command("stats 2");
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back(), "ok");
  EXPECT_THAT(stats, testing::Contains("  Number of entries in hash: 1"));
  std::vector<std::string> counters = tcp.command("counters");
  ASSERT_FALSE(counters.empty());
  EXPECT_EQ(counters.front(), "requests 0");
  EXPECT_EQ(counters.back(), "ok");

  // Nothing changed, and the socket has every command.
  EXPECT_EQ(control.command("list"), listed);
  EXPECT_EQ(control.command("debug on"), (std::vector<std::string>{"Debug mode is on", "ok"}));
  EXPECT_EQ(control.command("deny 0a:0b"), std::vector<std::string>{"ok"});
  EXPECT_EQ(control.command("allow 0c first"), std::vector<std::string>{"ok"});
  EXPECT_EQ(control.command("clear"), std::vector<std::string>{"ok"});
  EXPECT_EQ(tcp.command("list"), std::vector<std::string>{"ok"});
  EXPECT_EQ(tcp.command("debug"), (std::vector<std::string>{"Debug mode is on", "ok"}));
  EXPECT_TRUE(daemon->waitForLog("MAC hash table cleared"));
  EXPECT_EQ(daemon->stopWith(SIGTERM), 0);
  rmdir(dir);
}

// explain's decision lines for a list of entries, as a lookup sees the
// published list: the exact entry, a prefix, longer entries shadowed by an
// untagged prefix (shortest first), no entry, an open transaction's
// changes (not yet published), and --reverse; and the argument errors of
// explain and refused. Nothing was asked here, so the table of askers holds
// nothing ("seen none"), or is off ("seen untracked").
TEST(ProtocolTest, ExplainNamesTheDecidingEntryTheShadowedOnesAndTheVerdict) {
  LORV_REQUIRE_ROOT();
  const std::vector<std::string> list = {"allow 02:00:00:00:00:01 pxe", "allow 00:1a:2b", "allow 00:1a:2b:3c boot4",
                                         "allow 00:1a:2b:3c:4d:5e boot1", "allow 0e tagged-prefix"};
  auto reply = [](std::vector<std::string> lines, const char* seen) {
    lines.push_back(seen);
    lines.push_back("ok");
    return lines;
  };
  struct Run {
    std::vector<std::string> args;
    std::vector<Exchange> table;
  } runs[] = {
      {{},
       {
           {"explain 02:00:00:00:00:01",
            reply({"address 02:00:00:00:00:01", "decides 02:00:00:00:00:01 6 pxe", "verdict accept"}, "seen none"),
            ""},
           {"explain 00:1a:2b:3c:4d:5e",
            reply({"address 00:1A:2B:3C:4D:5E", "decides 00:1A:2B 3", "shadowed 00:1A:2B:3C 4 boot4",
                   "shadowed 00:1A:2B:3C:4D:5E 6 boot1", "verdict accept"},
                  "seen none"),
            ""},
           {"explain 00:1A:2B:00:00:07 more words",
            reply({"address 00:1A:2B:00:00:07", "decides 00:1A:2B 3", "verdict accept"}, "seen none"), ""},
           {"explain 0e:00:00:00:00:01",
            reply({"address 0E:00:00:00:00:01", "decides 0E 1 tagged-prefix", "verdict accept"}, "seen none"), ""},
           {"explain 04:00:00:00:00:09",
            reply({"address 04:00:00:00:00:09", "decides none", "verdict drop"}, "seen none"), ""},
           // Staged changes are not the packet path's until commit.
           {"begin", {"ok"}, ""},
           {"allow 04:00:00:00:00:09 later", {"ok"}, ""},
           {"deny 02:00:00:00:00:01", {"ok"}, ""},
           {"explain 04:00:00:00:00:09",
            reply({"address 04:00:00:00:00:09", "decides none", "verdict drop"}, "seen none"), ""},
           {"commit", {"ok"}, ""},
           {"explain 04:00:00:00:00:09",
            reply({"address 04:00:00:00:00:09", "decides 04:00:00:00:00:09 6 later", "verdict accept"}, "seen none"),
            ""},
           {"explain 02:00:00:00:00:01",
            reply({"address 02:00:00:00:00:01", "decides none", "verdict drop"}, "seen none"), ""},
           {"explain", {syntaxError("explain")}, ""},
           {"explain 00:1a:2b", {syntaxError("explain 00:1a:2b")}, ""},
           {"explain 00:1a:2b:3c:4d:5e:6f", {syntaxError("explain 00:1a:2b:3c:4d:5e:6f")}, ""},
           {"explain nonsense", {syntaxError("explain nonsense")}, ""},
           {"explain ff:ff:ff:ff:ff:ff", {syntaxError("explain ff:ff:ff:ff:ff:ff")}, ""},
           {"refused", {"ok"}, ""},
           {"refused 1", {"ok"}, ""},
           {"refused 100000", {"ok"}, ""},
           {"refused 0", {syntaxError("refused 0")}, ""},
           {"refused 100001", {syntaxError("refused 100001")}, ""},
           {"refused -1", {syntaxError("refused -1")}, ""},
           {"refused 5x", {syntaxError("refused 5x")}, ""},
           {"refused +5", {syntaxError("refused +5")}, ""},
       }},
      {{"--reverse", "--refused-table=0"},
       {
           {"explain 00:1a:2b:3c:4d:5e",
            reply({"address 00:1A:2B:3C:4D:5E", "decides 00:1A:2B 3", "shadowed 00:1A:2B:3C 4 boot4",
                   "shadowed 00:1A:2B:3C:4D:5E 6 boot1", "verdict drop (reverse)"},
                  "seen untracked"),
            ""},
           {"explain 04:00:00:00:00:09",
            reply({"address 04:00:00:00:00:09", "decides none", "verdict accept (reverse)"}, "seen untracked"), ""},
           {"refused", {"ok"}, ""},
       }},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args.empty() ? "default" : run.args[0]);
    auto daemon = startDaemon(run.args);
    ASSERT_TRUE(daemon);
    ControlConn conn;
    for (const std::string& line : list) ASSERT_EQ(conn.command(line), std::vector<std::string>{"ok"}) << line;
    for (size_t i = 0; i < run.table.size(); ++i) {
      const Exchange& x = run.table[i];
      SCOPED_TRACE("row " + std::to_string(i) + ": '" + x.request + "'");
      EXPECT_EQ(conn.command(x.request), x.reply);
    }
    EXPECT_EQ(daemon->stopWith(SIGTERM), 0);
  }
}

// One step of a conversation over several connections: conn indexes the
// test's connections; an empty request closes that connection (and opens a
// fresh one in its place) once the daemon counts it closed.
struct Step {
  int conn;
  std::string request;
  std::vector<std::string> reply;
};

std::string txError(const std::string& line, const std::string& why) {
  return "error in command '" + line + "': " + why;
}

// The entries a listing shows, one per address length so that their order
// is the order of the lengths.
std::vector<std::string> listed(std::vector<std::string> lines) { return withOk(std::move(lines)); }

std::vector<std::string> entryCounts(ControlConn& conn) {
  std::vector<std::string> out;
  for (const std::string& line : conn.command("counters"))
    if (line.rfind("entries_", 0) == 0) out.push_back(line);
  return out;
}

// Transactions as the peer sees them, without and with a journal: staged
// changes reach nobody (this connection's listings included) until commit,
// another connection's changes made meanwhile stay unless the transaction
// sets the same address or clears, abort and a closed connection discard,
// and the misuses get their error lines. With --state the committed list is
// the one a restart finds.
TEST(ProtocolTest, TransactionsTakeEffectWholeAtCommit) {
  LORV_REQUIRE_ROOT();
  for (bool journaled : {false, true}) {
    SCOPED_TRACE(journaled ? "with --state" : "without a journal");
    char dir[] = "/tmp/lorv-proto-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string state = std::string(dir) + "/state";
    std::vector<std::string> args;
    if (journaled) args.push_back("--state=" + state);
    auto daemon = startDaemon(args);
    ASSERT_TRUE(daemon);
    std::unique_ptr<ControlConn> conns[3];
    for (auto& c : conns) c = std::make_unique<ControlConn>();

    const std::string none = "no transaction is open";
    const std::vector<std::string> before = listed({"0A                old", "0A:0B             old",
                                                    "0A:0B:0C:0D       other", "0A:0B:0C:0D:0E    kept"});
    const std::vector<std::string> after = listed({"0A:0B             old", "0A:0B:0C          new",
                                                   "0A:0B:0C:0D       mine", "0A:0B:0C:0D:0E    kept"});
    const std::vector<std::string> cleared = listed({"0F                cleared"});
    const std::vector<Step> steps = {
        // Misuse outside a transaction.
        {0, "commit", {txError("commit", none)}},
        {0, "abort", {txError("abort", none)}},
        {0, "allow 0a old", {"ok"}},
        {0, "allow 0a:0b old", {"ok"}},
        // Staged: neither this connection nor another sees it.
        {0, "begin", {"ok"}},
        {0, "begin", {txError("begin", "a transaction is already open")}},
        {0, "allow 0a:0b:0c new", {"ok"}},
        {0, "deny 0a", {"ok"}},
        {0, "allow 0a:0b:0c:0d mine", {"ok"}},
        {0, "allow zz", {txError("allow zz", "ascii hardware address contains invalid characters")}},
        {0, "allow 0a:", {txError("allow 0a:", "format of ascii hardware address invalid")}},
        {0, "allow 0a:0b:0c:0d bad\x1b", {txError("allow 0a:0b:0c:0d bad\x1b",
                                                  "tag holds a control or non-ASCII character: 'bad\\x1b'")}},
        {1, "allow 0a:0b:0c:0d other", {"ok"}},
        {1, "allow 0a:0b:0c:0d:0e kept", {"ok"}},
        {0, "list", before},
        {0, "list 3", {"ok"}},
        {1, "list", before},
        // The transaction's own address wins, the other change stays.
        {0, "commit", {"ok"}},
        {1, "list", after},
        {0, "list", after},
        {0, "commit", {txError("commit", none)}},
        // Nothing staged: commit and abort still close it.
        {0, "begin", {"ok"}},
        {0, "commit", {"ok"}},
        {0, "begin", {"ok"}},
        {0, "abort", {"ok"}},
        // Abort discards, clear included.
        {0, "begin", {"ok"}},
        {0, "clear", {"ok"}},
        {0, "allow 0f lost", {"ok"}},
        {0, "list", after},
        {0, "abort", {"ok"}},
        {0, "abort", {txError("abort", none)}},
        {1, "list", after},
        // A committed clear leaves exactly the transaction's allows, also
        // over what another connection changed meanwhile.
        {0, "begin", {"ok"}},
        {0, "clear", {"ok"}},
        {1, "allow 01:02:03:04:05:06 gone", {"ok"}},
        {0, "allow 0f cleared", {"ok"}},
        {0, "commit", {"ok"}},
        {1, "list", cleared},
        // A connection that closes with a transaction open changes nothing.
        {2, "begin", {"ok"}},
        {2, "clear", {"ok"}},
        {2, "allow 0e never", {"ok"}},
        {2, "", {}},
        {1, "list", cleared},
        {2, "commit", {txError("commit", none)}},
        {2, "list", cleared},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& x = steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ", connection " + std::to_string(x.conn) + ": '" + x.request + "'");
      if (!x.request.empty()) {
        EXPECT_EQ(conns[x.conn]->command(x.request), x.reply);
        continue;
      }
      conns[x.conn].reset();
      // The closed connection is gone once only the other two are counted.
      bool gone = false;
      for (int polls = 0; !gone && polls < 250; ++polls) {
        if (polls > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gone = testing::Value(conns[0]->command("counters"), testing::Contains("connections_open 2"));
      }
      EXPECT_TRUE(gone) << "the closed connection is still counted";
      conns[x.conn] = std::make_unique<ControlConn>();
    }

    // Inside a transaction the counters show the committed list.
    ASSERT_EQ(conns[0]->command("begin"), std::vector<std::string>{"ok"});
    ASSERT_EQ(conns[0]->command("allow 0a:0b:0c:0d:0e:0f x"), std::vector<std::string>{"ok"});
    const std::vector<std::string> committedCounts = {"entries_1 1", "entries_2 0", "entries_3 0",
                                                      "entries_4 0", "entries_5 0", "entries_6 0"};
    EXPECT_EQ(entryCounts(*conns[0]), committedCounts);
    EXPECT_EQ(entryCounts(*conns[1]), committedCounts);
    std::vector<std::string> stats6 = conns[0]->command("stats 6");
    EXPECT_THAT(stats6, testing::Contains("  Number of entries in hash: 0"));
    EXPECT_EQ(conns[0]->command("abort"), std::vector<std::string>{"ok"});

    if (journaled) {
      // The commit's "ok" came once it was on disk: a restart finds it.
      EXPECT_EQ(daemon->stopWith(SIGKILL), 128 + SIGKILL);
      for (auto& c : conns) c.reset();
      daemon.reset();  // leaves its namespace before the next one is joined
      daemon = startDaemon(args);
      ASSERT_TRUE(daemon);
      ControlConn again;
      EXPECT_EQ(again.command("list"), cleared);
    }
    EXPECT_EQ(daemon->stopWith(SIGTERM), 0);
    unlink(state.c_str());
    rmdir(dir);
  }
}

// The counters reply on a daemon that has seen no packet: every name in its
// place, the command itself counted, error replies and entries as they come.
// The start-up probe of the control port was the first connection.
TEST(ProtocolTest, CountersListEveryCounterThenOk) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  ControlConn conn;
  // The start-up probe's connection may still be closing on the daemon's
  // side: the counts below start once only this connection is open.
  int polls = 0;
  for (bool alone = false; !alone && polls < 250; ++polls) {
    if (polls > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> reply = conn.command("counters");
    alone = reply.size() > 8 && reply[8] == "connections_open 1";
  }
  ASSERT_LT(polls, 250) << "the start-up probe's connection is still counted as open";
  auto counters = [polls](int commands, int errors, int opened, int open, int entries1, int entries6) {
    return std::vector<std::string>{
        "requests 0", "accepted 0", "denied 0", "tagged 0", "malformed 0", "verdict_errors 0", "overruns 0",
        "connections_opened " + std::to_string(opened), "connections_open " + std::to_string(open),
        "commands " + std::to_string(polls + commands), "command_errors " + std::to_string(errors), "queue_waiting 0",
        "queue_dropped 0", "queue_user_dropped 0", "entries_1 " + std::to_string(entries1), "entries_2 0",
        "entries_3 0", "entries_4 0", "entries_5 0", "entries_6 " + std::to_string(entries6),
        "refused_table_addresses 0", "refused_table_unplaced_total 0", "log_dropped 0",
        "ok"};
  };
  const std::vector<Exchange> table = {
      {"counters", counters(1, 0, 2, 1, 0, 0), ""},
      {"counters with words", counters(2, 0, 2, 1, 0, 0), ""},
      {"allow 0a", {"ok"}, ""},
      {"allow 00:1a:2b:3c:4d:5e t", {"ok"}, ""},
      {"bogus", {syntaxError("bogus")}, ""},
      {"list 9", {rangeError(9)}, ""},
      {"counters", counters(7, 2, 2, 1, 1, 1), ""},
      {"COUNTERS", {syntaxError("COUNTERS")}, ""},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": '" + table[i].request + "'");
    EXPECT_EQ(conn.command(table[i].request), table[i].reply);
  }
  // A second connection is counted while it is open, and no longer once it
  // has closed.
  {
    ControlConn other;
    EXPECT_EQ(other.command("counters"), counters(9, 3, 3, 2, 1, 1));
  }
  for (int i = 0; i < 100; ++i) {
    std::vector<std::string> reply = conn.command("counters");
    if (reply.size() > 8 && reply[8] == "connections_open 1") {
      EXPECT_EQ(reply, counters(10 + i, 3, 3, 1, 1, 1));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the closed connection is still counted as open";
}

TEST(ProtocolTest, StatsSendsOneSectionPerSizeThenOk) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  ControlConn conn;
  ASSERT_EQ(conn.command("allow 0a:0b"), std::vector<std::string>{"ok"});

  auto headers = [](const std::vector<std::string>& reply) {
    std::vector<std::string> found;
    for (const auto& line : reply) {
      if (line.rfind("*** MAC Hash Statistics", 0) == 0) found.push_back(line);
    }
    return found;
  };

  std::vector<std::string> all = conn.command("stats");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "ok");
  EXPECT_EQ(all.front(), "*** MAC Hash Statistics, MAC size: 1 ***");
  EXPECT_THAT(headers(all), ElementsAre("*** MAC Hash Statistics, MAC size: 1 ***",
                                        "*** MAC Hash Statistics, MAC size: 2 ***",
                                        "*** MAC Hash Statistics, MAC size: 3 ***",
                                        "*** MAC Hash Statistics, MAC size: 4 ***",
                                        "*** MAC Hash Statistics, MAC size: 5 ***",
                                        "*** MAC Hash Statistics, MAC size: 6 ***"));

  std::vector<std::string> two = conn.command("stats 2");
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(two.front(), "*** MAC Hash Statistics, MAC size: 2 ***");
  EXPECT_EQ(two.back(), "ok");
  EXPECT_THAT(headers(two), ElementsAre("*** MAC Hash Statistics, MAC size: 2 ***"));
  // The one entry shows in its own section only.
  EXPECT_THAT(two, testing::Contains(HasSubstr("Number of entries in hash: 1")));
  EXPECT_THAT(conn.command("stats 3"), testing::Contains(HasSubstr("Number of entries in hash: 0")));
  EXPECT_EQ(conn.command("ping"), std::vector<std::string>{"ok"});
}

TEST(ProtocolTest, ConnectionsShareTheListAndTheDebugSwitch) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  ControlConn a;
  ControlConn b;

  EXPECT_EQ(a.command("allow 00:1a:2b:3c:4d:5e seen"), std::vector<std::string>{"ok"});
  EXPECT_THAT(b.command("list"), ElementsAre("00:1A:2B:3C:4D:5E seen", "ok"));
  EXPECT_EQ(b.command("deny 00:1a:2b:3c:4d:5e"), std::vector<std::string>{"ok"});
  EXPECT_THAT(a.command("list"), ElementsAre("ok"));

  EXPECT_THAT(a.command("debug on"), ElementsAre("Debug mode is on", "ok"));
  EXPECT_THAT(b.command("debug"), ElementsAre("Debug mode is on", "ok"));
  // Debug logging is on for the whole daemon, a third connection included.
  ControlConn c;
  EXPECT_TRUE(daemon->waitForLog("Client connection opened")) << daemon->log();
  EXPECT_THAT(c.command("debug off"), ElementsAre("Debug mode is off", "ok"));
  EXPECT_THAT(a.command("debug"), ElementsAre("Debug mode is off", "ok"));
}

// What all open transactions together stage is bounded (--staging-limit):
// the change past the bound gets the error line and is not staged, on any
// connection, while changes outside a transaction, listings and commits go
// on; committing, aborting or closing gives the room back.
TEST(ProtocolTest, OpenTransactionsTogetherStageNoMoreThanTheLimit) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon({"--staging-limit=1"});
  ASSERT_TRUE(daemon);
  // 1 MiB at 24 bytes per untagged change.
  const int kFit = (1 << 20) / 24;
  auto addr = [](int i) {
    char text[32];
    snprintf(text, sizeof text, "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    return std::string(text);
  };
  auto full = [](const std::string& line) {
    return "error in command '" + line + "': the open transactions have reached the staging limit (--staging-limit)";
  };
  ControlConn a, b;
  ASSERT_THAT(a.command("begin"), ElementsAre("ok"));
  ASSERT_THAT(b.command("begin"), ElementsAre("ok"));
  ASSERT_THAT(b.command("allow 0a"), ElementsAre("ok"));  // b holds 24 of the bytes
  std::string lines;
  for (int i = 0; i < kFit - 1; ++i) lines += "allow " + addr(i) + "\n";
  a.sendRaw(lines);
  int oks = 0;
  for (int i = 0; i < kFit - 1; ++i) oks += a.readLine() == std::optional<std::string>("ok");
  ASSERT_EQ(oks, kFit - 1);

  const std::string over = "allow " + addr(kFit);
  const std::vector<std::pair<ControlConn*, Exchange>> table = {
      {&a, {over, {full(over)}, ""}},
      {&a, {"deny 0b", {full("deny 0b")}, ""}},
      {&b, {"allow 0b tag", {full("allow 0b tag")}, ""}},
      {&b, {"clear", {full("clear")}, ""}},
      // Outside a transaction nothing is bounded, and the list is served.
      {&b, {"abort", {"ok"}, ""}},
      {&b, {"allow 0c", {"ok"}, ""}},
      {&b, {"list 1", {"0C                ", "ok"}, ""}},
      // b's abort gave its 24 bytes back: room for one more change.
      {&a, {over, {"ok"}, ""}},
      {&a, {"deny 0c", {full("deny 0c")}, ""}},
      {&a, {"commit", {"ok"}, ""}},
      {&b, {"begin", {"ok"}, ""}},
      {&b, {"deny 0c", {"ok"}, ""}},
      {&b, {"commit", {"ok"}, ""}},
      {&b, {"list 1", {"ok"}, ""}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.second.request);
    EXPECT_EQ(row.first->command(row.second.request), row.second.reply);
  }
  ControlConn counter;
  const std::vector<std::string> listed = counter.command("list 6", 10000);
  EXPECT_EQ(listed.size(), static_cast<size_t>(kFit) + 1);  // every entry and "ok"

  // A connection that closes with its transaction open gives the room back.
  ControlConn c;
  ASSERT_THAT(c.command("begin"), ElementsAre("ok"));
  lines.clear();
  for (int i = 0; i < kFit; ++i) lines += "deny " + addr(i) + "\n";
  c.sendRaw(lines);
  oks = 0;
  for (int i = 0; i < kFit; ++i) oks += c.readLine() == std::optional<std::string>("ok");
  ASSERT_EQ(oks, kFit);
  EXPECT_EQ(b.command("begin"), std::vector<std::string>{"ok"});
  EXPECT_EQ(b.command("deny 0a"), std::vector<std::string>{full("deny 0a")});
  c.close();
  // The daemon frees a closed connection (and what it staged) before it
  // counts it closed: a, b and counter are left.
  auto openConnections = [&counter] {
    for (const std::string& line : counter.command("counters"))
      if (line.rfind("connections_open ", 0) == 0) return line;
    return std::string();
  };
  for (int i = 0; i < 500 && openConnections() != "connections_open 3"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(openConnections(), "connections_open 3");
  EXPECT_EQ(b.command("deny 0a"), std::vector<std::string>{"ok"});
}

TEST(ProtocolTest, PartialLastLineIsLoggedAndNotRun) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  {
    ControlConn conn;
    conn.sendRaw("ping\nallow 00:1a:2b:3c:4d:5e");
    EXPECT_EQ(conn.readLine(), std::optional<std::string>("ok"));
  }
  EXPECT_TRUE(daemon->waitForLog(
      "Client socket: received incomplete last command upon closure: 'allow 00:1a:2b:3c:4d:5e'"))
      << daemon->log();
  ControlConn other;
  EXPECT_THAT(other.command("list"), ElementsAre("ok"));
}

// A plain connection whose receive buffer is tiny, so that a long reply
// fills it and leaves the daemon blocked in a write.
int connectWithSmallReceiveBuffer(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listing stays on the list it began with while commits replace it. Old
// lists are kept for at most two stalled listings: a commit that would keep
// a third ends the listing on the oldest with an error line after the lines
// already sent, and that connection goes on; the others end whole, each on
// its own list.
TEST(ProtocolTest, ListingsOvertakenByCommitsKeepTheirListOrEndWithTheErrorLine) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(daemon->netns().run("sysctl -qw net.ipv4.tcp_wmem='4096 16384 65536'"), 0);
  ControlConn loader;
  const int kEntries = 5000;
  std::string lines;
  for (int n = 0; n < kEntries; ++n) {
    char line[96];
    snprintf(line, sizeof line, "allow 02:00:00:00:%02x:%02x %s\n", (n >> 8) & 0xff, n & 0xff, std::string(31, 't').c_str());
    lines += line;
  }
  loader.sendRaw(lines);
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(loader.readLine(), std::optional<std::string>("ok"));

  char buf[4096];
  // A listing whose first bytes are here: it has begun, and stalls on the
  // rest (about 250 kB against buffers of a few kB).
  auto stalledListing = [&buf](std::string& got) {
    int fd = connectWithSmallReceiveBuffer(5341);
    if (fd < 0 || send(fd, "list\n", 5, MSG_NOSIGNAL) != 5) return -1;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n > 0 ? fd : -1;
  };
  auto commitOne = [&loader](int i) {
    EXPECT_EQ(loader.command("begin"), std::vector<std::string>{"ok"});
    EXPECT_EQ(loader.command("allow 0a:0b:0c:0d:0e:0" + std::to_string(i)), std::vector<std::string>{"ok"});
    EXPECT_EQ(loader.command("commit"), std::vector<std::string>{"ok"});
  };
  // Reads until the reply's last line; false if the connection ended first.
  auto readToEnd = [&buf](int fd, std::string& got) {
    for (;;) {
      size_t last = got.size() > 1 ? got.rfind('\n', got.size() - 2) : std::string::npos;
      std::string tail = got.empty() || got.back() != '\n' ? "" : got.substr(last == std::string::npos ? 0 : last + 1);
      if (tail == "ok\n" || tail.rfind("error in command", 0) == 0) return true;
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return false;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
  };

  std::string got[3];
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("listing and commit " + std::to_string(i));
    fds[i] = stalledListing(got[i]);
    ASSERT_GE(fds[i], 0);
    commitOne(i);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("listing " + std::to_string(i));
    ASSERT_TRUE(readToEnd(fds[i], got[i])) << "no end of the reply";
    // Nothing a commit after its start added is in it.
    for (int later = i; later < 3; ++later)
      EXPECT_EQ(got[i].find("0A:0B:0C:0D:0E:0" + std::to_string(later)), std::string::npos);
  }
  const std::string replaced = "error in command 'list': " + std::string(kListingReplacedText) + "\n";
  ASSERT_GE(got[0].size(), replaced.size());
  EXPECT_EQ(got[0].substr(got[0].size() - replaced.size()), replaced);
  EXPECT_LT(std::count(got[0].begin(), got[0].end(), '\n'), kEntries + 1);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(std::count(got[i].begin(), got[i].end(), '\n'), kEntries + i + 1) << "listing " << i;
    EXPECT_EQ(got[i].substr(got[i].size() - 3), "ok\n") << "listing " << i;
  }
  // The ended listing's connection still serves.
  ASSERT_EQ(send(fds[0], "ping\n", 5, MSG_NOSIGNAL), 5);
  std::string pong;
  EXPECT_TRUE(readToEnd(fds[0], pong));
  EXPECT_EQ(pong, "ok\n");
  for (int fd : fds) close(fd);
}

// A peer that resets the connection while its reply is being written makes
// the write fail inside a command and again in the error reply; that ends
// this connection only.
TEST(ProtocolTest, PeerGoneDuringReplyEndsOnlyThatConnection) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  // Send buffers in this namespace stay small, so a long reply to a peer
  // that does not read leaves the daemon blocked in a write.
  ASSERT_EQ(daemon->netns().run("sysctl -qw net.ipv4.tcp_wmem='4096 16384 65536'"), 0);
  ControlConn loader;

  // About 250 kB of listing: several times what the buffers now hold.
  const int kEntries = 5000;
  const int kBatch = 500;
  const std::string tag(31, 't');
  for (int batch = 0; batch < kEntries / kBatch; ++batch) {
    std::string lines;
    for (int i = 0; i < kBatch; ++i) {
      int n = batch * kBatch + i;
      char addr[32];
      snprintf(addr, sizeof addr, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
      lines += std::string("allow ") + addr + " " + tag + "\n";
    }
    loader.sendRaw(lines);
    for (int i = 0; i < kBatch; ++i) ASSERT_EQ(loader.readLine(), std::optional<std::string>("ok"));
  }
  ASSERT_THAT(loader.command("debug on"), ElementsAre("Debug mode is on", "ok"));

  int fd = connectWithSmallReceiveBuffer(5341);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "list\n", 5, MSG_NOSIGNAL), 5);
  // The listing has begun to arrive: the daemon is inside the command,
  // writing a reply many times what the buffers between us hold.
  pollfd replying{fd, POLLIN, 0};
  ASSERT_EQ(poll(&replying, 1, 5000), 1) << "the listing never began";
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);

  EXPECT_TRUE(daemon->waitForLog("Client connection closed: Socket closed")) << daemon->log();
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(loader.command("ping"), std::vector<std::string>{"ok"});
  ControlConn fresh;
  EXPECT_EQ(fresh.command("ping"), std::vector<std::string>{"ok"});
}

}  // namespace

namespace {

// Replies to a pipelined batch are collected and written together; a peer
// that stops sending right after the batch must still get every one of them,
// in order.
TEST(ProtocolTest, PipelinedBatchGetsEveryReplyBeforeTheConnectionEnds) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  ControlConn conn;
  std::string batch;
  const int kEntries = 5000;
  for (int i = 0; i < kEntries; ++i) {
    char line[64];
    snprintf(line, sizeof line, "allow 02:00:00:%02x:%02x:%02x t%d\n", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i);
    batch += line;
  }
  batch += "allow zz\nlist 6\n";
  conn.sendRaw(batch);
  shutdown(conn.fd(), SHUT_WR);
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(conn.readLine(), std::optional<std::string>("ok")) << "reply " << i;
  EXPECT_EQ(conn.readLine(), std::optional<std::string>(
                                 "error in command 'allow zz': ascii hardware address contains invalid characters"));
  // The listing goes out in several chunks; each entry is in exactly one.
  int listed = 0;
  std::set<std::string> distinct;
  for (;;) {
    auto line = conn.readLine();
    ASSERT_TRUE(line) << "the listing ended without ok after " << listed << " lines";
    if (*line == "ok") break;
    ++listed;
    distinct.insert(*line);
  }
  EXPECT_EQ(listed, kEntries);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kEntries));
  EXPECT_TRUE(conn.closedByPeer());
}

// The second of the coarse monotonic clock: the daemon's stamps count the
// same seconds from its own start.
time_t coarseSecond() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

TEST(ProtocolTest, StaleListsTheEntriesThatDecidedNothingForThatLong) {
  LORV_REQUIRE_ROOT();
  auto daemon = startDaemon();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(daemon->netns().run("iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0"), 0);
  UdpSocket server(67), client;
  ControlConn conn;
  // a and the prefix p decide requests; b never asks; s is shadowed by p.
  const std::string a = "02:00:00:00:00:01 boot-a", b = "02:00:00:00:00:02 ", p = "0E:00             rack",
                    s = "0E:00:09:09:09:09 long";
  for (const char* line :
       {"allow 02:00:00:00:00:01 boot-a", "allow 02:00:00:00:00:02", "allow 0e:00 rack", "allow 0e:00:09:09:09:09 long"})
    ASSERT_EQ(conn.command(line), std::vector<std::string>{"ok"}) << line;
  const std::vector<std::string> all = conn.command("list");
  ASSERT_EQ(all.size(), 5u);
  // The list's lines that are among these, in the list's order, then ok.
  auto only = [&all](std::set<std::string> these) {
    std::vector<std::string> out;
    for (const std::string& line : all) {
      if (these.count(line) != 0) out.push_back(line);
    }
    out.push_back("ok");
    return out;
  };
  const unsigned char fromA[6] = {2, 0, 0, 0, 0, 1};
  const unsigned char fromS[6] = {0x0e, 0, 9, 9, 9, 9};
  client.sendTo(67, bootpRequest(fromA));
  client.sendTo(67, bootpRequest(fromS));
  // Let through, so judged: the deciding entries are stamped.
  ASSERT_TRUE(server.receive(3000));
  ASSERT_TRUE(server.receive(3000));
  const time_t asked = coarseSecond();

  const std::vector<Exchange> table = {
      {"stale", {syntaxError("stale")}, ""},
      {"stale x", {syntaxError("stale x")}, ""},
      {"stale -1", {syntaxError("stale -1")}, ""},
      {"stale +1", {syntaxError("stale +1")}, ""},
      {"stale 1x", {syntaxError("stale 1x")}, ""},
      {"stale 0x10", {syntaxError("stale 0x10")}, ""},
      {"stale 4294967296", {syntaxError("stale 4294967296")}, ""},
      {"stale 18446744073709551617", {syntaxError("stale 18446744073709551617")}, ""},
      {"stale 0", all, ""},
      {"stale 00", all, ""},
      // Longer than the daemon has run: what never decided a request.
      {"stale 3600", only({b, s}), ""},
      {"stale 3600 and more words", only({b, s}), ""},
      {"stale 4294967295", only({b, s}), ""},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const Exchange& x = table[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": '" + x.request + "'");
    EXPECT_EQ(conn.command(x.request), x.reply);
  }

  // A second on, a asks again: p decided nothing for a second, a did. The
  // round counts only when no second began between a's request and the
  // reply.
  ASSERT_TRUE(waitUntil([&] { return coarseSecond() > asked; }, 3000));
  bool counted = false;
  for (int round = 0; round < 5 && !counted; ++round) {
    const time_t before = coarseSecond();
    client.sendTo(67, bootpRequest(fromA));
    ASSERT_TRUE(server.receive(3000));
    const std::vector<std::string> reply = conn.command("stale 1");
    if (coarseSecond() != before) continue;
    counted = true;
    EXPECT_EQ(reply, only({p, b, s}));
  }
  EXPECT_TRUE(counted);
}

}  // namespace

// Unit tests of lorvctl's pieces: option handling, command lines, load-file
// parsing, and the pipelined loader and reply handling against a stand-in
// daemon on a socketpair (no network, no root).
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Commands.h"
#include "Endpoint.h"
#include "LoadFile.h"
#include "Loader.h"
#include "Options.h"
#include "ProgressBar.h"
#include "Protocol.h"
#include "Socket.h"
#include "StateFile.h"

namespace lorvctl {
namespace {

// ---------------------------------------------------------------------------
// Options

struct OptionCase {
  std::vector<std::string> args;
  bool ok;
  int port;
  int wait;
  std::vector<std::string> words;
};

TEST(Options, Table) {
  const std::vector<OptionCase> cases = {
      {{"ping"}, true, 5341, 0, {"ping"}},
      {{"--port=6000", "list", "3"}, true, 6000, 0, {"list", "3"}},
      {{"--wait=5", "--port=1", "ping"}, true, 1, 5, {"ping"}},
      {{"--port=65535", "ping"}, true, 65535, 0, {"ping"}},
      // Words after the command are the command's, dashes or not.
      {{"allow", "--port=7", "-x"}, true, 5341, 0, {"allow", "--port=7", "-x"}},
      {{"--", "--odd"}, true, 5341, 0, {"--odd"}},
      {{"load", "-"}, true, 5341, 0, {"load", "-"}},
      {{"load", "--replace", "f"}, true, 5341, 0, {"load", "--replace", "f"}},
      {{"load", "--replace", "-"}, true, 5341, 0, {"load", "--replace", "-"}},
      {{"dump"}, true, 5341, 0, {"dump"}},
      {{}, false, 0, 0, {}},
      {{"--port=6000"}, false, 0, 0, {}},
      {{"--port=0", "ping"}, false, 0, 0, {}},
      {{"--port=65536", "ping"}, false, 0, 0, {}},
      {{"--port=80x", "ping"}, false, 0, 0, {}},
      {{"--port=", "ping"}, false, 0, 0, {}},
      {{"--port=-1", "ping"}, false, 0, 0, {}},
      {{"--wait=abc", "ping"}, false, 0, 0, {}},
      {{"--bogus", "ping"}, false, 0, 0, {}},
      {{"load"}, false, 0, 0, {}},
      {{"load", "a", "b"}, false, 0, 0, {}},
      {{"load", "--replace"}, false, 0, 0, {}},
      {{"load", "f", "--replace"}, false, 0, 0, {}},
      {{"load", "--replace", "a", "b"}, false, 0, 0, {}},
      {{"dump", "x"}, false, 0, 0, {}},
      {{"--socket=", "ping"}, false, 0, 0, {}},
      {{"--socket=/s", "--port=6000", "ping"}, false, 0, 0, {}},
      {{"--port=6000", "--socket=/s", "ping"}, false, 0, 0, {}},
  };
  for (const OptionCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    ParsedOptions p = parseOptions(c.args);
    ASSERT_EQ(p.ok, c.ok) << shown << " " << p.error;
    if (!c.ok) {
      EXPECT_FALSE(p.error.empty()) << shown;
      continue;
    }
    EXPECT_EQ(p.options.port, c.port) << shown;
    EXPECT_EQ(p.options.waitSeconds, c.wait) << shown;
    EXPECT_EQ(p.options.words, c.words) << shown;
  }
}

// Where a command goes: what the command line names, else the control
// socket when this user may open it, else the TCP port.
TEST(Options, EndpointChoice) {
  struct EndpointCase {
    std::vector<std::string> args;
    bool socketUsable;
    std::string name;
  };
  const std::vector<EndpointCase> cases = {
      {{"ping"}, true, "/run/lorv/lorv.sock"},
      {{"ping"}, false, "127.0.0.1:5341"},
      {{"--port=5341", "ping"}, true, "127.0.0.1:5341"},
      {{"--port=6000", "ping"}, false, "127.0.0.1:6000"},
      {{"--socket=/tmp/x.sock", "ping"}, false, "/tmp/x.sock"},
      {{"--socket=/tmp/x.sock", "ping"}, true, "/tmp/x.sock"},
  };
  for (const EndpointCase& c : cases) {
    ParsedOptions p = parseOptions(c.args);
    ASSERT_TRUE(p.ok) << p.error;
    Endpoint e = chooseEndpoint(p.options, c.socketUsable);
    EXPECT_EQ(e.name(), c.name) << c.args[0] << " " << c.socketUsable;
    EXPECT_EQ(e.isSocket(), c.name[0] == '/');
  }
  EXPECT_EQ(lostMessage(Endpoint::socket("/run/x")),
            "connection to lorv at /run/x closed before the reply was complete");
}

// Over the TCP port, a change and a read that becomes a file or a metric
// are sent only to lorv; other reads go to whatever answers.
TEST(Options, WhatMustComeFromLorv) {
  struct Case {
    std::vector<std::string> words;
    bool must;
  };
  const std::vector<Case> cases = {
      {{"allow", "0a"}, true},  {{"deny", "0a"}, true},   {{"clear"}, true},      {{"load", "-"}, true},
      {{"debug", "on"}, true},  {{"frobnicate"}, true},   {{"dump"}, true},       {{"DUMP"}, true},
      {{"counters"}, true},     {{"metrics"}, true},      {{"ping"}, false},      {{"PING"}, false},
      {{"list"}, false},        {{"stats", "6"}, false},  {{"debug"}, false},     {{"help"}, false},
      {{"?"}, false},           {{"stale", "60"}, false},
      {{"refused"}, false},     {{"why", "0a:0b:0c:0d:0e:0f"}, false},
      {{"explain", "0a:0b:0c:0d:0e:0f"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mustComeFromLorv(c.words), c.must) << c.words[0];
}

TEST(Options, ReplyTimeOut) {
  EXPECT_EQ(parseOptions({"ping"}).options.replyTimeout, 30);
  EXPECT_EQ(parseOptions({"--timeout=0", "ping"}).options.replyTimeout, 0);
  EXPECT_EQ(parseOptions({"--timeout=5", "ping"}).options.replyTimeout, 5);
  EXPECT_FALSE(parseOptions({"--timeout=-1", "ping"}).ok);
  EXPECT_FALSE(parseOptions({"--timeout=", "ping"}).ok);
}

TEST(Options, SocketUsableOnlyForAnOpenableSocket) {
  char dir[] = "/tmp/lorvctl-sock-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string sock = std::string(dir) + "/s";
  const std::string plain = std::string(dir) + "/f";
  {
    Socket listener(Socket::Domain::UNIX);
    listener.bindUnix(sock);
    FILE* f = fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(socketUsable(sock));
    EXPECT_FALSE(socketUsable(plain));
    EXPECT_FALSE(socketUsable(std::string(dir) + "/none"));
  }
  unlink(sock.c_str());
  unlink(plain.c_str());
  rmdir(dir);
}

TEST(Options, HelpNeedsNoCommand) {
  ParsedOptions p = parseOptions({"--help"});
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.options.help);
  EXPECT_NE(usageText().find("load FILE"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Protocol

TEST(Protocol, ReplyLines) {
  EXPECT_TRUE(isOkLine("ok"));
  EXPECT_FALSE(isOkLine("ok "));
  EXPECT_TRUE(isErrorLine("error in command 'x': syntax error"));
  EXPECT_TRUE(isErrorLine("Invalid argument: 7.  Please specify a number between 1 and 6."));
  EXPECT_FALSE(isErrorLine("error in command"));
  EXPECT_FALSE(isErrorLine("00:1A:2B:3C:4D:5E error"));
  EXPECT_FALSE(isErrorLine("Debug mode is on"));
}

TEST(Protocol, CommandLine) {
  std::string why;
  EXPECT_EQ(commandLine({"allow", "0a", "boot1"}, why), "allow 0a boot1");
  EXPECT_TRUE(why.empty());
  // Empty words stay, as the daemon counts them.
  EXPECT_EQ(commandLine({"allow", "", "0a"}, why), "allow  0a");
  EXPECT_EQ(commandLine({"ping", ""}, why), "ping ");

  // Lines the daemon would never answer with exactly one reply.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {""}, {" ", "\t"}, {"allow", "0a\nclear"}}) {
    EXPECT_EQ(commandLine(words, why), "");
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(commandLine({"allow", std::string(1023 - 6, 'a')}, why).size(), 1023u);
  EXPECT_EQ(commandLine({"allow", std::string(1024 - 6, 'a')}, why), "");
  EXPECT_NE(why.find("1024 bytes"), std::string::npos) << why;
}

// ---------------------------------------------------------------------------
// Load-file lines

struct LineCase {
  std::string line;
  LoadLine::Kind kind;
  std::string command;
};

TEST(LoadFile, Lines) {
  const std::vector<LineCase> cases = {
      {"", LoadLine::SKIP, ""},
      {"   \t ", LoadLine::SKIP, ""},
      {"# a comment", LoadLine::SKIP, ""},
      {"  \t# indented comment", LoadLine::SKIP, ""},
      {"00:1a:2b:3c:4d:5e", LoadLine::ENTRY, "allow 00:1a:2b:3c:4d:5e"},
      {"00:1a:2b:3c:4d:5e boot1", LoadLine::ENTRY, "allow 00:1a:2b:3c:4d:5e boot1"},
      // list output: padded to 18 columns, untagged entries keep the padding.
      {"0A                boot1", LoadLine::ENTRY, "allow 0A boot1"},
      {"00:1A:2B:3C:4D:5E ", LoadLine::ENTRY, "allow 00:1A:2B:3C:4D:5E"},
      {"  0a   boot1\r", LoadLine::ENTRY, "allow 0a boot1"},
      // A tag may hold '#' and tabs: they are not separators on the wire.
      {"0a #1", LoadLine::ENTRY, "allow 0a #1"},
      {"0a a\tb", LoadLine::ENTRY, "allow 0a a\tb"},
      // Not checked here: the daemon's message is the one reported.
      {"zz:zz", LoadLine::ENTRY, "allow zz:zz"},
      {"0a boot1 extra", LoadLine::REJECT, ""},
      {"0a " + std::string(1023 - 9, 't'), LoadLine::ENTRY,
       "allow 0a " + std::string(1023 - 9, 't')},
      {"0a " + std::string(1024 - 9, 't'), LoadLine::REJECT, ""},
      // Not text: the daemon would read the address only up to a NUL.
      {std::string("0e\0junk", 7), LoadLine::REJECT, ""},
      {std::string("0e \0tag", 7), LoadLine::REJECT, ""},
      {std::string("# \0 comment", 11), LoadLine::REJECT, ""},
      {"0a\x01", LoadLine::REJECT, ""},
      {"0a \x1b[1m", LoadLine::REJECT, ""},
      {"0a\x7f", LoadLine::REJECT, ""},
      {"0a \xc3\xa9t\xc3\xa9\v\f", LoadLine::ENTRY, "allow 0a \xc3\xa9t\xc3\xa9"},
  };
  for (const LineCase& c : cases) {
    LoadLine r = parseLoadLine(c.line);
    EXPECT_EQ(r.kind, c.kind) << "[" << c.line << "]";
    EXPECT_EQ(r.command, c.command) << "[" << c.line << "]";
    EXPECT_EQ(r.error.empty(), c.kind != LoadLine::REJECT) << "[" << c.line << "]";
  }
}

TEST(LoadFile, PlanKeepsLineNumbers) {
  LoadPlan plan = planLoad(
      "# header\n"
      "0a boot1\n"
      "\n"
      "0b x y\n"
      "00:11:22:33:44:55\r\n"
      "0c");  // no final line feed
  EXPECT_EQ(plan.wire, "allow 0a boot1\nallow 00:11:22:33:44:55\nallow 0c\n");
  EXPECT_EQ(plan.sentLines, (std::vector<int>{2, 5, 6}));
  ASSERT_EQ(plan.rejects.size(), 1u);
  EXPECT_EQ(plan.rejects[0].lineNo, 4);
  EXPECT_EQ(plan.rejects[0].error,
            "more than an address and a tag (tags cannot contain spaces): 'y'");
}

// A compacted state file of the daemon loads as the list it holds: its
// header and checksum lines are comments, and a journal record after the
// snapshot never turns into an allow of a wrong address.
TEST(LoadFile, StateFileSnapshotLoadsAsItsEntries) {
  std::vector<HwAddr> entries = {HwAddr("00:1a:2b:3c:4d:5e"), HwAddr("0a"), HwAddr("0b:0c")};
  entries[0].setTag("boot1");
  entries[2].setTag("#not-a-comment");
  std::string file = statefile::kHeader;
  statefile::appendSnapshot(file, entries.data(), entries.size());
  LoadPlan plan = planLoad(file);
  EXPECT_EQ(plan.wire, "allow 00:1A:2B:3C:4D:5E boot1\nallow 0A\nallow 0B:0C #not-a-comment\n");
  EXPECT_TRUE(plan.rejects.empty());

  std::string withRecords = file;
  statefile::appendRecord(withRecords, statefile::Change{statefile::Change::PUT, HwAddr("0d")});
  statefile::appendRecord(withRecords, statefile::Change{statefile::Change::REMOVE, HwAddr("0a")});
  LoadPlan more = planLoad(withRecords);
  EXPECT_EQ(more.wire, plan.wire);
  EXPECT_EQ(more.rejects.size(), 2u);
}

// The lines of a text fed in pieces of every size, as (number, text,
// overlong) in the order handed out.
std::vector<std::string> splitInPieces(const std::string& text, std::size_t piece) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  auto f = [&lines](int lineNo, std::string_view line, bool overlong) {
    lines.push_back(std::to_string(lineNo) + (overlong ? "!" : ":") + std::to_string(line.size()) + ":" +
                    std::string(line.substr(0, 8)));
  };
  for (std::size_t pos = 0; pos < text.size(); pos += piece) {
    splitter.feed(text.data() + pos, std::min(piece, text.size() - pos), f);
  }
  splitter.finish(f);
  return lines;
}

TEST(LoadFile, LinesSplitAlikeInAnyPiecesAndAnOverlongLineOnce) {
  const std::string text = "0a\n\n" + std::string(kMaxFileLine, 'x') + "\n" + std::string(kMaxFileLine + 1, 'y') +
                           "\n0b t\n" + std::string(3 * kMaxFileLine, 'z') + "\nlast";
  const std::vector<std::string> want = {
      "1:2:0a", "2:0:", "3:65536:xxxxxxxx", "4!65536:yyyyyyyy", "5:4:0b t", "6!65536:zzzzzzzz", "7:4:last"};
  for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(65536), text.size()}) {
    EXPECT_EQ(splitInPieces(text, piece), want) << "pieces of " << piece;
  }
}

struct CheckCase {
  std::string input;
  int badLine;          // 0: an allow-list file
  std::string why;      // of the bad line
  std::size_t entries;  // when good
};

// The first pass of load: what makes an input no allow-list file, found
// however the input is cut into pieces, and the number of lines it sends.
TEST(LoadFile, InputCheckFindsTheFirstLineThatIsNotText) {
  const std::vector<CheckCase> cases = {
      {"0a\n# c\n\n0b x y\n0c t\r\n00:11", 0, "", 3},
      {"", 0, "", 0},
      {"0a\n0b\n" + std::string("0e\0junk\n", 8) + "0c\n", 3, "not a text line (holds a NUL byte)", 0},
      {std::string(100000, '\0'), 1, "not a text line (holds a NUL byte)", 0},
      {"0a\n\x7f" "ELF\x02\x01\n", 2, "not a text line (holds a control character)", 0},
      {"0a\n" + std::string(kMaxFileLine + 1, 'a'), 2, "line longer than 65536 bytes", 0},
      {"0a " + std::string(kMaxFileLine - 3, 't') + "\n0b\n", 0, "", 1},  // too long to send: a reject
  };
  for (const CheckCase& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(5000), c.input.size() + 1}) {
      InputChecker checker;
      bool more = true;
      for (std::size_t pos = 0; pos < c.input.size() && more; pos += piece) {
        more = checker.feed(c.input.data() + pos, std::min(piece, c.input.size() - pos));
      }
      if (more) checker.finish();
      EXPECT_EQ(checker.badLine(), c.badLine) << c.input.substr(0, 20) << " pieces of " << piece;
      EXPECT_EQ(checker.why(), c.why) << c.input.substr(0, 20);
      if (c.badLine == 0) {
        EXPECT_EQ(checker.entries(), c.entries) << c.input.substr(0, 20);
      } else {
        EXPECT_FALSE(more || checker.feed("0a\n", 3)) << "feeding goes on after a bad line";
      }
    }
  }
}

TEST(Progress, Line) {
  EXPECT_EQ(progressLine(0, 200, 10), "[..........]   0%  0/200");
  EXPECT_EQ(progressLine(100, 200, 10), "[#####.....]  50%  100/200");
  EXPECT_EQ(progressLine(200, 200, 10), "[##########] 100%  200/200");
  EXPECT_FALSE(wantProgress(false, 10 * kProgressMinEntries));
  EXPECT_FALSE(wantProgress(true, kProgressMinEntries - 1));
  EXPECT_TRUE(wantProgress(true, kProgressMinEntries));
}

// ---------------------------------------------------------------------------
// Against a stand-in daemon

class PairSocket : public Socket {
 public:
  explicit PairSocket(int fd) : Socket(fd) {}
};

// The far end of a socketpair, answering each request line with answer(line)
// in a write of its own, as the daemon does. With closeAfter > 0 it hangs
// up after that many lines.
class StandIn {
 public:
  using Answer = std::function<std::string(const std::string&)>;

  StandIn(Answer answer, long closeAfter = 0) : m_answer(std::move(answer)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    m_fd = fds[1];
    m_client.reset(new PairSocket(fds[0]));
    m_thread = std::thread([this, closeAfter] { serve(closeAfter); });
  }
  ~StandIn() {
    m_client.reset();  // hangs up, which ends serve()
    m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  Socket& client() { return *m_client; }
  long linesSeen() const { return m_lines.load(); }

 private:
  void serve(long closeAfter) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(m_fd, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Counted before its reply goes out: a client that has read the
        // last reply must find every line counted.
        const long seen = ++m_lines;
        std::string reply = m_answer(line);
        if (!reply.empty() && write(m_fd, reply.data(), reply.size()) < 0) return;
        if (seen == closeAfter) {
          // Hang up the way the daemon's end does: the replies written so
          // far still arrive, then end of stream. What the client keeps
          // sending is read and thrown away, so that closing with unread
          // bytes cannot turn into a reset that discards those replies.
          shutdown(m_fd, SHUT_WR);
          while (read(m_fd, buf, sizeof buf) > 0) {
          }
          return;
        }
      }
    }
  }

  Answer m_answer;
  int m_fd;
  std::unique_ptr<PairSocket> m_client;
  std::atomic<long> m_lines{0};
  std::thread m_thread;
};

// "ok" unless the request mentions "bad".
std::string okUnlessBad(const std::string& line) {
  if (line.find("bad") == std::string::npos) return "ok\n";
  return "error in command '" + line + "': ascii hardware address contains invalid characters\n";
}

// The load of text over socket as lorvctl makes it: checked, then streamed.
LoadResult load(Socket& socket, const Endpoint& where, const std::string& text, const std::string& name,
                std::ostream& report, const std::function<void(std::size_t)>& progress) {
  InputChecker checker;
  checker.feed(text.data(), text.size());
  checker.finish();
  EXPECT_EQ(checker.badLine(), 0) << checker.why();
  TextSource source(text);
  return runLoad(socket, where, source, checker.entries(), name, report, progress);
}

TEST(Loader, ReportsEveryRejectedLineInOrder) {
  StandIn daemon(okUnlessBad);
  const std::string text =
      "0a boot1\n"
      "# comment\n"
      "bad1\n"
      "0b too many words\n"
      "\n"
      "0c\n"
      "bad2 tag\n";
  std::ostringstream report;
  std::vector<std::size_t> progress;
  LoadResult r = load(daemon.client(), 5341, text, "allow.list", report,
                         [&progress](std::size_t n) { progress.push_back(n); });
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.loaded, 2u);
  EXPECT_EQ(r.rejected, 3u);
  EXPECT_EQ(report.str(),
            "allow.list:3: error in command 'allow bad1': ascii hardware address contains "
            "invalid characters\n"
            "allow.list:4: more than an address and a tag (tags cannot contain spaces): "
            "'many words'\n"
            "allow.list:7: error in command 'allow bad2 tag': ascii hardware address contains "
            "invalid characters\n");
  EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3, 4}));
}

TEST(Loader, LocalRejectsAfterTheLastSentLineAreReported) {
  StandIn daemon(okUnlessBad);
  std::ostringstream report;
  LoadResult r = load(daemon.client(), 5341, "0a\n0b x y\n0c x y\n", "f", report, nullptr);
  EXPECT_EQ(r.loaded, 1u);
  EXPECT_EQ(r.rejected, 2u);
  EXPECT_EQ(report.str().substr(0, 5), "f:2: ");
  EXPECT_NE(report.str().find("\nf:3: "), std::string::npos) << report.str();
}

// Far more requests and replies than the socket buffers hold: a client that
// wrote everything before reading would stall here with the stand-in.
TEST(Loader, PipelinesALargeLoad) {
  StandIn daemon(okUnlessBad);
  std::string text;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    text += (i % 50000 == 49999) ? "bad\n" : "02:00:00:00:00:01 sometag\n";
  }
  std::ostringstream report;
  LoadResult r = load(daemon.client(), 5341, text, "big", report, nullptr);
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.loaded, static_cast<std::size_t>(n - 4));
  EXPECT_EQ(r.rejected, 4u);
  EXPECT_EQ(report.str().substr(0, 11), "big:50000: ");
  EXPECT_EQ(daemon.linesSeen(), n);
}

// An endless input whose replies come slowly: the writer must not read far
// ahead of the replies (the lines in flight are all the loader keeps), so
// a load of any size costs bounded memory.
class EndlessSource : public LoadSource {
 public:
  EndlessSource(std::size_t lines, const std::atomic<std::size_t>& answered)
      : m_left(lines), m_answered(answered) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::size_t lead = m_produced - m_answered.load();
    if (lead > m_maxLead) m_maxLead = lead;
    std::size_t k = 0;
    while (m_left > 0 && k + 3 <= n) {
      memcpy(buf + k, "0a\n", 3);
      k += 3;
      --m_left;
      ++m_produced;
    }
    return k;
  }
  std::size_t maxLead() const { return m_maxLead; }

 private:
  std::size_t m_left;
  std::size_t m_produced = 0;
  std::size_t m_maxLead = 0;
  const std::atomic<std::size_t>& m_answered;
};

TEST(Loader, StreamsWithoutReadingFarAheadOfTheReplies) {
  StandIn daemon(okUnlessBad);
  const std::size_t n = 1500000;
  std::atomic<std::size_t> answered{0};
  EndlessSource source(n, answered);
  std::ostringstream report;
  LoadResult r = runLoad(daemon.client(), 5341, source, n, "endless", report,
                         [&answered](std::size_t done) { answered = done; });
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.loaded, n);
  // The queue's megabyte, a batch, a read piece and the socket buffers:
  // a few hundred thousand lines at most, never the whole input.
  EXPECT_LT(source.maxLead(), n / 3) << "lines read ahead of their replies";
}

TEST(Loader, ConnectionLostPartWayIsAFailureNotAHang) {
  StandIn daemon(okUnlessBad, 1000);
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "0a\n";
  std::ostringstream report;
  LoadResult r = load(daemon.client(), 5400, text, "f", report, nullptr);
  EXPECT_EQ(r.loaded, 1000u);
  EXPECT_NE(r.failure.find("connection to lorv at 127.0.0.1:5400 closed before the reply was "
                           "complete (1000 of 100000 entries answered"),
            std::string::npos)
      << r.failure;
}

TEST(Commands, DataLinesErrorsAndLostConnections) {
  StandIn daemon([](const std::string& line) -> std::string {
    if (line == "stats 1") return "*** MAC Hash Statistics, MAC size: 1 ***\n  Mean: 0.00\nok\n";
    if (line == "list 9") return "Invalid argument: 9.  Please specify a number between 1 and 6.\n";
    if (line == "list") return "0A                boot1\n00:1A:2B:3C:4D:5E \nok\n";
    if (line == "hang up") return "partial";
    return "ok\n";
  }, 4);
  std::ostringstream out, err;
  EXPECT_EQ(runCommand(daemon.client(), 5341, "stats 1", out, err), EXIT_OK);
  EXPECT_EQ(out.str(), "*** MAC Hash Statistics, MAC size: 1 ***\n  Mean: 0.00\n");
  EXPECT_EQ(err.str(), "");

  out.str("");
  EXPECT_EQ(runCommand(daemon.client(), 5341, "list 9", out, err), EXIT_REFUSED);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Invalid argument: 9.  Please specify a number between 1 and 6.\n");

  err.str("");
  EXPECT_EQ(runDump(daemon.client(), 5341, out, err), EXIT_OK);
  EXPECT_EQ(out.str(), "0A                boot1\n00:1A:2B:3C:4D:5E\n");

  // The fourth line: a partial reply, then the stand-in hangs up.
  out.str("");
  EXPECT_EQ(runCommand(daemon.client(), 5341, "hang up", out, err), EXIT_TROUBLE);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "lorvctl: " + lostMessage(5341) + "\n");
}

}  // namespace
}  // namespace lorvctl

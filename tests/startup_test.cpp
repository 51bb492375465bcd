// The command line, the root check, the pid file, signals and exit statuses
// of the real binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DHCPWatcher.h"
#include "HashManager.h"
#include "HwAddr.h"
#include "NetnsDaemon.h"
#include "StateJournal.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char kBanner[] = "lorv: v2.3, Mon Feb 27 11:23:33 MST 2012\n";

// status is the exit code, or 128 plus the signal number when the process was killed: a SIGSEGV
// (11) reads as 139. err is everything written to standard error.
struct Result {
  int status;
  std::string err;
};

// Runs the binary to its end; as an unprivileged user when asked (the test
// itself may be root).
Result runLorv(const std::vector<std::string>& args, bool asNobody) {
  // mkstemp fills in the X's in place, so this has to be a writable array. Collecting the output
  // in a file instead of a pipe lets the parent wait first and read later: a child with much to
  // say cannot block on a full pipe.
  char path[] = "/tmp/lorv-startup-XXXXXX";
  int fd = mkstemp(path);
  pid_t pid = fork();
  if (pid == 0) {
    // mkstemp creates the file with mode 0600, so the unprivileged user could not open it by name;
    // the descriptor opened before the fork stays usable after the switch.
    dup2(fd, 2);
    if (asNobody && geteuid() == 0) {
      // The order matters: the supplementary groups and the gid can only be changed while still
      // root, so setuid comes last. Status 126 keeps a failed switch apart from 127, a failed
      // execv, and no test here expects either.
      setgroups(0, nullptr);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    }
    // The pointers borrow from args, which stays alive until execv replaces the process image. The
    // list has to end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(LORV_BINARY)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(LORV_BINARY, argv.data());
    // Reached only when execv fails. _exit skips the atexit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be flushed a second time.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // The file is opened anew to get an offset of its own. The child's writes moved the offset that
  // fd shares with it to the end, so reading from fd would give nothing.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  close(fd);
  unlink(path);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), ss.str()};
}

std::string usageText(int buckets) {
  return std::string(kBanner) +
         "Usage: lorv [--debug] [--daemon] [--pid=<fname>] [--port=<port>]\n"
         "            [--queue-num=<q>] [--buckets=<b>] [--staging-limit=<m>]\n"
         "            [--socket=<path>] [--socket-group=<g>] [--port-readonly]\n"
         "            [--state=<f>] [--etcd=<urls>] [--etcd-prefix=<key>]\n"
         "            [--etcd-cacert=<f>] [--etcd-cert=<f>] [--etcd-key=<f>]\n"
         "            [--etcd-user=<u> --etcd-password-file=<f>]\n"
         "            [--refused-table=<n>]\n"
         "\n"
         " --debug         Logs debugging information\n"
         " --daemon        Starts as a daemon, logs to syslog (without this\n"
         "                   option, logging is sent to stderr)\n"
         " --pid=<f>       Create a pid file with the filename <f>\n"
         " --port=<p>      Use specified port; default: 5341\n"
         " --reverse       Deny access to allowed endpoints (used when running\n"
         "                 lorv on the INPUT chain to prevent allowed endpoints\n"
         "                 from reaching the onboard DHCP server).\n"
         " --queue-num=<q> Use specified NFQUEUE queue number; default: 0\n"
         " --buckets=<b>   Use specified minimum number of initial buckets\n"
         "                 in the hash table (default: " +
         std::to_string(buckets) +
         ")\n"
         " --socket=<path> Also serve the control protocol on a Unix socket\n"
         "                 at <path>, mode 0600 (default: none)\n"
         " --socket-group=<g> Give the socket to group <g> (a name or a\n"
         "                 number) with mode 0660\n"
         " --port-readonly Serve only the commands that change nothing (ping,\n"
         "                 help, list, stats, counters, debug without an\n"
         "                 argument) on the TCP port; changes go through the\n"
         "                 socket\n"
         " --state=<f>     Keep the allow-list in the state file <f>: loaded at\n"
         "                 start, every change on disk before its ok\n"
         " --staging-limit=<m> Let all open transactions together stage at most\n"
         "                 <m> MiB of changes; default: 256\n"
         " --etcd=<urls>   Follow the list kept in etcd: the endpoints of one\n"
         "                 cluster, http:// or https://, separated by commas;\n"
         "                 the control ports then refuse changes\n"
         " --etcd-prefix=<key> The keys of the list; default: /lorv/allow/\n"
         " --etcd-cacert=<f> Verify etcd's certificates with the CA in <f>\n"
         " --etcd-cert=<f> Present the client certificate in <f> to etcd\n"
         " --etcd-key=<f>  The key of that certificate\n"
         " --etcd-user=<u> Authenticate to etcd as user <u>\n"
         " --etcd-password-file=<f> Read that user's password from <f>\n"
         " --refused-table=<n> Remember the <n> heaviest askers of each\n"
         "                 receive loop for refused and explain (0: none);\n"
         "                 default: 4096\n"
         " --copyright     To show copyright information\n";
}

struct ParseCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // exact standard error
};

TEST(CommandLineTest, RejectedArgumentsGiveTheirMessageAndTheUsageText) {
  const std::vector<ParseCase> cases = {
      {{"--bogus"}, 1, usageText(1571)},
      {{"--help"}, 1, usageText(1571)},
      {{"--pid="}, 1, usageText(1571)},
      {{"--port="}, 1, usageText(1571)},
      {{"--queue-num="}, 1, usageText(1571)},
      {{"--buckets="}, 1, usageText(1571)},
      {{"--debugx"}, 1, usageText(1571)},
      {{"--buckets=100", "--bogus"}, 1, usageText(100)},
      {{"--port=0"}, 1, "Invalid port number given (0).\n" + usageText(1571)},
      {{"--port=abc"}, 1, "Invalid port number given (0).\n" + usageText(1571)},
      {{"--port=65536"}, 1, "Invalid port number given (65536).\n" + usageText(1571)},
      {{"--port=-5"}, 1, "Invalid port number given (-5).\n" + usageText(1571)},
      {{"--port=4294967296"}, 1, "Invalid port number given (0).\n" + usageText(1571)},
      {{"--port=99999999999999999999"}, 1, "Invalid port number given (-1).\n" + usageText(1571)},
      {{"--queue-num=-1"}, 1, "Invalid queue number given (-1).\n" + usageText(1571)},
      {{"--queue-num=65536"}, 1, "Invalid queue number given (65536).\n" + usageText(1571)},
      {{"--staging-limit=0"}, 1, "Invalid staging limit given (0).\n" + usageText(1571)},
      {{"--staging-limit=-1"}, 1, "Invalid staging limit given (-1).\n" + usageText(1571)},
      {{"--staging-limit=1048577"}, 1, "Invalid staging limit given (1048577).\n" + usageText(1571)},
      {{"--refused-table=-1"}, 1, "Invalid refused table size given (-1).\n" + usageText(1571)},
      {{"--refused-table=1048577"}, 1, "Invalid refused table size given (1048577).\n" + usageText(1571)},
      {{"--staging-limit="}, 1, usageText(1571)},
      // The parse ends at the first error: what follows is never looked at.
      {{"--port=0", "--copyright"}, 1, "Invalid port number given (0).\n" + usageText(1571)},
      {{"--bogus", "--copyright"}, 1, usageText(1571)},
      {{"--socket="}, 1, usageText(1571)},
      {{"--socket-group=0"}, 1, "--socket-group needs --socket.\n" + usageText(1571)},
      {{"--socket=/x", "--socket-group=no-such-group-here"}, 1,
       "Unknown socket group given (no-such-group-here).\n"},
      {{"--port-readonly=1"}, 1, usageText(1571)},
      {{"--etcd="}, 1, usageText(1571)},
      {{"--etcd=127.0.0.1:2379"}, 1,
       "Invalid etcd endpoint given (use http://host:port or https://host:port).\n" + usageText(1571)},
      {{"--etcd=http://a:2379,ftp://b"}, 1,
       "Invalid etcd endpoint given (use http://host:port or https://host:port).\n" + usageText(1571)},
      {{"--etcd-prefix=/x/"}, 1, "The --etcd-* options need --etcd.\n" + usageText(1571)},
      {{"--etcd-user=gate"}, 1, "The --etcd-* options need --etcd.\n" + usageText(1571)},
      {{"--etcd=http://a:2379", "--etcd-cert=/c"}, 1, "--etcd-cert and --etcd-key go together.\n" + usageText(1571)},
      {{"--etcd=http://a:2379", "--etcd-user=gate"}, 1,
       "--etcd-user needs --etcd-password-file.\n" + usageText(1571)},
      // The password has no option of its own: it never shows in ps.
      {{"--etcd=http://a:2379", "--etcd-password=secret"}, 1, usageText(1571)},
  };
  for (const auto& c : cases) {
    Result r = runLorv(c.args, true);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(CommandLineTest, CopyrightShowsBannerAndNoticeAndExitsZero) {
  for (auto args : {std::vector<std::string>{"--copyright"}, std::vector<std::string>{"--debug", "--copyright", "--bogus"}}) {
    Result r = runLorv(args, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, StartsWith(kBanner));
    EXPECT_THAT(r.err, HasSubstr("Copyright (C)"));
    EXPECT_THAT(r.err, HasSubstr("GNU General Public License"));
    EXPECT_THAT(r.err, HasSubstr("version 2 of the License, or (at your\noption) any later version"));
  }
}

TEST(CommandLineTest, AcceptedArgumentsReachTheRootCheck) {
  // Each of these parses cleanly, so an unprivileged user gets the root
  // message and nothing else, on standard error even with --daemon.
  const std::vector<std::vector<std::string>> accepted = {
      {},
      {"--port=65535"},
      {"--port=1"},
      {"--port=80x"},
      {"--port=4294967297"},
      {"--port= 42"},
      {"--queue-num=0"},
      {"--queue-num=65535"},
      {"--buckets=abc"},
      {"--buckets=-7"},
      {"--reverse", "--debug", "--pid=/tmp/x"},
      {"--daemon"},
      {"--refused-table=0"},
      {"--refused-table=1048576"},
      {"--etcd=http://10.0.0.1:2379,https://[fd00::1]:2379", "--etcd-prefix=/site/a/", "--etcd-cacert=/ca",
       "--etcd-cert=/c", "--etcd-key=/k", "--etcd-user=gate", "--etcd-password-file=/p"},
  };
  for (const auto& args : accepted) {
    Result r = runLorv(args, true);
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_THAT(r.err, ::testing::MatchesRegex(R"(^[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} lorv\[[0-9]+\]: lorv must be run as root
$)")) << label;
  }
}

// stat follows links, so a dangling link counts as missing, as does a path that cannot be examined
// for some other reason.
bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, which the daemon mode test uses to mean
// that the pid file is not written yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a fresh directory and removes it with its contents. Declare it before the daemon that uses
// it: locals are destroyed in reverse order, so the daemon goes first and the directory after it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lorv-pid-XXXXXX";
    m_path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + m_path).c_str()); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

TEST(DaemonLifeTest, EachTerminationSignalShutsDownInOrderAndExitsZero) {
  LORV_REQUIRE_ROOT();
  const std::vector<std::pair<int, std::string>> signals = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}};
  for (const auto& [sig, name] : signals) {
    TempDir dir;
    // --pid is given a directory here, and the daemon then creates lorv.pid inside it.
    NetnsDaemon d({"--pid=" + dir.path()});
    std::string pidPath = dir.path() + "/lorv.pid";
    ASSERT_TRUE(d.waitForLog("lorv ready")) << d.log();
    ASSERT_EQ(readFile(pidPath), std::to_string(d.pid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat(pidPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Taken before the signal is sent, so that the lower bound of 900 ms below covers the whole
    // pause between the log line and the exit.
    auto start = std::chrono::steady_clock::now();
    kill(d.pid(), sig);
    ASSERT_TRUE(d.waitForLog("Some service has stopped. Exiting..."));
    EXPECT_TRUE(fileExists(pidPath)) << "the pid file goes only after the pause";
    // The signal has already been sent above. Signal 0 delivers nothing under kill(), so the
    // status is that of the shutdown already under way.
    int status = d.stopWith(0, 10);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0) << name;
    EXPECT_FALSE(fileExists(pidPath));
    EXPECT_GE(took, std::chrono::milliseconds(900));
    std::string log = d.log();
    size_t sigLine = log.find("Received a signal (" + name + ").. shutting down.");
    size_t stopLine = log.find("Some service has stopped. Exiting...");
    ASSERT_NE(sigLine, std::string::npos) << log;
    EXPECT_LT(sigLine, stopLine);
    // The search starts at the stop line, so a part that reported its end too early is not found
    // and the test fails.
    EXPECT_NE(log.find("SocketServer stopped", stopLine), std::string::npos);
    EXPECT_NE(log.find("DHCPWatcher stopped", stopLine), std::string::npos);
  }
}

TEST(DaemonLifeTest, StartsWithDefaultsAndLogsBannerAndReady) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon d({"--debug"});
  ASSERT_TRUE(d.waitForPort(5341)) << d.log();
  ControlConn c(5341);
  // The bucket option is a minimum: the default of 1571 gives a table of 3079. at() throws on a
  // reply that is too short, which fails the test instead of reading past the end.
  EXPECT_EQ(c.command("stats 6").at(2), "  Number of buckets: 3079");
  std::string log = d.log();
  EXPECT_THAT(log, HasSubstr("]: lorv: v2.3, Mon Feb 27 11:23:33 MST 2012\n"));
  EXPECT_THAT(log, HasSubstr("]: lorv started in foreground mode with debugging output enabled\n"));
  EXPECT_THAT(log, HasSubstr("]: lorv ready\n"));
}

// 4294967297 is 2^32 + 1, which leaves port 1, and 80x is read up to the x. The root check test
// only shows that these are accepted; here the daemon must really listen on the resulting port.
TEST(DaemonLifeTest, PortNumbersKeepTheirLowThirtyTwoBits) {
  LORV_REQUIRE_ROOT();
  for (auto [arg, port] : {std::pair<std::string, int>{"--port=4294967297", 1}, {"--port=80x", 80}}) {
    NetnsDaemon d({arg});
    EXPECT_TRUE(d.waitForPort(port)) << arg << "\n" << d.log();
  }
}

// The two paths fail differently: the first has no parent directory, while the second goes through
// /etc/hostname, a regular file. Neither is fatal, so the daemon must still become ready and later
// exit with 0.
TEST(DaemonLifeTest, UnusablePidPathsAreLoggedAndTheDaemonRuns) {
  LORV_REQUIRE_ROOT();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/no/such/dir/x", "Could not write pid file '/no/such/dir/x': No such file or directory"},
      {"/etc/hostname/x", "path given to --pid arg (/etc/hostname/x) is bad: Not a directory"},
  };
  for (const auto& [path, line] : cases) {
    NetnsDaemon d({"--pid=" + path});
    ASSERT_TRUE(d.waitForLog("lorv ready")) << d.log();
    EXPECT_THAT(d.log(), HasSubstr(line));
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stopWith(SIGTERM), 0);
  }
}

// The pid path may lie in a directory others can write: whatever they put
// there is neither followed nor truncated, and an old pid file of ours is
// rewritten whole, with the mode operators expect.
TEST(DaemonLifeTest, PidFileNeverFollowsALinkNorTruncatesWhatItDidNotOpen) {
  LORV_REQUIRE_ROOT();
  TempDir dir;
  const std::string victim = dir.path() + "/victim";
  const std::string link = dir.path() + "/link.pid";
  const std::string fifo = dir.path() + "/fifo.pid";
  const std::string old = dir.path() + "/old.pid";
  // The temporary stream is flushed and closed at the end of the statement, so the contents are on
  // file before a daemon looks at them.
  std::ofstream(victim) << "precious contents\n";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // Nobody reads from this fifo. A blocking open for writing would hang the start; a non-blocking
  // one fails with ENXIO, the "No such device or address" expected below.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nineteen digits are longer than any pid, so digits left over from a file that was not
  // shortened would show in the comparison.
  std::ofstream(old) << "1234567890123456789\n";
  // Starting from 0600 proves that the final 0644 is set by the daemon and not merely kept from
  // the old file.
  ASSERT_EQ(chmod(old.c_str(), 0600), 0);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {link, "Could not write pid file '" + link + "': Too many levels of symbolic links"},
      {fifo, "Could not write pid file '" + fifo + "': No such device or address"},
  };
  for (const auto& [path, line] : refused) {
    NetnsDaemon d({"--pid=" + path});
    ASSERT_TRUE(d.waitForLog("lorv ready")) << d.log();
    EXPECT_THAT(d.log(), HasSubstr(line));
    EXPECT_EQ(d.stopWith(SIGTERM), 0);
    // Checked after the daemon has ended, so it covers the removal of the pid file at shutdown as
    // well as the writing at start.
    EXPECT_EQ(readFile(victim), "precious contents\n");
  }
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report on the victim.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the refused path is not removed at shutdown";

  NetnsDaemon d({"--pid=" + old});
  ASSERT_TRUE(d.waitForLog("lorv ready")) << d.log();
  EXPECT_EQ(readFile(old), std::to_string(d.pid()) + "\n");
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(d.stopWith(SIGTERM), 0);
}

TEST(DaemonLifeTest, DaemonModeDetachesOntoDevNullAndKeepsItsPidFile) {
  LORV_REQUIRE_ROOT();
  TempDir dir;
  std::string pidPath = dir.path() + "/run.pid";
  TestNetns ns;
  // run gives the status of the process started here, which exits once the daemon is detached. The
  // daemon's own pid is therefore known only from the pid file.
  int rc = ns.run(std::string(LORV_BINARY) + " --daemon --pid=" + pidPath);
  ASSERT_EQ(rc, 0) << "the parent exits 0 at once";
  std::string text;
  // Polls for up to 100 times 50 ms, about five seconds, since the parent may exit before the file
  // is written.
  for (int i = 0; i < 100 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = readFile(pidPath);
  }
  ASSERT_FALSE(text.empty());
  pid_t pid = std::stoi(text);
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {0};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink adds no terminating null, so one byte of the zeroed buffer is held back for it.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ(target, "/dev/null");
  }
  // The daemon is not a child of this test and cannot be waited for; the disappearance of its pid
  // file is the sign that it shut down.
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && fileExists(pidPath); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fileExists(pidPath));
}

// -1 wraps to 4294967295 as an unsigned 32-bit number. The count in the message is 4294967291, the
// largest prime below 2^32.
TEST(DaemonLifeTest, UnallocatableBucketCountIsReportedAndExitsOne) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon d({"--buckets=-1"});
  EXPECT_EQ(d.stopWith(0, 30), 1) << d.log();
  EXPECT_THAT(d.log(), HasSubstr("4294967291 buckets per table do not fit in memory"));
}

// Whether another process could lock the file at once, as the next lorv's
// journal does.
bool lockableAtOnce(const std::string& path) {
  // A flock lock belongs to the open file description, so this separate open conflicts with a lock
  // held through another one, even in the same process. A missing file counts as not lockable.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Closing the only descriptor also drops the lock just taken, so the probe leaves the file free.
  close(fd);
  return ok;
}

// Whichever part cannot start, the run ends with status 1 and that part's
// line, and never calls itself ready. The parts that did start are stopped:
// no socket file is left, and the state file is free for the next lorv.
TEST(DaemonLifeTest, APartThatCannotStartEndsTheRunWithStatusOne) {
  LORV_REQUIRE_ROOT();
  TempDir dir;
  const std::string notState = dir.path() + "/not-state";
  const std::string notSocket = dir.path() + "/not-socket";
  std::ofstream(notState) << "hello\n";
  std::ofstream(notSocket) << "";
  const std::string sock = dir.path() + "/lorv.sock";
  const std::string state = dir.path() + "/lorv.state";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;
  };
  // Each case names further parts besides the one that fails, so there is something to clean up.
  // The port option must come first in its case, because the loop looks only at args[0] when
  // deciding whether to add --port=5400.
  const std::vector<Case> cases = {
      {"queue in use", {"--queue-num=7", "--socket=" + sock, "--state=" + state},
       "PacketQueue Exception: error occured in method PacketQueue: Could not create NFQ queue"},
      {"port in use", {"--port=5399", "--state=" + state},
       "SocketServer failed to initialize: Socket::bind(): Address already in use"},
      {"control socket unusable", {"--socket=" + notSocket, "--state=" + state},
       "Control socket path '" + notSocket + "' exists and is not a socket"},
      {"state file refused", {"--state=" + notState, "--socket=" + sock},
       "StateJournal: " + notState + " is not a lorv state file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNetns ns;  // joined by this thread: what it holds, it holds in there
    HashManager list(11);
    // Queue 7 is held in every round, but only the case with --queue-num=7 asks for it. The list
    // is declared first because the watcher refers to it and must be destroyed before it.
    DHCPWatcher queueHolder(list, 7, false);
    ASSERT_TRUE(queueHolder.start());
    // Close-on-exec keeps this socket out of the lorv started below, so the port is held by the
    // test alone.
    int portHolder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(portHolder, 0);
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_port = htons(5399);
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(portHolder, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
    // A listening socket keeps its address taken on Linux even against a bind with SO_REUSEADDR,
    // which a merely bound one may not.
    ASSERT_EQ(listen(portHolder, 1), 0);

    const std::string logPath = dir.path() + "/run.log";
    // A lorv that hangs is killed after 30 seconds, and the status is then not 1, so a hang cannot
    // pass for a refused start.
    std::string cmd = "exec timeout -s KILL 30 " + std::string(LORV_BINARY);
    // Off the ports held here unless the case is about them.
    if (c.args[0] != "--port=5399") cmd += " --port=5400";
    for (const std::string& a : c.args) cmd += " " + a;
    // The redirection truncates the log, so each case reads only its own output. The words are not
    // quoted for the shell, so arguments added to the table must not contain blanks or special
    // characters.
    int status = ns.run(cmd + " 2>" + logPath);
    close(portHolder);
    queueHolder.stop();
    const std::string log = readFile(logPath);
    EXPECT_EQ(status, 1) << log;
    EXPECT_THAT(log, HasSubstr(c.line));
    EXPECT_THAT(log, Not(HasSubstr("lorv ready")));
    // Each server ends its own connections only, not the other's socket.
    EXPECT_THAT(log, Not(HasSubstr("SocketServer exception")));
    EXPECT_FALSE(fileExists(sock)) << "the socket file of a lorv that never ran";
    // Depending on which part fails first the state file may never have been created, and only an
    // existing one can have been left locked.
    if (fileExists(state)) {
      EXPECT_TRUE(lockableAtOnce(state)) << "the journal was left locked";
    }
  }
}

// After SIGTERM the state file holds every change that was acknowledged,
// and the next lorv can open it at once.
TEST(DaemonLifeTest, ShutdownLeavesTheJournalSyncedAndUnlocked) {
  LORV_REQUIRE_ROOT();
  TempDir dir;
  const std::string state = dir.path() + "/lorv.state";
  std::vector<std::string> want;
  {
    NetnsDaemon d({"--state=" + state});
    ASSERT_TRUE(d.waitForPort(5341)) << d.log();
    ControlConn c(5341);
    // The addresses run from 02:00:00:00:00:00 to 02:00:00:00:00:C7, which is 199.
    for (int i = 0; i < 200; ++i) {
      char mac[32];
      snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", i / 256, i % 256);
      want.push_back(mac);
      // Pipelined: the last ones are acknowledged just before the signal.
      c.sendRaw("allow " + std::string(mac) + "\n");
    }
    // The replies are read only after all requests are sent, one ok for each, so every address in
    // want has been acknowledged.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(c.readLine(), std::optional<std::string>("ok")) << i;
    // Taking the last address back puts a removal at the end of the journal as well, leaving 199
    // entries to be found.
    ASSERT_EQ(c.command("deny " + want.back()), std::vector<std::string>{"ok"});
    want.pop_back();
    EXPECT_EQ(d.stopWith(SIGTERM), 0) << d.log();
    // No request is judged once the list may no longer change, and no
    // change comes in once the journal closes.
    const std::string log = d.log();
    const size_t watcher = log.find("DHCPWatcher stopped"), server = log.find("SocketServer stopped");
    ASSERT_NE(watcher, std::string::npos) << log;
    EXPECT_LT(watcher, server) << log;
  }
  // Has to come before the journal below is opened, since that one takes the lock itself.
  ASSERT_TRUE(lockableAtOnce(state));
  HashManager list(11);
  StateJournal journal(state, list);
  // The count catches entries that should not be there, such as the denied address; the lookups
  // catch those that are missing.
  EXPECT_EQ(journal.liveEntries(), want.size());
  for (const std::string& mac : want) {
    HwAddr hw(mac);
    EXPECT_TRUE(list.lookup(hw)) << mac;
  }
}

}  // namespace

// soak_driver: the control-side load of scripts/soak. For a given time it
// keeps many control connections busy with random allow, deny, list, stats,
// clear and ping commands on addresses from a pool file, checking that every
// command gets its complete reply, while fault injectors run beside them:
// connections reset in the middle of a reply, peers that never read what
// they asked for, partial lines held open, bursts of over-long lines, and
// connections opened until the port (or the daemon's descriptors) is all but
// used up and then released. Prints one summary line of key=value pairs;
// exit status 0 when nothing went wrong, 1 otherwise, 2 for a usage error.
//
// Every thread has its own connections and random generator; they share only
// the atomic counters and the error list, which has its own mutex.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: soak_driver --pool=FILE [options]\n"
    "\n"
    "Control-protocol load and fault injection against a running lorv on\n"
    "127.0.0.1 (run it inside the daemon's network namespace).\n"
    "\n"
    "  --pool=FILE        the addresses to allow and deny: every line whose first\n"
    "                     word is a 6-byte address (others are skipped)\n"
    "  --port=N           control port (default 5341)\n"
    "  --seconds=S        how long to run (default 10)\n"
    "  --connections=N    busy control connections (default 200)\n"
    "  --think-ms=N       pause of up to N ms (on average N/2) between a busy\n"
    "                     connection's commands (default 20; 0: none)\n"
    "  --seed=N           random seed (default 1)\n"
    "  --no-exhaust       leave out the descriptor exhaustion rounds\n"
    "  --churn            busy connections send only allow and deny of pool\n"
    "                     addresses, and no faults are injected (a pure\n"
    "                     allow-list churn, as the benchmarks use it)\n"
    "  --help             this text\n"
    "\n"
    "Output, one line: commands=N replies=N errors=N reconnects=N resets=N\n"
    "never_read=N partial=N overlong=N exhaust_rounds=N exhaust_max=N evicted=N\n"
    "where exhaust_max is the most connections the daemon served at once\n"
    "during an exhaustion round (one that fills the port, or the daemon's\n"
    "descriptors, all but the last places), and evicted counts the idle\n"
    "connections the daemon closed to make room (their lines sent again).\n";

std::atomic<bool> g_stop(false);

std::atomic<uint64_t> g_commands(0), g_replies(0), g_errors(0), g_reconnects(0), g_resets(0), g_neverRead(0),
    g_partial(0), g_overlong(0), g_exhaustRounds(0), g_exhaustMax(0), g_evicted(0);

std::mutex g_errorMutex;
std::vector<std::string> g_errorTexts;

void error(const std::string& text) {
  ++g_errors;
  std::lock_guard<std::mutex> hold(g_errorMutex);
  if (g_errorTexts.size() < 20) g_errorTexts.push_back(text);
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepFor(double seconds) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

// Sleeps in short steps so that the end of the run is not delayed.
void pause(double seconds) {
  const double until = now() + seconds;
  while (!g_stop && now() < until) sleepFor(std::min(0.05, until - now()));
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t m_state;
};

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 120)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return s.size() > 120 ? out + "..." : out;
}

// One control connection: a non-blocking descriptor, owned, with its own
// buffer of received bytes; every wait has a time limit.
class Conn {
 public:
  enum Result { kLine, kTimeout, kClosed, kFailed };

  Conn() = default;
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when no connection was established within the time.
  bool open(int port, double timeout) {
    close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    if (errno != EINPROGRESS) {
      close();
      return false;
    }
    pollfd p = {m_fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, static_cast<int>(timeout * 1000)) != 1 || getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      close();
      return false;
    }
    return true;
  }

  bool isOpen() const { return m_fd >= 0; }

  bool send(const std::string& bytes, double timeout) {
    const double until = now() + timeout;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p = {m_fd, POLLOUT, 0};
      int left = static_cast<int>((until - now()) * 1000);
      if (left <= 0 || poll(&p, 1, left) < 0) return false;
    }
    return true;
  }

  Result readLine(std::string& line, double timeout) {
    const double until = now() + timeout;
    for (;;) {
      size_t nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return kLine;
      }
      char chunk[65536];
      ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        m_buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return kClosed;
      if (errno != EAGAIN && errno != EINTR) return kFailed;
      pollfd p = {m_fd, POLLIN, 0};
      int left = static_cast<int>((until - now()) * 1000);
      if (left <= 0) return kTimeout;
      poll(&p, 1, left);
    }
  }

  // Waits until any byte has arrived.
  bool waitForData(double timeout) {
    if (!m_buf.empty()) return true;
    pollfd p = {m_fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout * 1000)) == 1;
  }

  // Closes with a reset instead of an orderly end, discarding anything
  // unread or unsent.
  void reset() {
    if (m_fd < 0) return;
    linger lg = {1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
  }

  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_buf.clear();
  }

 private:
  int m_fd = -1;
  std::string m_buf;
};

const double kReplyTimeout = 30;
const double kConnectTimeout = 5;

bool startsWith(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

bool isTerminator(const std::string& line) {
  return line == "ok" || startsWith(line, "error in command '") || startsWith(line, "Invalid argument: ");
}

// A listing line: an address or prefix text, padding to column 18 (at
// least one space), then the tag.
bool isListLine(const std::string& line) {
  size_t i = 0;
  int groups = 0;
  while (i + 1 < line.size() && isxdigit(static_cast<unsigned char>(line[i])) &&
         isxdigit(static_cast<unsigned char>(line[i + 1]))) {
    ++groups;
    i += 2;
    if (i < line.size() && line[i] == ':') ++i;
    else break;
  }
  return groups >= 1 && groups <= 6 && i < line.size() && line[i] == ' ' && line.size() >= 18;
}

struct Command {
  enum Kind { kOk, kList, kStats, kExact };
  std::string line;
  Kind kind;
  std::string expected;  // the one reply line for kExact
};

// Reads one command's reply and checks it; false (and an error) when it is
// missing, incomplete or wrong. With evicted given, a connection that the
// daemon closed before any byte of the reply came is no error: with every
// place taken the daemon closes the connection idle longest, and a line
// that arrives as it does so is never run. *evicted says so then.
bool readReply(Conn& conn, const Command& cmd, const char* who, bool* evicted = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    std::string line;
    Conn::Result r = conn.readLine(line, kReplyTimeout);
    if (r != Conn::kLine && r != Conn::kTimeout && lines.empty() && evicted != nullptr) {
      *evicted = true;
      return false;
    }
    if (r != Conn::kLine) {
      error(std::string(who) + ": no complete reply to '" + printable(cmd.line) + "' (" +
            (r == Conn::kTimeout ? "time-out" : r == Conn::kClosed ? "closed" : "read error") + ")");
      return false;
    }
    lines.push_back(line);
    if (isTerminator(line)) break;
  }
  ++g_replies;
  const std::string& last = lines.back();
  bool good = true;
  switch (cmd.kind) {
    case Command::kOk:
      good = lines.size() == 1 && last == "ok";
      break;
    case Command::kList:
      good = last == "ok";
      for (size_t i = 0; good && i + 1 < lines.size(); ++i) good = isListLine(lines[i]);
      break;
    case Command::kStats:
      good = last == "ok" && lines.size() > 1 && startsWith(lines[0], "*** MAC Hash Statistics, MAC size: ");
      break;
    case Command::kExact:
      good = lines.size() == 1 && last == cmd.expected;
      break;
  }
  if (!good) error(std::string(who) + ": wrong reply to '" + printable(cmd.line) + "': '" + printable(last) + "'");
  return good;
}

struct Pool {
  std::vector<std::string> addrs;
  std::vector<std::string> prefixes;  // 5-byte prefixes of the pool
};

Command randomCommand(Rng& rng, const Pool& pool, bool churn) {
  const std::string& addr = pool.addrs[rng.below(pool.addrs.size())];
  if (churn) {
    if (rng.below(2) == 0) return {"allow " + addr + " churn-" + std::to_string(rng.below(100)), Command::kOk, ""};
    return {"deny " + addr, Command::kOk, ""};
  }
  size_t r = rng.below(1000);
  auto size = [&]() { return rng.below(3) == 0 ? std::string() : " " + std::to_string(1 + rng.below(6)); };
  if (r < 350) {
    std::string target = rng.below(20) == 0 ? pool.prefixes[rng.below(pool.prefixes.size())] : addr;
    std::string tag = rng.below(2) == 0 ? " soak-" + std::to_string(rng.below(100)) : std::string();
    return {"allow " + target + tag, Command::kOk, ""};
  }
  if (r < 600) return {"deny " + addr, Command::kOk, ""};
  if (r < 750) return {"list" + size(), Command::kList, ""};
  if (r < 880) return {"stats" + size(), Command::kStats, ""};
  // Rare, so that listings have some length.
  if (r < 882) return {"clear", Command::kOk, ""};
  if (r < 950) return {"ping", Command::kOk, ""};
  return {"allow zz:" + addr, Command::kExact,
          "error in command 'allow zz:" + addr + "': ascii hardware address contains invalid characters"};
}

bool connectRetrying(Conn& conn, int port) {
  while (!g_stop) {
    if (conn.open(port, kConnectTimeout)) return true;
    pause(0.05);
  }
  return false;
}

// A connection the daemon has taken on, for the threads that count replies.
// While its descriptors are used up the kernel completes connections it
// cannot hand to the daemon, and those may wait for many seconds of
// retransmissions before it can; a command sent on one has not reached the
// daemon. So a new connection counts as served once an uncounted ping on it
// is answered, and is replaced when that takes too long.
bool connectServed(Conn& conn, int port) {
  while (connectRetrying(conn, port)) {
    std::string line;
    if (conn.send("ping\n", kConnectTimeout) && conn.readLine(line, kConnectTimeout) == Conn::kLine) {
      if (line == "ok") return true;
      error("connect: ping answered '" + printable(line) + "'");
    }
    conn.close();
  }
  return false;
}

// A busy connection: commands one at a time or several in one write, each
// reply read and checked before the next batch; a new connection now and
// then.
void worker(int port, const Pool& pool, int thinkMs, bool churn, uint64_t seed) {
  Rng rng(seed);
  Conn conn;
  size_t sinceConnect = 0;
  while (!g_stop) {
    if (!conn.isOpen() || sinceConnect > 50 + rng.below(100)) {
      if (conn.isOpen()) ++g_reconnects;
      if (!connectServed(conn, port)) return;
      sinceConnect = 0;
    }
    std::vector<Command> batch;
    size_t n = rng.below(4) == 0 ? 2 + rng.below(4) : 1;
    std::string bytes;
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(randomCommand(rng, pool, churn));
      bytes += batch.back().line + (rng.below(10) == 0 ? "\r\n" : "\n");
    }
    if (!conn.send(bytes, kReplyTimeout)) {
      error("worker: cannot send '" + printable(batch[0].line) + "'");
      conn.close();
      continue;
    }
    g_commands += n;
    sinceConnect += n;
    for (size_t i = 0; i < batch.size(); ++i) {
      // Only the batch's first reply can be lost to an eviction: once a
      // line has been answered the connection is no longer idle.
      bool evicted = false;
      if (!readReply(conn, batch[i], "worker", i == 0 ? &evicted : nullptr)) {
        if (evicted) {
          ++g_evicted;
          g_commands -= n;  // none of them ran; sent again on a new connection
        }
        conn.close();
        break;
      }
    }
    if (thinkMs > 0) pause(0.001 * thinkMs * rng.unit());
  }
}

// Asks for long replies and resets the connection as soon as they start.
void resetter(int port, uint64_t seed) {
  Rng rng(seed);
  while (!g_stop) {
    Conn conn;
    if (!connectRetrying(conn, port)) return;
    static const char* const kAsks[] = {"list\n", "help\nlist\nstats\n", "stats\nlist\n"};
    if (conn.send(kAsks[rng.below(3)], 5) && conn.waitForData(5)) ++g_resets;
    conn.reset();
    pause(0.01 + 0.02 * rng.unit());
  }
}

// Peers that ask for long listings and never read them, held a while and
// then closed (half of them with a reset).
void neverReader(int port, uint64_t seed) {
  Rng rng(seed);
  while (!g_stop) {
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 4 && !g_stop; ++i) {
      std::unique_ptr<Conn> conn(new Conn());
      if (!connectRetrying(*conn, port)) break;
      // Far more reply than the socket buffers hold.
      std::string asks;
      for (int k = 0; k < 2000; ++k) asks += k % 2 == 0 ? "help\n" : "list\n";
      conn->send(asks, 1);  // what does not fit stays unsent: the peer is stuck
      held.push_back(std::move(conn));
      ++g_neverRead;
    }
    pause(1 + 2 * rng.unit());
    for (auto& c : held) {
      if (rng.below(2) == 0) c->reset();
      else c->close();
    }
  }
}

// Partial lines held open, then either completed (and answered) or
// abandoned by closing.
void partialLiner(int port, const Pool& pool, uint64_t seed) {
  Rng rng(seed);
  while (!g_stop) {
    Conn conn;
    if (!connectServed(conn, port)) return;
    const std::string& addr = pool.addrs[rng.below(pool.addrs.size())];
    const size_t cut = 1 + rng.below(addr.size() + 6);
    const std::string line = "allow " + addr;
    if (!conn.send(line.substr(0, cut), 5)) continue;
    ++g_partial;
    pause(0.5 + rng.unit());
    if (g_stop || rng.below(2) == 0) continue;  // closed with the line incomplete
    if (!conn.send(line.substr(cut) + "\n", 5)) {
      error("partial: cannot complete '" + line + "'");
      continue;
    }
    ++g_commands;
    // Waiting for the rest of its line, the connection was idle: it may
    // have been closed to make room, and then the line never ran.
    bool evicted = false;
    if (!readReply(conn, {line, Command::kOk, ""}, "partial", &evicted) && evicted) {
      ++g_evicted;
      --g_commands;
    }
  }
}

// Bursts of lines longer than the 1024-byte limit: each loses its first
// 1024-byte pieces unanswered and what is left of it is answered as a line
// of its own, before the ping that follows.
void overlong(int port, uint64_t seed) {
  Rng rng(seed);
  while (!g_stop) {
    Conn conn;
    if (!connectServed(conn, port)) return;
    std::string burst;
    std::vector<Command> expected;
    for (int i = 0; i < 3; ++i) {
      size_t len = rng.below(3) == 0 ? 1024 * (1 + rng.below(4)) : 1025 + rng.below(5000);
      burst += std::string(len, 'x') + "\n";
      if (len % 1024 != 0) {
        std::string rest(len % 1024, 'x');
        expected.push_back({rest, Command::kExact, "error in command '" + rest + "': syntax error"});
      }
    }
    burst += "ping\n";
    expected.push_back({"ping", Command::kOk, ""});
    if (!conn.send(burst, 10)) {
      error("overlong: cannot send the burst");
      continue;
    }
    ++g_overlong;
    g_commands += expected.size();
    // The over-long pieces get no reply, so until the first one the
    // connection may look idle and be closed to make room.
    for (size_t i = 0; i < expected.size(); ++i) {
      bool evicted = false;
      if (!readReply(conn, expected[i], "overlong", i == 0 ? &evicted : nullptr)) {
        if (evicted) {
          ++g_evicted;
          g_commands -= expected.size();
        }
        break;
      }
    }
    pause(0.05 + 0.1 * rng.unit());
  }
}

// The most TCP control connections the daemon keeps open; a newcomer beyond
// them takes the place of the one idle longest.
const int kPortPlaces = 256;
// Places left to the fault threads' connections and to connections that
// have closed but not yet given their place back: on a loaded machine the
// busy connections' reconnections leave dozens of those at times.
const int kPlacesSpared = 40;

// Opens connections until the port is all but full (or the daemon, short of
// descriptors, stops serving new ones), holds them briefly, releases them
// all and checks that it serves again. It leaves the busy connections and
// the other fault threads their places: beyond the port's places each
// newcomer would close the connection idle longest, which may be another
// thread's between two of its commands, or a partial line held open.
void exhauster(int port, size_t places, uint64_t seed) {
  Rng rng(seed);
  while (!g_stop) {
    std::vector<std::unique_ptr<Conn>> held;
    uint64_t served = 0;
    int unserved = 0;
    while (!g_stop && unserved < 3 && held.size() < places) {
      std::unique_ptr<Conn> conn(new Conn());
      std::string line;
      if (conn->open(port, 0.5) && conn->send("ping\n", 1) && conn->readLine(line, 0.3) == Conn::kLine) {
        if (line != "ok") error("exhaust: ping answered '" + printable(line) + "'");
        ++served;
        unserved = 0;
      } else {
        ++unserved;
      }
      held.push_back(std::move(conn));
    }
    if (g_stop) break;
    uint64_t max = g_exhaustMax.load();
    while (served > max && !g_exhaustMax.compare_exchange_weak(max, served)) {
    }
    pause(0.5);
    held.clear();
    // Serving again once descriptors are free.
    const double until = now() + 15;
    bool back = false;
    while (!back && now() < until) {
      Conn conn;
      std::string line;
      back = conn.open(port, 2) && conn.send("ping\n", 2) && conn.readLine(line, 2) == Conn::kLine && line == "ok";
      if (!back) sleepFor(0.1);
    }
    if (!back) error("exhaust: the daemon does not serve again after the connections were released");
    ++g_exhaustRounds;
    pause(3 + 2 * rng.unit());
  }
}

bool readPool(const std::string& path, Pool& pool) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string word = line.substr(0, line.find_first_of(" \t\r"));
    if (word.size() != 17) continue;
    pool.addrs.push_back(word);
    std::string prefix = word.substr(0, 14);
    if (pool.prefixes.empty() || pool.prefixes.back() != prefix) pool.prefixes.push_back(prefix);
  }
  return !pool.addrs.empty();
}

bool valueOf(const char* arg, const char* name, std::string& value) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

int usageError(const std::string& why) {
  fprintf(stderr, "soak_driver: %s (see --help)\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string poolPath, v;
  int port = 5341, connections = 200, thinkMs = 20;
  double seconds = 10;
  uint64_t seed = 1;
  bool exhaust = true, churn = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (strcmp(argv[i], "--no-exhaust") == 0) {
      exhaust = false;
    } else if (strcmp(argv[i], "--churn") == 0) {
      churn = true;
    } else if (valueOf(argv[i], "--pool", v)) {
      poolPath = v;
    } else if (valueOf(argv[i], "--port", v)) {
      port = atoi(v.c_str());
    } else if (valueOf(argv[i], "--seconds", v)) {
      seconds = atof(v.c_str());
    } else if (valueOf(argv[i], "--connections", v)) {
      connections = atoi(v.c_str());
    } else if (valueOf(argv[i], "--think-ms", v)) {
      thinkMs = atoi(v.c_str());
    } else if (valueOf(argv[i], "--seed", v)) {
      seed = strtoull(v.c_str(), nullptr, 10);
    } else {
      return usageError(std::string("unknown argument '") + argv[i] + "'");
    }
  }
  if (port < 1 || port > 65535) return usageError("bad --port");
  if (seconds <= 0) return usageError("bad --seconds");
  if (connections < 1) return usageError("bad --connections");
  if (thinkMs < 0) return usageError("bad --think-ms");
  Pool pool;
  if (!readPool(poolPath, pool)) return usageError("no 6-byte addresses in --pool file '" + poolPath + "'");

  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back(worker, port, std::cref(pool), thinkMs, churn, seed * 1000 + i);
  if (!churn) {
    threads.emplace_back(resetter, port, seed + 1);
    threads.emplace_back(neverReader, port, seed + 2);
    threads.emplace_back(partialLiner, port, std::cref(pool), seed + 3);
    threads.emplace_back(partialLiner, port, std::cref(pool), seed + 4);
    threads.emplace_back(overlong, port, seed + 5);
    if (exhaust) {
      const int places = std::max(0, kPortPlaces - connections - kPlacesSpared);
      threads.emplace_back(exhauster, port, static_cast<size_t>(places), seed + 6);
    }
  }

  sleepFor(seconds);
  g_stop = true;
  for (std::thread& t : threads) t.join();

  printf("commands=%llu replies=%llu errors=%llu reconnects=%llu resets=%llu never_read=%llu partial=%llu "
         "overlong=%llu exhaust_rounds=%llu exhaust_max=%llu evicted=%llu\n",
         (unsigned long long)g_commands, (unsigned long long)g_replies, (unsigned long long)g_errors,
         (unsigned long long)g_reconnects, (unsigned long long)g_resets, (unsigned long long)g_neverRead,
         (unsigned long long)g_partial, (unsigned long long)g_overlong, (unsigned long long)g_exhaustRounds,
         (unsigned long long)g_exhaustMax, (unsigned long long)g_evicted);
  for (const std::string& e : g_errorTexts) fprintf(stderr, "soak_driver: %s\n", e.c_str());
  if (g_errors > 0 || g_commands != g_replies) {
    if (g_commands != g_replies) fprintf(stderr, "soak_driver: %llu commands without a reply\n",
                                         (unsigned long long)(g_commands - g_replies));
    return 1;
  }
  return 0;
}

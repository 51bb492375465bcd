// commit_cost: what a small transaction costs on a running daemon, seen
// from its control port with plain sockets (no lorv code).
//
//   commit_cost --port=P --samples=N
//     N times, on one connection: a plain `allow A` (the time to its "ok"),
//     then `begin`, `allow B`, `commit` one line at a time (the time of the
//     `commit` line, and of the whole transaction); A and B new addresses
//     each time. Prints "allow_us=MEDIAN commit_us=MEDIAN txn_us=MEDIAN"
//     with p90 values too. Then, as baselines in the same process, a plain
//     std::unordered_map of --entries=E keys: the time of one insert into it
//     and of one copy of it (what a commit that copies its table costs at
//     the least): "map_insert_ns=... map_copy_us=...".
//
//   commit_cost --port=P --committers=C --seconds=S [--allows]
//     C connections, each looping one-entry transactions (or, with --allows,
//     plain allows) for S seconds; prints "commits_per_s=..." (or
//     "allows_per_s=...") and the median and p99 of one transaction's time.
//
// Addresses are 0e:XX:XX:XX:XX:XX from a counter per connection, clear of
// the lists the benchmarks load (02:... and 06:...). Every reply must be
// "ok"; anything else ends the program with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "measuring.h"

namespace {

class Conn {
 public:
  explicit Conn(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) die("socket failed");
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("cannot connect");
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { close(m_fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one line and waits for its "ok".
  void command(const std::string& line) {
    const std::string out = line + "\n";
    if (send(m_fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) die("send failed");
    std::string reply = readLine();
    if (reply != "ok") die("'" + line + "' got '" + reply + "'");
  }

 private:
  std::string readLine() {
    for (;;) {
      const size_t nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return line;
      }
      char chunk[512];
      const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) die("connection ended");
      m_buf.append(chunk, static_cast<size_t>(n));
    }
  }
  int m_fd;
  std::string m_buf;
};

std::string address(unsigned conn, unsigned n) {
  char text[32];
  snprintf(text, sizeof text, "0e:%02x:%02x:%02x:%02x:%02x", conn & 0xff, (n >> 24) & 0xff, (n >> 16) & 0xff,
           (n >> 8) & 0xff, n & 0xff);
  return text;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

long option(int argc, char** argv, const char* name, long dflt) {
  const size_t n = strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return atol(argv[i] + n + 1);
  }
  return dflt;
}

bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = static_cast<int>(option(argc, argv, "--port", 5341));
  const long committers = option(argc, argv, "--committers", 0);
  // Keeps the addresses of repeated runs apart.
  const unsigned salt = static_cast<unsigned>(option(argc, argv, "--salt", 0));

  if (committers == 0) {
    const long samples = option(argc, argv, "--samples", 200);
    const long entries = option(argc, argv, "--entries", 0);
    Conn c(port);
    std::vector<double> allow, commit, txn;
    for (long i = 0; i < samples; ++i) {
      const unsigned n = salt * 1000000u + static_cast<unsigned>(2 * i);
      double t0 = nowUs();
      c.command("allow " + address(0, n));
      allow.push_back(nowUs() - t0);
      t0 = nowUs();
      c.command("begin");
      c.command("allow " + address(0, n + 1));
      const double t1 = nowUs();
      c.command("commit");
      const double t2 = nowUs();
      commit.push_back(t2 - t1);
      txn.push_back(t2 - t0);
    }
    printf("allow_us=%.1f commit_us=%.1f txn_us=%.1f allow_p90_us=%.1f commit_p90_us=%.1f\n", quantile(allow, 0.5),
           quantile(commit, 0.5), quantile(txn, 0.5), quantile(allow, 0.9), quantile(commit, 0.9));
    if (entries > 0) {
      // Baselines: one insert into a plain map of as many keys, and a copy of it.
      std::unordered_map<uint64_t, int> map;
      map.reserve(static_cast<size_t>(entries));
      for (long i = 0; i < entries; ++i) map[0x020000000000ULL + static_cast<uint64_t>(i)] = 1;
      std::vector<double> insert, copy;
      for (int i = 0; i < 50; ++i) {
        const double t0 = nowUs();
        map[0x0e0000000000ULL + static_cast<uint64_t>(i)] = 1;
        insert.push_back(nowUs() - t0);
      }
      for (int i = 0; i < 3; ++i) {
        const double t0 = nowUs();
        std::unordered_map<uint64_t, int> copied(map);
        copy.push_back(nowUs() - t0);
        if (copied.size() != map.size()) die("a copy of the map lost keys");
      }
      printf("map_insert_ns=%.0f map_copy_us=%.1f\n", quantile(insert, 0.5) * 1000, quantile(copy, 0.5));
    }
    return 0;
  }

  const double seconds = static_cast<double>(option(argc, argv, "--seconds", 3));
  const bool allows = flag(argc, argv, "--allows");
  std::atomic<long> done{0};
  std::vector<std::vector<double>> times(static_cast<size_t>(committers));
  std::vector<std::thread> threads;
  const double end = nowUs() + seconds * 1e6;
  for (long k = 0; k < committers; ++k) {
    threads.emplace_back([&, k] {
      Conn c(port);
      const unsigned conn = static_cast<unsigned>(k + 1) + 16 * salt;
      for (unsigned n = 0; nowUs() < end; ++n) {
        const double t0 = nowUs();
        if (allows) {
          c.command("allow " + address(conn, n));
        } else {
          c.command("begin");
          c.command("allow " + address(conn, n));
          c.command("commit");
        }
        times[static_cast<size_t>(k)].push_back(nowUs() - t0);
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
  printf("%s=%.1f median_us=%.1f p99_us=%.1f\n", allows ? "allows_per_s" : "commits_per_s", done.load() / seconds,
         quantile(all, 0.5), quantile(all, 0.99));
  return 0;
}

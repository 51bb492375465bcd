// state_driver: drives allow/deny changes into a running lorv as fast as
// pipelining allows and keeps account of what the daemon acknowledged, so
// that a crash test can check the list after a restart against it. It uses
// no daemon code: it sees lorv from the outside, as a client does.
//
//   state_driver churn --port=P --conns=C --ops=N --addrs=K [--seed=S]
//                [--window=W] [--shared] [--load] [--log=DIR] [--probe]
//                [--first-conn=F]
//     C connections, each sending N changes over its own K addresses (all
//     over the same K with --shared; connections are numbered from F, so
//     that two drivers can share a log): random allow (tag "c<conn>n<index>") and
//     deny, or with --load only allows of fresh addresses. With --log each
//     connection writes DIR/conn<c>.plan (its changes, one per line) and
//     DIR/conn<c>.count ("sent acked": changes handed to the kernel and
//     changes answered "ok"), also when the daemon dies under it. --probe
//     adds a connection that makes one change at a time and reports the
//     longest wait for its "ok". Prints one summary line.
//   state_driver verify --log=DIR < list-output
//     Checks the daemon's list after a restart: every acknowledged change
//     is there (or overridden by a later change that was sent), nothing
//     that was never sent is. Exit status 1 with the reasons otherwise.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Args {
  std::string mode;
  int port = 5341;
  int conns = 1;
  long ops = 1000;
  long addrs = 1000;
  unsigned seed = 1;
  int window = 4096;
  int firstConn = 0;  // connection numbers (and log names) start here
  bool shared = false;
  bool load = false;
  bool probe = false;
  std::string log;
};

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string address(int conn, long i, bool shared) {
  char buf[32];
  // 02: a locally administered unicast address, never a broadcast one.
  snprintf(buf, sizeof buf, "02:%02X:%02X:%02X:%02X:%02X", shared ? 0 : (conn & 0xff),
           static_cast<unsigned>((i >> 24) & 0xff), static_cast<unsigned>((i >> 16) & 0xff),
           static_cast<unsigned>((i >> 8) & 0xff), static_cast<unsigned>(i & 0xff));
  return buf;
}

std::vector<std::string> makePlan(const Args& a, int conn) {
  std::mt19937_64 rng(a.seed * 1000003u + static_cast<unsigned>(conn));
  std::vector<std::string> plan;
  plan.reserve(static_cast<size_t>(a.ops));
  for (long i = 0; i < a.ops; ++i) {
    if (a.load) {
      plan.push_back("allow " + address(conn, i, a.shared) + " n" + std::to_string(i));
      continue;
    }
    std::string addr = address(conn, static_cast<long>(rng() % static_cast<uint64_t>(a.addrs)), a.shared);
    if (rng() % 2 == 0) {
      plan.push_back("allow " + addr + " c" + std::to_string(conn) + "n" + std::to_string(i));
    } else {
      plan.push_back("deny " + addr);
    }
  }
  return plan;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Outcome {
  long sent = 0;
  long acked = 0;
  long errors = 0;
  std::string firstError;
};

// Sends plan pipelined with at most window changes unanswered; stops at the
// end of the plan or when the daemon goes away.
Outcome runPlan(int fd, const std::vector<std::string>& plan, int window) {
  Outcome o;
  std::string out, in;
  size_t next = 0;  // plan index of the next line to queue
  size_t outPos = 0;
  std::vector<size_t> lineEnds;  // cumulative end offsets of queued lines in out
  size_t queuedLines = 0, sentLines = 0;
  char buf[1 << 16];
  while (static_cast<size_t>(o.acked + o.errors) < plan.size()) {
    while (next < plan.size() && static_cast<long>(next) - (o.acked + o.errors) < window && out.size() - outPos < (1 << 16)) {
      out += plan[next++];
      out += '\n';
      lineEnds.push_back(out.size());
      ++queuedLines;
    }
    struct pollfd p = {fd, static_cast<short>(POLLIN | (outPos < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0) break;
    if (p.revents & POLLOUT) {
      ssize_t w = send(fd, out.data() + outPos, out.size() - outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      if (w > 0) {
        // A line counts as sent once any of its bytes went out.
        size_t before = outPos;
        outPos += static_cast<size_t>(w);
        while (sentLines < queuedLines && (sentLines == 0 ? 0 : lineEnds[sentLines - 1]) < outPos) ++sentLines;
        (void)before;
      }
      if (outPos == out.size() && out.size() > (1 << 20)) {
        // Keep the buffer small: drop what went out.
        size_t base = out.size();
        out.clear();
        outPos = 0;
        for (size_t& e : lineEnds) e -= std::min(e, base);
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r > 0) in.append(buf, static_cast<size_t>(r));
      size_t start = 0, nl;
      while ((nl = in.find('\n', start)) != std::string::npos) {
        std::string line = in.substr(start, nl - start);
        if (line == "ok") {
          ++o.acked;
        } else {
          if (o.firstError.empty()) o.firstError = line;
          ++o.errors;
        }
        start = nl + 1;
      }
      in.erase(0, start);
    }
  }
  o.sent = static_cast<long>(sentLines);
  return o;
}

bool sendLine(int fd, const std::string& line, std::string& reply) {
  std::string l = line + "\n";
  if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return false;
  reply.clear();
  char c;
  for (;;) {
    ssize_t r = recv(fd, &c, 1, 0);
    if (r <= 0) return false;
    if (c == '\n') return true;
    reply.push_back(c);
  }
}

int churn(const Args& a) {
  std::vector<Outcome> outcomes(static_cast<size_t>(a.conns));
  std::vector<std::thread> threads;
  std::atomic<int> failedConnects{0};
  std::atomic<bool> done{false};
  double probeMax = 0;
  long probes = 0;
  double t0 = now();
  for (int k = 0; k < a.conns; ++k) {
    threads.emplace_back([&, k] {
      const int c = a.firstConn + k;
      std::vector<std::string> plan = makePlan(a, c);
      if (!a.log.empty()) {
        std::ofstream f(a.log + "/conn" + std::to_string(c) + ".plan");
        for (const std::string& l : plan) f << l << '\n';
      }
      int fd = connectTo(a.port);
      if (fd < 0) {
        ++failedConnects;
      } else {
        outcomes[static_cast<size_t>(k)] = runPlan(fd, plan, a.window);
        close(fd);
      }
      if (!a.log.empty()) {
        std::ofstream f(a.log + "/conn" + std::to_string(c) + ".count");
        f << outcomes[static_cast<size_t>(k)].sent << ' ' << outcomes[static_cast<size_t>(k)].acked << '\n';
      }
    });
  }
  std::thread prober;
  if (a.probe) {
    prober = std::thread([&] {
      int fd = connectTo(a.port);
      if (fd < 0) return;
      std::string reply;
      for (long i = 0; !done; ++i) {
        double s = now();
        std::string addr = address(0xfe, i % 1000, false);
        if (!sendLine(fd, (i % 2 ? "deny " : "allow ") + addr, reply) || reply != "ok") break;
        probeMax = std::max(probeMax, now() - s);
        ++probes;
      }
      close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  double t1 = now();
  done = true;
  if (prober.joinable()) prober.join();
  long sent = 0, acked = 0, errors = 0;
  std::string firstError;
  for (const Outcome& o : outcomes) {
    sent += o.sent;
    acked += o.acked;
    errors += o.errors;
    if (firstError.empty()) firstError = o.firstError;
  }
  printf("churn conns=%d sent=%ld acked=%ld errors=%ld seconds=%.3f rate=%.0f", a.conns, sent, acked, errors,
         t1 - t0, (t1 > t0 ? acked / (t1 - t0) : 0));
  if (a.probe) printf(" probes=%ld probe_max_ms=%.1f", probes, probeMax * 1000);
  printf("\n");
  if (!firstError.empty()) fprintf(stderr, "state_driver: first error reply: %s\n", firstError.c_str());
  return failedConnects > 0 ? 2 : 0;
}

// The list as the daemon printed it: address -> tag.
std::map<std::string, std::string> readList(std::istream& in) {
  std::map<std::string, std::string> list;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "ok" || line.empty()) continue;
    std::istringstream ss(line);
    std::string addr, tag;
    ss >> addr >> tag;
    list[addr] = tag;
  }
  return list;
}

int verify(const Args& a) {
  std::map<std::string, std::string> list = readList(std::cin);
  // Per address: its changes as (connection, index, put?, tag).
  struct Op {
    int conn;
    long index;
    bool put;
    std::string tag;
  };
  std::map<std::string, std::vector<Op>> ops;
  std::vector<long> sent, acked;
  int failures = 0;
  auto failf = [&failures](const std::string& why) {
    if (failures++ < 20) fprintf(stderr, "verify: %s\n", why.c_str());
  };
  for (int c = 0;; ++c) {
    std::ifstream plan(a.log + "/conn" + std::to_string(c) + ".plan");
    std::ifstream count(a.log + "/conn" + std::to_string(c) + ".count");
    if (!plan || !count) break;
    long s = 0, k = 0;
    count >> s >> k;
    sent.push_back(s);
    acked.push_back(k);
    std::string line;
    for (long i = 0; std::getline(plan, line); ++i) {
      std::istringstream ss(line);
      std::string word, addr, tag;
      ss >> word >> addr >> tag;
      ops[addr].push_back(Op{c, i, word == "allow", tag});
    }
  }
  if (sent.empty()) {
    fprintf(stderr, "verify: no connection logs in %s\n", a.log.c_str());
    return 1;
  }
  for (const auto& entry : list) {
    if (!ops.count(entry.first)) failf("listed address that no change named: " + entry.first);
  }
  long checked = 0;
  for (const auto& entry : ops) {
    const std::string& addr = entry.first;
    auto it = list.find(addr);
    bool present = it != list.end();
    // Each address belongs to one connection unless the run was shared;
    // with several connections an address's changes are not ordered among
    // them, so only what one connection alone decides is checked.
    int conn = entry.second.front().conn;
    bool single = std::all_of(entry.second.begin(), entry.second.end(), [conn](const Op& o) { return o.conn == conn; });
    if (!single) continue;
    ++checked;
    long A = acked[static_cast<size_t>(conn)], S = sent[static_cast<size_t>(conn)];
    const Op* lastAcked = nullptr;
    bool removeInFlight = false;
    std::vector<const Op*> allowed;  // puts whose tag may show
    for (const Op& o : entry.second) {
      if (o.index < A) lastAcked = &o;
      else if (o.index < S) {
        if (o.put) allowed.push_back(&o);
        else removeInFlight = true;
      }
    }
    if (lastAcked && lastAcked->put) allowed.push_back(lastAcked);
    if (present) {
      bool ok = std::any_of(allowed.begin(), allowed.end(), [&](const Op* o) { return o->tag == it->second; });
      if (!ok) failf(addr + " has tag '" + it->second + "', which no acknowledged or in-flight change gave it");
    } else {
      bool ok = !lastAcked || !lastAcked->put || removeInFlight;
      if (!ok) failf(addr + " is missing although allow ... " + lastAcked->tag + " was acknowledged");
    }
  }
  long totalAcked = 0, totalSent = 0;
  for (size_t c = 0; c < sent.size(); ++c) totalAcked += acked[c], totalSent += sent[c];
  printf("verify conns=%zu acked=%ld sent=%ld listed=%zu checked=%ld failures=%d\n", sent.size(), totalAcked, totalSent,
         list.size(), checked, failures);
  return failures == 0 ? 0 : 1;
}

bool value(const char* arg, const char* name, std::string& out) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0) return false;
  out = arg + n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (argc < 2) {
    fprintf(stderr, "usage: state_driver churn|verify [options]\n");
    return 2;
  }
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string v;
    if (value(argv[i], "--port=", v)) a.port = atoi(v.c_str());
    else if (value(argv[i], "--conns=", v)) a.conns = atoi(v.c_str());
    else if (value(argv[i], "--ops=", v)) a.ops = atol(v.c_str());
    else if (value(argv[i], "--addrs=", v)) a.addrs = std::max(1L, atol(v.c_str()));
    else if (value(argv[i], "--seed=", v)) a.seed = static_cast<unsigned>(atol(v.c_str()));
    else if (value(argv[i], "--window=", v)) a.window = std::max(1, atoi(v.c_str()));
    else if (value(argv[i], "--log=", v)) a.log = v;
    else if (value(argv[i], "--first-conn=", v)) a.firstConn = atoi(v.c_str());
    else if (strcmp(argv[i], "--shared") == 0) a.shared = true;
    else if (strcmp(argv[i], "--load") == 0) a.load = true;
    else if (strcmp(argv[i], "--probe") == 0) a.probe = true;
    else {
      fprintf(stderr, "state_driver: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (a.mode == "churn") return churn(a);
  if (a.mode == "verify" && !a.log.empty()) return verify(a);
  fprintf(stderr, "usage: state_driver churn|verify [options]\n");
  return 2;
}

// bootp_flood: a generator of DHCP/BOOTP requests (DHCPDISCOVER) to UDP
// port 67, for the benchmarks and the soak test. Client hardware addresses
// are random from a seed; a chosen fraction of them is drawn from a file of
// listed addresses, and the random ones are kept clear of everything that
// file lists (addresses and prefixes), so a filter in front of the receiver
// should let through exactly the listed ones. Sends one burst at full speed
// or keeps sending for a duration, optionally paced by a rate or by the
// kernel queue's fill level, and prints one summary line of key=value pairs.
//
// Single-threaded; the only state shared with the signal handler is the
// atomic stop flag.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "nfq_stats.h"
#include "unique_fd.h"

namespace {

const char kUsage[] =
    "Usage: bootp_flood (--count=N | --duration=SECONDS) [options]\n"
    "\n"
    "Sends DHCPDISCOVER requests over UDP to port 67, as fast as it can unless\n"
    "paced. Meant for network namespaces that a test or benchmark made: send\n"
    "only to loopback or to addresses inside such a namespace.\n"
    "\n"
    "What to send:\n"
    "  --count=N          send N requests (one burst, at full speed unless paced)\n"
    "  --duration=SECS    send for SECS seconds (fractions allowed); with --count\n"
    "                     too, whichever ends first\n"
    "  --file=FILE        listed addresses: the first word of each line, as lorvctl\n"
    "                     load reads it (\"ADDRESS [TAG]\"); 6-byte addresses are\n"
    "                     drawn from, prefixes only kept clear of; other lines skipped\n"
    "  --listed=F         fraction (0 to 1) of requests whose address is drawn from\n"
    "                     FILE (default 0.5 with --file, 0 without); the others are\n"
    "                     random and covered by no entry of FILE\n"
    "  --seed=N           random seed (default 1); the same seed, file and options\n"
    "                     give the same addresses in the same order\n"
    "  --size=BYTES       BOOTP message length, 300 to 1472 (default 300)\n"
    "  --stamp            write the send time (CLOCK_MONOTONIC) into each request's\n"
    "                     BOOTP file field, for verdict_sink --latency\n"
    "\n"
    "Where and how fast:\n"
    "  --dest=ADDR        IPv4 destination (default 127.0.0.1)\n"
    "  --port=N           UDP destination port (default 67)\n"
    "  --rate=N           at most N requests per second (default: no limit)\n"
    "  --window=N         keep at most N requests waiting in the kernel queue\n"
    "                     --queue-num (read from /proc/net/netfilter/nfnetlink_queue\n"
    "                     of this namespace): the consumer is never idle and the\n"
    "                     queue never overflows; implies --drain\n"
    "  --drain            after sending, wait (at most 30 s) until every request\n"
    "                     has left the queue, and report the queue's counters\n"
    "  --queue-num=N      the queue that --window and --drain watch (default 0)\n"
    "  --batch=N          requests per sendmmsg call, 1 to 1024 (default 32)\n"
    "  --sndbuf=BYTES     socket send buffer (default 67108864). Packets waiting\n"
    "                     in the queue hold send buffer, so a small one throttles\n"
    "                     the sender to the consumer's pace\n"
    "  --help             this text\n"
    "\n"
    "SIGINT or SIGTERM ends the sending early; the summary is still printed.\n"
    "\n"
    "Output, one line on standard output:\n"
    "  sent=N listed=N unlisted=N seconds=S rate=R\n"
    "with --drain or --window, followed on the same line by\n"
    "  verdicts=N queue_dropped=N user_dropped=N waiting=N lost=N\n"
    "  verdict_seconds=S verdicts_per_s=R window_waits=N\n"
    "where verdicts counts the requests the consumer answered, queue_dropped\n"
    "those the kernel dropped because the queue was full, user_dropped those\n"
    "it dropped because the consumer's socket buffer was full, waiting those\n"
    "still without a verdict, and lost the sent requests that never reached\n"
    "the queue. Exit status: 0 sent, 1 failure, 2 usage error.\n";

std::atomic<bool> g_stop(false);

void onSignal(int) { g_stop = true; }

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepUntil(double t) {
  double d = t - now();
  if (d <= 0) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(d);
  ts.tv_nsec = static_cast<long>((d - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

// splitmix64: small, fast and reproducible across platforms.
class Rng {
 public:
  explicit Rng(uint64_t seed) : m_state(seed) {}
  uint64_t next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t m_state;
};

const uint64_t kAddrMask = 0xFFFFFFFFFFFFull;

// Address bytes packed big-endian into the low 8 * size bits.
bool parseAddress(const char* p, uint64_t& value, int& size) {
  value = 0;
  size = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (;;) {
    int hi = hex(p[0]);
    int lo = hi < 0 ? -1 : hex(p[1]);
    if (lo < 0 || size == 6) return false;
    value = (value << 8) | static_cast<uint64_t>(hi * 16 + lo);
    ++size;
    p += 2;
    if (*p == ':') ++p;
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') return true;
  }
}

// What the file lists, and the draws made from it.
class ListedSet {
 public:
  bool load(const std::string& path, std::string& error) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
      error = path + ": " + strerror(errno);
      return false;
    }
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0) {
      const char* p = line;
      while (*p == ' ') ++p;
      uint64_t value;
      int size;
      if (!parseAddress(p, value, size)) continue;
      if (size == 6) {
        if (m_full.insert(value).second) m_addresses.push_back(value);
      } else {
        m_prefixes[size].insert(value);
      }
    }
    free(line);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
      error = path + ": read error";
      return false;
    }
    return true;
  }

  bool hasAddresses() const { return !m_addresses.empty(); }
  uint64_t pick(Rng& rng) const { return m_addresses[rng.next() % m_addresses.size()]; }

  // Listed itself or under a listed prefix.
  bool covers(uint64_t addr) const {
    if (m_full.count(addr) != 0) return true;
    for (int size = 1; size <= 5; ++size) {
      if (!m_prefixes[size].empty() && m_prefixes[size].count(addr >> (8 * (6 - size))) != 0) return true;
    }
    return false;
  }

 private:
  std::vector<uint64_t> m_addresses;
  std::unordered_set<uint64_t> m_full;
  std::unordered_set<uint64_t> m_prefixes[6];
};

// A client address that nothing in the file covers; neither all-zero nor
// broadcast, which a filter rejects as malformed.
bool randomUnlisted(Rng& rng, const ListedSet& listed, uint64_t& addr) {
  for (int tries = 0; tries < 10000; ++tries) {
    uint64_t a = rng.next() & kAddrMask;
    if (a == 0 || a == kAddrMask || listed.covers(a)) continue;
    addr = a;
    return true;
  }
  return false;
}

void fillRequest(unsigned char* msg, size_t size, uint64_t addr, uint32_t xid) {
  memset(msg, 0, size);
  msg[0] = 1;  // BOOTREQUEST
  msg[1] = 1;  // Ethernet
  msg[2] = 6;
  memcpy(msg + 4, &xid, 4);
  msg[10] = 0x80;  // broadcast flag, as a client without an address sets it
  for (int i = 0; i < 6; ++i) msg[28 + i] = static_cast<unsigned char>(addr >> (8 * (5 - i)));
  static const unsigned char kOptions[] = {99, 130, 83, 99, 53, 1, 1, 255};  // cookie, DHCPDISCOVER, end
  memcpy(msg + 236, kOptions, sizeof kOptions);
}

// The send time in nanoseconds, and where it goes: the start of the BOOTP
// file field (bytes 108 to 115), followed by a marker, so that the receiver
// can tell the time a request spent between the two programs. Both read the
// same clock; nothing on the way writes there.
const size_t kStampOffset = 108;
const unsigned char kStampMark[4] = {'L', 'T', 'C', 'Y'};

uint64_t sendStamp() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void writeStamp(unsigned char* msg, uint64_t t) {
  memcpy(msg + kStampOffset, &t, sizeof t);
  memcpy(msg + kStampOffset + sizeof t, kStampMark, sizeof kStampMark);
}

struct Options {
  std::string dest = "127.0.0.1";
  int port = 67;
  long long count = -1;
  double duration = -1;
  double rate = 0;
  std::string file;
  double listed = -1;
  uint64_t seed = 1;
  int size = 300;
  long long window = 0;
  bool drain = false;
  int queueNum = 0;
  int batch = 32;
  long long sndbuf = 64ll * 1024 * 1024;
  bool stamp = false;
};

bool valueOf(const char* arg, const char* name, const char*& value) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

bool toNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = strtod(text, &end);
  return errno == 0 && end != text && *end == '\0';
}

bool toInteger(const char* text, long long low, long long high, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

int usageError(const std::string& why) {
  fprintf(stderr, "bootp_flood: %s (see --help)\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = nullptr;
    long long n;
    double d;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (strcmp(a, "--drain") == 0) {
      o.drain = true;
    } else if (strcmp(a, "--stamp") == 0) {
      o.stamp = true;
    } else if (valueOf(a, "--dest", v)) {
      o.dest = v;
    } else if (valueOf(a, "--port", v)) {
      if (!toInteger(v, 1, 65535, n)) return usageError("bad --port");
      o.port = static_cast<int>(n);
    } else if (valueOf(a, "--count", v)) {
      if (!toInteger(v, 0, 1ll << 40, n)) return usageError("bad --count");
      o.count = n;
    } else if (valueOf(a, "--duration", v)) {
      if (!toNumber(v, d) || d < 0) return usageError("bad --duration");
      o.duration = d;
    } else if (valueOf(a, "--rate", v)) {
      if (!toNumber(v, d) || d <= 0) return usageError("bad --rate");
      o.rate = d;
    } else if (valueOf(a, "--file", v)) {
      o.file = v;
    } else if (valueOf(a, "--listed", v)) {
      if (!toNumber(v, d) || d < 0 || d > 1) return usageError("bad --listed (a fraction from 0 to 1)");
      o.listed = d;
    } else if (valueOf(a, "--seed", v)) {
      if (!toInteger(v, 0, INT64_MAX, n)) return usageError("bad --seed");
      o.seed = static_cast<uint64_t>(n);
    } else if (valueOf(a, "--size", v)) {
      if (!toInteger(v, 300, 1472, n)) return usageError("bad --size (300 to 1472)");
      o.size = static_cast<int>(n);
    } else if (valueOf(a, "--window", v)) {
      if (!toInteger(v, 1, 1ll << 30, n)) return usageError("bad --window");
      o.window = n;
    } else if (valueOf(a, "--queue-num", v)) {
      if (!toInteger(v, 0, 65535, n)) return usageError("bad --queue-num");
      o.queueNum = static_cast<int>(n);
    } else if (valueOf(a, "--batch", v)) {
      if (!toInteger(v, 1, 1024, n)) return usageError("bad --batch (1 to 1024)");
      o.batch = static_cast<int>(n);
    } else if (valueOf(a, "--sndbuf", v)) {
      if (!toInteger(v, 4096, 1ll << 31, n)) return usageError("bad --sndbuf");
      o.sndbuf = n;
    } else {
      return usageError(std::string("unknown argument '") + a + "'");
    }
  }
  if (o.count < 0 && o.duration < 0) return usageError("give --count or --duration");
  if (o.listed < 0) o.listed = o.file.empty() ? 0 : 0.5;
  if (o.window > 0) o.drain = true;

  ListedSet listed;
  if (!o.file.empty()) {
    std::string error;
    if (!listed.load(o.file, error)) {
      fprintf(stderr, "bootp_flood: %s\n", error.c_str());
      return 1;
    }
  }
  if (o.listed > 0 && !listed.hasAddresses()) return usageError("--listed needs a --file with 6-byte addresses");

  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.dest.c_str(), &to.sin_addr) != 1) return usageError("bad --dest (an IPv4 address)");

  // Unconnected on purpose: a connected UDP socket would report the ICMP
  // errors of requests that nobody received as failures of later sends.
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    perror("bootp_flood: socket");
    return 1;
  }
  const int fd = sock.get();
  int sndbuf = static_cast<int>(o.sndbuf);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  int bcast = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &bcast, sizeof bcast);

  nfqstats::Counters before = {false, 0, 0, 0, 0};
  if (o.drain) {
    before = nfqstats::read(o.queueNum);
    if (!before.bound) {
      fprintf(stderr, "bootp_flood: queue %d is not bound by any program in this namespace\n", o.queueNum);
      return 1;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const size_t msgSize = static_cast<size_t>(o.size);
  std::vector<unsigned char> buffers(msgSize * static_cast<size_t>(o.batch));
  std::vector<iovec> iov(static_cast<size_t>(o.batch));
  std::vector<mmsghdr> msgs(static_cast<size_t>(o.batch));
  for (int i = 0; i < o.batch; ++i) {
    iov[i].iov_base = &buffers[msgSize * static_cast<size_t>(i)];
    iov[i].iov_len = msgSize;
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  Rng rng(o.seed);
  unsigned long long sent = 0, nListed = 0, nUnlisted = 0, windowWaits = 0;
  // Addresses of a batch that sendmmsg did not take yet stay in place and
  // are sent first in the next call, so the counts match what left.
  int pending = 0;
  std::vector<char> isListed(static_cast<size_t>(o.batch));
  int status = 0;

  const double start = now();
  const double end = o.duration >= 0 ? start + o.duration : 0;
  while (!g_stop.load()) {
    if (o.count >= 0 && sent >= static_cast<unsigned long long>(o.count)) break;
    if (o.duration >= 0 && now() >= end) break;

    long long room = o.batch;
    if (o.count >= 0) room = std::min<long long>(room, o.count - static_cast<long long>(sent));
    if (o.window > 0) {
      // Waiting packets hold the window; verdicts free it.
      nfqstats::Counters c = nfqstats::read(o.queueNum);
      long long free = o.window - static_cast<long long>(c.queueTotal);
      if (free < room) {
        ++windowWaits;
        if (free <= 0) continue;
        room = free;
      }
    }
    if (o.rate > 0) {
      // At most 10 ms worth of requests per call, so a low rate stays smooth.
      room = std::min<long long>(room, std::max<long long>(1, static_cast<long long>(o.rate / 100)));
      sleepUntil(start + static_cast<double>(sent) / o.rate);
    }

    while (pending < room) {
      uint64_t addr;
      bool fromFile = o.listed > 0 && rng.unit() < o.listed;
      if (fromFile) {
        addr = listed.pick(rng);
      } else if (!randomUnlisted(rng, listed, addr)) {
        fprintf(stderr, "bootp_flood: the file covers nearly every address; no unlisted one found\n");
        status = 1;
        break;
      }
      fillRequest(&buffers[msgSize * static_cast<size_t>(pending)], msgSize, addr,
                  static_cast<uint32_t>(rng.next()));
      isListed[static_cast<size_t>(pending)] = fromFile;
      ++pending;
    }
    if (status != 0) break;

    if (o.stamp) {
      const uint64_t t = sendStamp();
      for (int i = 0; i < pending; ++i) writeStamp(&buffers[msgSize * static_cast<size_t>(i)], t);
    }
    int n = sendmmsg(fd, msgs.data(), static_cast<unsigned>(pending), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS || errno == EAGAIN) continue;
      perror("bootp_flood: sendmmsg");
      status = 1;
      break;
    }
    int doneListed = 0;
    for (int i = 0; i < n; ++i) doneListed += isListed[static_cast<size_t>(i)] ? 1 : 0;
    sent += static_cast<unsigned long long>(n);
    nListed += static_cast<unsigned long long>(doneListed);
    nUnlisted += static_cast<unsigned long long>(n - doneListed);
    // Move what was not taken to the front.
    if (n < pending) {
      memmove(&buffers[0], &buffers[msgSize * static_cast<size_t>(n)], msgSize * static_cast<size_t>(pending - n));
      memmove(&isListed[0], &isListed[static_cast<size_t>(n)], static_cast<size_t>(pending - n));
    }
    pending -= n;
  }
  const double sentAt = now();
  double secs = sentAt - start;
  printf("sent=%llu listed=%llu unlisted=%llu seconds=%.6f rate=%.0f", sent, nListed, nUnlisted, secs,
         secs > 0 ? static_cast<double>(sent) / secs : 0.0);

  if (o.drain) {
    // Every sent request either reaches the queue (counted in id_sequence
    // or queue_dropped) or is lost before it; wait until the arrivals stop
    // and the queue is empty.
    nfqstats::Counters c = nfqstats::read(o.queueNum);
    double lastChange = now();
    uint64_t lastArrived = 0;
    for (;;) {
      c = nfqstats::read(o.queueNum);
      uint64_t arrived = static_cast<uint32_t>(c.idSequence - before.idSequence) +
                         static_cast<uint64_t>(static_cast<uint32_t>(c.queueDropped - before.queueDropped));
      if (arrived != lastArrived) {
        lastArrived = arrived;
        lastChange = now();
      }
      if (!c.bound) break;
      if (arrived >= sent && c.queueTotal == 0) break;
      // Nothing arrives any more and nothing waits: the rest never came.
      if (c.queueTotal == 0 && now() - lastChange > 1.0) break;
      if (now() - sentAt > 30.0) break;
    }
    const double drained = now();
    uint32_t queued = c.idSequence - before.idSequence;
    uint32_t qdropped = c.queueDropped - before.queueDropped;
    uint32_t udropped = c.userDropped - before.userDropped;
    unsigned long long verdicts = queued >= udropped + c.queueTotal ? queued - udropped - c.queueTotal : 0;
    unsigned long long arrived = static_cast<unsigned long long>(queued) + qdropped;
    unsigned long long lost = sent > arrived ? sent - arrived : 0;
    double vsecs = drained - start;
    printf(
        " verdicts=%llu queue_dropped=%u user_dropped=%u waiting=%u lost=%llu verdict_seconds=%.6f "
        "verdicts_per_s=%.0f window_waits=%llu",
        verdicts, qdropped, udropped, c.bound ? c.queueTotal : 0u, lost, vsecs,
        vsecs > 0 ? static_cast<double>(verdicts) / vsecs : 0.0, windowWaits);
    if (!c.bound) fprintf(stderr, "bootp_flood: queue %d was unbound while draining\n", o.queueNum);
  }
  printf("\n");
  fflush(stdout);
  return status;
}

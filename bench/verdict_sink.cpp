// verdict_sink: the receiving end of the benchmarks and the soak test. It
// counts the UDP datagrams that reach its port, which behind a filter on
// the sending host's OUTPUT path are the requests the filter accepted, and
// prints one summary line of key=value pairs when it ends.
//
// Single-threaded; the only state shared with the signal handler is the
// atomic stop flag.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/sock_diag.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace {

const char kUsage[] =
    "Usage: verdict_sink [options]\n"
    "\n"
    "Counts the UDP datagrams arriving at ADDR:PORT until it is told to end,\n"
    "then prints one line on standard output:\n"
    "  received=N bootp=N tagged=N overflow=N seconds=S\n"
    "received counts every datagram, bootp those that are BOOTP requests\n"
    "(operation 1 and the DHCP magic cookie), tagged those among them with a\n"
    "non-zero byte in BOOTP bytes 45 to 76 (where a tag is written), overflow\n"
    "the datagrams the kernel dropped because this socket's buffer was full\n"
    "(a count above 0 means received is too low), seconds the time from the\n"
    "first datagram to the last.\n"
    "\n"
    "  --bind=ADDR      IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port=N         UDP port (default 67)\n"
    "  --expect=N       end once N datagrams have arrived\n"
    "  --idle=SECS      end after SECS seconds without a datagram (counted from\n"
    "                   the start until the first one arrives)\n"
    "  --timeout=SECS   end after SECS seconds in all\n"
    "  --rcvbuf=BYTES   socket receive buffer (default 67108864)\n"
    "  --latency        also report the time each request stamped by\n"
    "                   bootp_flood --stamp took to arrive, appending\n"
    "                   latency_n=N p50_us=X p99_us=X p999_us=X max_us=X\n"
    "  --help           this text\n"
    "\n"
    "SIGINT or SIGTERM ends it too. \"verdict_sink: listening on ADDR:PORT\" on\n"
    "standard error says it is ready. Exit status: 0, 1 failure, 2 usage error.\n";

// The handler's store is the only write; the receive loop reads it once per pass, so a stop takes
// effect between batches and never in the middle of one.
std::atomic<bool> g_stop(false);

void onSignal(int) { g_stop = true; }

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Matches "name=value" and points value into arg itself, so nothing is copied. "--port" without
// '=' returns false and ends as an unknown argument, while "--port=" matches with empty text,
// which toNumber then refuses.
bool valueOf(const char* arg, const char* name, const char*& value) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

// The whole text must be a number: empty text, trailing characters and out-of-range values fail.
// The out >= 0 test also refuses NaN, since comparisons with NaN are false. Fractions and forms
// such as 1e6 are accepted.
bool toNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

int usageError(const std::string& why) {
  fprintf(stderr, "verdict_sink: %s (see --help)\n", why.c_str());
  return 2;
}

const int kBatch = 64;
const size_t kMaxDatagram = 65536;

// The length test comes first and guards both reads: the cookie fills bytes 236 to 239, so 240
// bytes is the least that can match.
bool isBootpRequest(const unsigned char* m, size_t n) {
  static const unsigned char kCookie[] = {99, 130, 83, 99};
  return n >= 240 && m[0] == 1 && memcmp(m + 236, kCookie, 4) == 0;
}

// Where bootp_flood --stamp puts the send time, and its marker.
const size_t kStampOffset = 108;
const unsigned char kStampMark[4] = {'L', 'T', 'C', 'Y'};

// Layout: eight bytes of send time at 108, then the four marker bytes at 116, hence at least 120
// bytes. The time is read in host byte order, and memcpy avoids an unaligned load. t is left unset
// when this returns false.
bool stampOf(const unsigned char* m, size_t n, uint64_t& t) {
  if (n < kStampOffset + 12 || memcmp(m + kStampOffset + 8, kStampMark, 4) != 0) return false;
  memcpy(&t, m + kStampOffset, sizeof t);
  return true;
}

// Same clock as now(), but kept in whole nanoseconds so that a uint64_t stamp can be subtracted
// from it directly. The difference means something only if the sender stamped from this same
// clock.
uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The q-quantile (0 to 1) of sorted values, nearest rank.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Adding just under 1 before truncating rounds up: 10 values at q 0.99 give 9.9 + 0.999999 =
  // 10.899999, so rank 10, while q 0.5 gives 5.999999, so rank 5. The clamps below keep the index
  // inside the vector.
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return sorted[rank - 1];
}

// Looks at the 32 bytes 45 to 76, so 77 bytes are needed. A send-time stamp starts at byte 108 and
// therefore cannot be mistaken for a tag.
bool carriesTag(const unsigned char* m, size_t n) {
  if (n < 77) return false;
  for (size_t i = 45; i < 77; ++i)
    if (m[i] != 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bindAddr = "127.0.0.1";
  int port = 67;
  // -1 marks a limit as not set. toNumber refuses negatives, so no option can produce it, and an
  // explicit 0 is a real limit: --expect=0 skips the main loop.
  double expect = -1, idle = -1, timeout = -1, rcvbuf = 64.0 * 1024 * 1024;
  bool latency = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = nullptr;
    double d;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (strcmp(a, "--latency") == 0) {
      latency = true;
    } else if (valueOf(a, "--bind", v)) {
      bindAddr = v;
    } else if (valueOf(a, "--port", v)) {
      if (!toNumber(v, d) || d < 1 || d > 65535) return usageError("bad --port");
      port = static_cast<int>(d);
    } else if (valueOf(a, "--expect", v)) {
      if (!toNumber(v, d)) return usageError("bad --expect");
      expect = d;
    } else if (valueOf(a, "--idle", v)) {
      if (!toNumber(v, d)) return usageError("bad --idle");
      idle = d;
    } else if (valueOf(a, "--timeout", v)) {
      if (!toNumber(v, d)) return usageError("bad --timeout");
      timeout = d;
    } else if (valueOf(a, "--rcvbuf", v)) {
      if (!toNumber(v, d) || d < 4096 || d > 2147483647.0) return usageError("bad --rcvbuf");
      rcvbuf = d;
    } else {
      return usageError(std::string("unknown argument '") + a + "'");
    }
  }

  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bindAddr.c_str(), &addr.sin_addr) != 1) return usageError("bad --bind");

  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    perror("verdict_sink: socket");
    return 1;
  }
  // Borrowed: sock stays the owner and closes the descriptor on every return below.
  const int fd = sock.get();
  int size = static_cast<int>(rcvbuf);
  // The FORCE variant may exceed the system's rmem_max but needs CAP_NET_ADMIN. Without it the
  // plain option is used, and the kernel caps the size silently. Done before bind, so no datagram
  // meets the smaller default buffer.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "verdict_sink: bind %s:%d: %s\n", bindAddr.c_str(), port, strerror(errno));
    return 1;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Printed only after bind and the handlers are in place: from here on the kernel queues
  // datagrams for this socket, and a signal leads to the summary line instead of killing the
  // process.
  fprintf(stderr, "verdict_sink: listening on %s:%d\n", bindAddr.c_str(), port);

  // One 64 KiB slot per message, 4 MiB in all. A slot is larger than any UDP payload over IPv4, so
  // nothing is truncated.
  std::vector<unsigned char> bufs(kMaxDatagram * kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);

  unsigned long long received = 0, bootp = 0, tagged = 0;
  std::vector<double> latencies;  // microseconds
  const double start = now();
  // last begins at start so that --idle has a reference point before the first datagram.
  double first = 0, last = start;

  // One non-blocking recvmmsg: the number of datagrams taken, 0 when none
  // was waiting, -1 on failure.
  auto receiveBatch = [&]() -> int {
    // Rebuilt before every call because the kernel writes results back into the message headers.
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = &bufs[kMaxDatagram * static_cast<size_t>(i)];
      iov[i].iov_len = kMaxDatagram;
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return 0;
      perror("verdict_sink: recvmmsg");
      return -1;
    }
    if (n == 0) return 0;
    // One clock reading serves the whole batch, so up to 64 datagrams share an arrival time. first
    // must be set before the counting below makes received non-zero.
    last = now();
    if (received == 0) first = last;
    const uint64_t arrived = latency ? nowNs() : 0;
    for (int i = 0; i < n; ++i) {
      const unsigned char* m = &bufs[kMaxDatagram * static_cast<size_t>(i)];
      size_t len = msgs[i].msg_len;
      ++received;
      if (isBootpRequest(m, len)) {
        ++bootp;
        if (carriesTag(m, len)) ++tagged;
      }
      uint64_t sentAt;
      // Any stamped datagram counts here, BOOTP or not. A stamp later than the arrival is dropped,
      // as the unsigned subtraction would wrap to a huge latency.
      if (latency && stampOf(m, len, sentAt) && arrived >= sentAt)
        latencies.push_back(static_cast<double>(arrived - sentAt) / 1000.0);
    }
    return n;
  };

  int status = 0;
  while (!g_stop.load()) {
    // Checked between batches, so received can pass N: with --expect=100, two full batches give
    // 128.
    if (expect >= 0 && static_cast<double>(received) >= expect) break;
    double t = now();
    if (timeout >= 0 && t - start >= timeout) break;
    if (idle >= 0 && t - last >= idle) break;

    pollfd p = {fd, POLLIN, 0};
    // The 50 ms limit lets the loop recheck --idle, --timeout and the stop flag on a quiet socket,
    // including a signal that lands just before poll begins.
    int r = poll(&p, 1, 50);
    if (r < 0) {
      if (errno == EINTR) continue;
      perror("verdict_sink: poll");
      status = 1;
      break;
    }
    if (r > 0 && receiveBatch() < 0) status = 1;
    if (status != 0) break;
  }
  // What arrived before the end was asked for is counted too.
  while (status == 0) {
    // Repeats until a batch comes back empty, which may raise received beyond --expect and move
    // last forward.
    int n = receiveBatch();
    if (n < 0) status = 1;
    if (n <= 0) break;
  }

  // The socket's own drop counter: datagrams that found its buffer full.
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t mlen = sizeof meminfo;
  // A failed query also yields 0, so overflow=0 does not by itself prove that the counter was
  // read.
  uint32_t overflow = getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &mlen) == 0 ? meminfo[SK_MEMINFO_DROPS] : 0;
  printf("received=%llu bootp=%llu tagged=%llu overflow=%u seconds=%.6f", received, bootp, tagged, overflow,
         received > 0 ? last - first : 0.0);
  if (latency) {
    // quantile needs ascending order, and back() is the maximum only after this sort.
    std::sort(latencies.begin(), latencies.end());
    printf(" latency_n=%zu p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f", latencies.size(),
           quantile(latencies, 0.5), quantile(latencies, 0.99), quantile(latencies, 0.999),
           latencies.empty() ? 0.0 : latencies.back());
  }
  printf("\n");
  fflush(stdout);
  // The summary is printed even after a poll or receive failure; only the exit status tells the
  // two apart.
  return status;
}

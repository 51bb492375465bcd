// Prints what lorvctl's own side of a large load costs: the first pass that
// checks the text and counts its entries, then turning its lines into
// requests and pushing them through the pipelined loader against a
// stand-in daemon that answers "ok" as fast as it can read. The daemon's own
// share of a real load is not in these figures.
//
//   lorvctl_load_bench [ENTRIES]      (default 1000000)
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "LoadFile.h"
#include "Loader.h"
#include "Socket.h"

namespace {

// A Socket over one end of a socketpair: the loader's real code path with no
// network involved.
class PairSocket : public Socket {
 public:
  explicit PairSocket(int fd) : Socket(fd) {}
};

// Answers every request line with "ok", one write per chunk read.
void answerAll(int fd) {
  char buf[1 << 16];
  std::string replies;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    replies.clear();
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') replies += "ok\n";
    }
    for (std::size_t off = 0; off < replies.size();) {
      ssize_t w = write(fd, replies.data() + off, replies.size() - off);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  long entries = argc > 1 ? atol(argv[1]) : 1000000;
  if (entries <= 0) {
    fprintf(stderr, "usage: %s [ENTRIES]\n", argv[0]);
    return 2;
  }

  // The padded layout of list output, every tenth entry tagged.
  std::string text;
  text.reserve(static_cast<std::size_t>(entries) * 26);
  char line[64];
  for (long i = 0; i < entries; ++i) {
    int n = snprintf(line, sizeof line, "02:%02lX:%02lX:%02lX:%02lX:%02lX %s\n", (i >> 32) & 0xff,
                     (i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff,
                     i % 10 == 0 ? "boot1" : "");
    text.append(line, static_cast<std::size_t>(n));
  }

  auto t0 = std::chrono::steady_clock::now();
  lorvctl::InputChecker checker;
  checker.feed(text.data(), text.size());
  checker.finish();
  double planSeconds = secondsSince(t0);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    perror("socketpair");
    return 1;
  }
  std::thread daemon(answerAll, fds[1]);
  lorvctl::LoadResult r;
  double pipeSeconds;
  {
    PairSocket socket(fds[0]);
    std::ostringstream report;
    auto t1 = std::chrono::steady_clock::now();
    lorvctl::TextSource source(text);
    r = lorvctl::runLoad(socket, 0, source, checker.entries(), "bench", report, nullptr);
    pipeSeconds = secondsSince(t1);
  }  // closes our end, which ends the stand-in
  daemon.join();
  close(fds[1]);

  printf("entries          %ld (%zu loaded, %zu rejected%s%s)\n", entries, r.loaded, r.rejected,
         r.failure.empty() ? "" : ", ", r.failure.c_str());
  printf("file text        %.1f MB\n", text.size() / 1e6);
  printf("check            %.3f s\n", planSeconds);
  printf("pipeline         %.3f s (requests made as they are sent; stand-in daemon included)\n", pipeSeconds);
  printf("total            %.3f s, %.0f entries/s\n", planSeconds + pipeSeconds,
         entries / (planSeconds + pipeSeconds));
  return r.loaded == static_cast<std::size_t>(entries) ? 0 : 1;
}

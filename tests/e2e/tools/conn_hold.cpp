// conn_hold: a peer that holds many control connections, as a hostile local
// user would. It opens --count connections to 127.0.0.1:PORT or a control
// socket, asks "ping" on each (so that the daemon has taken it on, and it is
// idle afterwards), and prints "held N" with the number answered. With
// --cycle=S it then opens, pings without waiting and closes one more
// connection as fast as it can for S seconds and prints "cycled N"; with
// --keep it waits for each answer instead and keeps the last 512 of those
// connections open, so that every new one finds the places full. It then
// holds its connections until its standard input ends, and prints "open N":
// how many of them the daemon has not closed meanwhile.
//
// With --busy a connection opened before all others asks "list" with a small
// receive buffer and reads nothing, so the daemon stays in the middle of the
// reply; once standard input ends it reads the whole reply and prints
// "busy N" with the number of lines up to "ok", or "busy closed".
//
// It uses no daemon code on purpose: it checks the daemon from the outside.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int g_port = -1;
std::string g_socket;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A connected descriptor, or -1. Connecting gives up after a second (a full
// backlog), and so does a read.
int connectOne(int rcvbuf = 0) {
  int fd = socket(g_port >= 0 ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (g_port >= 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(g_port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, g_socket.c_str(), sizeof sa.sun_path - 1);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendPing(int fd) { return send(fd, "ping\n", 5, MSG_NOSIGNAL) == 5; }

// Whether "ok\n" comes back.
bool answered(int fd) {
  std::string got;
  while (got.find('\n') == std::string::npos) {
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == "ok\n";
}

// Not closed by the daemon: nothing to read, or bytes rather than the end.
bool stillOpen(int fd) {
  pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 1) return true;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The lines of a listing up to and including "ok"; -1 when it ends first.
long readListing(int fd) {
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  long lines = 0;
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      ++lines;
      if (line == "ok") return lines;
      line.clear();
    }
  }
}

int usage() {
  fputs("usage: conn_hold (--port=N | --socket=PATH) [--count=N] [--cycle=SECONDS [--keep]] [--busy]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  double cycle = 0;
  bool busy = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--port=", 0) == 0) g_port = atoi(a.c_str() + 7);
    else if (a.rfind("--socket=", 0) == 0) g_socket = a.substr(9);
    else if (a.rfind("--count=", 0) == 0) count = atoi(a.c_str() + 8);
    else if (a.rfind("--cycle=", 0) == 0) cycle = atof(a.c_str() + 8);
    else if (a == "--busy") busy = true;
    else if (a == "--keep") keep = true;
    else return usage();
  }
  if ((g_port >= 0) == !g_socket.empty() || count < 0) return usage();
  // Room for every connection held.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  int busyFd = -1;
  if (busy) {
    busyFd = connectOne(4096);
    if (busyFd < 0 || send(busyFd, "list\n", 5, MSG_NOSIGNAL) != 5) {
      fputs("conn_hold: cannot ask for the listing\n", stderr);
      return 1;
    }
  }
  std::vector<int> held;
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    int fd = connectOne();
    if (fd < 0) continue;
    held.push_back(fd);
    if (sendPing(fd) && answered(fd)) ++ok;
  }
  printf("held %d\n", ok);
  fflush(stdout);

  std::vector<int> kept;
  if (cycle > 0) {
    long cycles = 0;
    const double until = now() + cycle;
    while (now() < until) {
      int fd = connectOne();
      if (fd < 0) continue;
      if (!keep) {
        sendPing(fd);
        close(fd);
      } else {
        if (sendPing(fd)) answered(fd);
        kept.push_back(fd);
        if (kept.size() > 512) {
          close(kept.front());
          kept.erase(kept.begin());
        }
      }
      ++cycles;
    }
    printf("cycled %ld\n", cycles);
    fflush(stdout);
  }

  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  int open = 0;
  for (int fd : held) open += stillOpen(fd) ? 1 : 0;
  printf("open %d\n", open);
  if (busyFd >= 0) {
    long lines = readListing(busyFd);
    if (lines < 0) printf("busy closed\n");
    else printf("busy %ld\n", lines);
  }
  return 0;
}

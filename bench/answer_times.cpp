// answer_times: how long a control request takes to be answered, seen from
// the control port with plain sockets (no lorv code).
//
//   answer_times --port=P --count=N LINE...
//     N rounds on one connection, each sending every LINE in turn and
//     timing it from the send to the last line of its reply ("ok" or an
//     error line). Prints one line per LINE:
//       "<LINE>: median_us=M p99_us=Q max_us=X lines=L"
//     L: the reply lines of its last answer, "ok" included.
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
#include <string>
#include <vector>

#include "measuring.h"

namespace {

bool lastLine(const std::string& line) {
  return line == "ok" || line.rfind("error in command '", 0) == 0 || line.rfind("Invalid argument: ", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 5341, count = 1000;
  std::vector<std::string> lines;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--port=", 0) == 0) {
      port = atoi(a.c_str() + 7);
    } else if (a.rfind("--count=", 0) == 0) {
      count = atoi(a.c_str() + 8);
    } else {
      lines.push_back(a);
    }
  }
  if (lines.empty() || count < 1) die("usage: answer_times --port=P --count=N LINE...");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("cannot connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::vector<std::vector<double>> times(lines.size());
  std::vector<size_t> replyLines(lines.size());
  std::string pending;
  char buf[65536];
  for (int round = 0; round < count; ++round) {
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::string req = lines[k] + "\n";
      const double t0 = nowUs();
      if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) die("write failed");
      size_t n = 0;
      for (bool done = false; !done;) {
        size_t nl;
        while (!done && (nl = pending.find('\n')) != std::string::npos) {
          ++n;
          done = lastLine(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        if (done) break;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) die("connection closed");
        pending.append(buf, static_cast<size_t>(got));
      }
      times[k].push_back(nowUs() - t0);
      replyLines[k] = n;
    }
  }
  for (size_t k = 0; k < lines.size(); ++k) {
    std::vector<double>& t = times[k];
    std::sort(t.begin(), t.end());
    printf("%s: median_us=%.1f p99_us=%.1f max_us=%.1f lines=%zu\n", lines[k].c_str(), t[t.size() / 2],
           t[std::min(t.size() - 1, t.size() * 99 / 100)], t.back(), replyLines[k]);
  }
  return 0;
}

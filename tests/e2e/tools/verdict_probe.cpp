// verdict_probe ADDRFILE SECONDS: judges lorv's verdicts from the outside.
// For SECONDS it sends, round after round, one BOOTP request per hardware
// address of ADDRFILE (one "XX:XX:XX:XX:XX:XX" per line) over UDP to
// 127.0.0.1:67, and waits up to two seconds for it to arrive on its own
// socket bound there. The namespace's output hook queues port 67 to lorv, so
// a request that arrives was accepted and one that does not was dropped.
// Prints one "refused ADDRESS at UNIXTIME" line per drop, then "probes N refused M".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bootp_layout.h"

namespace {

// A request that has not arrived by then was dropped: a verdict never takes
// this long, even on a loaded machine.
const int kWaitMs = 2000;

// The socket; closed on every way out.
struct Sock {
  int fd;
  explicit Sock(int f) : fd(f) {}
  ~Sock() {
    if (fd >= 0) close(fd);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
};

bool parseMac(const std::string& text, unsigned char out[6]) {
  unsigned v[6];
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<unsigned char>(v[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: verdict_probe ADDRFILE SECONDS\n");
    return 2;
  }
  std::vector<std::string> addrs;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) addrs.push_back(line);
  if (addrs.empty()) {
    fprintf(stderr, "verdict_probe: no addresses in %s\n", argv[1]);
    return 2;
  }
  const double seconds = strtod(argv[2], nullptr);

  Sock server(socket(AF_INET, SOCK_DGRAM, 0)), client(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bootp::kServerPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(server.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (server.fd < 0 || client.fd < 0 || bind(server.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    perror("verdict_probe: socket");
    return 2;
  }

  long probes = 0, refused = 0;
  uint32_t xid = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    for (const std::string& a : addrs) {
      unsigned char pkt[300] = {};
      pkt[bootp::kOp] = 1;  // BOOTREQUEST
      pkt[1] = 1;           // Ethernet
      pkt[2] = 6;
      ++xid;
      memcpy(pkt + 4, &xid, 4);
      if (!parseMac(a, pkt + bootp::kChaddr)) {
        fprintf(stderr, "verdict_probe: not an address: %s\n", a.c_str());
        return 2;
      }
      static const unsigned char cookie[] = {99, 130, 83, 99, 53, 1, 1, 255};
      memcpy(pkt + bootp::kOptions, cookie, sizeof cookie);
      if (sendto(client.fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        perror("verdict_probe: sendto");
        return 2;
      }
      ++probes;
      bool arrived = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (!arrived) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{server.fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        unsigned char got[1500];
        ssize_t n = recv(server.fd, got, sizeof got, 0);
        // A late copy of an earlier request is not this one's answer.
        if (n >= 8 && memcmp(got + 4, &xid, 4) == 0) arrived = true;
      }
      if (!arrived) {
        ++refused;
        printf("refused %s at %.3f\n", a.c_str(),
               std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
      }
    }
  } while (std::chrono::steady_clock::now() < end);
  printf("probes %ld refused %ld\n", probes, refused);
  return 0;
}

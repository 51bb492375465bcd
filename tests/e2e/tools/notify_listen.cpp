// notify_listen PATH: binds a Unix datagram socket at PATH, as the service
// manager's NOTIFY_SOCKET is, and prints every assignment of every message
// it receives on a line of its own ("READY=1", "WATCHDOG=1", ...), flushed at
// once, until it is killed.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: notify_listen PATH\n");
    return 2;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (fd < 0 || strlen(argv[1]) >= sizeof sa.sun_path) {
    perror("notify_listen: socket");
    return 1;
  }
  strcpy(sa.sun_path, argv[1]);
  unlink(argv[1]);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    perror("notify_listen: bind");
    return 1;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n < 0) continue;
    buf[n] = '\0';
    // One message may carry several assignments, one per line.
    fputs(buf, stdout);
    if (n == 0 || buf[n - 1] != '\n') fputc('\n', stdout);
    fflush(stdout);
  }
}

/* line_stamp: copies standard input to standard output, each line preceded
 * by the CLOCK_MONOTONIC time (nanoseconds) at which its end was read, so that a
 * watcher's output says when each event arrived. Reads with read(2) as data
 * comes, without waiting to fill a buffer.
 * line_stamp --now prints the time and exits. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long mono_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--now") == 0) {
    printf("%lld\n", mono_ns());
    return 0;
  }
  /* A line at a time: whoever reads the file sees each event promptly. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  static char line[65536];
  size_t len = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    long long at = mono_ns();
    for (ssize_t k = 0; k < n; k++) {
      if (buf[k] == '\n') {
        /* Stamped when the line is whole: the event has arrived by then. */
        printf("%lld %.*s\n", at, (int)len, line);
        len = 0;
      } else if (len < sizeof line) {
        line[len++] = buf[k];
      }
    }
  }
  if (len > 0) printf("%lld %.*s\n", mono_ns(), (int)len, line);
  return ferror(stdout) ? 1 : 0;
}

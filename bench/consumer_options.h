/* What the two baseline queue consumers (naive_loop.c, batched_loop.c)
 * share besides their loops: the command line (--queue-num, --queue-maxlen,
 * --rcvbuf, --help), SIGINT/SIGTERM setting a stop flag, and the select
 * wait. Plain C, no state beyond the flag, which only the signal handler
 * writes. */
#ifndef LORV_BENCH_CONSUMER_OPTIONS_H
#define LORV_BENCH_CONSUMER_OPTIONS_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

struct consumer_options {
  unsigned long queue_num; /* default 0 */
  unsigned long maxlen;    /* 0: the kernel's queue length */
  unsigned long rcvbuf;    /* 0: the system's socket buffer */
};

static volatile sig_atomic_t stop_requested;

static void on_stop_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static void catch_stop_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
}

/* 1 when arg is NAME followed by a number, stored in *out; exits on a bad one. */
static int option_number(const char *program, const char *arg, const char *name, unsigned long *out) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0) return 0;
  char *end = NULL;
  *out = strtoul(arg + n, &end, 10);
  if (end == arg + n || *end != '\0') {
    fprintf(stderr, "%s: bad %s\n", program, name);
    exit(2);
  }
  return 1;
}

/* Fills *o from the command line; --help prints usage and exits 0, an
 * unknown argument exits 2. */
static void parse_consumer_options(const char *program, const char *usage, int argc, char **argv,
                                   struct consumer_options *o) {
  memset(o, 0, sizeof *o);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(usage, stdout);
      exit(0);
    }
    if (!option_number(program, argv[i], "--queue-num=", &o->queue_num) &&
        !option_number(program, argv[i], "--queue-maxlen=", &o->maxlen) &&
        !option_number(program, argv[i], "--rcvbuf=", &o->rcvbuf)) {
      fprintf(stderr, "%s: unknown argument '%s'\n%s", program, argv[i], usage);
      exit(2);
    }
  }
  if (o->queue_num > 65535) {
    fprintf(stderr, "%s: bad --queue-num=\n", program);
    exit(2);
  }
}

/* Waits up to a second for fd to become readable: 1 readable, 0 not yet
 * (time-out or a signal), -1 failed (reported). */
static int wait_readable(const char *program, int fd) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  struct timeval timeout = {1, 0};
  int ready = select(fd + 1, &readable, NULL, NULL, &timeout);
  if (ready < 0 && errno == EINTR) return 0;
  if (ready < 0) fprintf(stderr, "%s: select: %s\n", program, strerror(errno));
  return ready < 0 ? -1 : ready > 0;
}

#endif /* LORV_BENCH_CONSUMER_OPTIONS_H */

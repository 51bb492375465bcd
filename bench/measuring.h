// What the measuring programs that time control requests share: the
// monotonic clock in microseconds, and the one way out on a failure
// ("<program>: why", status 1). Plain functions; no state.
#ifndef LORV_BENCH_MEASURING_H
#define LORV_BENCH_MEASURING_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

inline double nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

[[noreturn]] inline void die(const std::string& why) {
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  exit(1);
}

#endif  // LORV_BENCH_MEASURING_H

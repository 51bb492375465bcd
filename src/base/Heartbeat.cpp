/*
 * Keeps one lazily created beat record per loop and judges a beat's age.
 */
#include "Heartbeat.h"

#include <time.h>

Heartbeat& Heartbeat::packetLoop() {
  static Heartbeat beat;
  return beat;
}

Heartbeat& Heartbeat::journalWriter() {
  static Heartbeat beat;
  return beat;
}

int64_t Heartbeat::nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool heartbeatFresh(bool watched, int64_t lastMs, int64_t nowMs, int64_t maxAgeMs) {
  // An age of exactly maxAgeMs still counts as fresh.
  return !watched || nowMs - lastMs <= maxAgeMs;
}

// SinceStart: the clock of "when did lorv last see this". A time is whole
// seconds since the process started, read from the coarse monotonic clock,
// which the kernel serves from the vDSO: a packet loop can stamp what it
// judges with no system call. Stamps fit in 32 bits (136 years of uptime);
// 0 means "never", so the first second of a run is 1. Nothing of this
// survives a restart, and wall-clock steps do not move stamps: a stamp is
// shown by the wall clock of the moment of asking, so a clock set after lorv
// started (time sync at boot) shows every stamp right, and one stamp shows
// the same time in every reply while the clock is not stepped.
//
// Locking rule: none needed. The start is fixed once, before any part
// starts (markStart, from main); every function reads it only.
#ifndef LORV_SINCESTART_H
#define LORV_SINCESTART_H

#include <stdint.h>
#include <time.h>

#include <string>

namespace lorv {

// Fixes "the start" to now. Called once from main before any thread; a run
// that never calls it (a test) starts at its first stamp.
void markStart();

// The stamp of this moment: 1 during the first second, never 0.
uint32_t secondsSinceStart();

// The wall-clock time of a stamp: the wall clock now less the stamp's age,
// to the second the same in every call until the wall clock steps; 0 for
// the stamp 0.
time_t wallTimeOf(uint32_t stamp);

// A stamp as UTC in ISO 8601 ("2027-01-02T18:30:31Z"), or "never" for 0.
std::string utcTextOf(uint32_t stamp);

}  // namespace lorv

#endif  // LORV_SINCESTART_H

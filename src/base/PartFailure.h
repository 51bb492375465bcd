// The one catch that ends every thread body, the main thread's included:
// whatever escapes a part's loop (memory or threads run out, a library
// throws) is logged as one line naming the part and the error, and the
// caller learns of it so that it can report the part as stopped, which
// ends the run in order with exit status 1, or start the loop again where
// that is sound.
//
// Locking rule: none of its own; logging locks what it needs.
#ifndef LORV_PARTFAILURE_H
#define LORV_PARTFAILURE_H

#include <exception>

// Logs "PART failed: WHAT". When even the line cannot be queued for lack of
// memory, it goes straight to standard error or syslog, unqueued.
void logPartFailure(const char* part, const char* what) noexcept;

// Runs body; false, with the line above logged, when anything escaped it.
template <class Body>
bool runCatching(const char* part, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    logPartFailure(part, e.what());
  } catch (...) {
    logPartFailure(part, "an exception of unknown type");
  }
  return false;
}

#endif  // LORV_PARTFAILURE_H

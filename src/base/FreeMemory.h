// returnFreeMemory(): gives the pages the allocator holds free back to the
// system (malloc_trim), once a large structure has been freed on a thread
// whose heap would otherwise keep them. Any thread may call it.
//
// Under AddressSanitizer or ThreadSanitizer glibc's allocator is not the one
// in use and has never been set up: trimming it would set it up then, from
// several threads at once, and crash. Nothing of ours is in it, so nothing
// is done.
#ifndef LORV_FREEMEMORY_H
#define LORV_FREEMEMORY_H

#include <malloc.h>

namespace lorv {

inline void returnFreeMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

}  // namespace lorv

#endif  // LORV_FREEMEMORY_H

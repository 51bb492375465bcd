// The descriptors this process has open, as the kernel lists them: a socket
// freed is one fewer, one leaked one more.
#ifndef LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H
#define LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H

#include <dirent.h>
#include <stddef.h>

inline size_t openDescriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own
}

#endif  // LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H

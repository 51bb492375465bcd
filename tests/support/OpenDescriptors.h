// The descriptors this process has open, as the kernel lists them: a socket
// freed is one fewer, one leaked one more.
#ifndef LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H
#define LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H

#include <dirent.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Every descriptor, or with `socketsOnly` the sockets alone: a sanitizer's
// runtime opens files of its own for a moment (its background thread reads
// /proc), which must not read as a leak in a test of what owns sockets.
inline size_t openDescriptors(bool socketsOnly = false) {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (dirfd(dir) == atoi(e->d_name)) continue;  // the directory's own
    if (socketsOnly) {
      char target[64];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len <= 0 || strncmp(target, "socket:", 7) != 0) continue;
    }
    ++n;
  }
  closedir(dir);
  return n;
}

inline size_t openSockets() { return openDescriptors(true); }

#endif  // LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H

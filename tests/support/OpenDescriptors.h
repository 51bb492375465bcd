// The descriptors this process has open, as the kernel lists them: a socket
// freed is one fewer, one leaked one more.
#ifndef LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H
#define LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H

#include <dirent.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Every descriptor but those on files under /proc, or with `socketsOnly`
// the sockets alone. A sanitizer's runtime reads /proc files of its own for
// a moment behind the test (this count's own directory is one too), which
// must not read as a leak or a close.
inline size_t openDescriptors(bool socketsOnly = false) {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;  // closed while the directory was read
    target[len] = '\0';
    if (strncmp(target, "/proc/", 6) == 0) continue;
    if (socketsOnly && strncmp(target, "socket:", 7) != 0) continue;
    ++n;
  }
  closedir(dir);
  return n;
}

inline size_t openSockets() { return openDescriptors(true); }

#endif  // LORV_TESTS_SUPPORT_OPENDESCRIPTORS_H

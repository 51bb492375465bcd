#include "RootOnlyDirectory.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

DirectoryFault findDirectoryFault(const std::string& path) {
  DirectoryFault fault;
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return fault;
  std::string at(real);
  free(real);
  bool own = true;
  for (;;) {
    struct stat st;
    if (stat(at.c_str(), &st) != 0) {
      fault.directory = at;
      fault.err = errno;
      return fault;
    }
    if (!directoryIsRootOnly(st.st_uid, st.st_mode, own)) {
      fault.directory = at;
      return fault;
    }
    if (at == "/") return fault;
    std::string::size_type slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
    own = false;
  }
}

bool directoryIsRootOnly(uid_t owner, mode_t mode, bool ownDirectory) {
  if (owner != 0) return false;
  if ((mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return !ownDirectory && (mode & S_ISVTX) != 0;
}

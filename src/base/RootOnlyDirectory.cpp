#include "RootOnlyDirectory.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

DirectoryFault findDirectoryFault(const std::string& path) {
  DirectoryFault fault;
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  // Freed also when the copy below runs out of memory.
  std::unique_ptr<char, void (*)(void*)> real(realpath(dir.c_str(), nullptr), free);
  if (!real) return fault;
  std::string at(real.get());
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

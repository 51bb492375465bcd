#include "PidFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "Text.h"

void PidFile::write() {
  if (m_path.empty()) return;
  char errbuf[512];
  struct stat st;
  if (stat(m_path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      logMessage("path given to --pid arg (%s) is bad: %s", m_path.c_str(), errnoString(errno, errbuf));
      m_path.clear();
      return;
    }
  } else if (S_ISDIR(st.st_mode)) {
    m_path += "/lorv.pid";
  }
  // Never through a symbolic link, and never truncating what the open did
  // not show to be a regular file: the path may lie in a directory others
  // can write. O_NONBLOCK keeps a FIFO planted there from stalling the start.
  int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    logMessage("Could not write pid file '%s': %s", m_path.c_str(), errnoString(errno, errbuf));
    m_path.clear();
    return;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    logMessage("Could not write pid file '%s': %s", m_path.c_str(), "not a regular file");
    close(fd);
    m_path.clear();
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    logMessage("Could not write pid file '%s': %s", m_path.c_str(),
               err == EWOULDBLOCK ? "locked by another running lorv" : errnoString(err, errbuf));
    close(fd);
    m_path.clear();
    return;
  }
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  // The mode is set here too: an existing file keeps the one it had.
  if (ftruncate(fd, 0) != 0 || fchmod(fd, 0644) != 0 || ::write(fd, text, static_cast<size_t>(n)) < 0) {
    // The pid file is a courtesy to operators; the run goes on without it.
  }
  m_fd = fd;
}

void PidFile::remove() {
  if (m_fd < 0) return;
  // Removed while still locked, so no other lorv can have taken it over.
  unlink(m_path.c_str());
  m_path.clear();
  close(m_fd);
  m_fd = -1;
}

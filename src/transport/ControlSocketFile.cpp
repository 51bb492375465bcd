#include "ControlSocketFile.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "Log.h"
#include "RootOnlyDirectory.h"
#include "Socket.h"
#include "Text.h"

namespace {

const int kBacklog = 10;

std::string sysError(const std::string& what, int err) {
  return what + ": " + errnoString(err);
}

// Restores the process's file mode mask when the scope ends.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : m_previous(umask(mask)) {}
  ~UmaskScope() { umask(m_previous); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t m_previous;
};

}  // namespace

bool ControlSocketFile::resolveGroup(const std::string& text, gid_t& gid) {
  if (text.empty()) return false;
  std::vector<char> buf(16384);
  struct group entry;
  struct group* found = nullptr;
  if (getgrnam_r(text.c_str(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    gid = found->gr_gid;
    return true;
  }
  if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
  gid = static_cast<gid_t>(strtoul(text.c_str(), nullptr, 10));
  return true;
}

std::string ControlSocketFile::directoryFault(const std::string& path) {
  DirectoryFault fault = findDirectoryFault(path);
  if (fault.directory.empty()) return std::string();
  if (fault.err != 0) return sysError("Cannot use the directory of control socket '" + path + "'", fault.err);
  return "Control socket directory '" + fault.directory + "' can be written by users other than root: " +
         "refusing to make '" + path + "' there";
}

ControlSocketFile::ControlSocketFile(const std::string& path, bool withGroup, gid_t gid)
    : m_path(path), m_dev(0), m_ino(0) {
  if (!Socket::fitsUnixPath(path)) {
    throw Error("Control socket path '" + path + "' is too long (at most " +
                std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)");
  }
  // Nobody but root may put something in the socket's place between the
  // checks and the bind below, or swap the file before its owner is set.
  std::string fault = directoryFault(path);
  if (!fault.empty()) throw Error(fault);
  replaceStale();
  try {
    m_socket.reset(new Socket(Socket::Domain::UNIX));
    {
      // The file is made with its final mode: 0600, or 0660 for the group.
      UmaskScope mask(withGroup ? 0117 : 0177);
      m_socket->bindUnix(path);
    }
  } catch (const Socket::Exception& e) {
    throw Error("Cannot create control socket '" + path + "': " + e.getMsg());
  }
  try {
    finishSetUp(withGroup, gid);
  } catch (const Error&) {
    unlink(path.c_str());
    throw;
  }
}

void ControlSocketFile::finishSetUp(bool withGroup, gid_t gid) {
  const std::string named = "control socket '" + m_path + "'";
  struct stat st;
  if (lstat(m_path.c_str(), &st) != 0) {
    int err = errno;
    throw Error(sysError("Cannot create " + named, err));
  }
  if (!S_ISSOCK(st.st_mode)) throw Error("Cannot create " + named + ": replaced by something else");
  // Never through a link: the group is changed on the file at the path
  // itself, whatever it is.
  if (withGroup && fchownat(AT_FDCWD, m_path.c_str(), static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    throw Error(sysError("Cannot give " + named + " to group " + std::to_string(gid), err));
  }
  try {
    m_socket->listen(kBacklog);
  } catch (const Socket::Exception& e) {
    throw Error("Cannot listen on " + named + ": " + e.getMsg());
  }
  m_dev = st.st_dev;
  m_ino = st.st_ino;
}

// Whatever is at the path must be a socket file that nobody answers on any
// more: a daemon that died without removing it. Anything else stays.
void ControlSocketFile::replaceStale() {
  struct stat st;
  if (lstat(m_path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return;
    throw Error(sysError("Cannot use control socket path '" + m_path + "'", err));
  }
  if (!S_ISSOCK(st.st_mode)) {
    throw Error("Control socket path '" + m_path + "' exists and is not a socket");
  }
  try {
    Socket probe(Socket::Domain::UNIX);
    if (probe.connectUnix(m_path)) {
      throw Error("Control socket '" + m_path + "' is in use: a running lorv answers on it");
    }
  } catch (const Socket::Exception& e) {
    throw Error("Cannot use control socket path '" + m_path + "': " + e.getMsg());
  }
  if (unlink(m_path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    throw Error(sysError("Cannot remove stale control socket '" + m_path + "'", err));
  }
  logMessage("Removed stale control socket '%s'", m_path.c_str());
}

ControlSocketFile::~ControlSocketFile() {
  if (m_ino == 0) return;
  struct stat st;
  if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) {
    unlink(m_path.c_str());
  }
}

Socket* ControlSocketFile::takeSocket() { return m_socket.release(); }

// ControlSocketFile: the file of the Unix-domain control socket. Making one
// checks the path (it must fit into sun_path), replaces a stale socket file
// that no process answers on, refuses one a running daemon still answers on,
// refuses a directory that users other than root can write (they could swap
// the file under lorv's hands), and binds and listens with mode 0600, or 0660
// with a group, set through the umask at the bind; the group is set without
// following links. Destroying it removes the file, unless it has been
// replaced by another in the meantime.
//
// Locking rule: used by the main thread alone; the listening socket, once
// handed out, belongs to whoever took it.
#ifndef LORV_CONTROLSOCKETFILE_H
#define LORV_CONTROLSOCKETFILE_H

#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>

class Socket;

class ControlSocketFile {
 public:
  // Why the socket cannot be set up; what() is the line to log.
  class Error : public std::runtime_error {
   public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
  };

  // A group given as a name from the group database or as a number. False
  // when it is neither.
  static bool resolveGroup(const std::string& text, gid_t& gid);

  // Why the socket's directory, or one above it, is unfit: empty when every
  // one is root's and only root may write it (above the socket's own
  // directory a sticky one also does).
  static std::string directoryFault(const std::string& path);

  // withGroup: mode 0660 and group gid instead of 0600. Throws Error.
  ControlSocketFile(const std::string& path, bool withGroup, gid_t gid);
  ~ControlSocketFile();

  ControlSocketFile(const ControlSocketFile&) = delete;
  ControlSocketFile& operator=(const ControlSocketFile&) = delete;

  // The bound, listening socket; the caller owns it from now on.
  Socket* takeSocket();
  const std::string& path() const { return m_path; }

 private:
  void replaceStale();
  // Group, mode and listen once the file exists; throws Error.
  void finishSetUp(bool withGroup, gid_t gid);

  const std::string m_path;
  std::unique_ptr<Socket> m_socket;
  // The file made here, so that only that one is removed.
  dev_t m_dev;
  ino_t m_ino;
};

#endif  // LORV_CONTROLSOCKETFILE_H

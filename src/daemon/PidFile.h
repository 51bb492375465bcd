// PidFile: the --pid file, written once every resource of the run is held
// and removed at the end of the run. It stays open and locked meanwhile, so
// that a second lorv given the same path finds it locked and leaves it
// alone. Failures are logged and the run goes on without a pid file.
//
// Locking rule: used by the main thread alone.
#ifndef LORV_PIDFILE_H
#define LORV_PIDFILE_H

#include <string>

class PidFile {
 public:
  explicit PidFile(std::string path) : m_path(std::move(path)) {}
  ~PidFile() { remove(); }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // A directory as the path gets "/lorv.pid" appended.
  void write();
  // Only a file that write() made and still holds locked.
  void remove();

 private:
  std::string m_path;  // empty: none, or given up
  int m_fd = -1;
};

#endif  // LORV_PIDFILE_H

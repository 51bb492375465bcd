#include "Endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Options.h"
#include "Protocol.h"

namespace lorvctl {

std::string Endpoint::name() const {
  if (isSocket()) return socketPath;
  return std::string(kDaemonAddress) + ":" + std::to_string(port);
}

Endpoint chooseEndpoint(const Options& o, bool defaultSocketUsable) {
  if (!o.socketPath.empty()) return Endpoint::socket(o.socketPath);
  if (o.portGiven || !defaultSocketUsable) return Endpoint(o.port);
  return Endpoint::socket(kDefaultSocketPath);
}

bool socketUsable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && access(path.c_str(), W_OK) == 0;
}

}  // namespace lorvctl

#include "PassedSockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <vector>

#include "Log.h"
#include "Socket.h"
#include "Text.h"

namespace {

PassedSocketInfo describe(int fd) {
  // Starts as OTHER with both flags false, so a query that fails leaves a description that
  // passedRole() answers with UNKNOWN.
  PassedSocketInfo info{PassedSocketInfo::OTHER, false, false, 0, 0, std::string()};
  int type = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) info.stream = type == SOCK_STREAM;
  len = sizeof accepting;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0) info.listening = accepting != 0;
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return info;
  if (ss.ss_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&ss);
    info.family = PassedSocketInfo::INET;
    info.inetAddr = ntohl(in->sin_addr.s_addr);
    info.inetPort = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_UNIX) {
    const sockaddr_un* un = reinterpret_cast<const sockaddr_un*>(&ss);
    info.family = PassedSocketInfo::UNIX;
    // len now holds the address size the kernel reported. An unnamed socket reports no path bytes,
    // so n is 0; strnlen() is bounded by n because a path need not end in a NUL.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    // An abstract name begins with a NUL and is no path.
    if (n > 0 && un->sun_path[0] != '\0') info.unixPath.assign(un->sun_path, strnlen(un->sun_path, n));
  }
  return info;
}

std::string describeText(int fd, const PassedSocketInfo& info) {
  std::string what = "descriptor " + std::to_string(fd);
  if (info.family == PassedSocketInfo::INET) {
    struct in_addr a;
    a.s_addr = htonl(info.inetAddr);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, text, sizeof text);
    what += " (" + std::string(text) + ":" + std::to_string(info.inetPort) + ")";
  } else if (info.family == PassedSocketInfo::UNIX) {
    what += " ('" + info.unixPath + "')";
  }
  if (!info.stream || !info.listening) what += ", not a listening stream socket";
  return what;
}

}  // namespace

PassedRole passedRole(const PassedSocketInfo& info, int port, const std::string& socketPath) {
  if (!info.stream || !info.listening) return PassedRole::UNKNOWN;
  if (info.family == PassedSocketInfo::INET && info.inetAddr == INADDR_LOOPBACK && info.inetPort == port) {
    return PassedRole::CONTROL_PORT;
  }
  // Without --socket, socketPath is empty and would equal the empty path of an unnamed or abstract
  // socket; the emptiness test prevents that match.
  if (info.family == PassedSocketInfo::UNIX && !socketPath.empty() && info.unixPath == socketPath) {
    return PassedRole::CONTROL_SOCKET;
  }
  return PassedRole::UNKNOWN;
}

PassedSockets::PassedSockets(int port, const std::string& socketPath) {
  // Unsets LISTEN_PID and LISTEN_FDS and marks the descriptors close-on-exec.
  int n = sd_listen_fds(1);
  if (n < 0) {
    char buf[512];
    throw Error(std::string("Cannot take the sockets passed by the service manager: ") + errnoString(-n, buf));
  }
  // Every passed descriptor is owned from here on, also when one of them
  // is refused below.
  std::vector<std::unique_ptr<Socket>> all;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) all.emplace_back(Socket::adopt(fd));
  for (int i = 0; i < n; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    PassedSocketInfo info = describe(fd);
    PassedRole role = passedRole(info, port, socketPath);
    std::unique_ptr<Socket>& slot = role == PassedRole::CONTROL_PORT ? m_port : m_controlSocket;
    if (role == PassedRole::UNKNOWN) {
      throw Error("Passed socket " + describeText(fd, info) + " is neither the control port 127.0.0.1:" +
                  std::to_string(port) +
                  (socketPath.empty() ? std::string() : " nor the control socket '" + socketPath + "'"));
    }
    if (slot) throw Error("Passed socket " + describeText(fd, info) + " serves an endpoint passed twice");
    slot = std::move(all[static_cast<size_t>(i)]);
    logInfo("Using the %s passed by the service manager",
               role == PassedRole::CONTROL_PORT ? "control port" : "control socket");
  }
}

// Defined here, where Socket is complete: the header just declares it, and unique_ptr needs the
// full type to delete one.
PassedSockets::~PassedSockets() {}

// release() empties the slot, so a second call returns null.
Socket* PassedSockets::takePort() { return m_port.release(); }

Socket* PassedSockets::takeControlSocket() { return m_controlSocket.release(); }

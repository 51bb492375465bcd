// Test support: a UDP socket on the loopback address, for sending requests
// through a kernel queue and receiving what was let through. Owned by one
// test thread; not shared.
#ifndef LORV_TESTS_SUPPORT_UDPSOCKET_H
#define LORV_TESTS_SUPPORT_UDPSOCKET_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class UdpSocket {
 public:
  typedef std::vector<unsigned char> Bytes;

  // Bound to 127.0.0.1:port (0: any free port), with a receive buffer large
  // enough to hold a burst of whole packets.
  explicit UdpSocket(uint16_t port = 0) : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (m_fd < 0) throw std::runtime_error("socket");
    int size = 4 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in a = loopback(port);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(m_fd);
      throw std::runtime_error("bind");
    }
  }
  ~UdpSocket() { ::close(m_fd); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void sendTo(uint16_t port, const Bytes& data) {
    sockaddr_in a = loopback(port);
    ssize_t n = sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n != static_cast<ssize_t>(data.size())) throw std::runtime_error(std::string("sendto: ") + strerror(errno));
  }

  // One datagram, or nothing within the time.
  std::optional<Bytes> receive(int timeoutMs) {
    pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes buf(70000);
    ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int m_fd;
};

// A DHCPDISCOVER's BOOTP part from client address mac: what a client sends
// to port 67.
inline UdpSocket::Bytes bootpRequest(const unsigned char (&mac)[6], size_t size = 300) {
  UdpSocket::Bytes b(size, 0);
  b[0] = 1;
  b[1] = 1;
  b[2] = 6;
  for (int i = 0; i < 6; ++i) b[28 + i] = mac[i];
  b[236] = 99;
  b[237] = 130;
  b[238] = 83;
  b[239] = 99;
  return b;
}

#endif  // LORV_TESTS_SUPPORT_UDPSOCKET_H

#include "PeerOwner.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Fd.h"
#include "Text.h"

namespace lorvctl {

namespace {

struct DiagRequestMessage {
  struct nlmsghdr header;
  struct inet_diag_req_v2 request;
};

// An IPv6 socket that accepted an IPv4 connection (a listener on [::])
// shows its addresses in the IPv4-mapped form ::ffff:a.b.c.d.
bool sameAddr(const __be32 (&diag)[4], std::uint8_t family, std::uint32_t addr) {
  if (family == AF_INET) return diag[0] == addr;
  return family == AF_INET6 && diag[0] == 0 && diag[1] == 0 && diag[2] == htonl(0xffff) && diag[3] == addr;
}

bool sameSocket(const struct inet_diag_msg& m, const InetEnd& peer, const InetEnd& local) {
  return m.id.idiag_sport == peer.port && m.id.idiag_dport == local.port &&
         sameAddr(m.id.idiag_src, m.idiag_family, peer.addr) && sameAddr(m.id.idiag_dst, m.idiag_family, local.addr);
}

bool inetEnd(int fd, bool remote, InetEnd& end) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  memset(&a, 0, sizeof a);
  const int r = remote ? getpeername(fd, reinterpret_cast<struct sockaddr*>(&a), &len)
                       : getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
  if (r != 0) return false;
  if (a.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return false;
  }
  end.addr = a.sin_addr.s_addr;
  end.port = a.sin_port;
  return true;
}

}  // namespace

std::string diagRequest(const InetEnd& peer, const InetEnd& local, std::uint32_t seq) {
  DiagRequestMessage m;
  memset(&m, 0, sizeof m);
  m.header.nlmsg_len = sizeof m;
  m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up exactly this socket.
  m.header.nlmsg_flags = NLM_F_REQUEST;
  m.header.nlmsg_seq = seq;
  m.request.sdiag_family = AF_INET;
  m.request.sdiag_protocol = IPPROTO_TCP;
  m.request.idiag_states = ~0U;
  m.request.id.idiag_sport = peer.port;
  m.request.id.idiag_dport = local.port;
  m.request.id.idiag_src[0] = peer.addr;
  m.request.id.idiag_dst[0] = local.addr;
  m.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  m.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

DiagAnswer parseDiagReply(const char* data, std::size_t n, const InetEnd& peer, const InetEnd& local,
                          std::uint32_t seq) {
  const DiagAnswer malformed = {DiagAnswer::MALFORMED, 0, 0};
  struct nlmsghdr h;
  if (n < sizeof h) return malformed;
  memcpy(&h, data, sizeof h);
  if (h.nlmsg_len < sizeof h || h.nlmsg_len > n || h.nlmsg_seq != seq) return malformed;
  const char* body = data + NLMSG_HDRLEN;
  const std::size_t bodyLen = h.nlmsg_len - NLMSG_HDRLEN;
  if (h.nlmsg_type == NLMSG_ERROR) {
    struct nlmsgerr e;
    if (bodyLen < sizeof e) return malformed;
    memcpy(&e, body, sizeof e);
    // An error of 0 is an acknowledgement, which says nothing of the owner.
    if (e.error >= 0) return malformed;
    return DiagAnswer{DiagAnswer::FAILED, 0, -e.error};
  }
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) return malformed;
  struct inet_diag_msg msg;
  if (bodyLen < sizeof msg) return malformed;
  memcpy(&msg, body, sizeof msg);
  if (!sameSocket(msg, peer, local)) return malformed;
  if (msg.idiag_state != TCP_ESTABLISHED) return DiagAnswer{DiagAnswer::CLOSING, 0, 0};
  return DiagAnswer{DiagAnswer::FOUND, static_cast<uid_t>(msg.idiag_uid), 0};
}

bool peerOwner(int fd, uid_t& uid, std::string& why) {
  InetEnd local, peer;
  if (!inetEnd(fd, false, local) || !inetEnd(fd, true, peer)) {
    why = errnoString(errno);
    return false;
  }
  Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) {
    why = "socket diagnostics: " + errnoString(errno);
    return false;
  }
  // The kernel answers at once; the limit only keeps a broken one from
  // holding lorvctl.
  struct timeval tv = {5, 0};
  setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::uint32_t seq = static_cast<std::uint32_t>(getpid());
  const std::string request = diagRequest(peer, local, seq);
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.get(), request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(request.size())) {
    why = "socket diagnostics: " + errnoString(errno);
    return false;
  }
  alignas(struct nlmsghdr) char buf[8192];
  ssize_t got;
  do {
    got = recv(nl.get(), buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    why = "socket diagnostics: " + errnoString(errno);
    return false;
  }
  const DiagAnswer a = parseDiagReply(buf, static_cast<std::size_t>(got), peer, local, seq);
  if (a.kind == DiagAnswer::FOUND) {
    uid = a.uid;
    return true;
  }
  if (a.kind == DiagAnswer::FAILED) {
    why = "socket diagnostics: " + errnoString(a.error);
  } else if (a.kind == DiagAnswer::CLOSING) {
    why = "socket diagnostics: the socket there is closing";
  } else {
    why = "socket diagnostics: an answer about another socket";
  }
  return false;
}

}  // namespace lorvctl

// PeerOwner: who owns the socket at the other end of a TCP connection on
// 127.0.0.1, as the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag) report it for that connection's exact addresses and ports.
// lorv runs as root, so a socket that another user holds where lorv should
// listen is not lorv, whatever it answers. The request and the reply are
// plain functions over bytes; only peerOwner talks to the kernel.
//
// Locking rule: no shared state; each call opens and closes its own
// netlink socket.
#ifndef LORVCTL_PEEROWNER_H
#define LORVCTL_PEEROWNER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lorvctl {

// One side of a connection: an IPv4 address and port in network order.
struct InetEnd {
  std::uint32_t addr;
  std::uint16_t port;
};

// The request for the socket whose own end is `peer` and whose other end
// is `local`: a netlink message with sequence number seq.
std::string diagRequest(const InetEnd& peer, const InetEnd& local, std::uint32_t seq);

struct DiagAnswer {
  enum Kind { FOUND, CLOSING, FAILED, MALFORMED };
  Kind kind;
  uid_t uid;   // FOUND
  int error;   // FAILED: the kernel's errno (ENOENT: no such socket)
};

// Reads the kernel's reply to diagRequest(peer, local, seq). Only an open
// (established) socket has an owner worth the name: a socket its owner
// closed lives on for a while as a kernel-only remnant (FIN_WAIT2,
// TIME_WAIT) that the kernel reports as uid 0, so every other state is
// CLOSING. A reply for another sequence number, or about another socket
// than the one asked for, is MALFORMED.
DiagAnswer parseDiagReply(const char* data, std::size_t n, const InetEnd& peer, const InetEnd& local,
                          std::uint32_t seq);

// The owner of the socket at the other end of the connected TCP socket fd.
// False with why set when the kernel cannot tell.
bool peerOwner(int fd, uid_t& uid, std::string& why);

}  // namespace lorvctl

#endif  // LORVCTL_PEEROWNER_H

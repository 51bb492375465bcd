// Tests of the owner check for the TCP port: the kernel's reply read from
// byte arrays made from one reference reply, and the real lookup over
// loopback against listeners of root and of another user (the socket's
// owner is the creating thread's file-system user, so setfsuid gives a
// socket of user 65534 without a second process).
#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Connect.h"
#include "Endpoint.h"
#include "Fd.h"
#include "PeerOwner.h"
#include "Socket.h"

namespace lorvctl {
namespace {

const InetEnd kPeer = {htonl(INADDR_LOOPBACK), htons(5341)};
const InetEnd kLocal = {htonl(INADDR_LOOPBACK), htons(40000)};
const std::uint32_t kSeq = 77;

// The kernel's answer about the socket kPeer (connected to kLocal), owned by uid.
std::string foundReply(std::uint32_t uid) {
  struct {
    struct nlmsghdr h;
    struct inet_diag_msg m;
  } r;
  memset(&r, 0, sizeof r);
  r.h.nlmsg_len = sizeof r;
  r.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.h.nlmsg_seq = kSeq;
  r.m.idiag_family = AF_INET;
  r.m.id.idiag_sport = kPeer.port;
  r.m.id.idiag_dport = kLocal.port;
  r.m.id.idiag_src[0] = kPeer.addr;
  r.m.id.idiag_dst[0] = kLocal.addr;
  r.m.idiag_uid = uid;
  r.m.idiag_state = TCP_ESTABLISHED;
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

std::string errorReply(int error) {
  struct {
    struct nlmsghdr h;
    struct nlmsgerr e;
  } r;
  memset(&r, 0, sizeof r);
  r.h.nlmsg_len = sizeof r;
  r.h.nlmsg_type = NLMSG_ERROR;
  r.h.nlmsg_seq = kSeq;
  r.e.error = error;
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Byte offsets in foundReply.
const std::size_t kSportAt = NLMSG_HDRLEN + offsetof(struct inet_diag_msg, id.idiag_sport);
const std::size_t kDstAt = NLMSG_HDRLEN + offsetof(struct inet_diag_msg, id.idiag_dst);
const std::size_t kFamilyAt = NLMSG_HDRLEN + offsetof(struct inet_diag_msg, idiag_family);
const std::size_t kStateAt = NLMSG_HDRLEN + offsetof(struct inet_diag_msg, idiag_state);

TEST(PeerOwner, RequestNamesExactlyThePeersSocket) {
  const std::string req = diagRequest(kPeer, kLocal, kSeq);
  struct nlmsghdr h;
  struct inet_diag_req_v2 r;
  ASSERT_EQ(req.size(), NLMSG_HDRLEN + sizeof r);
  memcpy(&h, req.data(), sizeof h);
  memcpy(&r, req.data() + NLMSG_HDRLEN, sizeof r);
  EXPECT_EQ(h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST);  // a lookup, never a dump of every socket
  EXPECT_EQ(h.nlmsg_seq, kSeq);
  EXPECT_EQ(r.sdiag_family, AF_INET);
  EXPECT_EQ(r.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(r.id.idiag_sport, kPeer.port);
  EXPECT_EQ(r.id.idiag_dport, kLocal.port);
  EXPECT_EQ(r.id.idiag_src[0], kPeer.addr);
  EXPECT_EQ(r.id.idiag_dst[0], kLocal.addr);
  EXPECT_EQ(r.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
}

TEST(PeerOwner, ReplyTable) {
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    DiagAnswer::Kind kind;
    uid_t uid;
    int error;
  };
  const std::vector<Case> cases = {
      {"root's socket", [] { return foundReply(0); }, DiagAnswer::FOUND, 0, 0},
      {"another user's socket", [] { return foundReply(65534); }, DiagAnswer::FOUND, 65534, 0},
      {"no such socket", [] { return errorReply(-ENOENT); }, DiagAnswer::FAILED, 0, ENOENT},
      {"a closed socket's remnant, shown as root's",
       [] {
         std::string b = foundReply(0);
         b[kStateAt] = TCP_TIME_WAIT;
         return b;
       },
       DiagAnswer::CLOSING, 0, 0},
      {"closed by its owner, the peer not yet",
       [] {
         std::string b = foundReply(65534);
         b[kStateAt] = TCP_FIN_WAIT2;
         return b;
       },
       DiagAnswer::CLOSING, 0, 0},
      {"an acknowledgement", [] { return errorReply(0); }, DiagAnswer::MALFORMED, 0, 0},
      {"another request's answer",
       [] {
         std::string b = foundReply(0);
         b[offsetof(struct nlmsghdr, nlmsg_seq)] ^= 1;
         return b;
       },
       DiagAnswer::MALFORMED, 0, 0},
      {"about another port",
       [] {
         std::string b = foundReply(0);
         b[kSportAt] ^= 1;
         return b;
       },
       DiagAnswer::MALFORMED, 0, 0},
      {"about another address",
       [] {
         std::string b = foundReply(0);
         b[kDstAt + 3] ^= 1;
         return b;
       },
       DiagAnswer::MALFORMED, 0, 0},
      {"of another family",
       [] {
         std::string b = foundReply(0);
         b[kFamilyAt] = AF_INET6;
         return b;
       },
       DiagAnswer::MALFORMED, 0, 0},
      {"an IPv6 socket on the IPv4 address",
       [] {
         std::string b = foundReply(65534);
         struct inet_diag_msg m;
         memcpy(&m, b.data() + NLMSG_HDRLEN, sizeof m);
         m.idiag_family = AF_INET6;
         const __be32 mapped[4] = {0, 0, htonl(0xffff), 0};
         memcpy(m.id.idiag_src, mapped, sizeof mapped);
         memcpy(m.id.idiag_dst, mapped, sizeof mapped);
         m.id.idiag_src[3] = kPeer.addr;
         m.id.idiag_dst[3] = kLocal.addr;
         memcpy(&b[NLMSG_HDRLEN], &m, sizeof m);
         return b;
       },
       DiagAnswer::FOUND, 65534, 0},
      {"cut short", [] { return foundReply(0).substr(0, NLMSG_HDRLEN + 8); }, DiagAnswer::MALFORMED, 0, 0},
      {"longer than what came",
       [] {
         std::string b = foundReply(0);
         return b.substr(0, b.size() - 1);
       },
       DiagAnswer::MALFORMED, 0, 0},
      {"empty", [] { return std::string(); }, DiagAnswer::MALFORMED, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string b = c.bytes();
    const DiagAnswer a = parseDiagReply(b.data(), b.size(), kPeer, kLocal, kSeq);
    EXPECT_EQ(a.kind, c.kind) << c.what;
    if (a.kind == DiagAnswer::FOUND) {
      EXPECT_EQ(a.uid, c.uid) << c.what;
    }
    if (a.kind == DiagAnswer::FAILED) {
      EXPECT_EQ(a.error, c.error) << c.what;
    }
  }
}

// A listener on 127.0.0.1 (a free port) whose socket belongs to uid, and a
// connection to it.
struct Loopback {
  explicit Loopback(uid_t uid) {
    setfsuid(uid);
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setfsuid(0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    client.reset(new Socket());
    connected = client->connect(Socket::ADDR_LOCALHOST, port);
  }
  Fd listener;
  int port = 0;
  std::unique_ptr<Socket> client;
  bool connected = false;
};

bool canChangeOwners() {
  if (geteuid() == 0) return true;
  if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") ADD_FAILURE() << "CI=true but not root";
  return false;
}

TEST(PeerOwner, TheKernelNamesTheOwnerOfTheListenersSocket) {
  if (!canChangeOwners()) GTEST_SKIP() << "needs root (setfsuid)";
  for (uid_t owner : {uid_t(0), uid_t(65534)}) {
    Loopback l(owner);
    ASSERT_TRUE(l.connected) << owner;
    uid_t uid = 12345;
    std::string why;
    ASSERT_TRUE(peerOwner(l.client->fd(), uid, why)) << why;
    EXPECT_EQ(uid, owner);
  }
}

TEST(PeerOwner, OnlyRootsSocketOnThePortPassesForLorv) {
  if (!canChangeOwners()) GTEST_SKIP() << "needs root (setfsuid)";
  Loopback root(0);
  ASSERT_TRUE(root.connected);
  EXPECT_NO_THROW(requireLorvOnPort(*root.client, Endpoint(root.port)));

  Loopback other(65534);
  ASSERT_TRUE(other.connected);
  try {
    requireLorvOnPort(*other.client, Endpoint(other.port));
    ADD_FAILURE() << "another user's socket passed for lorv";
  } catch (const NotLorvError& e) {
    EXPECT_EQ(std::string(e.what()), "the socket at 127.0.0.1:" + std::to_string(other.port) +
                                         " belongs to user 65534, not root, so it is not lorv; nothing was sent");
  }
  EXPECT_EQ(notLorvMessage(Endpoint(5341), false, 0, "socket diagnostics: No such file or directory"),
            "cannot tell who owns the socket at 127.0.0.1:5341 (socket diagnostics: No such file or directory), "
            "so it may not be lorv; nothing was sent");
}

// An impostor that answers at once and closes: its end outlives it for a
// while as a kernel-only remnant (FIN_WAIT2, then TIME_WAIT) that the
// diagnostics show as owned by uid 0. That is no socket of root's, and the
// reply it left in our buffer is the impostor's.
TEST(PeerOwner, AClosedImpostorsLeftoverDoesNotPassForRoot) {
  if (!canChangeOwners()) GTEST_SKIP() << "needs root (setfsuid)";
  Loopback l(65534);
  ASSERT_TRUE(l.connected);
  Fd accepted(accept(l.listener.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  ASSERT_EQ(write(accepted.get(), "ok\n", 3), 3);
  accepted.reset();
  l.listener.reset();
  // The impostor's FIN has come once our end sees the end of the stream.
  char buf[8];
  ASSERT_EQ(recv(l.client->fd(), buf, sizeof buf, 0), 3);
  ASSERT_EQ(recv(l.client->fd(), buf, sizeof buf, 0), 0);
  uid_t uid = 12345;
  std::string why;
  EXPECT_FALSE(peerOwner(l.client->fd(), uid, why)) << "uid " << uid;
  EXPECT_EQ(why, "socket diagnostics: the socket there is closing");
  EXPECT_THROW(requireLorvOnPort(*l.client, Endpoint(l.port)), NotLorvError);
}

}  // namespace
}  // namespace lorvctl

// The control server's life: which accept failures it survives, how it ends
// its connections at shutdown, that it listens on the loopback address only,
// and that a port already taken ends the daemon.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HashManager.h"
#include "MemoryListWriter.h"
#include "NetnsDaemon.h"
#include "Socket.h"
#include "SocketServer.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const int kPort = 5341;

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

sockaddr_in addressOf(const char* ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

std::string lorvBinary() {
  const char* env = getenv("LORV_BINARY");
  return env != nullptr && *env != '\0' ? env : LORV_BINARY;
}

// Owns descriptors opened by a test.
class Fds {
 public:
  Fds() = default;
  ~Fds() { closeAll(); }
  Fds(const Fds&) = delete;
  Fds& operator=(const Fds&) = delete;
  void add(int fd) { m_fds.push_back(fd); }
  size_t size() const { return m_fds.size(); }
  void closeAll() {
    for (int fd : m_fds) close(fd);
    m_fds.clear();
  }

 private:
  std::vector<int> m_fds;
};

TEST(SocketServerTest, OnlyFailuresOfTheListeningSocketItselfEndTheServer) {
  struct Case {
    int err;
    bool passing;
  };
  const Case cases[] = {
      {EMFILE, true},       {ENFILE, true},          {ENOBUFS, true},         {ENOMEM, true},
      {ECONNABORTED, true}, {EPROTO, true},          {EINTR, true},           {EPERM, true},
      {ENOSR, true},        {ESOCKTNOSUPPORT, true}, {EPROTONOSUPPORT, true}, {ETIMEDOUT, true},
      {ENETDOWN, true},     {ENOPROTOOPT, true},     {EHOSTDOWN, true},       {ENONET, true},
      {EHOSTUNREACH, true}, {ENETUNREACH, true},     {EAGAIN, true},
      // The descriptor is closed, not a socket, or not listening.
      {EBADF, false},       {ENOTSOCK, false},       {EINVAL, false},         {EFAULT, false},
      {0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SocketServer::isPassingAcceptError(c.err), c.passing) << "errno " << c.err;
  }
}

// Destroying a server right after starting it: the destructor returns only
// once the server thread has let go of the object, so by then the listening
// socket it served is closed and gone from the registry. Under the address
// sanitizer a thread still running on the freed object would also show.
TEST(SocketServerTest, DestructorWaitsForTheServerThread) {
  char dir[] = "/tmp/lorv-server-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  HashManager hashmgr(11);
  MemoryListWriter writer(hashmgr);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = Socket::registeredCount();
    auto* listening = new Socket(Socket::Domain::UNIX);
    listening->bindUnix(path);
    listening->listen(4);
    auto* server = new SocketServer(writer, listening);
    ASSERT_TRUE(server->start());
    // Every other round the thread is caught in its accept.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delete server;
    EXPECT_EQ(Socket::registeredCount(), before);
    Socket probe(Socket::Domain::UNIX);
    EXPECT_FALSE(probe.connectUnix(path)) << "nothing listens any more";
    unlink(path.c_str());
  }
  rmdir(dir);
}

// The server owns its connections: one whose peer went away is freed (its
// thread joined, its socket gone from the registry) without waiting for the
// next newcomer or the shutdown, so that a stream of short connections
// holds no memory. At the end the server joins those still open.
TEST(SocketServerTest, FinishedConnectionsAreFreedAtOnce) {
  char dir[] = "/tmp/lorv-server-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  HashManager hashmgr(11);
  MemoryListWriter writer(hashmgr);
  const std::size_t before = Socket::registeredCount();
  auto* listening = new Socket(Socket::Domain::UNIX);
  listening->bindUnix(path);
  listening->listen(16);
  {
    SocketServer server(writer, listening);
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 20; ++i) {
      Socket peer(Socket::Domain::UNIX);
      ASSERT_TRUE(peer.connectUnix(path));
      peer.send("ping\n");
      EXPECT_EQ(peer.recv_line(64, '\n'), "ok\n");
    }
    // Only the listening socket stays once every connection has ended.
    bool freed = false;
    for (int i = 0; i < 500 && !freed; ++i) {
      freed = Socket::registeredCount() == before + 1;
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed) << Socket::registeredCount() - before << " sockets still registered";
    Socket open(Socket::Domain::UNIX);
    ASSERT_TRUE(open.connectUnix(path));
    open.send("ping\n");
    EXPECT_EQ(open.recv_line(64, '\n'), "ok\n");
  }
  EXPECT_EQ(Socket::registeredCount(), before);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(ControlServerTest, ShutdownEndsEveryOpenConnection) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon daemon({"--debug"});
  ASSERT_TRUE(daemon.waitForPort(kPort)) << daemon.log();

  ControlConn a(kPort), b(kPort), c(kPort);
  for (ControlConn* conn : {&a, &b, &c}) ASSERT_EQ(conn->command("ping"), std::vector<std::string>{"ok"});
  // Part of a line is pending in the daemon when the shutdown comes.
  c.sendRaw("pi");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(daemon.stopWith(SIGTERM), 0);
  for (ControlConn* conn : {&a, &b, &c}) EXPECT_TRUE(conn->closedByPeer());

  // The connection threads saw their sockets shut down while the daemon was
  // still running: each of them ended its command loop.
  std::string log = daemon.log();
  size_t shutdown = log.find("Some service has stopped. Exiting...");
  ASSERT_NE(shutdown, std::string::npos) << log;
  EXPECT_EQ(countOf(log.substr(shutdown), "Client connection closed"), 3u) << log;
  EXPECT_THAT(log, HasSubstr("Client socket: received incomplete last command upon closure: 'pi'"));
  EXPECT_EQ(countOf(log, "SocketServer stopped"), 1u) << log;
}

// Connects without waiting for the handshake: once the daemon stops
// accepting, the backlog fills and further handshakes stay pending. Paced,
// because a burst larger than the backlog would overflow it before the
// daemon could take the connections (and be answered with SYN cookies that
// the daemon never sees again).
void openPendingConnections(Fds& fds, int count) {
  sockaddr_in sa = addressOf("127.0.0.1", kPort);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.add(fd);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
  }
}

// The first answer after a descriptor shortage may have to wait for the
// server's pause between two accept attempts.
bool answersPing() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      ControlConn conn(kPort);
      if (conn.command("ping") == std::vector<std::string>{"ok"}) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ControlServerTest, RunningOutOfDescriptorsDoesNotEndTheServer) {
  LORV_REQUIRE_ROOT();
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks that come with this build read memory
  // through a pipe; with no descriptor left they report every virtual call
  // as invalid and end the daemon.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors itself";
#endif
  NetnsDaemon daemon;
  ASSERT_TRUE(daemon.waitForPort(kPort)) << daemon.log();
  rlimit low{64, 64};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);

  const std::string failure = "SocketServer exception on listening socket: Sock::accept(): Too many open files";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fds fds;
    openPendingConnections(fds, 100);
    ASSERT_TRUE(daemon.waitForLog(failure)) << daemon.log();
    // Several retries go by while the descriptors stay short; the run of
    // failures is logged once.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(countOf(daemon.log(), failure), static_cast<size_t>(round)) << daemon.log();
    EXPECT_TRUE(daemon.running());

    fds.closeAll();
    EXPECT_TRUE(answersPing()) << daemon.log();
  }
  EXPECT_TRUE(daemon.running());
}

TEST(ControlServerTest, ListensOnTheLoopbackAddressOnly) {
  LORV_REQUIRE_ROOT();
  NetnsDaemon daemon;
  ASSERT_TRUE(daemon.waitForPort(kPort)) << daemon.log();
  // An interface with an address of its own, inside the test's namespace.
  ASSERT_EQ(daemon.netns().run("ip link add lorvd0 type veth peer name lorvd1 && "
                               "ip addr add 10.200.0.1/24 dev lorvd0 && "
                               "ip link set lorvd0 up && ip link set lorvd1 up"),
            0);

  for (const char* address : {"10.200.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in other = addressOf(address, kPort);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other);
    int err = errno;
    close(fd);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNREFUSED) << strerror(err);
  }

  ControlConn loopback(kPort);
  EXPECT_EQ(loopback.command("ping"), std::vector<std::string>{"ok"});
}

TEST(ControlServerTest, PortAlreadyInUseEndsTheDaemonWithStatus1) {
  LORV_REQUIRE_ROOT();
  TestNetns ns;
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  Fds owned;
  owned.add(holder);
  sockaddr_in lo = addressOf("127.0.0.1", kPort);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0) << strerror(errno);
  ASSERT_EQ(listen(holder, 1), 0);

  char logPath[] = "/tmp/lorv-portinuse-XXXXXX";
  int logFd = mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  close(logFd);
  // A daemon that never ends would be killed and show as 137.
  int status = ns.run("exec timeout -s KILL 30 " + lorvBinary() + " 2>" + logPath);
  std::ifstream in(logPath);
  std::stringstream log;
  log << in.rdbuf();
  unlink(logPath);

  EXPECT_EQ(status, 1) << log.str();
  EXPECT_THAT(log.str(), HasSubstr("SocketServer failed to initialize: Socket::bind(): Address already in use"));
  // The port is bound before any service starts, and a lorv without it
  // never calls itself ready.
  EXPECT_EQ(countOf(log.str(), "lorv ready"), 0u) << log.str();
  EXPECT_EQ(countOf(log.str(), "DHCPWatcher started"), 0u) << log.str();
}

}  // namespace

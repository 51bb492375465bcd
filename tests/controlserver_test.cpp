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

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClientFactory.h"
#include "HashManager.h"
#include "MemoryListWriter.h"
#include "NetnsDaemon.h"
#include "OpenDescriptors.h"
#include "Socket.h"
#include "SocketServer.h"
#include "ThreadState.h"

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

std::unique_ptr<ConnectionHandler> commandsOn(ListWriter& writer) {
  return std::unique_ptr<ConnectionHandler>(new ClientFactory(writer));
}

// The command protocol's connections, each counted in live from the moment
// the server is handed it until the server has freed it (joined it).
class CountedClients : public ConnectionHandler {
 public:
  CountedClients(ListWriter& writer, std::atomic<int>& live) : m_clients(writer), m_live(live) {}
  std::unique_ptr<Connection> connection(Socket* socket, std::unique_ptr<ConnectionLimit::Slot> slot) override {
    return std::unique_ptr<Connection>(new Counted(m_clients.connection(socket, std::move(slot)), m_live));
  }

 private:
  class Counted : public Connection {
   public:
    Counted(std::unique_ptr<Connection> client, std::atomic<int>& live) : m_client(std::move(client)), m_live(live) {
      ++m_live;
    }
    ~Counted() override {
      m_client.reset();
      --m_live;
    }
    bool start(std::function<void()> onFinished) override { return m_client->start(std::move(onFinished)); }
    bool finished() const override { return m_client->finished(); }
    void shutDownConnection() override { m_client->shutDownConnection(); }

   private:
    std::unique_ptr<Connection> m_client;
    std::atomic<int>& m_live;
  };

  ClientFactory m_clients;
  std::atomic<int>& m_live;
};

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
// socket it served is closed, like the server's own descriptors. Under the address
// sanitizer a thread still running on the freed object would also show.
TEST(SocketServerTest, DestructorWaitsForTheServerThread) {
  char dir[] = "/tmp/lorv-server-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  HashManager hashmgr(11);
  MemoryListWriter writer(hashmgr);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = openSockets();
    auto* listening = new Socket(Socket::Domain::UNIX);
    listening->bindUnix(path);
    listening->listen(4);
    auto* server = new SocketServer(commandsOn(writer), listening);
    ASSERT_TRUE(server->start());
    // Every other round the thread is caught asleep in its wait for a
    // newcomer, which the stop must wake.
    if (round % 2 == 1) {
      std::vector<pid_t> accepting;
      ASSERT_TRUE(waitUntil([&] { return !(accepting = threadsNamed(getpid(), "lorv-accept")).empty(); }));
      ASSERT_TRUE(waitBlockedIn(accepting[0], {SYS_poll, SYS_ppoll}));
    }
    delete server;
    EXPECT_EQ(openSockets(), before);
    Socket probe(Socket::Domain::UNIX);
    EXPECT_FALSE(probe.connectUnix(path)) << "nothing listens any more";
    unlink(path.c_str());
  }
  rmdir(dir);
}

// The server owns its connections: one whose peer went away is freed (its
// thread joined, its socket closed) without waiting for the next newcomer
// or the shutdown, so that a stream of short connections holds no memory
// nor descriptors. At the end the server joins and frees those still open.
TEST(SocketServerTest, FinishedConnectionsAreFreedAtOnce) {
  char dir[] = "/tmp/lorv-server-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  HashManager hashmgr(11);
  MemoryListWriter writer(hashmgr);
  const std::size_t before = openSockets();
  std::atomic<int> live{0};
  auto* listening = new Socket(Socket::Domain::UNIX);
  listening->bindUnix(path);
  listening->listen(16);
  {
    SocketServer server(std::unique_ptr<ConnectionHandler>(new CountedClients(writer, live)), listening);
    ASSERT_TRUE(server.start());
    const std::size_t serving = openSockets();  // before any connection
    for (int i = 0; i < 20; ++i) {
      Socket peer(Socket::Domain::UNIX);
      ASSERT_TRUE(peer.connectUnix(path));
      peer.send("ping\n");
      EXPECT_EQ(peer.recv_line(64, '\n'), "ok\n");
    }
    // No connection is left, nor its socket, once every one has ended.
    bool freed = false;
    for (int i = 0; i < 500 && !freed; ++i) {
      freed = live == 0;
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed) << live << " connections not freed";
    EXPECT_EQ(openSockets(), serving);
    Socket open(Socket::Domain::UNIX);
    ASSERT_TRUE(open.connectUnix(path));
    open.send("ping\n");
    EXPECT_EQ(open.recv_line(64, '\n'), "ok\n");
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
  EXPECT_EQ(openSockets(), before);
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
  ASSERT_TRUE(c.waitReadByPeer()) << "the daemon never read the part of a line";
  // The start-up probe's connection closed before the shutdown: only the
  // three connections' threads are left.
  ASSERT_TRUE(waitUntil([&] { return threadsNamed(daemon.pid(), "lorv-control").size() == 3; }));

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
  // The accept thread, once the probe's connection has ended (a connection
  // thread carries the accept thread's name until it names itself).
  std::vector<pid_t> named;
  ASSERT_TRUE(waitUntil([&] {
    return threadsNamed(daemon.pid(), "lorv-control").empty() &&
           (named = threadsNamed(daemon.pid(), "lorv-accept")).size() == 1;
  }));
  const pid_t accepting = named[0];
  rlimit low{64, 64};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);

  const std::string failure = "SocketServer exception on listening socket: Sock::accept(): Too many open files";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fds fds;
    openPendingConnections(fds, 100);
    ASSERT_TRUE(daemon.waitForLog(failure)) << daemon.log();
    // Several retries go by while the descriptors stay short; the run of
    // failures is logged once. While it fails, the accept thread sleeps
    // only in the pause before each new attempt (the backlog keeps its
    // socket readable), so each of its sleeps is one more failed accept.
    const long long pauses = voluntarySwitches(daemon.pid(), accepting);
    ASSERT_TRUE(waitUntil([&] { return voluntarySwitches(daemon.pid(), accepting) >= pauses + 5; }))
        << "the accept thread stopped retrying";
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

// Socket itself over loopback: binding, connecting, sending, the texts of its
// failures and closing from other threads.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OpenDescriptors.h"
#include "Socket.h"
#include "ThreadState.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Pair {
  std::unique_ptr<Socket> listener, peer, accepted;
  Pair() {
    listener.reset(new Socket());
    listener->bind(Socket::ADDR_LOCALHOST, 0);
    listener->listen(10);
    peer.reset(new Socket());
    EXPECT_TRUE(peer->connect(Socket::ADDR_LOCALHOST, port()));
    accepted.reset(listener->accept());
  }
  int port() const { return static_cast<int>(listener->getPortNum()); }
};

in_addr hostOrder(uint32_t value) {
  in_addr a;
  a.s_addr = value;
  return a;
}

// Whether what() reads "Socket.cpp:<line>:<signature>: <message>".
bool whatIs(const std::string& what, const std::string& signature, const std::string& msg) {
  const std::string file = "Socket.cpp:";
  if (what.compare(0, file.size(), file) != 0) return false;
  std::size_t digits = file.size();
  while (digits < what.size() && isdigit(static_cast<unsigned char>(what[digits]))) ++digits;
  return digits > file.size() && what.substr(digits) == ":" + signature + ": " + msg;
}

void expectThrownBy(const Socket::Exception& e, const std::string& signature,
                    const std::string& msg) {
  EXPECT_TRUE(whatIs(e.what(), signature, msg)) << e.what();
  EXPECT_EQ(e.getMsg(), msg);
}

std::string errText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

std::vector<long> acceptCalls() {
  std::vector<long> calls{SYS_accept4};
#ifdef SYS_accept
  calls.push_back(SYS_accept);
#endif
  return calls;
}

TEST(Socket, LifeCycleAndRepeatedClosing) {
  auto* s = new Socket();
  EXPECT_TRUE(s->isOpen());
  int fd = s->fd();
  EXPECT_GE(fd, 0);

  s->closeImmediate();
  EXPECT_FALSE(s->isOpen());
  EXPECT_EQ(s->fd(), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the number really was closed
  s->closeImmediate();
  s->close();
  EXPECT_FALSE(s->isOpen());
  delete s;

  Socket plain;
  plain.close();
  EXPECT_FALSE(plain.isOpen());
}

TEST(Socket, FailedCreationThrowsTheSystemsError) {
  // Sanitizer runtimes set themselves up on first use and need descriptors
  // for that; let them do it before none are left.
  {
    Socket::SysCallException warmUp(0, "m", "f", "s", 1);
    const std::exception& asStd = warmUp;
    EXPECT_STREQ(asStd.what(), "f:1:s: m");
  }
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  bool threw = false;
  std::string msg;
  try {
    Socket s;
  } catch (const Socket::SysCallException& e) {
    threw = true;
    msg = e.what();
    EXPECT_EQ(e.getErrno(), EMFILE);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(threw);
  EXPECT_NE(msg.find(":Socket::Socket(): Socket::Socket(): " + errText(EMFILE)), std::string::npos)
      << msg;
}

TEST(Socket, BindAddressDecidesWhichLocalAddressesConnect) {
  struct Case {
    const char* name;
    Socket::SpecialAddr addr;
    bool otherLoopbackConnects;  // 127.0.0.2
  } cases[] = {
      {"ADDR_LOCALHOST", Socket::ADDR_LOCALHOST, false},
      {"ADDR_ANY", Socket::ADDR_ANY, true},
      {"value 2", static_cast<Socket::SpecialAddr>(2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket listener;
    listener.bind(c.addr, 0);
    listener.listen(10);
    unsigned int port = listener.getPortNum();
    EXPECT_GE(port, 1u);
    EXPECT_LE(port, 65535u);

    sockaddr_in sa;
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(ntohs(sa.sin_port), port);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), c.addr == Socket::ADDR_LOCALHOST ? 0x7f000001u : 0u);

    Socket byName, byValue, other;
    EXPECT_TRUE(byName.connect(Socket::ADDR_LOCALHOST, static_cast<int>(port)));
    // in_addr values are given in host byte order.
    EXPECT_TRUE(byValue.connect(hostOrder(0x7f000001), static_cast<int>(port)));
    EXPECT_EQ(other.connect(hostOrder(0x7f000002), static_cast<int>(port)),
              c.otherLoopbackConnects);
    std::unique_ptr<Socket> first(listener.accept()), second(listener.accept());
    // The ports seen on both ends agree.
    ASSERT_EQ(getpeername(first->fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    EXPECT_EQ(ntohs(sa.sin_port), byName.getPortNum());
  }
}

TEST(Socket, ConnectToAPortWithoutListenerReturnsFalse) {
  Socket reserved;  // holds the port so nobody else listens on it
  reserved.bind(Socket::ADDR_LOCALHOST, 0);
  Socket s;
  EXPECT_FALSE(s.connect(Socket::ADDR_LOCALHOST, static_cast<int>(reserved.getPortNum())));
}

TEST(Socket, PortInUseAndRebindingDuringTimeWait) {
  auto listener = std::make_unique<Socket>();
  listener->bind(Socket::ADDR_LOCALHOST, 0);
  listener->listen(10);
  const int port = static_cast<int>(listener->getPortNum());

  Socket rival;
  try {
    rival.bind(Socket::ADDR_LOCALHOST, port);
    FAIL() << "second bind succeeded";
  } catch (const Socket::SysCallException& e) {
    EXPECT_EQ(e.getErrno(), EADDRINUSE);
    expectThrownBy(e, "void Socket::bind(Socket::SpecialAddr, int)",
                   "Socket::bind(): " + errText(EADDRINUSE));
  }
  EXPECT_TRUE(rival.isOpen());  // a failed bind leaves the socket as it was

  // The daemon's side closes first, so its ends of these connections linger
  // in TIME_WAIT on the port.
  for (int i = 0; i < 3; ++i) {
    Socket client;
    ASSERT_TRUE(client.connect(Socket::ADDR_LOCALHOST, port));
    std::unique_ptr<Socket> served(listener->accept());
    served->close();
    EXPECT_THROW(client.recv(10), Socket::ClosedException);
  }
  listener.reset();

  bool inTimeWait = false;
  std::ifstream tcp("/proc/net/tcp");
  std::string row;
  char wanted[16];
  snprintf(wanted, sizeof wanted, ":%04X ", port);
  while (std::getline(tcp, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if ((local + " ").find(wanted) != std::string::npos && state == "06") inTimeWait = true;
  }
  ASSERT_TRUE(inTimeWait) << "no connection of port " << port << " in TIME_WAIT";

  Socket again;
  EXPECT_NO_THROW(again.bind(Socket::ADDR_LOCALHOST, port));
  again.listen(10);
  Socket client;
  EXPECT_TRUE(client.connect(Socket::ADDR_LOCALHOST, port));
}

// Every system call on a closed socket fails with EBADF and its own text.
TEST(Socket, OperationsOnAClosedSocketNameTheirCall) {
  struct Case {
    const char* msg;
    const char* signature;
    std::function<void(Socket&)> call;
  } cases[] = {
      {"Socket::bind()", "void Socket::bind(Socket::SpecialAddr, int)",
       [](Socket& s) { s.bind(Socket::ADDR_LOCALHOST, 0); }},
      {"Socket::getPortNum()", "unsigned int Socket::getPortNum()",
       [](Socket& s) { s.getPortNum(); }},
      {"Sock::listen()", "void Socket::listen(int)", [](Socket& s) { s.listen(10); }},
      {"Sock::connect()", "bool Socket::connect(const in_addr&, int)",
       [](Socket& s) { s.connect(Socket::ADDR_LOCALHOST, 1); }},
      {"Sock::accept()", "Socket* Socket::accept()", [](Socket& s) { delete s.accept(); }},
      {"Sock::send()", "int Socket::send(const std::string&)", [](Socket& s) { s.send("x"); }},
      {"Sock::send()", "int Socket::send(const std::string&)", [](Socket& s) { s.send(""); }},
      {"Sock::recv()", "std::string Socket::_recv(int)", [](Socket& s) { s.recv(10); }},
      {"Sock::recv()", "std::string Socket::_recv(int)",
       [](Socket& s) { s.recv_line(1024, '\n'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    Socket s;
    s.closeImmediate();
    try {
      c.call(s);
      ADD_FAILURE() << "nothing thrown";
    } catch (const Socket::SysCallException& e) {
      EXPECT_EQ(e.getErrno(), EBADF);
      expectThrownBy(e, c.signature, std::string(c.msg) + ": " + errText(EBADF));
    }
  }
}

TEST(Socket, SendingEmptyAndOrdinaryReplies) {
  Pair p;
  EXPECT_EQ(p.accepted->send(""), 0);
  EXPECT_EQ(p.accepted->send("ok\n"), 3);
  EXPECT_EQ(p.peer->recv_line(1024, '\n'), "ok\n");
}

TEST(Socket, SendToAResetPeerThrowsClosed) {
  signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE would end this process
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    Pair p;
    if (reset) {
      // Closing with a zero linger time aborts the connection with a reset.
      linger hard = {1, 0};
      ASSERT_EQ(setsockopt(p.peer->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    }
    // Without the reset the first write is still taken; the peer's reset to
    // it makes a later one fail.
    p.peer->closeImmediate();
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      try {
        p.accepted->send("reply\n");
        std::this_thread::sleep_for(milliseconds(5));
      } catch (const Socket::ClosedException& e) {
        closed = true;
        expectThrownBy(e, "int Socket::send(const std::string&)", "Socket closed");
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(p.accepted->isOpen());
  }
}

// A blocking send returns early when a signal arrives; every byte must still
// reach a slow reader, in order.
std::atomic<int> g_signals{0};
void countSignal(int) { g_signals.fetch_add(1); }

TEST(Socket, LargeSendArrivesWholeDespiteInterruptions) {
  struct sigaction sa, saved;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = countSignal;  // no SA_RESTART: interrupted sends return
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &saved), 0);
  g_signals = 0;

  Pair p;
  std::string payload(12 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  std::atomic<bool> sending{true};
  std::promise<pthread_t> senderThread;
  auto sent = std::async(std::launch::async, [&] {
    senderThread.set_value(pthread_self());
    int n = -1;
    try {
      n = p.accepted->send(payload);
    } catch (const Socket::Exception& e) {
      ADD_FAILURE() << e.what();
    }
    sending = false;
    return n;
  });
  pthread_t sender = senderThread.get_future().get();
  std::thread interrupter([&] {
    while (sending) {
      pthread_kill(sender, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });

  std::string got;
  got.reserve(payload.size());
  std::vector<char> buf(64 * 1024);
  while (got.size() < payload.size()) {
    pollfd readable = {p.peer->fd(), POLLIN, 0};
    int ready = poll(&readable, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // a short send leaves nothing more to read
    ssize_t n = ::recv(p.peer->fd(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // a slow reader
  }
  EXPECT_EQ(sent.get(), static_cast<int>(payload.size()));
  interrupter.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_GT(g_signals.load(), 0) << "the send was never interrupted";
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload) << "bytes lost or reordered";
}

// A signal that interrupts a blocked read (no SA_RESTART) is not an error
// of the connection: the read goes on and returns the line that comes next.
TEST(Socket, ReadInterruptedBySignalGoesOn) {
  InterruptingSignal signal(SIGUSR1);
  ASSERT_TRUE(signal.installed());
  Pair p;
  std::atomic<pid_t> readerTid{0};
  std::promise<pthread_t> readerThread;
  auto reading = std::async(std::launch::async, [&] {
    readerThread.set_value(pthread_self());
    readerTid = currentTid();
    return p.accepted->recv_line(1024, '\n');
  });
  pthread_t reader = readerThread.get_future().get();
  while (readerTid == 0) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitBlockedIn(readerTid, {SYS_recvfrom}));
    ASSERT_TRUE(signal.interrupt(reader)) << "the signal was never handled";
  }
  p.peer->send("after the signals\n");
  std::string line;
  try {
    line = reading.get();
  } catch (const Socket::Exception& e) {
    ADD_FAILURE() << "the read ended: " << e.what();
  }
  EXPECT_EQ(line, "after the signals\n");
}

// The send lock is apart from the receive lock: a reply goes out while
// another thread is blocked reading the same connection.
TEST(Socket, SendWhileAnotherThreadIsBlockedReading) {
  Pair p;
  std::atomic<pid_t> readerTid{0};
  auto reading = std::async(std::launch::async, [&] {
    readerTid = currentTid();
    return p.accepted->recv_line(1024, '\n');
  });
  while (readerTid == 0) std::this_thread::yield();
  ASSERT_TRUE(waitBlockedIn(readerTid, {SYS_recvfrom}));
  auto sending = std::async(std::launch::async, [&] { return p.accepted->send("hello\n"); });
  bool sentWhileBlocked = sending.wait_for(seconds(5)) == std::future_status::ready;
  p.peer->send("bye\n");  // ends the read either way
  EXPECT_TRUE(sentWhileBlocked) << "send waited for the reader";
  EXPECT_EQ(reading.get(), "bye\n");
  EXPECT_EQ(sending.get(), 6);
  EXPECT_EQ(p.peer->recv_line(1024, '\n'), "hello\n");
}

// A peer of plain system calls, like the daemon's real clients.
struct RawPeer {
  int fd;
  explicit RawPeer(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawPeer() { ::close(fd); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
};

// As the control server ends a connection that waits for its next line.
TEST(Socket, CloseImmediateReleasesBlockedReaders) {
  struct Case {
    const char* name;
    std::string before;  // what the peer sent before the shutdown
  } cases[] = {{"between lines", ""}, {"in the middle of a line", "pi"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket listener;
    listener.bind(Socket::ADDR_LOCALHOST, 0);
    listener.listen(10);
    auto peer = std::make_unique<RawPeer>(static_cast<int>(listener.getPortNum()));
    std::unique_ptr<Socket> conn(listener.accept());
    int pending = 0;
    if (!c.before.empty()) {
      ASSERT_EQ(::send(peer->fd, c.before.data(), c.before.size(), 0),
                static_cast<ssize_t>(c.before.size()));
      for (int waited = 0; waited < 5000 && pending < static_cast<int>(c.before.size()); ++waited) {
        ASSERT_EQ(ioctl(conn->fd(), FIONREAD, &pending), 0);
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    std::atomic<pid_t> readerTid{0};
    auto reading = std::async(std::launch::async, [&]() -> std::string {
      readerTid = currentTid();
      try {
        return "line " + conn->recv_line(1024, '\n');
      } catch (const Socket::IncompleteLastLineException& e) {
        return "incomplete " + e.data();
      } catch (const Socket::ClosedException& e) {
        return "closed " + std::string(e.what());
      } catch (const Socket::Exception& e) {
        return "other " + std::string(e.what());
      }
    });
    while (readerTid == 0) std::this_thread::yield();
    // The bytes that came were there before the read began, so sleeping in
    // the read means it has taken them and waits for more.
    ASSERT_TRUE(waitBlockedIn(readerTid, {SYS_recvfrom}));
    ASSERT_EQ(ioctl(conn->fd(), FIONREAD, &pending), 0);
    ASSERT_EQ(pending, 0);

    conn->closeImmediate();
    bool released = reading.wait_for(seconds(5)) == std::future_status::ready;
    peer.reset();  // ends the read either way
    EXPECT_TRUE(released) << "closeImmediate left the reader blocked";
    std::string got = reading.get();
    if (c.before.empty()) {
      const std::string closed = "closed ";
      ASSERT_EQ(got.compare(0, closed.size(), closed), 0) << got;
      EXPECT_TRUE(whatIs(got.substr(closed.size()), "std::string Socket::_recv(int)",
                         "Socket closed"))
          << got;
    } else {
      EXPECT_EQ(got, "incomplete pi");
    }
    EXPECT_FALSE(conn->isOpen());
  }
}

TEST(Socket, CloseImmediateEndsABlockedAccept) {
  Socket listener;
  listener.bind(Socket::ADDR_LOCALHOST, 0);
  listener.listen(10);
  const int port = static_cast<int>(listener.getPortNum());
  std::atomic<pid_t> tid{0};
  auto accepting = std::async(std::launch::async, [&]() -> std::string {
    tid = currentTid();
    try {
      delete listener.accept();
      return "accepted";
    } catch (const Socket::SysCallException& e) {
      return e.getMsg().substr(0, 14);
    }
  });
  while (tid == 0) std::this_thread::yield();
  ASSERT_TRUE(waitBlockedIn(tid, acceptCalls()));
  const int fd = listener.fd();
  listener.closeImmediate();
  EXPECT_FALSE(listener.isOpen());
  if (accepting.wait_for(seconds(5)) != std::future_status::ready) {
    RawPeer wake(port);  // lets the accept return
    ADD_FAILURE() << "closeImmediate left the accept blocked";
  }
  EXPECT_EQ(accepting.get(), "Sock::accept()");
  // Left to the woken call, the close has happened once that call is out.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Connection threads close their sockets while the server shuts every
// connection down and peers go away: no descriptor may be closed twice. A
// second close would hit a descriptor that another thread opened in the
// meantime, so pipes opened throughout must all survive.
TEST(Socket, ConcurrentClosingClosesEachDescriptorOnce) {
  const std::size_t before = openDescriptors();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int kConns = 8;
    auto listener = std::make_unique<Socket>();
    listener->bind(Socket::ADDR_LOCALHOST, 0);
    listener->listen(kConns);
    std::vector<std::unique_ptr<Socket>> peers;
    std::vector<Socket*> accepted;
    for (int i = 0; i < kConns; ++i) {
      peers.emplace_back(new Socket());
      ASSERT_TRUE(peers.back()->connect(Socket::ADDR_LOCALHOST, listener->getPortNum()));
      accepted.push_back(listener->accept());
    }

    std::atomic<bool> storm{true};
    std::vector<int> pipes;
    std::thread opener([&] {
      while (storm && pipes.size() < 4000) {
        int fds[2];
        if (pipe(fds) == 0) {
          pipes.push_back(fds[0]);
          pipes.push_back(fds[1]);
        }
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> connections;
    std::atomic<int> ended{0};
    for (Socket* s : accepted) {
      connections.emplace_back([s, &ended] {
        try {
          s->recv_line(1024, '\n');
        } catch (const Socket::Exception&) {
        }
        s->closeImmediate();  // as a connection thread does when its peer goes
        ended.fetch_add(1);
      });
    }
    // Half the connections end by their peers, all of them by the shutdown.
    std::thread peersLeaving([&] {
      for (int i = 0; i < kConns; i += 2) peers[i]->closeImmediate();
    });
    std::thread shutdown([&] {
      for (Socket* s : accepted) s->closeImmediate();  // as the server's shutdown does
    });
    listener.reset();
    shutdown.join();
    peersLeaving.join();
    for (int waited = 0; waited < 5000 && ended < kConns; ++waited) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(ended.load(), kConns) << "connections left blocked by the shutdown";
    for (auto& peer : peers) ::shutdown(peer->fd(), SHUT_RDWR);  // ends them either way
    for (auto& t : connections) t.join();
    for (Socket* s : accepted) delete s;
    storm = false;
    opener.join();

    // A pipe that lost its read end reports EPIPE rather than killing us.
    sighandler_t oldPipe = signal(SIGPIPE, SIG_IGN);
    for (std::size_t i = 0; i + 1 < pipes.size(); i += 2) {
      EXPECT_EQ(write(pipes[i + 1], "x", 1), 1) << "pipe write end " << pipes[i + 1] << " lost";
      // Should the number now be another pipe's, this one's byte is not there.
      fcntl(pipes[i], F_SETFL, O_NONBLOCK);
      char c = 0;
      EXPECT_EQ(read(pipes[i], &c, 1), 1) << "pipe read end " << pipes[i] << " lost";
    }
    signal(SIGPIPE, oldPipe);
    for (int fd : pipes) ::close(fd);
    peers.clear();
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace

// ---------------------------------------------------------------------------
// Unix-domain sockets, peer credentials and the send time-out

// A connected pair over a Unix-domain socket in a directory of its own.
struct UnixPair {
  std::string dir, path;
  std::unique_ptr<Socket> listener, peer, accepted;
  UnixPair() {
    char tmpl[] = "/tmp/lorv-unix-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/s";
    listener.reset(new Socket(Socket::Domain::UNIX));
    listener->bindUnix(path);
    listener->listen(4);
    peer.reset(new Socket(Socket::Domain::UNIX));
    EXPECT_TRUE(peer->connectUnix(path));
    accepted.reset(listener->accept());
  }
  ~UnixPair() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

TEST(Socket, UnixDomainCarriesLinesAndNamesItsPeer) {
  UnixPair p;
  p.peer->send("ping\nlist 6\n");
  EXPECT_EQ(p.accepted->recv_line(1024, '\n'), "ping\n");
  EXPECT_EQ(p.accepted->recv_line(1024, '\n'), "list 6\n");
  Socket::PeerCredentials cred;
  ASSERT_TRUE(p.accepted->peerCredentials(cred));
  EXPECT_EQ(cred.pid, getpid());
  EXPECT_EQ(cred.uid, getuid());
  EXPECT_EQ(cred.gid, getgid());

  Pair tcp;
  EXPECT_FALSE(tcp.accepted->peerCredentials(cred)) << "a TCP peer has no credentials";
}

TEST(Socket, UnixPathsThatDoNotFitAndSocketsNobodyListensOn) {
  const std::string longest(107, 'p');
  EXPECT_TRUE(Socket::fitsUnixPath(longest));
  EXPECT_FALSE(Socket::fitsUnixPath(longest + "p"));
  EXPECT_FALSE(Socket::fitsUnixPath(""));
  Socket s(Socket::Domain::UNIX);
  try {
    s.bindUnix(longest + "p");
    ADD_FAILURE() << "bound a path longer than sun_path";
  } catch (const Socket::Exception& e) {
    expectThrownBy(e, "void Socket::bindUnix(const std::string&)", "Unix socket path too long");
  }
  EXPECT_TRUE(s.isOpen()) << "nothing was done to the socket";

  // A socket file whose listener is gone refuses; a missing one throws.
  std::string stalePath;
  {
    UnixPair p;
    stalePath = p.path;
    p.listener.reset();
    Socket probe(Socket::Domain::UNIX);
    EXPECT_FALSE(probe.connectUnix(stalePath));
  }
  Socket probe(Socket::Domain::UNIX);
  try {
    probe.connectUnix(stalePath);
    ADD_FAILURE() << "connected to a path that is gone";
  } catch (const Socket::SysCallException& e) {
    EXPECT_EQ(e.getErrno(), ENOENT);
  }
}

// A peer that never reads: with a time-out, a send that does not move in
// time fails as stalled; a peer that keeps reading, in small reads with
// pauses between them, gets everything. Over Unix-domain sockets and over
// TCP, where the peer's acknowledgements count.
TEST(Socket, SendTimeOutEndsASendThePeerDoesNotTake) {
  UnixPair stalled;
  stalled.accepted->setSendTimeout(1);
  const std::string big(64 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(stalled.accepted->send(big), Socket::StalledException);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900));

  Pair stalledTcp;
  stalledTcp.accepted->setSendTimeout(1);
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(stalledTcp.accepted->send(big), Socket::StalledException);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900));

  UnixPair reading;
  reading.accepted->setSendTimeout(1);
  const std::string reply(4 << 20, 'y');
  std::size_t got = 0;
  std::thread reader([&] {
    while (got < reply.size()) {
      std::this_thread::sleep_for(milliseconds(1));
      got += reading.peer->recv(65536).size();
    }
  });
  EXPECT_EQ(reading.accepted->send(reply), static_cast<int>(reply.size()));
  reader.join();
  EXPECT_EQ(got, reply.size());
}

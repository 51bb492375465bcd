#include "NetnsDaemon.h"
#include "ThreadState.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lorvtest {

std::string whyNoRoot() {
  if (geteuid() != 0) return "needs root (network namespaces and the kernel queue)";
  if (system("command -v ip >/dev/null 2>&1") != 0) return "needs the ip command (iproute2)";
  return "";
}

// Only the exact text "true" counts; CI=1 or CI=TRUE is treated as not under CI.
bool underCI() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

}  // namespace lorvtest

namespace {

// Keeps names apart within one process, while the pid in the name keeps concurrent processes
// apart.
std::atomic<int> g_netnsCounter{0};

// The environment wins over the path compiled in, and an empty variable counts as unset. The last
// fallback is relative to the working directory.
std::string binaryPath() {
  const char* env = getenv("LORV_BINARY");
  if (env != nullptr && *env != '\0') return env;
#ifdef LORV_BINARY
  return LORV_BINARY;
#else
  return "build/lorv";
#endif
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TestNetns::TestNetns() {
  m_name = "lorv-t-" + std::to_string(getpid()) + "-" + std::to_string(g_netnsCounter++);
  std::string cmd = "ip netns add " + m_name + " && ip -n " + m_name + " link set lo up";
  if (system(cmd.c_str()) != 0) throw std::runtime_error("cannot create namespace " + m_name);
  // Opened before setns, while the link still names the original namespace; the destructor needs
  // it to go back.
  m_origNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int ns = open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    if (ns >= 0) ::close(ns);
    // A constructor that throws gets no destructor call, so the namespace is deleted here.
    system(("ip netns del " + m_name).c_str());
    throw std::runtime_error("cannot join namespace " + m_name);
  }
  ::close(ns);
}

TestNetns::~TestNetns() {
  if (m_origNs >= 0) {
    setns(m_origNs, CLONE_NEWNET);
    ::close(m_origNs);
  }
  std::string cmd = "ip netns del " + m_name + " 2>/dev/null";
  if (system(cmd.c_str()) != 0) {
  }
}

// Enters the namespace by name, so the result does not depend on which one the calling thread is
// in. Returns -1 when fork fails or a signal killed the child, and 127 when ip cannot be executed.
int TestNetns::run(const std::string& cmd) const {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execlp("ip", "ip", "netns", "exec", m_name.c_str(), "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// m_netns is constructed before this body runs, so the fork happens inside the new namespace.
// Returning does not mean the daemon is ready: a failed execv shows up only later, as exit status
// 127.
NetnsDaemon::NetnsDaemon(std::vector<std::string> args) {
  char tmpl[] = "/tmp/lorv-test-log-XXXXXX";
  int logFd = mkstemp(tmpl);
  if (logFd < 0) throw std::runtime_error("cannot create log file");
  m_logPath = tmpl;
  std::string bin = binaryPath();
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    // The child inherits the namespace the constructing thread joined.
    dup2(logFd, 2);
    // Only standard error reaches the log file; what the daemon prints to standard output is
    // dropped.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  ::close(logFd);
}

// The daemon is ended here, before the member m_netns is destroyed and its namespace deleted.
NetnsDaemon::~NetnsDaemon() {
  if (running()) {
    if (stopWith(SIGTERM, 10) < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  unlink(m_logPath.c_str());
}

// Once the child is reaped, m_status is no longer negative and waitpid is not called again for
// that pid. An exit with 3 is stored as 3, a death by SIGKILL as 128 + 9 = 137.
bool NetnsDaemon::running() {
  if (m_pid <= 0 || m_status >= 0) return false;
  int st = 0;
  pid_t r = waitpid(m_pid, &st, WNOHANG);
  if (r == m_pid) {
    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// A daemon that has already ended gets no signal and its stored status is returned. Otherwise it
// polls every 10 ms, 1000 times for 10 seconds; after -1 the process is still running.
int NetnsDaemon::stopWith(int sig, int seconds) {
  if (!running()) return m_status;
  kill(m_pid, sig);
  for (int i = 0; i < seconds * 100; ++i) {
    if (!running()) return m_status;
    sleepMs(10);
  }
  return -1;
}

// Each attempt uses a fresh socket and closes it again, so the daemon sees a short connection
// without data. Gives up early once the daemon has exited.
bool NetnsDaemon::waitForPort(int port, int seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    if (!running()) return false;
    sleepMs(20);
  }
  return false;
}

std::string NetnsDaemon::log() const {
  std::ifstream in(m_logPath);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Searches the whole log each time, so text written before the call matches too.
bool NetnsDaemon::waitForLog(const std::string& needle, int seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (log().find(needle) != std::string::npos) return true;
    sleepMs(20);
  }
  return false;
}

ControlConn::ControlConn(int port) {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Taken before close, which may change errno.
    std::string err = strerror(errno);
    ::close(m_fd);
    m_fd = -1;
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed: " + err);
  }
}

ControlConn::ControlConn(const std::string& socketPath) {
  m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: with the 108 bytes of sun_path on Linux, the longest
  // path is 107 characters.
  if (socketPath.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long");
  memcpy(sa.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string err = strerror(errno);
    ::close(m_fd);
    m_fd = -1;
    throw std::runtime_error("connect to " + socketPath + " failed: " + err);
  }
}

ControlConn::~ControlConn() { close(); }

void ControlConn::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void ControlConn::sendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
    // into an exception instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send failed: ") + strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
}

// Buffered lines are served before the clock is looked at: if "a\nok\n" arrives at once, the first
// call returns "a" and the next returns "ok" without reading. After a time-out an incomplete line
// stays in m_pending.
std::optional<std::string> ControlConn::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = m_pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = m_pending.substr(0, nl);
      m_pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{m_fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
    char buf[65536];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    m_pending.append(buf, static_cast<size_t>(n));
  }
}

// The time-out applies to each line, not to the whole reply. If it expires or the stream ends, the
// lines so far are returned without a closing one, so callers should check the last element.
std::vector<std::string> ControlConn::command(const std::string& line, int timeoutMs) {
  sendRaw(line + "\n");
  std::vector<std::string> reply;
  for (;;) {
    auto l = readLine(timeoutMs);
    if (!l) break;
    reply.push_back(*l);
    if (*l == "ok" || l->rfind("error in command '", 0) == 0 || l->rfind("Invalid argument: ", 0) == 0) break;
  }
  return reply;
}

// Data arriving before the close is kept in m_pending for readLine rather than taken as an answer.
// A connection reset counts as closed too.
bool ControlConn::closedByPeer(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    m_pending.append(buf, static_cast<size_t>(n));
  }
}

namespace {

int portOf(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return rc == 0 && sa.sin_family == AF_INET ? ntohs(sa.sin_port) : -1;
}

// The receive queue of the TCP socket bound to localPort and connected to
// remotePort, from the kernel's table; -1 when there is none.
long receiveQueueOf(int localPort, int remotePort) {
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    if (!(f >> slot >> local >> remote >> state >> queues)) continue;
    auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16); };
    if (port(local) != localPort || port(remote) != remotePort) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

}  // namespace

bool ControlConn::waitReadByPeer(int timeoutMs) {
  const int here = portOf(m_fd, false), there = portOf(m_fd, true);
  if (here < 0 || there < 0) return false;
  return waitUntil(
      [&] {
        int unacknowledged = -1;
        return ioctl(m_fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
               receiveQueueOf(there, here) == 0;
      },
      timeoutMs);
}

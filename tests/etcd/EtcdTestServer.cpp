#include "EtcdTestServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

EtcdTestServer::EtcdTestServer(std::vector<std::string> extraArgs) : m_extra(std::move(extraArgs)) {
  char tmpl[] = "/tmp/lorv-etcd-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  m_dataDir = tmpl;
  m_clientPort = freePort();
  m_peerPort = freePort();
  start(m_clientPort);
}

EtcdTestServer::~EtcdTestServer() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + m_dataDir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_dataDir.c_str());
}

int EtcdTestServer::freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(a.sin_port);
}

void EtcdTestServer::stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

void EtcdTestServer::start(int port) {
  if (port != 0) m_clientPort = port;
  std::string client = "http://127.0.0.1:" + std::to_string(m_clientPort);
  std::string peer = "http://127.0.0.1:" + std::to_string(m_peerPort);
  std::vector<std::string> args = {"etcd",
                                   "--name=m",
                                   "--data-dir=" + m_dataDir + "/data",
                                   "--listen-client-urls=" + client,
                                   "--advertise-client-urls=" + client,
                                   "--listen-peer-urls=" + peer,
                                   "--initial-advertise-peer-urls=" + peer,
                                   "--initial-cluster=m=" + peer,
                                   "--logger=zap"};
  args.insert(args.end(), m_extra.begin(), m_extra.end());
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string log = m_dataDir + "/log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp("etcd", argv.data());
    _exit(127);
  }
  waitHealthy();
}

std::string EtcdTestServer::ctl(const std::string& args) const {
  std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint();
  if (!m_ctlUser.empty()) cmd += " --user='" + m_ctlUser + "'";
  cmd += " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) throw std::runtime_error("etcdctl " + args + " failed: " + out);
  return out;
}

void EtcdTestServer::waitHealthy() const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + endpoint() +
                    " --command-timeout=1s endpoint status >/dev/null 2>&1";
  while (std::chrono::steady_clock::now() < until) {
    if (system(cmd.c_str()) == 0) return;
    int status;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) throw std::runtime_error("etcd exited; see " + m_dataDir + "/log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("etcd did not become healthy; see " + m_dataDir + "/log");
}

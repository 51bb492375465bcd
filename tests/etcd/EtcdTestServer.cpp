#include "EtcdTestServer.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

const char kMemberScript[] = LORV_ETCD_MEMBER_SCRIPT;

// s as one shell word.
std::string shellWord(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int64_t headerRevision(const std::string& out) {
  auto j = nlohmann::json::parse(out);
  if (j.is_array()) j = j.at(0).at("Status");
  return j.at("header").at("revision").get<int64_t>();
}

}  // namespace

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
  std::string cmd = "rm -rf " + shellWord(m_dataDir);
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_dataDir.c_str());
}

void EtcdTestServer::stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

void EtcdTestServer::start(int newPort) {
  if (newPort != 0) m_clientPort = newPort;
  std::vector<std::string> args = {"bash", kMemberScript, "run", "m", m_dataDir, endpoint(), loopbackUrl(m_peerPort), "--"};
  args.insert(args.end(), m_extra.begin(), m_extra.end());
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp("bash", argv.data());
    _exit(127);
  }
  waitHealthy();
}

std::string EtcdTestServer::ctl(const std::string& args) const {
  std::string cmd = "bash " + shellWord(kMemberScript) + " ctl " + endpoint();
  if (!m_ctlUser.empty()) cmd += " --user=" + shellWord(m_ctlUser);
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

std::map<std::string, std::string> EtcdTestServer::get(const std::string& prefix, int64_t revision) const {
  std::string out = ctl("get --prefix " + shellWord(prefix) + (revision ? " --rev=" + std::to_string(revision) : ""));
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t k = out.find('\n', pos);
    size_t v = out.find('\n', k + 1);
    m[out.substr(pos, k - pos)] = out.substr(k + 1, v - k - 1);
    pos = v + 1;
  }
  return m;
}

void EtcdTestServer::enableAuth(const std::string& prefix, const std::string& user, const std::string& password) {
  std::string cmd = "bash " + shellWord(kMemberScript) + " auth " + endpoint();
  if (!user.empty()) cmd += " " + shellWord(prefix) + " " + shellWord(user) + " " + shellWord(password);
  if (system(cmd.c_str()) != 0) throw std::runtime_error("cannot turn authentication on");
  m_ctlUser = "root:rootpw";
}

int64_t EtcdTestServer::put(const std::string& key, const std::string& value) {
  return headerRevision(ctl("put -w json -- " + shellWord(key) + " " + shellWord(value)));
}

int64_t EtcdTestServer::del(const std::string& key) { return headerRevision(ctl("del -w json -- " + shellWord(key))); }

int64_t EtcdTestServer::revision() { return headerRevision(ctl("endpoint status -w json")); }

void EtcdTestServer::waitHealthy() const {
  std::string cmd = "bash " + shellWord(kMemberScript) + " ready 30 " + std::to_string(m_pid) + " " + endpoint();
  if (!m_ctlUser.empty()) cmd += " --user=" + shellWord(m_ctlUser);
  int status = system(cmd.c_str());
  if (status == 0) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) throw std::runtime_error("etcd exited; see " + m_dataDir + "/log");
  throw std::runtime_error("etcd did not become healthy; see " + m_dataDir + "/log");
}

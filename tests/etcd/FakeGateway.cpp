#include "FakeGateway.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Base64.h"

using nlohmann::json;

namespace {

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

// False once the peer has closed its side.
bool peerOpen(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return true;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

std::string quoted(int64_t n) { return std::to_string(n); }

std::string decoded(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::string();
  auto d = lorv::base64Decode(it->get<std::string>());
  return d ? *d : std::string();
}

int64_t number(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (it->is_string()) return std::stoll(it->get<std::string>());
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

}  // namespace

std::string FakeGateway::b64(const std::string& s) { return lorv::base64Encode(s); }

std::string FakeGateway::createdLine(int64_t r) {
  return json{{"result", {{"header", {{"revision", quoted(r)}}}, {"created", true}}}}.dump() + "\n";
}

std::string FakeGateway::progressLine(int64_t r) {
  return json{{"result", {{"header", {{"revision", quoted(r)}}}}}}.dump() + "\n";
}

std::string FakeGateway::canceledLine(int64_t r, int64_t compact) {
  return json{{"result",
               {{"header", {{"revision", quoted(r)}}},
                {"canceled", true},
                {"compact_revision", quoted(compact)},
                {"cancel_reason", "mvcc: required revision has been compacted"}}}}
             .dump() +
         "\n";
}

std::string FakeGateway::eventsLine(int64_t r, const std::vector<Event>& events) {
  json evs = json::array();
  for (const Event& e : events) {
    json kv = {{"key", b64(e.key)}, {"mod_revision", quoted(e.revision)}};
    if (!e.isDelete) kv["value"] = b64(e.value);
    json ev = {{"kv", kv}};
    if (e.isDelete) ev["type"] = "DELETE";
    evs.push_back(ev);
  }
  return json{{"result", {{"header", {{"revision", quoted(r)}}}, {"events", evs}}}}.dump() + "\n";
}

FakeGateway::FakeGateway() {
  m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  m_port = bindLoopback(m_listenFd);
  if (listen(m_listenFd, 64) != 0 || pipe(m_wakeFd) != 0) throw std::runtime_error("FakeGateway: cannot listen");
  m_acceptor = std::thread([this] { acceptLoop(); });
}

FakeGateway::~FakeGateway() {
  m_stopping = true;
  if (write(m_wakeFd[1], "x", 1) != 1) perror("FakeGateway wake");
  m_acceptor.join();
  {
    std::lock_guard<std::mutex> l(m_mutex);
    ++m_generation;
    for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
    m_changed.notify_all();
  }
  for (std::thread& t : m_threads) t.join();
  close(m_listenFd);
  close(m_wakeFd[0]);
  close(m_wakeFd[1]);
}

int64_t FakeGateway::put(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(m_mutex);
  ++m_rev;
  m_kv[key] = value;
  m_modRev[key] = m_rev;
  m_history.push_back({m_rev, false, key, value});
  m_changed.notify_all();
  return m_rev;
}

int64_t FakeGateway::del(const std::string& key) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (!m_kv.count(key)) return m_rev;  // as etcd: nothing deleted, no revision
  ++m_rev;
  m_kv.erase(key);
  m_modRev.erase(key);
  m_history.push_back({m_rev, true, key, ""});
  m_changed.notify_all();
  return m_rev;
}

std::string FakeGateway::firstKey(const std::string& prefix) {
  std::lock_guard<std::mutex> l(m_mutex);
  auto it = m_kv.lower_bound(prefix);
  return it != m_kv.end() && it->first.compare(0, prefix.size(), prefix) == 0 ? it->first : std::string();
}

int64_t FakeGateway::revision() {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_rev;
}

void FakeGateway::onRange(RangeHandler h) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_rangeHandler = std::move(h);
  ++m_generation;
  m_changed.notify_all();
}

void FakeGateway::onWatch(WatchHandler h) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_watchHandler = std::move(h);
  ++m_generation;
  m_changed.notify_all();
}

void FakeGateway::sane() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_rangeHandler = nullptr;
  m_watchHandler = nullptr;
  ++m_generation;
  m_changed.notify_all();
}

FakeGateway::Answer FakeGateway::saneRange(const RangeRequest& r) {
  std::lock_guard<std::mutex> l(m_mutex);
  json kvs = json::array();
  int64_t count = 0;
  bool more = false;
  auto inRange = [&](const std::string& k) {
    if (r.end.empty()) return k == r.key;
    return r.end == std::string(1, '\0') || k < r.end;
  };
  for (auto it = m_kv.lower_bound(r.key); it != m_kv.end() && inRange(it->first); ++it) {
    ++count;
    if (r.limit > 0 && static_cast<int64_t>(kvs.size()) >= r.limit) {
      more = true;
      continue;
    }
    kvs.push_back({{"key", b64(it->first)}, {"value", b64(it->second)}, {"mod_revision", quoted(m_modRev[it->first])}});
  }
  json j = {{"header", {{"revision", quoted(m_rev)}}}, {"count", quoted(count)}};
  if (!kvs.empty()) j["kvs"] = kvs;
  if (more) j["more"] = true;
  Answer a;
  a.body = j.dump();
  return a;
}

bool FakeGateway::Stream::wanted() {
  {
    std::lock_guard<std::mutex> l(m_gw.m_mutex);
    if (m_gw.m_stopping || m_generation != m_gw.m_generation) return false;
  }
  return peerOpen(m_fd);
}

bool FakeGateway::Stream::send(const std::string& bytes) {
  if (!wanted()) return false;
  if (bytes.empty()) return true;
  char head[32];
  snprintf(head, sizeof head, "%zx\r\n", bytes.size());
  return sendAll(m_fd, head + bytes + "\r\n");
}

bool FakeGateway::Stream::idle(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (!wanted()) return false;
    std::unique_lock<std::mutex> l(m_gw.m_mutex);
    m_gw.m_changed.wait_for(l, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                             until - std::chrono::steady_clock::now()));
  }
  return wanted();
}

void FakeGateway::saneWatch(Stream& s) {
  int64_t next = s.m_start;
  int64_t now;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    now = m_rev;
  }
  if (!s.send(createdLine(now))) return;
  for (;;) {
    std::vector<std::string> lines;
    {
      std::unique_lock<std::mutex> l(m_mutex);
      m_changed.wait_for(l, std::chrono::milliseconds(50));
      std::vector<Event> group;
      auto from = std::lower_bound(m_history.begin(), m_history.end(), next,
                                   [](const Event& e, int64_t r) { return e.revision < r; });
      for (auto it = from; it != m_history.end(); ++it) {
        const Event& e = *it;
        if (!group.empty() && group.back().revision != e.revision) {
          lines.push_back(eventsLine(m_rev, group));
          group.clear();
        }
        group.push_back(e);
      }
      if (!group.empty()) lines.push_back(eventsLine(m_rev, group));
      next = m_rev + 1;
    }
    for (const std::string& line : lines)
      if (!s.send(line)) return;
    if (!s.wanted()) return;
  }
}

void FakeGateway::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (m_stopping) return;
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each answer goes out at once, as a server that flushes per message.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> l(m_mutex);
    m_fds.push_back(fd);
    m_threads.emplace_back([this, fd] { serve(fd); });
  }
}

bool FakeGateway::answer(int fd, const Answer& a) {
  const size_t length = a.body.size() + a.filler + a.tail.size();
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Error") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  if (!sendAll(fd, head + a.body)) return false;
  const std::string block(65536, a.fill);
  for (size_t left = a.filler; left > 0;) {
    size_t n = std::min(left, block.size());
    if (!sendAll(fd, block.data(), n)) return false;
    left -= n;
  }
  return sendAll(fd, a.tail);
}

void FakeGateway::serve(int fd) {
  std::string in;
  char buf[8192];
  for (;;) {
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) goto done;
      in.append(buf, static_cast<size_t>(n));
    }
    {
      const std::string head = in.substr(0, headEnd);
      size_t length = 0;
      size_t cl = head.find("Content-Length: ");
      if (cl == std::string::npos) cl = head.find("content-length: ");
      if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      while (in.size() < headEnd + 4 + length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) goto done;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string path = head.substr(5, head.find(' ', 5) - 5);
      json body = json::parse(in.substr(headEnd + 4, length), nullptr, false);
      in.erase(0, headEnd + 4 + length);
      if (path == "/v3/watch") {
        ++m_watchCount;
        uint64_t gen;
        WatchHandler h;
        {
          std::lock_guard<std::mutex> l(m_mutex);
          gen = m_generation;
          h = m_watchHandler;
        }
        Stream s(*this, fd, gen);
        if (body.is_object() && body.contains("create_request"))
          s.m_start = number(body["create_request"], "start_revision");
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
          goto done;
        if (h) h(s);
        else saneWatch(s);
        goto done;  // a watch ends its connection
      }
      if (path != "/v3/kv/range" || !body.is_object()) {
        if (!answer(fd, Answer{R"({"error":"Not Found","code":5,"message":"Not Found"})", 0, 'A', "", 404})) goto done;
        continue;
      }
      RangeRequest r;
      r.key = decoded(body, "key");
      r.end = decoded(body, "range_end");
      r.limit = number(body, "limit");
      r.revision = number(body, "revision");
      if (r.revision == 0 && !r.end.empty()) ++m_fullReadCount;
      RangeHandler h;
      {
        std::lock_guard<std::mutex> l(m_mutex);
        h = m_rangeHandler;
      }
      if (!answer(fd, h ? h(r) : saneRange(r))) goto done;
    }
  }
done:
  std::lock_guard<std::mutex> l(m_mutex);
  shutdown(fd, SHUT_RDWR);
  close(fd);
  m_fds.remove(fd);
}

// Fuzz target: the control protocol on arbitrary byte streams. Each input is
// sent over a real loopback TCP connection, accepted by the daemon's own
// Socket, to a real Client whose command loop runs exactly as in the daemon
// (line framing, trimming, word splitting, commands) against an allow-list of
// its own; the peer then closes its sending side and reads every reply until
// the connection ends.
//
// The replies are checked against a model written here from the wire format:
// complete lines of at most 1024 bytes (an over-long one loses its first 1024
// bytes, the rest is a line of its own), blank lines get no reply, every
// other complete line exactly one reply ending in "ok" or one error line, a
// partial last line none, and an HTTP request or header line ends the
// connection with nothing after it run. The model also keeps the allow-list
// and the debug switch, so list, stale, stats and debug replies and the list left
// at the end are checked too, as is that the connection's socket is gone.
// Between begin and commit the changes are the model's staged copy, which
// commit makes the list and abort or the end of the input discards.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "Client.h"
#include "CounterReport.h"
#include "HashManager.h"
#include "HttpLineGuard.h"
#include "HwAddrHash.h"
#include "MemoryListWriter.h"
#include "Log.h"
#include "NfqueueCounters.h"
#include "OpenDescriptors.h"
#include "Socket.h"
#include "Text.h"

namespace {

const size_t kMaxLine = 1024;

// Runs the command loop on the calling thread, which the daemon leaves to
// the connection's own thread.
class FuzzClient : public Client {
 public:
  using Client::Client;
  using Client::run;
};

// The listening socket, made once.
struct Listener {
  Socket socket;
  int port;
  Listener() {
    socket.bind(Socket::ADDR_LOCALHOST, 0);
    socket.listen(16);
    port = static_cast<int>(socket.getPortNum());
  }
};

[[noreturn]] void failure(const std::string& why);

// The connection's thread, kept for all inputs (a new thread per input
// would cost more than most inputs do): runs one Client's command loop at a
// time and destroys the Client afterwards, as the daemon's thread does.
class ConnectionThread {
 public:
  ConnectionThread() : m_thread([this] { loop(); }) { m_thread.detach(); }

  void start(FuzzClient* client) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_client = client;
    m_changed.notify_all();
  }
  void waitUntilDone() {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait(hold, [this] { return m_client == nullptr; });
  }

 private:
  void loop() {
    // libFuzzer's time-out alarm has a handler without SA_RESTART; taken on
    // this thread it would fail a blocked read with EINTR, which the daemon
    // (whose handlers all restart) never sees. The main thread takes it.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;) {
      FuzzClient* client;
      {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_changed.wait(hold, [this] { return m_client != nullptr; });
        client = m_client;
      }
      try {
        client->run();
      } catch (const std::exception& e) {
        failure(std::string("the command loop let an exception out: ") + e.what());
      }
      delete client;
      std::lock_guard<std::mutex> hold(m_mutex);
      m_client = nullptr;
      m_changed.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  FuzzClient* m_client = nullptr;
  std::thread m_thread;
};

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Reported through the sanitizer's report channel, which libFuzzer keeps
// open when it silences the target's own output.
[[noreturn]] void failure(const std::string& why) {
  __sanitizer_report_error_summary(("control_protocol_fuzz: " + why).c_str());
  abort();
}

// What a C text of s is: the bytes up to the first NUL.
std::string cText(const std::string& s) { return s.substr(0, strnlen(s.c_str(), s.size())); }

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

bool isTerminator(const std::string& line) {
  return line == "ok" || startsWith(line, "error in command '") || startsWith(line, "Invalid argument: ");
}

std::string trimmed(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && strchr(" \t\n\v\f\r", line[end - 1]) != nullptr && line[end - 1] != '\0') --end;
  return line.substr(0, end);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    out.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) return out;
    start = sp + 1;
  }
}

// The command lines the connection must answer, in order.
struct Framing {
  std::vector<std::string> commands;  // trimmed, none empty
  bool endsAtHttpLine = false;
};

Framing frame(const std::string& in) {
  Framing f;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    if (nl != std::string::npos && nl - pos < kMaxLine) {
      std::string line = trimmed(in.substr(pos, nl - pos));
      pos = nl + 1;
      if (line.empty()) continue;
      if (isHttpLine(line)) {
        f.endsAtHttpLine = true;
        break;
      }
      f.commands.push_back(line);
    } else if (in.size() - pos >= kMaxLine) {
      // Over-long: these bytes get no reply, and a head that begins as an
      // HTTP line ends the connection.
      if (isHttpLineHead(in.substr(pos, kMaxLine))) {
        f.endsAtHttpLine = true;
        break;
      }
      pos += kMaxLine;
    } else {
      break;  // the last line is incomplete: never run
    }
  }
  return f;
}

// The allow-list and debug switch as the replies should reflect them.
struct Model {
  std::map<std::string, std::string> entries;  // ascii() -> tag
  bool debug = false;
  // While a transaction is open: the list as its commit would make it (one
  // connection alone, so nothing else changes it meanwhile).
  std::unique_ptr<std::map<std::string, std::string>> staged;

  std::map<std::string, std::string>& changed() { return staged ? *staged : entries; }

  size_t count(int size) const {
    size_t n = 0;
    for (const auto& e : entries)
      if (size == -1 || HwAddr(e.first).size() == size) ++n;
    return n;
  }
  std::vector<std::string> listLines(int size) const {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (size != -1 && HwAddr(e.first).size() != size) continue;
      std::string line = e.first;
      line.append(line.size() < 18 ? 18 - line.size() : 1, ' ');
      out.push_back(line + e.second);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string tagOf(const std::string& word) { return cText(word).substr(0, 31); }

// The size word of list and stats: -1 for all, 0 when the reply must be an
// "Invalid argument" line.
int sizeOf(const std::string& word) {
  if (word.empty()) return -1;
  Low32Number a = parseLow32(word.c_str());
  if (a.value == 0 && a.errnum != 0) return 0;
  return a.value >= 1 && a.value <= 6 ? a.value : 0;
}

void checkReply(const std::string& cmd, const std::vector<std::string>& reply, Model& model) {
  const std::vector<std::string> w = words(cmd);
  const std::string& word = w[0];
  const std::string arg1 = w.size() > 1 ? w[1] : std::string();
  const std::string quoted = "error in command '" + cText(cmd) + "': ";
  const std::string& last = reply.back();
  auto bad = [&](const std::string& why) {
    std::string all;
    for (const std::string& r : reply) all += "\n    " + shown(r);
    failure("command '" + shown(cmd) + "': " + why + "; reply:" + all);
  };
  auto onlyError = [&](const std::string& prefix) {
    if (reply.size() != 1 || !startsWith(last, prefix)) bad("expected one error line starting '" + shown(prefix) + "'");
  };

  if (cmd.find('\0') != std::string::npos) {
    // Refused whole, whatever it would run; NUL shown as \0, backslash as \\.
    std::string escaped;
    for (char c : cmd) escaped += c == '\0' ? std::string("\\0") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    if (reply != std::vector<std::string>{"error in command '" + escaped + "': line holds a NUL byte"})
      bad("expected the NUL byte's error line");
  } else if (word == "clear") {
    if (reply != std::vector<std::string>{"ok"}) bad("expected ok");
    model.changed().clear();
  } else if (word == "begin") {
    if (model.staged) return onlyError(quoted + "a transaction is already open");
    if (reply != std::vector<std::string>{"ok"}) bad("expected ok");
    model.staged.reset(new std::map<std::string, std::string>(model.entries));
  } else if (word == "commit" || word == "abort") {
    if (!model.staged) return onlyError(quoted + "no transaction is open");
    if (reply != std::vector<std::string>{"ok"}) bad("expected ok");
    if (word == "commit") model.entries.swap(*model.staged);
    model.staged.reset();
  } else if (word == "ping") {
    if (reply != std::vector<std::string>{"ok"}) bad("expected ok");
  } else if (word == "allow" || word == "deny") {
    bool parses = false;
    std::string key;
    try {
      if (w.size() > 1) {
        key = HwAddr(arg1).ascii();
        parses = true;
      }
    } catch (const std::invalid_argument&) {
    }
    if (!parses) return onlyError(quoted);
    if (word == "allow" && w.size() > 2) {
      // Printable ASCII only, the whole word (not only what a tag keeps).
      for (unsigned char c : w[2])
        if (c <= ' ' || c >= 0x7f) return onlyError(quoted + "tag holds a control or non-ASCII character: '");
    }
    if (reply != std::vector<std::string>{"ok"}) bad("expected ok");
    if (word == "allow") {
      model.changed()[key] = w.size() > 2 ? tagOf(w[2]) : std::string();
    } else {
      model.changed().erase(key);
    }
  } else if (word == "list" || word == "stats") {
    const int size = sizeOf(arg1);
    if (size == 0) return onlyError("Invalid argument: ");
    if (last != "ok") bad("expected data lines and ok");
    std::vector<std::string> data(reply.begin(), reply.end() - 1);
    if (word == "list") {
      std::sort(data.begin(), data.end());
      if (data != model.listLines(size)) bad("listing differs from the entries added");
    } else {
      // Each table's section names its size, then its number of entries.
      int sections = 0;
      for (size_t i = 0; i + 1 < data.size(); ++i) {
        int n;
        char tail;
        if (sscanf(data[i].c_str(), "*** MAC Hash Statistics, MAC size: %d **%c", &n, &tail) != 2) continue;
        ++sections;
        const std::string want = "  Number of entries in hash: " + std::to_string(model.count(n));
        if (data[i + 1] != want) bad("section " + std::to_string(n) + " should say '" + want + "'");
      }
      if (sections != (size == -1 ? 6 : 1)) bad("wrong number of table sections");
    }
  } else if (word == "debug") {
    if (arg1 == "yes" || arg1 == "true" || arg1 == "on") {
      model.debug = true;
    } else if (arg1 == "no" || arg1 == "false" || arg1 == "off") {
      model.debug = false;
    } else if (!arg1.empty()) {
      return onlyError(quoted + "invalid argument to debug: '");
    }
    const std::vector<std::string> want = {std::string("Debug mode is ") + (model.debug ? "on" : "off"), "ok"};
    if (reply != want) bad("expected '" + want[0] + "' and ok");
  } else if (word == "help" || word == "?") {
    if (reply.size() != 19 || reply[0] != "Valid commands are:" || last != "ok") bad("expected the 18 help lines and ok");
  } else if (word == "stale") {
    // Decimal digits alone, at most 4294967295. No request is ever judged
    // here, so every entry has decided nothing and is listed.
    bool valid = !arg1.empty() && arg1.size() <= 10 && arg1.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoull(arg1) <= UINT32_MAX;
    if (!valid) return onlyError(quoted + "syntax error");
    if (last != "ok") bad("expected data lines and ok");
    std::vector<std::string> data(reply.begin(), reply.end() - 1);
    std::sort(data.begin(), data.end());
    if (data != model.listLines(-1)) bad("stale differs from the entries added, none of which decided a request");
  } else if (word == "refused") {
    // This connection's daemon keeps no table of askers: ok alone for a
    // count from 1 to 100000 in digits, or none.
    bool count = arg1.empty();
    if (!arg1.empty() && arg1.size() <= 6 && arg1.find_first_not_of("0123456789") == std::string::npos) {
      const long n = std::stol(arg1);
      count = n >= 1 && n <= 100000;
    }
    if (!count) return onlyError(quoted + "syntax error");
    if (reply != std::vector<std::string>{"ok"}) bad("expected ok");
  } else if (word == "explain") {
    HwAddr client;
    try {
      client = HwAddr(arg1);
    } catch (const std::invalid_argument&) {
      return onlyError(quoted + "syntax error");
    }
    if (client.size() != 6) return onlyError(quoted + "syntax error");
    // The published entries (not a transaction's) that match, shortest
    // first: the first decides.
    std::vector<std::string> want = {"address " + client.ascii()};
    for (int size = 1; size <= 6; ++size) {
      const auto e = model.entries.find(HwAddr(client, size).ascii());
      if (e == model.entries.end()) continue;
      std::string line = e->first + " " + std::to_string(size) + (e->second.empty() ? "" : " " + e->second);
      want.push_back((want.size() == 1 ? "decides " : "shadowed ") + line);
    }
    const bool found = want.size() > 1;
    if (!found) want.push_back("decides none");
    want.push_back(found ? "verdict accept" : "verdict drop");
    want.push_back("seen untracked");
    want.push_back("ok");
    if (reply != want) bad("expected explain's lines for the entries added");
  } else if (word == "counters") {
    // 21 counters by name, in their order, then ok; the values move with
    // every command, so only the names are the model's.
    if (reply.size() != 22 || reply[0].compare(0, 9, "requests ") != 0 || reply[20].compare(0, 12, "log_dropped ") != 0 ||
        last != "ok")
      bad("expected the 21 counter lines and ok");
  } else {
    if (reply != std::vector<std::string>{quoted + "syntax error"}) bad("expected the syntax error line");
  }
}

Socket* acceptRetrying(Socket& listening) {
  for (;;) {
    try {
      return listening.accept();
    } catch (const Socket::SysCallException& e) {
      if (e.getErrno() != EINTR) throw;  // libFuzzer's alarm, see ConnectionThread
    }
  }
}

// Sends the input and reads everything the daemon side sends until it
// closes; the sending side is closed once the input is out. reset: the
// connection ended with a reset rather than an orderly close.
std::string exchange(int fd, const std::string& input, bool& reset) {
  std::string received;
  reset = false;
  size_t sent = 0;
  bool sending = true;
  if (input.empty()) {
    shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    pollfd p = {fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      failure(std::string("poll: ") + strerror(errno));
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // the daemon side has gone
      if (sending && sent == input.size()) {
        shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return received;
      } else if (errno == ECONNRESET) {
        // Closed with part of the input unread.
        reset = true;
        return received;
      } else if (errno != EAGAIN && errno != EINTR) {
        failure(std::string("recv: ") + strerror(errno));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener* listener = new Listener();
  static ConnectionThread* connection = new ConnectionThread();
  // The counters the daemon registers first: the queue's, the list's.
  static lorv::NfqueueCounters* queue = new lorv::NfqueueCounters(0);
  static lorv::CounterRegistration* queueRows = new lorv::CounterRegistration(*queue);
  (void)queueRows;
  const std::string input(reinterpret_cast<const char*>(data), size);
  setDebugMode(false);
  const size_t descriptors = openDescriptors();

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failure(std::string("socket: ") + strerror(errno));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(listener->port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Interrupted by libFuzzer's alarm: the connection is still being made.
    int err = errno;
    if (err == EINTR) {
      pollfd p = {fd, POLLOUT, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) failure(std::string("connect: ") + strerror(err));
  }
  // Woken for replies in large pieces (or at the end), not for every line:
  // the replies are only looked at once the connection has ended.
  int lowat = 256 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);

  HashManager allowList(1);
  const lorv::AllowListCounters sizes(allowList);
  const lorv::CounterRegistration listRows(sizes);
  MemoryListWriter writer(allowList);
  connection->start(new FuzzClient(writer, acceptRetrying(listener->socket)));
  bool reset = false;
  std::string received = exchange(fd, input, reset);
  connection->waitUntilDone();
  close(fd);
  setDebugMode(false);

  const Framing f = frame(input);
  // Only a connection ended at an HTTP line is closed with input unread.
  if (reset && !f.endsAtHttpLine) failure("connection reset though every line was read");
  if (!received.empty() && received.back() != '\n') failure("the replies end in a partial line");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < received.size();) {
    size_t nl = received.find('\n', pos);
    lines.push_back(received.substr(pos, nl - pos));
    pos = nl + 1;
  }

  Model model;
  size_t at = 0;
  for (const std::string& cmd : f.commands) {
    std::vector<std::string> reply;
    while (at < lines.size()) {
      reply.push_back(lines[at++]);
      if (isTerminator(reply.back())) break;
    }
    if (reply.empty() || !isTerminator(reply.back())) failure("no complete reply to '" + shown(cmd) + "'");
    checkReply(cmd, reply, model);
  }
  if (at != lines.size()) failure("reply lines after the last command: '" + shown(lines[at]) + "'");

  // Nothing after a line that ended the connection changed the list, nor
  // did a transaction left open.
  AddrList all;
  HashManager::Listing listing(allowList, -1);
  while (listing.next(all, 256)) {
  }
  std::vector<std::string> have;
  for (const HwAddr& hw : all) {
    std::string line = hw.ascii();
    line.append(line.size() < 18 ? 18 - line.size() : 1, ' ');
    have.push_back(line + hw.getTag());
  }
  std::sort(have.begin(), have.end());
  if (have != model.listLines(-1)) failure("the allow-list differs from what the replies said");
  if (openDescriptors() != descriptors) failure("the connection's socket outlived its Client");
  return 0;
}

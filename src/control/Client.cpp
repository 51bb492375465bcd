#include "Client.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <unistd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "CommandGate.h"
#include "CounterReport.h"
#include "HashManager.h"
#include "HttpLineGuard.h"
#include "HwAddrHash.h"
#include "Log.h"
#include "RateLimiter.h"
#include "Socket.h"
#include "StateJournal.h"
#include "TurnGate.h"

namespace {

// The longest request line, terminator included.
const int kMaxLength = 1024;

// The error line is formatted into this many bytes and cut so that it still
// fits with its line feed.
const size_t kErrorBuffer = 4096;
const size_t kErrorTextMax = 4094;

// Why a line with a NUL byte is refused.
const char kNulInLine[] = "line holds a NUL byte";

// list prints each address padded to this width (always at least one space)
// before its tag, so that the tags line up.
const size_t kListColumn = 18;
// A tag holds at most this many characters (the rest of its field is the
// terminator), so a list line is at most this long.
const size_t kTagMax = 31;
const size_t kListLineMax = kListColumn + kTagMax + 1;

// Collected replies are written out once they reach this size, so that a
// long listing neither waits for its end nor piles up in memory: a peer that
// stops reading holds this much of the connection's memory (plus one list
// chunk) in the pending send.
const size_t kReplyFlushSize = 16 * 1024;
// A chunk ends with a whole chain, so it may hold a few more entries than
// asked for; its room is made with this much to spare.
const size_t kListChunkSlack = 32;

// The reply buffer keeps its room between sends up to this size (what a
// listing fills it with: just under the flush size, then one chunk's lines);
// a larger reply's room (a long stats report) is given back once it is sent.
const size_t kReplyKeepCapacity = kReplyFlushSize + (HashManager::kListChunk + kListChunkSlack) * kListLineMax;

const char kHelpText[] =
    "Valid commands are:\n"
    "  clear - clear all entries for allowed MACs table\n"
    "  ping - replies with ok\n"
    "  allow <mac> [tag] - add <mac> to allowed MACs table.  If tag is specified, it will be "
    "written to the outgoing packet's BOOTP filename field\n"
    "  allow <prefix> [tag] - add <prefix> (XX, XX:XX, etc) to allowed MACs table.  If tag is "
    "specified, it will be written to the outgoing packet's BOOTP filename field\n"
    "  deny <mac> - remove <mac> from allowed MACs table\n"
    "  deny <prefix> - remove <prefix> (XX, XX:XX, etc) from allowed MACs table\n"
    "  list [size] - list all entries in allowed MACs table of size [size].  No arg to show all "
    "MACs and prefixes\n"
    "  stats [size] - return statistics for table of size [size].  No arg to show all table "
    "statistics\n"
    "  debug [on|off] - turn debug logging on/off (no arg to show current)\n"
    "  counters - show the counters of requests, verdicts and control commands since start\n"
    "  help - show this list\n";

// The lines a peer can provoke at will, each limited to one a second: a
// flood of resets or over-long lines must not flood the log.
struct PeerLines {
  LimitedLog lineTooLong{"Client PeerLines::lineTooLong"};
  LimitedLog incompleteLine{"Client PeerLines::incompleteLine"};
  LimitedLog socketError{"Client PeerLines::socketError"};
  LimitedLog endedByError{"Client PeerLines::endedByError"};
  LimitedLog httpLine{"Client PeerLines::httpLine"};
};

// Never destroyed: connection threads may still log while the process
// exits.
PeerLines& peerLines() {
  static PeerLines* lines = new PeerLines;
  return *lines;
}

// The error line: formatted into kErrorBuffer bytes, cut to kErrorTextMax
// characters, ended by a line feed.
std::string formatLine(const char* format, va_list ap) {
  char buf[kErrorBuffer];
  int n = vsnprintf(buf, sizeof buf, format, ap);
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), kErrorTextMax);
  std::string line(buf, len);
  line += '\n';
  return line;
}

std::string errorLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string errorLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = formatLine(format, ap);
  va_end(ap);
  return line;
}

std::string wordAt(const std::vector<std::string>& args, size_t i) {
  return i < args.size() ? args[i] : std::string();
}

// The CPUs this process may run on.
int cpusOfProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Turns at formatting listings and stats reports, shared by all
// connections: a crowd of peers that list in a loop gets a CPU or two
// between them, taking turns in order, instead of every CPU the daemon may
// use. Never destroyed: connection threads may still list while the process
// exits.
TurnGate& bulkTurns() {
  static TurnGate* gate = new TurnGate(TurnGate::capacityForCpus(cpusOfProcess()));
  return *gate;
}

// Runs a listing or a stats report, the control commands that cost a
// core for a long time (0.2 s for a list of 1 000 000 entries), under
// SCHED_IDLE: the kernel then lets any ordinary task that wakes on the same
// CPU (the packet thread when it cannot run at its own real-time priority,
// the DHCP server next to lorv, the probes of a benchmark) preempt it at
// once instead of after a time slice, while the command still has every
// CPU that nothing else wants. It holds no lock meanwhile that another
// thread waits for: the listing reads in read-side sections and the reply
// is sent with nothing held. The thread's own policy comes back at the end;
// where the policy cannot be changed the work runs as before.
class BulkWorkPriority {
 public:
  BulkWorkPriority() {
    struct sched_param param;
    memset(&param, 0, sizeof param);
    m_policy = sched_getscheduler(0);
    m_changed = m_policy == SCHED_OTHER && sched_getparam(0, &m_param) == 0 &&
                sched_setscheduler(0, SCHED_IDLE, &param) == 0;
    // The kernel does not look again at tasks that woke while this thread
    // ran at its former policy: they would wait for the tick.
    if (m_changed) sched_yield();
  }
  ~BulkWorkPriority() {
    if (m_changed) sched_setscheduler(0, m_policy, &m_param);
  }
  BulkWorkPriority(const BulkWorkPriority&) = delete;
  BulkWorkPriority& operator=(const BulkWorkPriority&) = delete;

 private:
  int m_policy;
  struct sched_param m_param;
  bool m_changed;
};

}  // namespace

Client::Client(HashManager& hashmgr, Socket* clientSock, bool readOnly,
               std::unique_ptr<ConnectionLimit::Slot> slot, StateJournal* journal, int queueNum)
    : m_socket(clientSock),
      m_hashmgr(hashmgr),
      m_queueNum(queueNum),
      m_readOnly(readOnly),
      m_slot(std::move(slot)),
      m_journal(journal) {
  lorv::countOne(lorv::counters.connectionsOpened);
  lorv::countOne(lorv::counters.connectionsOpen);
}

Client::~Client() {
  m_thread.join();
  closeConnection();  // a Client that never ran
  delete m_socket;
}

void Client::shutDownConnection() { m_socket->closeImmediate(); }

void Client::closeConnection() {
  if (m_closed) return;
  m_closed = true;
  lorv::uncountOne(lorv::counters.connectionsOpen);
  // Changes the peer sent before it went away are made as they would be
  // without a journal, not left for another connection's sync.
  if (!m_unsettled.empty()) m_journal->waitDurable(m_unsettled.back().seq);
  m_unsettled.clear();
  // The place goes first: once it is given back, no newcomer can evict
  // this connection through a socket that is being closed.
  m_slot.reset();
  // Closed, not deleted: the control server may still shut it down (which
  // does nothing now) until it frees this Client.
  m_socket->closeImmediate();
}

bool Client::start(std::function<void()> onFinished) {
  return m_thread.start([this] { threadRun(); }, kThreadStackSize, std::move(onFinished));
}

void Client::threadRun() {
  // Whatever leaves run() ends this connection only, never the process.
  try {
    run();
  } catch (const Socket::StalledException&) {
    logMessage("Client connection closed: reply not read for %d seconds", kStalledReplySeconds);
  } catch (const Socket::Exception& e) {
    // Typically the peer went away while a reply was being written.
    logDebug("Client connection closed: %s", e.getMsg().c_str());
  } catch (const std::exception& e) {
    peerLines().endedByError.log("Client connection ended by an error: %s", e.what());
  } catch (...) {
    peerLines().endedByError.log("Client connection ended by an error: %s", "unknown exception");
  }
  closeConnection();
}

std::string Client::trimTrailingSpace(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  return line.substr(0, end);
}

std::vector<std::string> Client::splitWords(const std::string& line) {
  // The words getline(..., ' ') reads from the line until it fails: one
  // before every space, then the rest after the last space unless that is
  // empty. Cut directly, without a stream per line.
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t space = line.find(' ', start);
    if (space == std::string::npos) {
      words.emplace_back(line, start);
      break;
    }
    words.emplace_back(line, start, space - start);
    start = space + 1;
  }
  return words;
}

Client::SizeArgument Client::parseSizeArgument(const std::string& word) {
  errno = 0;
  long long value = strtoll(word.c_str(), nullptr, 10);
  int err = errno;
  SizeArgument result;
  result.value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
  result.errnum = err;
  return result;
}

std::string Client::escapeNul(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

bool Client::readSocket(std::string& command) {
  command.clear();
  bool result = true;
  try {
    command = m_socket->recv_line(kMaxLength, '\n');
  } catch (const Socket::LineTooLongException& e) {
    // The rest of the over-long line is read as a line of its own, unless
    // its head shows an HTTP request: then a browser was made to send it,
    // and padding must not carry a command past the check of its line.
    peerLines().lineTooLong.log("Client socket: line too long (> %d bytes)", kMaxLength);
    if (isHttpLineHead(e.data())) {
      flushReplies();
      peerLines().httpLine.log("Client connection closed: HTTP request line received: '%s'", e.data().c_str());
      return false;
    }
  } catch (const Socket::IncompleteLastLineException& e) {
    peerLines().incompleteLine.log("Client socket: received incomplete last command upon closure: '%s'", e.data().c_str());
    result = false;
  } catch (const Socket::ClosedException&) {
    result = false;
  } catch (const Socket::Exception& e) {
    // A read that begins after the daemon closed the socket itself (to make
    // room, or at shutdown) fails on the closed descriptor: no peer's doing.
    if (m_socket->isOpen()) peerLines().socketError.log("Client socket: socket error: %s", e.getMsg().c_str());
    result = false;
  }
  command = trimTrailingSpace(command);
  return result;
}

void Client::logPeer() {
  if (!debugMode()) return;
  Socket::PeerCredentials peer;
  if (m_socket->peerCredentials(peer)) {
    logDebug("Client peer uid %u pid %d", static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
  }
}

void Client::run() {
  logDebug("Client connection opened");
  logPeer();
  m_socket->setSendTimeout(kStalledReplySeconds);
  for (;;) {
    std::string command;
    // Replies held back go out before a read that may wait for the peer.
    if (!m_socket->hasPendingLine(kMaxLength, '\n') && !moreChangesWaiting()) {
      flushReplies();
      if (m_slot) m_slot->waiting();  // idle now: a newcomer may take its place
    }
    if (!readSocket(command)) break;
    if (command.empty()) continue;
    // Evicted while the line came in: it is not run, as if it had come later.
    if (m_slot && !m_slot->requestArrived()) break;
    if (isHttpLine(command)) {
      // A browser made to send a request here: none of its lines may run,
      // and the connection ends without a word back to it.
      flushReplies();
      peerLines().httpLine.log("Client connection closed: HTTP request line received: '%s'", command.c_str());
      break;
    }
    if (holdsNul(command)) {
      lorv::countOne(lorv::counters.commands);
      const std::string shown = escapeNul(command);
      error("error in command '%s': %s", shown.c_str(), kNulInLine);
      logDebug("error in command '%s': %s", shown.c_str(), kNulInLine);
      continue;
    }
    std::vector<std::string> args = splitWords(command);
    if (args.empty()) continue;
    lorv::countOne(lorv::counters.commands);
    if (m_journal) m_command = command;
    try {
      dispatch(args);
    } catch (const Socket::StalledException&) {
      // The peer does not read: an error line would only stall in turn.
      throw;
    } catch (const std::exception& e) {
      error("error in command '%s': %s", command.c_str(), e.what());
      logDebug("error in command '%s': %s", command.c_str(), e.what());
    }
  }
  logDebug("Client connection closed");
}

void Client::dispatch(const std::vector<std::string>& args) {
  if (m_readOnly && !permittedReadOnly(args)) throw std::runtime_error(kNotPermittedReadOnly);
  const std::string& word = args[0];
  if (word == "clear") {
    if (m_journal) {
      okForChange(m_journal->clear());
    } else {
      m_hashmgr.clear();
      ok();
    }
    logDebug("MAC hash table cleared");
  } else if (word == "ping") {
    ok();
  } else if (word == "allow") {
    if (args.size() < 2) throw std::invalid_argument("missing hardware address");
    HwAddr hw(args[1]);
    if (args.size() > 2) hw.setTag(args[2].c_str());
    if (m_journal) {
      okForChange(m_journal->put(hw));
    } else {
      m_hashmgr.put(hw);
      ok();
    }
    // The text is made only for a line that is logged: a bulk load runs
    // this for every entry.
    if (debugMode()) logDebug("MAC '%s' added to hash table", hw.ascii().c_str());
  } else if (word == "deny") {
    if (args.size() < 2) throw std::invalid_argument("missing hardware address");
    HwAddr hw(args[1]);
    if (m_journal) {
      okForChange(m_journal->remove(hw));
    } else {
      m_hashmgr.remove(hw);
      ok();
    }
    if (debugMode()) logDebug("MAC '%s' removed from hash table", hw.ascii().c_str());
  } else if (word == "list") {
    settleChanges();  // a listing shows this connection's own changes
    list(wordAt(args, 1));
  } else if (word == "stats") {
    settleChanges();
    stats(wordAt(args, 1));
  } else if (word == "debug") {
    debug(wordAt(args, 1));
    ok();
  } else if (word == "counters") {
    settleChanges();  // its entry counts include this connection's changes
    counters();
  } else if (word == "help" || word == "?") {
    help();
    ok();
  } else {
    throw std::invalid_argument("syntax error");
  }
}

void Client::reply(const std::string& text) { reply(text.data(), text.size()); }

void Client::reply(const char* text, size_t len) {
  m_replies.append(text, len);
  if (debugMode() || m_replies.size() >= kReplyFlushSize) flushReplies();
}

bool Client::moreChangesWaiting() const {
  // With a journal every flush costs a sync: while the peer's next lines
  // are already in the kernel, the read will not wait, so the replies (and
  // the sync) can wait for a larger batch. The flush size still bounds it.
  if (m_journal == nullptr || m_unsettled.empty()) return false;
  int queued = 0;
  return ioctl(m_socket->fd(), FIONREAD, &queued) == 0 && queued > 0;
}

void Client::okForChange(uint64_t seq) {
  m_unsettled.push_back(UnsettledOk{seq, m_replies.size(), m_unsettledLines.size(), m_command.size()});
  m_unsettledLines += m_command;
  ok();
}

void Client::settleChanges() {
  if (m_unsettled.empty()) return;
  // One wait covers them all: the journal syncs in sequence order.
  m_journal->waitDurable(m_unsettled.back().seq);
  bool failed = m_journal->failedBetween(m_unsettled.front().seq, m_unsettled.back().seq);
  std::string settled;
  size_t from = 0;
  for (const UnsettledOk& c : m_unsettled) {
    if (!failed) break;
    std::string why = m_journal->failure(c.seq);
    if (why.empty()) continue;
    std::string line = m_unsettledLines.substr(c.lineStart, c.lineLength);
    settled.append(m_replies, from, c.offset - from);
    settled += errorLine("error in command '%s': cannot record the change: %s", line.c_str(), why.c_str());
    lorv::countOne(lorv::counters.commandErrors);
    logDebug("error in command '%s': cannot record the change: %s", line.c_str(), why.c_str());
    from = c.offset + 3;  // past its "ok\n"
  }
  // Both keep their room for the next batch.
  m_unsettled.clear();
  m_unsettledLines.clear();
  if (from == 0) return;
  settled.append(m_replies, from, std::string::npos);
  m_replies.swap(settled);
}

void Client::flushReplies() {
  settleChanges();
  if (m_replies.empty()) return;
  // Sent from the buffer itself, which keeps its room for the next replies;
  // emptied also when the send fails, so the bytes are never sent again.
  class Emptied {
   public:
    explicit Emptied(std::string& buffer) : m_buffer(buffer) {}
    ~Emptied() {
      m_buffer.clear();
      if (m_buffer.capacity() > kReplyKeepCapacity) m_buffer.shrink_to_fit();
    }
    Emptied(const Emptied&) = delete;
    Emptied& operator=(const Emptied&) = delete;

   private:
    std::string& m_buffer;
  } emptied(m_replies);
  m_socket->send(m_replies);
}

void Client::ok() { reply("ok\n"); }

void Client::error(const char* format, ...) {
  lorv::countOne(lorv::counters.commandErrors);
  va_list ap;
  va_start(ap, format);
  std::string line = formatLine(format, ap);
  va_end(ap);
  reply(line);
}

void Client::help() { reply(kHelpText); }

bool Client::checkSize(const std::string& arg, int& size) {
  if (arg.empty()) {
    size = -1;
    return true;
  }
  SizeArgument parsed = parseSizeArgument(arg);
  if (parsed.value == 0 && parsed.errnum != 0) {
    char buf[512];
    error("Invalid argument: %s", errnoString(parsed.errnum, buf));
    return false;
  }
  if (parsed.value < 1 || parsed.value > 6) {
    error("Invalid argument: %d.  Please specify a number between 1 and 6.", parsed.value);
    return false;
  }
  size = parsed.value;
  return true;
}

void Client::list(std::string arg) {
  int size = 0;
  if (!checkSize(arg, size)) return;
  // A chunk at a time, each in a turn of its own: copied from the list
  // without holding up its writers or the packet path, formatted in place
  // into the reply buffer (no allocation per entry), then sent with nothing
  // held. A peer that does not read thus costs its connection one chunk and
  // the reply buffer, never the whole list or an old table, and holds up no
  // other listing; between turns the connection holds nothing of the list.
  m_replies.reserve(kReplyKeepCapacity);
  BulkWorkPriority background;
  HashManager::Listing listing(m_hashmgr, size);
  char line[kListLineMax];
  for (;;) {
    {
      TurnGate::Turn turn(bulkTurns());
      AddrList chunk;
      chunk.reserve(HashManager::kListChunk + kListChunkSlack);
      if (!listing.next(chunk, HashManager::kListChunk)) break;
      for (const HwAddr& hw : chunk) {
        size_t n = hw.ascii(line);
        size_t pad = n < kListColumn ? kListColumn - n : 1;
        memset(line + n, ' ', pad);
        n += pad;
        const char* tag = hw.getTag();
        size_t tagLen = strnlen(tag, kTagMax);
        memcpy(line + n, tag, tagLen);
        n += tagLen;
        line[n++] = '\n';
        m_replies.append(line, n);
      }
    }
    if (debugMode() || m_replies.size() >= kReplyFlushSize) flushReplies();
  }
  ok();
}

void Client::stats(std::string arg) {
  int size = 0;
  if (!checkSize(arg, size)) return;
  {
    BulkWorkPriority background;
    std::string report;
    {
      TurnGate::Turn turn(bulkTurns());
      report = m_hashmgr.generateStats(size);
    }
    reply(report);
  }
  ok();
}

void Client::debug(std::string arg) {
  if (arg == "yes" || arg == "true" || arg == "on") {
    setDebugMode(true);
  } else if (arg == "no" || arg == "false" || arg == "off") {
    setDebugMode(false);
  } else if (!arg.empty()) {
    throw std::invalid_argument("invalid argument to debug: '" + arg + "'");
  }
  reply(std::string("Debug mode is ") + (debugMode() ? "on" : "off") + "\n");
}

void Client::counters() {
  for (const auto& c : lorv::collectCounters(m_hashmgr, m_queueNum))
    reply(c.first + " " + std::to_string(c.second) + "\n");
  ok();
}

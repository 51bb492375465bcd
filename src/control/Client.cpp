#include "Client.h"

#include <stdint.h>

#include <exception>
#include <stdexcept>

#include "CommandGate.h"
#include "CommandLine.h"
#include "CommandTable.h"
#include "Commands.h"
#include "Counters.h"
#include "HttpLineGuard.h"
#include "LORV.h"
#include "RateLimiter.h"
#include "Socket.h"
#include "Text.h"

namespace {

// The longest request line, terminator included.
const int kMaxLength = 1024;

// Why a line with a NUL byte is refused.
const char kNulInLine[] = "line holds a NUL byte";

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

}  // namespace

Client::Client(HashManager& hashmgr, Socket* clientSock, bool readOnly,
               std::unique_ptr<ConnectionLimit::Slot> slot, StateJournal* journal)
    : m_socket(clientSock),
      m_threadId(),
      m_hashmgr(hashmgr),
      m_readOnly(readOnly),
      m_slot(std::move(slot)),
      m_journal(journal),
      m_replies(*clientSock, journal, commands::listingReplyRoom()) {
  lorv::countOne(lorv::counters.connectionsOpened);
  lorv::countOne(lorv::counters.connectionsOpen);
}

Client::~Client() {
  lorv::uncountOne(lorv::counters.connectionsOpen);
  // Changes the peer sent before it went away are made as they would be
  // without a journal, not left for another connection's sync.
  m_replies.waitForChanges();
  // The place goes first: once it is given back, no newcomer can evict
  // this connection through a socket about to be deleted.
  m_slot.reset();
  delete m_socket;
  m_socket = nullptr;
}

bool Client::start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  // The id goes into a local: once the thread runs it may destroy this
  // object at any moment, so nothing here may touch it after a success. The
  // thread records its own id.
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, threadRun, this);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void* Client::threadRun(void* vthis) {
  // Deletes the Client, and with it the connection, however run() is left.
  class chelper {
   public:
    explicit chelper(Client* client) : m_client(client) {}
    ~chelper() { delete m_client; }
    chelper(const chelper&) = delete;
    chelper& operator=(const chelper&) = delete;
    Client* client() const { return m_client; }

   private:
    Client* m_client;
  };
  chelper guard(static_cast<Client*>(vthis));
  guard.client()->m_threadId = pthread_self();

  // Whatever leaves run() ends this connection only, never the process.
  try {
    guard.client()->run();
  } catch (const Socket::StalledException&) {
    logMessage("Client connection closed: reply not read for %d seconds", kStalledReplySeconds);
  } catch (const Socket::Exception& e) {
    // Typically the peer went away while a reply was being written.
    logDebug("Client connection closed: %s", e.getMsg().c_str());
  } catch (const std::exception& e) {
    peerLines().endedByError.log("Client connection ended by an error: %s", e.what());
  } catch (...) {
    // Thread cancellation unwinds as a foreign exception, the only kind
    // without an exception_ptr; it must be let through to end the thread.
    if (!std::current_exception()) throw;
    peerLines().endedByError.log("Client connection ended by an error: %s", "unknown exception");
  }
  return nullptr;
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
      m_replies.flush();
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
  command.resize(trimTrailingSpace(command).size());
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
    if (!m_socket->hasPendingLine(kMaxLength, '\n') && !m_replies.moreChangesWaiting()) {
      m_replies.flush();
      if (m_slot) m_slot->waiting();  // idle now: a newcomer may take its place
    }
    if (!readSocket(command)) break;
    if (command.empty()) continue;
    // Evicted while the line came in: it is not run, as if it had come later.
    if (m_slot && !m_slot->requestArrived()) break;
    if (isHttpLine(command)) {
      // A browser made to send a request here: none of its lines may run,
      // and the connection ends without a word back to it.
      m_replies.flush();
      peerLines().httpLine.log("Client connection closed: HTTP request line received: '%s'", command.c_str());
      break;
    }
    if (holdsNul(command)) {
      lorv::countOne(lorv::counters.commands);
      const std::string shown = escapeNul(command);
      m_replies.error("error in command '%s': %s", shown.c_str(), kNulInLine);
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
      m_replies.error("error in command '%s': %s", command.c_str(), e.what());
      logDebug("error in command '%s': %s", command.c_str(), e.what());
    }
  }
  logDebug("Client connection closed");
}

void Client::dispatch(const std::vector<std::string>& args) {
  if (m_readOnly && !permittedReadOnly(args)) throw std::runtime_error(kNotPermittedReadOnly);
  const Command* command = findCommand(args[0]);
  if (command == nullptr) throw std::invalid_argument("syntax error");
  if (command->settlesChanges) m_replies.settleChanges();
  command->run(*this, args);
}

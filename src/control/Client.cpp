#include "Client.h"

#include <pthread.h>

#include <stdint.h>

#include <exception>
#include <stdexcept>

#include "BulkWork.h"
#include "CommandLine.h"
#include "CommandTable.h"
#include "Commands.h"
#include "Counters.h"
#include "HttpLineGuard.h"
#include "Log.h"
#include "RateLimiter.h"
#include "Socket.h"
#include "Text.h"
#include "ThreadPriority.h"

namespace {

// The longest request line, terminator included.
const int kMaxLength = 1024;

// The nice value of control connections: against a thread at nice 0 a busy
// connection gets about a tenth of a contended CPU, and the other, woken,
// preempts it instead of waiting for its time slice.
const int kControlNice = 10;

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

Client::Client(ListWriter& writer, Socket* clientSock, CommandGate gate,
               std::unique_ptr<ConnectionLimit::Slot> slot, StagingBudget* staging, PacketPathFacts packetPath)
    : m_socket(clientSock),
      m_writer(writer),
      m_gate(gate),
      m_slot(std::move(slot)),
      m_replies(*clientSock, writer, commands::listingReplyRoom()),
      m_transaction(writer, staging),
      m_packetPath(packetPath) {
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
  // What a transaction left open staged is discarded, and its memory with
  // it, before the connection counts as closed.
  if (m_transaction.isOpen()) m_transaction.abort();
  lorv::uncountOne(lorv::counters.connectionsOpen);
  // Changes the peer sent before it went away are made before it counts as
  // gone, not left for another connection's sync.
  m_replies.waitForChanges();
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
  // Named for operators (top -H). A connection's commands can wait; the
  // packet loops must not wait behind them (ThreadPriority.h).
  pthread_setname_np(pthread_self(), "lorv-control");
  raiseThreadNice(kControlNice);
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
      commandFailed(escapeNul(command), kNulInLine);
      continue;
    }
    std::vector<std::string> args = splitWords(command);
    if (args.empty()) continue;
    lorv::countOne(lorv::counters.commands);
    m_command = command;
    try {
      dispatch(args);
    } catch (const Socket::StalledException&) {
      // The peer does not read: an error line would only stall in turn.
      throw;
    } catch (const Command::ErrorLine& e) {
      m_replies.error("%s", e.what());
    } catch (const std::exception& e) {
      commandFailed(command, e.what());
    }
  }
  logDebug("Client connection closed");
}

void Client::commandFailed(const std::string& shown, const char* why) {
  m_replies.error("error in command '%s': %s", shown.c_str(), why);
  logDebug("error in command '%s': %s", shown.c_str(), why);
}

TurnGate& Client::turns() {
  if (m_turns == nullptr) throw std::logic_error("this command takes no turns");
  return *m_turns;
}

void Client::dispatch(const std::vector<std::string>& args) {
  const Command* command = findCommand(args[0]);
  if (const char* refused = m_gate.refusal(command, args)) throw std::runtime_error(refused);
  if (command == nullptr) throw std::invalid_argument("syntax error");
  if (command->settlesChanges) m_replies.settleChanges();
  m_turns = command->concurrency == Command::Concurrency::TAKES_TURNS ? &bulkTurns() : nullptr;
  command->run(*this, args);
}

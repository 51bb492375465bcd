// Client: one accepted control connection. Its thread reads command lines,
// splits them into words, runs each through the command table
// (CommandTable.h) and leaves the reply (data lines, then "ok" or a single
// error line) in its ReplyBuffer, which it flushes before it waits for the
// peer. The Client owns its Socket and its thread; the thread closes the
// connection on every way out of the command loop and then marks itself
// finished, and the control server that owns the Client frees it (joining
// the thread) once it is. It is the Connection (ConnectionHandler.h) a
// ClientFactory makes for each accepted control connection.
//
// Failures: a command fails by throwing, and run() alone turns what it
// throws into the command's one error line: "error in command '<line>': "
// and what(), with its debug line, or a Command::ErrorLine's text as it is.
// A change decided later fails through its ticket, when the ReplyBuffer
// settles it.
//
// Locking rule: a Client and its Socket are used by the connection's thread
// alone once start() has succeeded, until finished(); the only other hand on
// the socket is the control server's shutdown, which closes its descriptor
// (shutDownConnection) to end a blocked read. The Client takes no lock of
// its own; the allow-list, the list writer and the socket lock themselves.
#ifndef LORV_CLIENT_H
#define LORV_CLIENT_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CommandGate.h"
#include "ConnectionHandler.h"
#include "ConnectionLimit.h"
#include "ListWriter.h"
#include "ReplyBuffer.h"
#include "Thread.h"
#include "Transaction.h"

class AskerView;
class HashManager;
class Socket;
class StagingBudget;
class TurnGate;

// What explain and refused read of the packet path: its table of askers
// (nullptr when it keeps none) and whether its verdicts are reversed.
struct PacketPathFacts {
  const AskerView* askers = nullptr;
  bool reverse = false;
};

class Client : public Connection {
 public:
  // Takes ownership of clientSock, and of slot, which it holds until the
  // connection ends and on which it marks when a request line arrives and
  // when it waits for the next one (an idle connection may be evicted).
  // Every change goes to writer, and its "ok" leaves only once the writer
  // has made it (journaled: once it is on disk). gate: the commands this
  // endpoint lets run. staging, if given, bounds what the connection's
  // transactions stage, together with every other connection's.
  Client(ListWriter& writer, Socket* clientSock, CommandGate gate = CommandGate(),
         std::unique_ptr<ConnectionLimit::Slot> slot = nullptr,
         StagingBudget* staging = nullptr, PacketPathFacts packetPath = PacketPathFacts());
  // Joins the connection's thread, which must be finished or about to be
  // (its socket shut down).
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the connection's thread; onFinished runs on it as its last step,
  // once finished() holds. False (nothing logged) when the thread cannot be
  // created.
  bool start(std::function<void()> onFinished = nullptr) override;
  // The connection has ended: its socket is closed and its place given back.
  bool finished() const override { return m_thread.finished(); }
  // From any thread: ends the connection, waking a blocked read or write;
  // the thread then leaves its command loop.
  void shutDownConnection() override;

  // The stack of a connection's thread: ample for the deepest command (a
  // formatted error line and a log line of 4 kB each, the allow-list calls),
  // and small enough that a few hundred connections cost little memory.
  static const size_t kThreadStackSize = 256 * 1024;
  // A connection whose pending reply has not moved for this long is closed;
  // one that reads its replies may stay idle for ever.
  static const int kStalledReplySeconds = 60;

  // What the command handlers (Commands.h) work with.
  HashManager& allowList() { return m_writer.list(); }
  // Where every change of the list goes.
  ListWriter& writer() { return m_writer; }
  ReplyBuffer& replies() { return m_replies; }
  // The line being run (for the error line of a change that could not be
  // made).
  const std::string& commandLine() const { return m_command; }
  // The turn gate of the running command's concurrency class: a command
  // that takes turns takes one here for each piece of its work. For a
  // command that takes none, std::logic_error.
  TurnGate& turns();
  // The changes staged between begin and commit; discarded when the
  // connection closes.
  Transaction& transaction() { return m_transaction; }
  const PacketPathFacts& packetPath() const { return m_packetPath; }

 protected:
  void run();
  bool readSocket(std::string& command);

 private:
  void threadRun();
  // Settles what the peer sent, gives the place back and closes the socket.
  void closeConnection();

  // Runs the command named by args[0] through the command table; throws for
  // anything it cannot do.
  void dispatch(const std::vector<std::string>& args);
  // The error line of a command that failed, and its debug line; shown is
  // the command line as the peer is shown it.
  void commandFailed(const std::string& shown, const char* why);
  // In debug mode, the peer of a control socket connection.
  void logPeer();

  Socket* m_socket;
  ListWriter& m_writer;
  const CommandGate m_gate;
  std::unique_ptr<ConnectionLimit::Slot> m_slot;
  ReplyBuffer m_replies;
  std::string m_command;  // the line being run
  TurnGate* m_turns = nullptr;  // of the running command's class, if it takes turns
  Transaction m_transaction;
  const PacketPathFacts m_packetPath;
  bool m_closed = false;
  Thread m_thread{"Client connection"};  // last: joined before the members it uses go
};

#endif  // LORV_CLIENT_H

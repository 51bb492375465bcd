// Client: one accepted control connection. Its thread reads command lines,
// splits them into words, runs each command against the allow-list or the
// debug switch and writes the reply: data lines, then "ok" or a single error
// line. The Client owns its Socket and its thread; the thread closes the
// connection on every way out of the command loop and then marks itself
// finished, and the control server that owns the Client frees it (joining
// the thread) once it is.
//
// Locking rule: a Client and its Socket are used by the connection's thread
// alone once start() has succeeded, until finished(); the only other hand on
// the socket is the control server's shutdown, which closes its descriptor
// (shutDownConnection) to end a blocked read. The Client takes no lock of
// its own; the allow-list and the socket lock themselves.
#ifndef LORV_CLIENT_H
#define LORV_CLIENT_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionLimit.h"
#include "Thread.h"

class HashManager;
class Socket;
class StateJournal;

class Client {
 public:
  // Takes ownership of clientSock, and of slot, which it holds until the
  // connection ends and on which it marks when a request line arrives and
  // when it waits for the next one (an idle connection may be evicted). readOnly: only the commands that change nothing run.
  // With a journal, changes go through it and their "ok" leaves only once
  // they are on disk. queueNum is the packet queue the counters report.
  Client(HashManager& hashmgr, Socket* clientSock, bool readOnly = false,
         std::unique_ptr<ConnectionLimit::Slot> slot = nullptr, StateJournal* journal = nullptr,
         int queueNum = 0);
  // Joins the connection's thread, which must be finished or about to be
  // (its socket shut down).
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the connection's thread; onFinished runs on it as its last step,
  // once finished() holds. False (nothing logged) when the thread cannot be
  // created.
  bool start(std::function<void()> onFinished = nullptr);
  // The connection has ended: its socket is closed and its place given back.
  bool finished() const { return m_thread.finished(); }
  // From any thread: ends the connection, waking a blocked read or write;
  // the thread then leaves its command loop.
  void shutDownConnection();

  // The stack of a connection's thread: ample for the deepest command (a
  // formatted error line and a log line of 4 kB each, the allow-list calls),
  // and small enough that a few hundred connections cost little memory.
  static const size_t kThreadStackSize = 256 * 1024;
  // A connection whose pending reply has not moved for this long is closed;
  // one that reads its replies may stay idle for ever.
  static const int kStalledReplySeconds = 60;

  // The pieces of the protocol that are decisions over bytes.

  // Drops trailing bytes that isspace() takes as white space in the C locale.
  static std::string trimTrailingSpace(const std::string& line);
  // Cuts at every single space: n spaces give n + 1 words, empty ones
  // included (a leading space gives an empty first word).
  static std::vector<std::string> splitWords(const std::string& line);

  // A non-empty size word of list and stats read as a base-10 strtol does
  // (sign, digits, anything after them ignored, saturating at the 64-bit
  // limits), of which the low 32 bits are kept.
  struct SizeArgument {
    int value;
    int errnum;  // the conversion's errno, 0 when it set none
  };
  static SizeArgument parseSizeArgument(const std::string& word);

  // A request line that holds a NUL byte is refused whole: the address
  // parser would read only up to the NUL, so "allow 0e\0junk" would add the
  // prefix 0E. Its error line shows the line with each NUL written as \0
  // and each backslash as \\, so that the two cannot be confused.
  static bool holdsNul(const std::string& line) { return line.find('\0') != std::string::npos; }
  static std::string escapeNul(const std::string& line);

 protected:
  void run();
  bool readSocket(std::string& command);
  void ok();
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void help();
  void list(std::string arg);
  void stats(std::string arg);
  void debug(std::string arg);
  // Changes nothing: served on read-only ports too.
  void counters();

 private:
  void threadRun();
  // Settles what the peer sent, gives the place back and closes the socket.
  void closeConnection();

  // Runs the command named by args[0]; throws for anything it cannot do.
  void dispatch(const std::vector<std::string>& args);
  // In debug mode, the peer of a control socket connection.
  void logPeer();
  // Sends the range or conversion error line and returns false unless the
  // size word names all lengths or one from 1 to 6.
  bool checkSize(const std::string& arg, int& size);
  // Replies are collected and written together once the connection would
  // wait for its next line (run() flushes before such a read), so that a
  // pipelined batch of commands costs a few large writes instead of one per
  // reply; every reply still reaches the peer before the next line is read
  // from the kernel. In debug mode each reply goes out at once, ahead of the
  // debug line that follows it.
  void reply(const std::string& text);
  void reply(const char* text, size_t len);
  void flushReplies();
  // The "ok" of a change recorded in the journal: it stays a placeholder in
  // the collected replies until settleChanges() has the change on disk, and
  // becomes the error line if it could not be recorded.
  void okForChange(uint64_t seq);
  // Waits until this connection's recorded changes are durable (or failed)
  // and puts their final replies in place.
  void settleChanges();
  // Whether changes await their sync while more lines are already queued
  // in the kernel for this connection.
  bool moreChangesWaiting() const;

  Socket* m_socket;
  HashManager& m_hashmgr;
  const int m_queueNum;
  std::string m_replies;  // written, not yet sent
  const bool m_readOnly;
  std::unique_ptr<ConnectionLimit::Slot> m_slot;
  StateJournal* m_journal;
  std::string m_command;  // the line being run (with a journal)
  struct UnsettledOk {
    uint64_t seq;
    size_t offset;  // of its "ok" in m_replies
    size_t lineStart, lineLength;  // its command line in m_unsettledLines
  };
  std::vector<UnsettledOk> m_unsettled;
  std::string m_unsettledLines;
  bool m_closed = false;
  Thread m_thread;  // last: joined before the members it uses go
};

#endif  // LORV_CLIENT_H

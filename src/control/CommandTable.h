// CommandTable: every command of the control protocol, one row each. A row
// says what its command needs (the capabilities below) and how it shares
// the machine with other connections; each endpoint's gate (CommandGate.h)
// holds what it grants, and the connection dispatches through the table,
// applying both. `help` prints the rows' help lines in their order: adding
// a command is adding a row (and its handler, beside the others in
// Commands.h).
//
// Locking rule: the table is built once, on first use, only read after that
// and never destroyed; any thread may read it.
#ifndef LORV_COMMANDTABLE_H
#define LORV_COMMANDTABLE_H

#include <stdexcept>
#include <string>
#include <vector>

class Client;

// What a command needs of the endpoint it comes in on; a set is their or.
enum Capability : unsigned {
  kReads = 1u << 0,          // shows the list, its statistics, counters or settings
  kChangesList = 1u << 1,    // changes the allow-list (a transaction's steps too)
  kChangesDaemon = 1u << 2,  // changes how the daemon runs (the debug switch)
};

struct Command {
  // Runs the command on the connection that read it, which carries what the
  // command keeps from one line to the next. args[0] is the command word.
  // It writes the whole reply (data lines, then "ok") or throws for the
  // connection to answer with the error line: "error in command '<line>': "
  // and what() of any exception, or an ErrorLine's text alone.
  typedef void (*Handler)(Client& connection, const std::vector<std::string>& args);

  // A failure whose text is the whole error line (the size word's
  // "Invalid argument: ..." lines).
  class ErrorLine : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // How the command shares the CPUs with other connections' commands.
  enum class Concurrency {
    FREE,         // short: runs as it comes
    TAKES_TURNS,  // bulk work (a listing): a turn of the shared turn gate
                  // (BulkWork.h) for each piece, Client::turns()
  };

  const char* word;
  const char* alias;  // another word for it, or nullptr
  Handler run;
  // The capabilities it needs, as the bare word and with arguments (debug
  // shows without one and switches with one).
  unsigned needs;
  unsigned needsWithArguments;
  Concurrency concurrency;
  // Whether the connection's changes still to be made (journaled ones, on
  // their way to disk) are settled first, so that what it shows includes
  // them.
  bool settlesChanges;
  // Its lines of help, each ended by a line feed, without their indent.
  const char* help;
};

// The rows, in the order help shows them.
const std::vector<Command>& commandTable();
// The row whose word or alias is word (compared whole, case-sensitively), or
// nullptr.
const Command* findCommand(const std::string& word);
// The reply of `help` before its "ok".
const std::string& helpText();

#endif  // LORV_COMMANDTABLE_H

// CommandTable: every command of the control protocol, one row each. The
// connection dispatches through it, the read-only gate (CommandGate.h) asks
// it which words a read-only port serves, and `help` prints its help lines
// in its order: adding a command is adding a row (and its handler, beside
// the others in Commands.h).
//
// Locking rule: the table is built once, on first use, only read after that
// and never destroyed; any thread may read it.
#ifndef LORV_COMMANDTABLE_H
#define LORV_COMMANDTABLE_H

#include <string>
#include <vector>

class Client;

struct Command {
  // Runs the command on the connection that read it, which carries what the
  // command keeps from one line to the next. args[0] is the command word.
  // It writes the whole reply (data lines, then "ok" or an error line) or
  // throws for the connection to answer with the error line.
  typedef void (*Handler)(Client& connection, const std::vector<std::string>& args);

  enum class ReadOnly {
    REFUSED,                  // changes something: never on a read-only port
    SERVED,                   // its arguments only choose what is shown
    SERVED_WITHOUT_ARGUMENT,  // shows without an argument, changes with one
  };

  const char* word;
  const char* alias;  // another word for it, or nullptr
  Handler run;
  ReadOnly readOnly;
  // Whether the connection's journaled changes are settled first, so that
  // what the command shows includes them.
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

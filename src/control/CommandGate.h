// CommandGate: what one control endpoint lets run. It grants capabilities
// (CommandTable.h); a command line runs only when the endpoint grants what
// its row needs, and is otherwise refused, before it runs, with the reason
// of the rule that withholds it. The endpoints' rules:
//   - the control socket, and a TCP port that is not read-only: everything;
//   - the read-only port (--port-readonly): reads only, and no word without
//     a row;
//   - a gate whose list follows etcd (--etcd): nothing that changes the list
//     (etcd is then its only source); a word without a row passes on to its
//     usual syntax error.
// A read-only port of a gate following etcd has both rules; the first that
// refuses gives the reason.
//
// Locking rule: none; a gate is a value, set up before its endpoint serves
// and only read afterwards, from any thread.
#ifndef LORV_COMMANDGATE_H
#define LORV_COMMANDGATE_H

#include <string>
#include <vector>

struct Command;

// The reason given, in the protocol's error line, for a command refused on
// the read-only port.
extern const char kNotPermittedReadOnly[];
// The reason given for a command refused while the list follows etcd.
extern const char kListFollowsEtcd[];

class CommandGate {
 public:
  // Grants everything.
  CommandGate() {}
  // The read-only port's gate.
  static CommandGate readOnlyPort();
  // From now on the list follows etcd: commands that change it are refused.
  void followEtcd();

  // Null when the command of row command (null: a word without a row) may
  // run with args (args[0] its word), otherwise the reason it is refused.
  const char* refusal(const Command* command, const std::vector<std::string>& args) const;
  // The same for a line split into words, looked up in the command table.
  const char* refusal(const std::vector<std::string>& args) const;

 private:
  struct Rule {
    unsigned withheld;
    const char* reason;
    bool refusesUnknownWords;
  };
  void add(Rule rule);

  Rule m_rules[2];
  int m_ruleCount = 0;
};

#endif  // LORV_COMMANDGATE_H

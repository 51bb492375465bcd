// CommandGate: which command lines a read-only control endpoint (the TCP
// port under --port-readonly) serves. Only commands that change nothing are
// let through; everything else, the commands that change the allow-list or
// the debug switch included, is refused before it runs. Each command's row
// in the command table (CommandTable.h) says whether a read-only endpoint
// serves it; a word that has no row is refused.
//
// Plain functions over words: no state, no locks, callable from any thread.
#ifndef LORV_COMMANDGATE_H
#define LORV_COMMANDGATE_H

#include <string>
#include <vector>

// Whether the command split into args (args[0] the command word) may run on
// a read-only endpoint.
bool permittedReadOnly(const std::vector<std::string>& args);

// The reason given, in the protocol's error line, for a refused command.
extern const char kNotPermittedReadOnly[];

// Whether the command may run while the list follows etcd (--etcd): every
// row a read-only endpoint refuses changes the list, and etcd is then its
// only source; debug, which only switches logging, still runs. A word
// without a row passes, to get the usual syntax error.
bool permittedWhileFollowing(const std::vector<std::string>& args);

// The reason given for a command refused while the list follows etcd.
extern const char kListFollowsEtcd[];

#endif  // LORV_COMMANDGATE_H

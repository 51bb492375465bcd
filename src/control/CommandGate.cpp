/*
 * Both gates look the command word up in the table, but the read-only gate refuses unknown words
 * while the etcd gate passes them.
 */
#include "CommandGate.h"

#include "CommandTable.h"

const char kNotPermittedReadOnly[] = "not permitted on the TCP port (use the control socket)";
const char kListFollowsEtcd[] = "the list follows etcd (change it there)";

bool permittedWhileFollowing(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  const Command* command = findCommand(args[0]);
  return command == nullptr || command->readOnly != Command::ReadOnly::REFUSED;
}

bool permittedReadOnly(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const Command* command = findCommand(args[0]);
  if (command == nullptr) return false;
  switch (command->readOnly) {
    case Command::ReadOnly::SERVED:
      return true;
    case Command::ReadOnly::SERVED_WITHOUT_ARGUMENT:
      // Plain debug is one word and passes; debug on is two and is refused.
      return args.size() == 1;
    case Command::ReadOnly::REFUSED:
      break;
  }
  return false;
}

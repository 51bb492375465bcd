#include "CommandGate.h"

#include <stdexcept>

#include "CommandTable.h"

const char kNotPermittedReadOnly[] = "not permitted on the TCP port (use the control socket)";
const char kListFollowsEtcd[] = "the list follows etcd (change it there)";

CommandGate CommandGate::readOnlyPort() {
  CommandGate gate;
  gate.add(Rule{kChangesList | kChangesDaemon, kNotPermittedReadOnly, true});
  return gate;
}

void CommandGate::followEtcd() { add(Rule{kChangesList, kListFollowsEtcd, false}); }

void CommandGate::add(Rule rule) {
  if (m_ruleCount == static_cast<int>(sizeof m_rules / sizeof m_rules[0]))
    throw std::logic_error("CommandGate: too many rules");
  m_rules[m_ruleCount++] = rule;
}

const char* CommandGate::refusal(const Command* command, const std::vector<std::string>& args) const {
  const unsigned needs =
      command == nullptr ? 0 : args.size() > 1 ? command->needsWithArguments : command->needs;
  for (int i = 0; i < m_ruleCount; ++i) {
    const Rule& rule = m_rules[i];
    if (command == nullptr ? rule.refusesUnknownWords : (needs & rule.withheld) != 0) return rule.reason;
  }
  return nullptr;
}

const char* CommandGate::refusal(const std::vector<std::string>& args) const {
  return refusal(args.empty() ? nullptr : findCommand(args[0]), args);
}

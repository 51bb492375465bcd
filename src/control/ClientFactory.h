// ClientFactory: the command protocol as a control server serves it. It
// makes a Client for each connection its SocketServer accepts, all alike:
// the same list and journal, the same read-only port or not, the same rule
// while the list follows etcd, the same staging budget.
//
// Locking rule: set up before its server starts, then read only (by the
// server thread, as it makes each Client).
#ifndef LORV_CLIENTFACTORY_H
#define LORV_CLIENTFACTORY_H

#include <memory>

#include "ConnectionHandler.h"

class HashManager;
class StagingBudget;
class StateJournal;

class ClientFactory : public ConnectionHandler {
 public:
  // readOnly: the port serves only the commands that change nothing. With a
  // journal (the --state option), every connection records its changes
  // through it.
  explicit ClientFactory(HashManager& hashmgr, bool readOnly = false, StateJournal* journal = nullptr);

  // The list follows etcd; every connection refuses the commands that would
  // change it.
  void refuseListChanges() { m_listFollowsEtcd = true; }
  // What every connection's transactions may stage, shared with whoever
  // else holds the budget (which outlives the factory).
  void limitStaging(StagingBudget* staging) { m_staging = staging; }

  std::unique_ptr<Connection> connection(Socket* socket, std::unique_ptr<ConnectionLimit::Slot> slot) override;

 private:
  HashManager& m_hashmgr;
  const bool m_readOnly;
  StateJournal* const m_journal;
  bool m_listFollowsEtcd = false;
  StagingBudget* m_staging = nullptr;
};

#endif  // LORV_CLIENTFACTORY_H

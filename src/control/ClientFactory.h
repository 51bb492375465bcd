// ClientFactory: the command protocol as a control server serves it. It
// makes a Client for each connection its SocketServer accepts, all alike:
// the same list writer, the same gate (read-only port or not, the rule
// while the list follows etcd), the same staging budget.
//
// Locking rule: set up before its server starts, then read only (by the
// server thread, as it makes each Client).
#ifndef LORV_CLIENTFACTORY_H
#define LORV_CLIENTFACTORY_H

#include <memory>

#include "Client.h"
#include "CommandGate.h"
#include "ConnectionHandler.h"

class ListWriter;
class StagingBudget;

class ClientFactory : public ConnectionHandler {
 public:
  // Every connection changes the list through writer. readOnly: the port
  // serves only the commands that change nothing (CommandGate::readOnlyPort).
  explicit ClientFactory(ListWriter& writer, bool readOnly = false);

  // The list follows etcd; every connection refuses the commands that would
  // change it.
  void refuseListChanges() { m_gate.followEtcd(); }
  // What every connection's transactions may stage, shared with whoever
  // else holds the budget (which outlives the factory).
  void limitStaging(StagingBudget* staging) { m_staging = staging; }
  // What every connection's explain and refused read of the packet path
  // (the table of askers outlives the factory).
  void showPacketPath(PacketPathFacts facts) { m_packetPath = facts; }

  std::unique_ptr<Connection> connection(Socket* socket, std::unique_ptr<ConnectionLimit::Slot> slot) override;

 private:
  ListWriter& m_writer;
  CommandGate m_gate;
  StagingBudget* m_staging = nullptr;
  PacketPathFacts m_packetPath;
};

#endif  // LORV_CLIENTFACTORY_H

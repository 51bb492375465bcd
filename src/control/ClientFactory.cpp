#include "ClientFactory.h"

#include <utility>

#include "Client.h"

ClientFactory::ClientFactory(HashManager& hashmgr, bool readOnly, StateJournal* journal)
    : m_hashmgr(hashmgr), m_readOnly(readOnly), m_journal(journal) {}

std::unique_ptr<Connection> ClientFactory::connection(Socket* socket, std::unique_ptr<ConnectionLimit::Slot> slot) {
  std::unique_ptr<Client> client(new Client(m_hashmgr, socket, m_readOnly, std::move(slot), m_journal, m_staging));
  if (m_listFollowsEtcd) client->refuseListChanges();
  return client;
}

#include "ClientFactory.h"

#include <utility>

#include "Client.h"

ClientFactory::ClientFactory(ListWriter& writer, bool readOnly)
    : m_writer(writer), m_gate(readOnly ? CommandGate::readOnlyPort() : CommandGate()) {}

std::unique_ptr<Connection> ClientFactory::connection(Socket* socket, std::unique_ptr<ConnectionLimit::Slot> slot) {
  return std::unique_ptr<Connection>(new Client(m_writer, socket, m_gate, std::move(slot), m_staging, m_packetPath));
}

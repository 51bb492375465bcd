/*
 * Whether m_staged is null is the whole state here: begin() fills it, the staging calls need it,
 * and commit() or abort() empties it so that begin() works again.
 */
#include "Transaction.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "StateJournal.h"

const char Transaction::kAlreadyOpen[] = "a transaction is already open";
const char Transaction::kNoneOpen[] = "no transaction is open";
const char Transaction::kNotRecorded[] = "cannot record the transaction: ";

Transaction::Transaction(HashManager& list, StateJournal* journal) : m_list(list), m_journal(journal) {}

void Transaction::begin() {
  if (m_staged) throw std::runtime_error(kAlreadyOpen);
  m_staged.reset(new HashManager::Staged(m_list));
}

HashManager::Staged& Transaction::open() {
  // A logic_error, unlike the runtime_error of commit() and abort(): callers are expected to check
  // isOpen() before they stage.
  if (!m_staged) throw std::logic_error(kNoneOpen);
  return *m_staged;
}

void Transaction::allow(const HwAddr& hw) { open().put(hw); }
void Transaction::deny(const HwAddr& hw) { open().remove(hw); }
void Transaction::clear() { open().clear(); }

void Transaction::abort() {
  if (!m_staged) throw std::runtime_error(kNoneOpen);
  m_staged.reset();
}

void Transaction::commit() {
  if (!m_staged) throw std::runtime_error(kNoneOpen);
  // Taken out of the member before anything below can throw, so that a failed commit also leaves
  // no transaction open.
  std::unique_ptr<HashManager::Staged> staged = std::move(m_staged);
  if (staged->empty()) return;  // nothing to write or publish
  if (m_journal == nullptr) {
    m_list.commit(*staged);
    return;
  }
  const uint64_t seq = m_journal->commit(std::move(staged));
  // Wait first: until then the group's outcome may still be undecided.
  m_journal->waitDurable(seq);
  const std::string why = m_journal->failure(seq);
  if (!why.empty()) throw std::runtime_error(kNotRecorded + why);
}

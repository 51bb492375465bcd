#include "Transaction.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "StagingBudget.h"
#include "ListWriter.h"

const char Transaction::kAlreadyOpen[] = "a transaction is already open";
const char Transaction::kNoneOpen[] = "no transaction is open";
const char Transaction::kNotRecorded[] = "cannot record the transaction: ";

Transaction::Transaction(ListWriter& writer, StagingBudget* staging) : m_writer(writer), m_staging(staging) {}

Transaction::~Transaction() { release(); }

void Transaction::release() {
  if (m_staging != nullptr) m_staging->give(m_taken);
  m_taken = 0;
}

// A change is counted before it is staged, and given back should staging it
// fail, so that the count never falls short of what is staged.
template <class F>
void Transaction::stage(uint64_t cost, F change) {
  if (m_staging != nullptr && !m_staging->take(cost)) throw std::runtime_error(StagingBudget::kFull);
  try {
    change();
  } catch (...) {
    if (m_staging != nullptr) m_staging->give(cost);
    throw;
  }
  if (m_staging != nullptr) m_taken += cost;
}

void Transaction::begin() {
  if (m_staged) throw std::runtime_error(kAlreadyOpen);
  m_staged.reset(new HashManager::Staged(m_writer.list()));
}

HashManager::Staged& Transaction::open() {
  // A logic_error, unlike the runtime_error of commit() and abort(): callers are expected to check
  // isOpen() before they stage.
  if (!m_staged) throw std::logic_error(kNoneOpen);
  return *m_staged;
}

void Transaction::allow(const HwAddr& hw) {
  HashManager::Staged& staged = open();
  stage(StagingBudget::putCost(hw), [&] { staged.put(hw); });
}

void Transaction::deny(const HwAddr& hw) {
  HashManager::Staged& staged = open();
  stage(StagingBudget::removeCost(), [&] { staged.remove(hw); });
}

void Transaction::clear() {
  HashManager::Staged& staged = open();
  size_t entries[6];
  m_writer.list().counts(entries);
  size_t all = 0;
  for (size_t n : entries) all += n;
  stage(StagingBudget::clearCost(all), [&] { staged.clear(); });
}

void Transaction::abort() {
  if (!m_staged) throw std::runtime_error(kNoneOpen);
  m_staged.reset();
  release();
}

void Transaction::commit() {
  if (!m_staged) throw std::runtime_error(kNoneOpen);
  std::unique_ptr<HashManager::Staged> staged = std::move(m_staged);
  // Counted until the staged changes are freed, whatever the outcome.
  struct Released {
    Transaction& t;
    std::unique_ptr<HashManager::Staged>& staged;
    ~Released() {
      staged.reset();
      t.release();
    }
  } released{*this, staged};
  if (staged->empty()) return;  // nothing to write or publish
  const std::string why = m_writer.outcome(m_writer.commit(std::move(staged)));
  if (!why.empty()) throw std::runtime_error(kNotRecorded + why);
}

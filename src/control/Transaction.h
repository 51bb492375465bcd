// Transaction: the list changes one control connection stages between
// `begin` and `commit`. Staged changes reach nobody until commit() hands
// them to the list writer as one group, which makes them all take effect at
// once (HashManager::commit; journaled, once the group is written and
// synced), and returns only once that is done. abort(), or the end of the
// object (the connection closing), discards them.
//
// The error texts are those of the error line ("error in command
// '<line>': <text>"), thrown as std::runtime_error.
//
// With a StagingBudget, each change staged is counted against the bound on
// what all open transactions together may stage; a change past it is not
// staged (StagingBudget::kFull), the transaction stays open as it was.
//
// Locking rule: none of its own; one connection's thread uses it. It takes
// the list's and the writer's locks through their calls; the budget is
// lock-free.
#ifndef LORV_TRANSACTION_H
#define LORV_TRANSACTION_H

#include <stdint.h>

#include <memory>

#include "HashManager.h"

class ListWriter;
class StagingBudget;

class Transaction {
 public:
  // begin while one is open.
  static const char kAlreadyOpen[];
  // commit or abort while none is.
  static const char kNoneOpen[];
  // commit whose group the writer could not make (a journal that could not
  // record it): this text, then the reason ("No space left on device").
  static const char kNotRecorded[];

  // Stages from writer's list; staging may be null (no bound).
  explicit Transaction(ListWriter& writer, StagingBudget* staging = nullptr);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool isOpen() const { return m_staged != nullptr; }

  void begin();
  // Stage a change of the open transaction; std::logic_error when none is
  // open, std::invalid_argument for an address of no table's size,
  // std::runtime_error at the staging bound and std::bad_alloc (that change
  // not staged, the transaction still open).
  void allow(const HwAddr& hw);
  void deny(const HwAddr& hw);
  void clear();
  // Makes the staged changes take effect and closes the transaction, also
  // when it fails (std::runtime_error kNotRecorded..., std::bad_alloc):
  // then none of them took effect.
  void commit();
  void abort();

 private:
  HashManager::Staged& open();
  // Stages one change of cost bytes (change()) within the budget, or
  // throws kFull with nothing staged.
  template <class F>
  void stage(uint64_t cost, F change);
  // Gives back all that this transaction took.
  void release();

  ListWriter& m_writer;
  StagingBudget* const m_staging;
  uint64_t m_taken = 0;  // of m_staging, by the open transaction
  std::unique_ptr<HashManager::Staged> m_staged;  // while open
};

#endif  // LORV_TRANSACTION_H

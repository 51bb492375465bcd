// Transaction: the list changes one control connection stages between
// `begin` and `commit`. Staged changes reach nobody until commit() makes
// them all take effect at once (HashManager::commit); with a state journal
// they are first written and synced as one group, and commit() returns
// only once that is done. abort(), or the end of the object (the connection
// closing), discards them.
//
// The error texts are those of the error line ("error in command
// '<line>': <text>"), thrown as std::runtime_error.
//
// Locking rule: none of its own; one connection's thread uses it. It takes
// the list's and the journal's locks through their calls.
#ifndef LORV_TRANSACTION_H
#define LORV_TRANSACTION_H

#include <memory>

#include "HashManager.h"

class StateJournal;

class Transaction {
 public:
  // begin while one is open.
  static const char kAlreadyOpen[];
  // commit or abort while none is.
  static const char kNoneOpen[];
  // commit with a journal that could not record the group: this text, then
  // the reason ("No space left on device").
  static const char kNotRecorded[];

  // journal may be null (no --state).
  Transaction(HashManager& list, StateJournal* journal);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool isOpen() const { return m_staged != nullptr; }

  void begin();
  // Stage a change of the open transaction; std::logic_error when none is
  // open, std::invalid_argument for an address of no table's size,
  // std::bad_alloc (that change not staged, the transaction still open).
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

  HashManager& m_list;
  StateJournal* m_journal;
  std::unique_ptr<HashManager::Staged> m_staged;  // while open
};

#endif  // LORV_TRANSACTION_H

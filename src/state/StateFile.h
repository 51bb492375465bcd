// StateFile: the bytes of a state file, as pure functions: the header line,
// the snapshot of a whole allow-list, the journal records that follow it, and
// the reading of a file back into changes. docs/state-file.md describes the
// layout for people.
//
//   # lorv state 1                      header line, names the version
//   00:1A:2B:3C:4D:5E boot1             snapshot: one entry per line, as
//   0A                                    `lorvctl load` reads them, in groups
//   # crc 1f2e3d4c 2                    that each end in a checksum line
//   J0f0a1b2c3d + 0A:0B                 journal: one record per change
//
// A journal record is 'J', its body length as two hex digits, the CRC-32 of
// the length byte and the body as eight hex digits, a space, the body
// ("+ ADDRESS[ TAG]", "- ADDRESS", "!" for clear, or "@ REVISION" for the
// etcd revision the list holds) and a line feed. A committed transaction is
// a group: a "{" record, its changes, and a "}" record (the commit record);
// a group is read whole or not at all.
//
// Locking rule: no state; every function works on its arguments only.
#ifndef LORV_STATEFILE_H
#define LORV_STATEFILE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "HwAddrHash.h"

namespace statefile {

extern const char kHeader[];  // the header line, line feed included

// Entries per checksummed snapshot group.
const size_t kGroupEntries = 4096;

struct Change {
  // BEGIN and COMMIT open and close a group; REVISION says which etcd
  // revision the list holds once the change it is with takes effect.
  enum Kind { PUT, REMOVE, CLEAR, BEGIN, COMMIT, REVISION };
  Kind kind;
  HwAddr hw;  // PUT: the entry with its tag; REMOVE: the address
  int64_t revision = 0;  // REVISION only
};

// Appends one journal record for change to out.
void appendRecord(std::string& out, const Change& change);

// Appends the snapshot lines and checksum lines of count entries to out (the
// header is not included). Entries are written in their text form; a tag is
// written as it is stored. A snapshot may be made in pieces of any size.
void appendSnapshot(std::string& out, const HwAddr* entries, size_t count);

// The length of the first n records of records, a run of whole records as
// appendRecord writes them.
size_t recordsLength(std::string_view records, size_t n);

struct ReadResult {
  enum Status { OK, TORN_TAIL, DAMAGED, NOT_STATE_FILE };
  Status status = OK;
  // OK and TORN_TAIL: the length of the good part (the file is cut there);
  // TORN_TAIL: also where the dropped record starts.
  // DAMAGED and NOT_STATE_FILE: the byte offset of the fault.
  uint64_t goodEnd = 0;
  uint64_t offset = 0;
  std::string what;  // DAMAGED, NOT_STATE_FILE: what is wrong there
  uint64_t snapshotEntries = 0;
  uint64_t records = 0;  // journal records in the good part
  // TORN_TAIL: the dropped tail starts with a group's "{" record that has no
  // commit record (its changes were passed to apply after a BEGIN that no
  // COMMIT follows; the caller discards them).
  bool uncommittedGroup = false;
};

// Reads a whole state file, calling apply for every change in file order
// (snapshot entries as PUT). On DAMAGED or NOT_STATE_FILE some changes may
// already have been passed to apply.
//
// The tail from the first journal record that is zero, incomplete or fails
// its checksum counts as torn, and is dropped, when all of it is zero bytes,
// or is that one record cut short with nothing but zero bytes after it: that
// is what a crash in the middle of an append leaves (unsynced pages read
// back as zeros). Any other fault, also damage with a whole record after it,
// is damage: the file is not read further.
//
// A group whose commit record is missing at the end of the file (the file
// ends inside it, or a torn tail does) is dropped with the tail: goodEnd is
// where its "{" record starts. A "{" inside a group, or a "}" outside one,
// is damage.
ReadResult read(std::string_view bytes, const std::function<void(const Change&)>& apply);

}  // namespace statefile

#endif  // LORV_STATEFILE_H

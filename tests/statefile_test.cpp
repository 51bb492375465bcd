// StateFile: what a state file reads back as. A snapshot with journal
// records after it replays to the list it was made from; a file cut at every
// byte of its last record recovers without that record; a byte changed
// anywhere before the last record refuses with the offset of the record (or
// snapshot group) it lies in; files that are not state files are told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "StateFile.h"

namespace {

using statefile::Change;
using statefile::ReadResult;

HwAddr addr(const std::string& text, const char* tag = "") {
  HwAddr hw(text);
  hw.setTag(tag);
  return hw;
}

// The list a file replays to: address text -> tag.
typedef std::map<std::string, std::string> Model;

ReadResult replay(const std::string& bytes, Model& model) {
  return statefile::read(bytes, [&model](const Change& c) {
    if (c.kind == Change::PUT) model[c.hw.ascii()] = c.hw.getTag();
    if (c.kind == Change::REMOVE) model.erase(c.hw.ascii());
    if (c.kind == Change::CLEAR) model.clear();
  });
}

struct Sample {
  std::string bytes;
  size_t snapshotEnd;                 // where the journal starts
  std::vector<size_t> recordStarts;  // offsets of the journal records
  Model expected;
};

// A snapshot (of more than one group when large; with prefixes, tags of
// every length, tags with odd bytes) and journal records of every kind.
Sample sample(int addresses = 5000) {
  Sample s;
  std::vector<HwAddr> entries;
  for (int i = 0; i < addresses; ++i) {
    char text[32];
    snprintf(text, sizeof text, "02:00:00:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    entries.push_back(addr(text, i % 3 == 0 ? "" : ("t" + std::to_string(i)).c_str()));
  }
  entries.push_back(addr("0a", "boot1"));
  entries.push_back(addr("0b:0c:0d", "1234567890123456789012345678901"));
  entries.push_back(addr("0c", "#hash\ttab"));
  s.bytes = statefile::kHeader;
  statefile::appendSnapshot(s.bytes, entries.data(), entries.size());
  for (const HwAddr& hw : entries) s.expected[hw.ascii()] = hw.getTag();
  s.snapshotEnd = s.bytes.size();

  std::vector<Change> changes = {
      {Change::PUT, addr("00:1a:2b:3c:4d:5e", "boot2")},
      {Change::REMOVE, addr("0a")},
      {Change::PUT, addr("0b:0c:0d")},  // replaces, dropping the tag
      {Change::CLEAR, HwAddr()},
      {Change::PUT, addr("11:22:33", "after-clear")},
      {Change::PUT, addr("12:34:56:78:9a:bc")},
      {Change::REMOVE, addr("12:34:56:78:9a:bc")},
      {Change::PUT, addr("0d", "last")},
  };
  for (const Change& c : changes) {
    s.recordStarts.push_back(s.bytes.size());
    statefile::appendRecord(s.bytes, c);
  }
  s.expected = {{"11:22:33", "after-clear"}, {"0D", "last"}};
  return s;
}

TEST(StateFileTest, SnapshotAndRecordsReplayToTheList) {
  Sample s = sample();
  Model model;
  ReadResult r = replay(s.bytes, model);
  EXPECT_EQ(r.status, ReadResult::OK);
  EXPECT_EQ(r.goodEnd, s.bytes.size());
  EXPECT_EQ(r.snapshotEntries, 5003u);
  EXPECT_EQ(r.records, s.recordStarts.size());
  EXPECT_EQ(model, s.expected);

  // The snapshot alone, tags included.
  Model snap;
  ReadResult rs = replay(s.bytes.substr(0, s.snapshotEnd), snap);
  EXPECT_EQ(rs.status, ReadResult::OK);
  ASSERT_EQ(snap.size(), 5003u);
  EXPECT_EQ(snap["0B:0C:0D"], "1234567890123456789012345678901");
  EXPECT_EQ(snap["0C"], "#hash\ttab");
  EXPECT_EQ(snap["02:00:00:00:00:04"], "t4");
  EXPECT_EQ(snap["02:00:00:00:00:03"], "");
}

TEST(StateFileTest, ATornLastRecordIsDroppedAtEveryCut) {
  Sample s = sample();
  const size_t last = s.recordStarts.back();
  Model before;
  replay(s.bytes.substr(0, last), before);
  for (size_t cut = last + 1; cut < s.bytes.size(); ++cut) {
    Model model;
    ReadResult r = replay(s.bytes.substr(0, cut), model);
    ASSERT_EQ(r.status, ReadResult::TORN_TAIL) << "cut at " << cut;
    EXPECT_EQ(r.offset, last) << "cut at " << cut;
    EXPECT_EQ(r.goodEnd, last) << "cut at " << cut;
    EXPECT_EQ(model, before) << "cut at " << cut;
  }
  // Cut exactly between records: nothing is torn.
  Model model;
  EXPECT_EQ(replay(s.bytes.substr(0, last), model).status, ReadResult::OK);
}

TEST(StateFileTest, ALastRecordThatWasNotFullyWrittenIsTorn) {
  Sample s = sample();
  const size_t last = s.recordStarts.back();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string garbledLast = s.bytes;
  garbledLast[last + 14] ^= 0x20;  // its body, as a lost page would leave it
  std::string noLineFeed = s.bytes;
  noLineFeed.back() = 'x';
  const Case cases[] = {
      {"zeros where the last record should be", s.bytes.substr(0, last) + std::string(40, '\0')},
      {"zeros after a whole file", s.bytes + std::string(4096, '\0')},
      {"a last record with a bad checksum", garbledLast},
      {"a last record without its line feed", noLineFeed},
  };
  for (const Case& c : cases) {
    Model model;
    ReadResult r = replay(c.bytes, model);
    EXPECT_EQ(r.status, ReadResult::TORN_TAIL) << c.what;
    EXPECT_GE(r.offset, last) << c.what;
  }
}

// A journal of some pages, each record a PUT with a tag: what a power cut
// in the middle of appending to it can leave.
Sample journalOnly(int records) {
  Sample s;
  s.bytes = statefile::kHeader;
  s.snapshotEnd = s.bytes.size();
  for (int i = 0; i < records; ++i) {
    char text[32];
    snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
    s.recordStarts.push_back(s.bytes.size());
    statefile::appendRecord(s.bytes, Change{Change::PUT, addr(text, ("tag" + std::to_string(i)).c_str())});
  }
  return s;
}

// The start of the record that byte at lies in.
size_t recordAt(const Sample& s, size_t at) {
  size_t start = s.snapshotEnd;
  for (size_t r : s.recordStarts)
    if (r <= at) start = r;
  return start;
}

// An unsynced append of several pages can leave its last pages as zeros, or
// a record cut anywhere (inside its head too) with zeros after it: all of it
// is dropped from the first record it touches, and nothing before.
TEST(StateFileTest, AZeroTailIsTornFromTheFirstRecordItTouches) {
  const Sample s = journalOnly(600);  // some 20 kB
  ASSERT_GT(s.bytes.size(), 4 * 4096u);
  const size_t last = s.recordStarts.back();
  const size_t lastLength = s.bytes.size() - last;
  auto pageEnd = [](size_t n) { return (n + 4095) / 4096 * 4096; };
  struct Cut {
    std::string what;
    size_t keep;   // bytes kept; zeros from there on
    size_t size;   // the length of the file
  };
  std::vector<Cut> cuts;
  for (size_t in : {size_t(1), size_t(5), size_t(10), size_t(11), size_t(12), size_t(13), lastLength - 1})
    cuts.push_back({"the last record cut " + std::to_string(in) + " bytes in, zeros to the page end", last + in,
                    pageEnd(last + in)});
  cuts.push_back({"the last record zeroed, zeros to the page end", last, pageEnd(last + 1)});
  cuts.push_back({"a whole file, then two pages of zeros", s.bytes.size(), pageEnd(s.bytes.size()) + 8192});
  const size_t lastBoundary = (s.bytes.size() - 1) / 4096 * 4096;
  for (size_t k = 0; k < 3; ++k) {
    size_t b = lastBoundary - 4096 * k;
    cuts.push_back({"zeros from the 4 KiB boundary at " + std::to_string(b), b, s.bytes.size()});
    cuts.push_back({"zeros from the 4 KiB boundary at " + std::to_string(b) + " to the page end", b,
                    pageEnd(s.bytes.size())});
  }
  for (const Cut& c : cuts) {
    std::string bytes = s.bytes.substr(0, c.keep) + std::string(c.size - c.keep, '\0');
    ASSERT_EQ(bytes.size(), c.size) << c.what;
    const size_t torn = c.keep == s.bytes.size() ? c.keep : recordAt(s, c.keep);
    Model model, before;
    replay(s.bytes.substr(0, torn), before);
    ReadResult r = replay(bytes, model);
    ASSERT_EQ(r.status, ReadResult::TORN_TAIL) << c.what << ": " << r.what << " at " << r.offset;
    EXPECT_EQ(r.offset, torn) << c.what;
    EXPECT_EQ(r.goodEnd, torn) << c.what;
    EXPECT_EQ(model, before) << c.what;
  }
}

// Damage with a whole record after it is not what an append leaves, zeros or
// not: the start is refused at the first bad byte's record.
TEST(StateFileTest, ZerosOrATornRecordFollowedByMoreAreDamage) {
  const Sample s = journalOnly(40);
  const size_t r10 = s.recordStarts[10], r11 = s.recordStarts[11], last = s.recordStarts.back();
  const std::string lastRecord = s.bytes.substr(last);
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t offset;
  };
  std::string zeroedRecord = s.bytes;
  std::fill(zeroedRecord.begin() + r10, zeroedRecord.begin() + r11, '\0');
  const Case cases[] = {
      {"a zeroed record between two good ones", zeroedRecord, r10},
      {"a page of zeros, then a good record", s.bytes.substr(0, last) + std::string(4096, '\0') + lastRecord, last},
      {"a record cut 10 bytes in, then a good record", s.bytes.substr(0, r11 + 10) + lastRecord, r11},
      {"a record cut 10 bytes in, zeros, then a good record",
       s.bytes.substr(0, r11 + 10) + std::string(100, '\0') + lastRecord, r11},
      {"a torn record, zeros, then a byte", s.bytes.substr(0, last + 20) + std::string(100, '\0') + "x", last},
  };
  for (const Case& c : cases) {
    Model model;
    ReadResult r = replay(c.bytes, model);
    EXPECT_EQ(r.status, ReadResult::DAMAGED) << c.what;
    EXPECT_EQ(r.offset, c.offset) << c.what;
  }
}

// Which unit a byte belongs to: the record it lies in, or for the snapshot
// the group (the fault may be reported at the group or at its line).
void expectChangedBytesRefused(const Sample& s, size_t step) {
  const size_t last = s.recordStarts.back();
  const size_t header = strlen(statefile::kHeader);
  for (size_t at = 0; at < last; at += step) {
    for (unsigned char flip : {0x01, 0x20, 0x80}) {
      std::string bytes = s.bytes;
      bytes[at] = static_cast<char>(bytes[at] ^ flip);
      Model model;
      ReadResult r = replay(bytes, model);
      ASSERT_TRUE(r.status == ReadResult::DAMAGED || r.status == ReadResult::NOT_STATE_FILE)
          << "byte " << at << " ^ " << int(flip) << " read as status " << r.status;
      if (at < header) {
        EXPECT_EQ(r.status, ReadResult::NOT_STATE_FILE) << "byte " << at;
      } else if (at >= s.snapshotEnd) {
        size_t record = s.snapshotEnd;
        for (size_t start : s.recordStarts)
          if (start <= at) record = start;
        EXPECT_EQ(r.offset, record) << "byte " << at << " ^ " << int(flip);
      } else {
        EXPECT_EQ(r.status, ReadResult::DAMAGED) << "byte " << at;
        EXPECT_LE(r.offset, at) << "byte " << at;
        EXPECT_GE(r.offset, header) << "byte " << at;
      }
    }
  }
}

TEST(StateFileTest, AChangedByteBeforeTheLastRecordRefusesWithItsOffset) {
  // Every byte of a small file; every 61st of one with several groups.
  expectChangedBytesRefused(sample(40), 1);
  expectChangedBytesRefused(sample(), 61);
}

TEST(StateFileTest, OtherFilesAreNotStateFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    ReadResult::Status status;
    uint64_t offset;
  };
  const Case cases[] = {
      {"an empty file", "", ReadResult::NOT_STATE_FILE, 0},
      {"an allow-list file", "00:1A:2B:3C:4D:5E boot1\n0A\n", ReadResult::NOT_STATE_FILE, 0},
      {"a header without its line feed", "# lorv state 1", ReadResult::NOT_STATE_FILE, 0},
      {"a later version", "# lorv state 2\n", ReadResult::NOT_STATE_FILE, 13},
      {"entries without a checksum line", std::string(statefile::kHeader) + "0A\n", ReadResult::DAMAGED, 15},
      {"a record that is not one", std::string(statefile::kHeader) + "J00000000000 !\n0A\n", ReadResult::DAMAGED,
       15},
      {"a state file with only its header", statefile::kHeader, ReadResult::OK, 0},
  };
  for (const Case& c : cases) {
    Model model;
    ReadResult r = replay(c.bytes, model);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status != ReadResult::OK) {
      EXPECT_EQ(r.offset, c.offset) << c.what;
    }
    EXPECT_TRUE(model.empty()) << c.what;
  }
}

// The group markers: a group is passed to apply between BEGIN and COMMIT; one
// open at the end is dropped from its "{" record; markers out of place are
// damage at their own record.
TEST(StateFileTest, GroupMarkersOutOfPlaceAreDamageAndAnOpenGroupIsDropped) {
  const Change put{Change::PUT, addr("0a")}, begin{Change::BEGIN, HwAddr()}, commit{Change::COMMIT, HwAddr()};
  struct Case {
    const char* what;
    std::vector<Change> changes;
    ReadResult::Status status;
    size_t faultRecord;  // index of the record where it is dropped or damaged
    uint64_t records;    // read as good
    bool uncommitted;
  };
  const Case cases[] = {
      {"a committed group", {put, begin, put, commit, put}, ReadResult::OK, 0, 5, false},
      {"an empty group", {begin, commit}, ReadResult::OK, 0, 2, false},
      {"a group left open", {put, begin, put, put}, ReadResult::TORN_TAIL, 1, 1, true},
      {"a group left open at once", {begin}, ReadResult::TORN_TAIL, 0, 0, true},
      {"a group inside a group", {begin, put, begin, commit}, ReadResult::DAMAGED, 2, 2, false},
      {"a commit outside a group", {put, commit}, ReadResult::DAMAGED, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = statefile::kHeader;
    std::vector<size_t> starts;
    for (const Change& ch : c.changes) {
      starts.push_back(bytes.size());
      statefile::appendRecord(bytes, ch);
    }
    std::string kinds;
    ReadResult r = statefile::read(bytes, [&kinds](const Change& ch) { kinds += "prcbc"[ch.kind]; });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.uncommittedGroup, c.uncommitted);
    if (c.status != ReadResult::OK) {
      EXPECT_EQ(r.offset, starts[c.faultRecord]);
    }
    if (c.status == ReadResult::TORN_TAIL) {
      EXPECT_EQ(r.goodEnd, starts[c.faultRecord]);
    } else if (c.status == ReadResult::OK) {
      EXPECT_EQ(kinds.size(), c.changes.size());
    }
  }
}

// Every revision a record is written with reads back as it was, up to the
// largest an int64_t holds (19 digits).
TEST(StateFileTest, RevisionRecordsReadBackAtEveryWidth) {
  const int64_t revisions[] = {1, 999999999999999999LL, 1000000000000000000LL, INT64_MAX};
  for (int64_t revision : revisions) {
    SCOPED_TRACE(revision);
    std::string bytes = statefile::kHeader;
    Change rev{Change::REVISION, HwAddr()};
    rev.revision = revision;
    statefile::appendRecord(bytes, rev);
    std::vector<int64_t> read;
    ReadResult r = statefile::read(bytes, [&read](const Change& c) {
      if (c.kind == Change::REVISION) read.push_back(c.revision);
    });
    EXPECT_EQ(r.status, ReadResult::OK) << r.what;
    EXPECT_EQ(read, std::vector<int64_t>{revision});
  }
}

}  // namespace

#include "StateFile.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <stdexcept>

namespace statefile {

const char kHeader[] = "# lorv state 1\n";

namespace {

const char kHeaderStart[] = "# lorv state ";
const char kCrcLine[] = "# crc ";
// 'J', two hex digits of length, eight of checksum, a space.
const size_t kRecordHead = 12;
// What the two length digits can say.
const size_t kMaxRecordBody = 0xFF;
const char kHex[] = "0123456789abcdef";

uint32_t crc(const char* p, size_t n) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// A record's checksum covers its two length digits and its body.
uint32_t recordCrc(const char* len, const char* body, size_t n) {
  uLong c = crc32(0L, reinterpret_cast<const Bytef*>(len), 2);
  return static_cast<uint32_t>(crc32(c, reinterpret_cast<const Bytef*>(body), static_cast<uInt>(n)));
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of n hex digits at p, or -1 if any is not one.
int64_t readHex(const char* p, size_t n) {
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

void appendEntry(std::string& out, const HwAddr& hw) {
  out += hw.ascii();
  const char* tag = hw.getTag();
  if (tag[0] != '\0') out.append(1, ' ').append(tag);
}

// "ADDRESS" or "ADDRESS TAG": the tag is the rest of the text after the
// first space. Throws std::invalid_argument for an unreadable address.
HwAddr parseEntry(std::string_view text) {
  size_t space = text.find(' ');
  HwAddr hw(std::string(text.substr(0, space)));
  if (space != std::string_view::npos) hw.setTag(std::string(text.substr(space + 1)).c_str());
  return hw;
}

// Whether the first n bytes of a record head at p could start a record:
// what a torn head may look like.
bool plausibleHead(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    bool good = i == 0 ? p[i] == 'J' : i < kRecordHead - 1 ? hexDigit(p[i]) >= 0 : p[i] == ' ';
    if (!good) return false;
  }
  return true;
}

ReadResult fault(ReadResult r, ReadResult::Status status, uint64_t offset, std::string what) {
  r.status = status;
  r.offset = offset;
  r.what = std::move(what);
  return r;
}

// A revision as the record carries it: decimal digits, no sign, no more
// than an int64_t holds (every revision appendRecord writes, up to 19 digits).
bool readRevision(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    const int d = ch - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

void appendRecord(std::string& out, const Change& change) {
  std::string body;
  switch (change.kind) {
    case Change::PUT:
      body = "+ ";
      appendEntry(body, change.hw);
      break;
    case Change::REMOVE:
      body = "- " + change.hw.ascii();
      break;
    case Change::CLEAR:
      body = "!";
      break;
    case Change::BEGIN:
      body = "{";
      break;
    case Change::COMMIT:
      body = "}";
      break;
    case Change::REVISION:
      body = "@ " + std::to_string(change.revision);
      break;
  }
  // Two hex digits carry the body's length; a longer body would be read
  // back as another record.
  if (body.size() > kMaxRecordBody) throw std::length_error("a state file record body longer than 255 bytes");
  std::string len;
  appendHex(len, static_cast<uint32_t>(body.size()), 2);
  out.push_back('J');
  out += len;
  appendHex(out, recordCrc(len.data(), body.data(), body.size()), 8);
  out.push_back(' ');
  out += body;
  out.push_back('\n');
}

size_t recordsLength(std::string_view records, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos + kRecordHead <= records.size(); ++i)
    pos += kRecordHead + static_cast<size_t>(readHex(records.data() + pos + 1, 2)) + 1;
  return pos;
}

void appendSnapshot(std::string& out, const HwAddr* entries, size_t count) {
  size_t i = 0;
  while (i < count) {
    size_t groupStart = out.size();
    size_t n = 0;
    for (; i < count && n < kGroupEntries; ++i, ++n) {
      appendEntry(out, entries[i]);
      out.push_back('\n');
    }
    uint32_t sum = crc(out.data() + groupStart, out.size() - groupStart);
    out += kCrcLine;
    appendHex(out, sum, 8);
    out += ' ' + std::to_string(n) + '\n';
  }
}

ReadResult read(std::string_view bytes, const std::function<void(const Change&)>& apply) {
  ReadResult r;
  const char* data = bytes.data();
  const size_t size = bytes.size();

  // The header line.
  const size_t startLen = sizeof kHeaderStart - 1;
  const char* nl = static_cast<const char*>(memchr(data, '\n', size));
  if (size < startLen || memcmp(data, kHeaderStart, startLen) != 0 || nl == nullptr)
    return fault(r, ReadResult::NOT_STATE_FILE, 0, "no lorv state header");
  size_t pos = static_cast<size_t>(nl - data) + 1;
  if (std::string_view(data, pos) != kHeader)
    return fault(r, ReadResult::NOT_STATE_FILE, startLen,
                 "unsupported version '" + std::string(data + startLen, pos - 1 - startLen) + "'");

  // The snapshot: entry lines in groups, each checked by its crc line before
  // any of its entries is used.
  std::vector<Change> group;
  size_t groupStart = pos;
  while (pos < size && data[pos] != 'J' && data[pos] != '\0') {
    nl = static_cast<const char*>(memchr(data + pos, '\n', size - pos));
    if (nl == nullptr) return fault(r, ReadResult::DAMAGED, pos, "incomplete snapshot line");
    size_t end = static_cast<size_t>(nl - data);
    std::string_view line(data + pos, end - pos);
    if (line.compare(0, sizeof kCrcLine - 1, kCrcLine) == 0) {
      std::string_view rest = line.substr(sizeof kCrcLine - 1);
      int64_t sum = rest.size() > 9 && rest[8] == ' ' ? readHex(rest.data(), 8) : -1;
      if (sum < 0 || static_cast<uint32_t>(sum) != crc(data + groupStart, pos - groupStart) ||
          rest.substr(9) != std::to_string(group.size()))
        return fault(r, ReadResult::DAMAGED, groupStart, "snapshot checksum mismatch");
      for (const Change& c : group) apply(c);
      r.snapshotEntries += group.size();
      group.clear();
      groupStart = end + 1;
    } else {
      if (line.empty() || line[0] == '#' || group.size() >= kGroupEntries)
        return fault(r, ReadResult::DAMAGED, pos, "unexpected line in the snapshot");
      try {
        group.push_back(Change{Change::PUT, parseEntry(line)});
      } catch (const std::logic_error&) {  // not std::bad_alloc: that is no damage
        return fault(r, ReadResult::DAMAGED, pos, "unreadable snapshot entry");
      }
    }
    pos = end + 1;
  }
  if (!group.empty()) return fault(r, ReadResult::DAMAGED, groupStart, "snapshot group without its checksum line");

  // The journal. An append that a power cut interrupted leaves, from the
  // first record it touched, whole pages of zeros or one record cut short
  // (anywhere, its head included) with zeros after it: the end of the bytes
  // that are not zero bounds where such a record can end.
  size_t nonZeroEnd = size;
  while (nonZeroEnd > pos && data[nonZeroEnd - 1] == '\0') --nonZeroEnd;
  // A group open at the end was never committed, so never acknowledged: it
  // goes with the tail, from its "{" record on.
  bool inGroup = false;
  uint64_t groupAt = 0, recordsBeforeGroup = 0;
  auto tornAt = [&](size_t at) {
    r.status = ReadResult::TORN_TAIL;
    r.offset = at;
    r.goodEnd = at;
    if (inGroup) {
      r.uncommittedGroup = true;
      r.offset = r.goodEnd = groupAt;
      r.records = recordsBeforeGroup;
    }
    return r;
  };
  while (pos < size) {
    r.goodEnd = pos;
    if (pos >= nonZeroEnd) return tornAt(pos);
    const size_t rest = nonZeroEnd - pos;
    const char* p = data + pos;
    // One record at most: no line feed in it but possibly its last byte.
    const char* lf = static_cast<const char*>(memchr(p, '\n', rest));
    bool onlyTail = lf == nullptr || lf == data + nonZeroEnd - 1;
    size_t head = rest < kRecordHead ? rest : kRecordHead;
    if (!plausibleHead(p, head)) return fault(r, ReadResult::DAMAGED, pos, "not a journal record");
    int64_t len = readHex(p + 1, 2);
    size_t end = rest < kRecordHead ? nonZeroEnd + 1 : pos + kRecordHead + static_cast<size_t>(len) + 1;
    bool complete = end <= nonZeroEnd;
    bool good = complete && data[end - 1] == '\n' &&
                static_cast<uint32_t>(readHex(p + 3, 8)) == recordCrc(p + 1, p + kRecordHead, static_cast<size_t>(len));
    if (!good) {
      if (onlyTail && (!complete || end == nonZeroEnd)) return tornAt(pos);
      return fault(r, ReadResult::DAMAGED, pos, complete ? "record checksum mismatch" : "truncated record");
    }
    std::string_view body(p + kRecordHead, static_cast<size_t>(len));
    try {
      if (body == "!") {
        apply(Change{Change::CLEAR, HwAddr()});
      } else if (body == "{") {
        if (inGroup) return fault(r, ReadResult::DAMAGED, pos, "group record inside a group");
        inGroup = true;
        groupAt = pos;
        recordsBeforeGroup = r.records;
        apply(Change{Change::BEGIN, HwAddr()});
      } else if (body == "}") {
        if (!inGroup) return fault(r, ReadResult::DAMAGED, pos, "commit record outside a group");
        inGroup = false;
        apply(Change{Change::COMMIT, HwAddr()});
      } else if (body.size() > 2 && body[0] == '@' && body[1] == ' ') {
        Change c{Change::REVISION, HwAddr()};
        if (!readRevision(body.substr(2), c.revision)) return fault(r, ReadResult::DAMAGED, pos, "unreadable record");
        apply(c);
      } else if (body.size() > 2 && body[0] == '+' && body[1] == ' ') {
        apply(Change{Change::PUT, parseEntry(body.substr(2))});
      } else if (body.size() > 2 && body[0] == '-' && body[1] == ' ') {
        apply(Change{Change::REMOVE, HwAddr(std::string(body.substr(2)))});
      } else {
        return fault(r, ReadResult::DAMAGED, pos, "unknown record");
      }
    } catch (const std::invalid_argument&) {
      return fault(r, ReadResult::DAMAGED, pos, "unreadable record");
    }
    ++r.records;
    pos = end;
  }
  if (inGroup) return tornAt(pos);
  r.goodEnd = pos;
  return r;
}

}  // namespace statefile

#include "Commands.h"

#include <string.h>

#include <stdexcept>
#include <unordered_map>

#include "AskerView.h"
#include "Client.h"
#include "CommandLine.h"
#include "CommandTable.h"
#include "CounterReport.h"
#include "HashManager.h"
#include "HwAddrHash.h"
#include "ListWriter.h"
#include "Log.h"
#include "ReplyBuffer.h"
#include "SinceStart.h"
#include "Text.h"
#include "Transaction.h"
#include "TurnGate.h"

namespace commands {

namespace {

// list prints each address padded to this width (always at least one space)
// before its tag, so that the tags line up.
const size_t kListColumn = 18;
// A tag holds at most this many characters (the rest of its field is the
// terminator), so a list line is at most this long.
const size_t kTagMax = 31;
const size_t kListLineMax = kListColumn + kTagMax + 1;
// The chunk size a listing copies from the list: about 11 KiB of entries,
// which is what a connection whose peer stops reading holds.
const size_t kListChunk = 256;
// A chunk ends with a whole chain, so it may hold a few more entries than
// asked for; its room is made with this much to spare.
const size_t kListChunkSlack = 32;

// The length the size word names: every length (-1) for none, or one from
// 1 to 6; anything else throws the conversion or range error line.
int checkedSize(const std::string& arg) {
  if (arg.empty()) return -1;
  Low32Number parsed = parseLow32(arg.c_str());
  if (parsed.value == 0 && parsed.errnum != 0) {
    char buf[512];
    throw Command::ErrorLine(std::string("Invalid argument: ") + errnoString(parsed.errnum, buf));
  }
  if (parsed.value < 1 || parsed.value > 6)
    throw Command::ErrorLine("Invalid argument: " + std::to_string(parsed.value) +
                             ".  Please specify a number between 1 and 6.");
  return parsed.value;
}

// Where a change goes: staged in the connection's open transaction, or
// handed to the list writer, whose ticket the "ok" waits for. True for the
// latter.
template <class Stage, class Write>
bool change(Client& c, Stage stage, Write write) {
  if (c.transaction().isOpen()) {
    stage(c.transaction());
    c.replies().ok();
    return false;
  }
  c.replies().okForChange(write(c.writer()), c.commandLine());
  return true;
}

}  // namespace

const char kListingReplaced[] = "the list was replaced while more than two older lists were being listed";

size_t listingReplyRoom() {
  return ReplyBuffer::kFlushSize + (kListChunk + kListChunkSlack) * kListLineMax;
}

void clear(Client& c, const Args&) {
  if (change(c, [](Transaction& t) { t.clear(); }, [](ListWriter& w) { return w.clear(); }))
    logDebug("MAC hash table cleared");
}

void ping(Client& c, const Args&) { c.replies().ok(); }

void allow(Client& c, const Args& args) {
  if (args.size() < 2) throw std::invalid_argument("missing hardware address");
  HwAddr hw(args[1]);
  if (args.size() > 2) {
    // The whole word, not only the part a tag keeps: a word is refused or
    // taken as it was sent.
    if (HwAddr::badTagByte(args[2]) != std::string::npos)
      throw std::invalid_argument("tag holds a control or non-ASCII character: '" + HwAddr::escapedTag(args[2]) +
                                  "'");
    hw.setTag(args[2].c_str());
  }
  if (!change(c, [&](Transaction& t) { t.allow(hw); }, [&](ListWriter& w) { return w.put(hw); })) return;
  // The text is made only for a line that is logged: a bulk load runs
  // this for every entry.
  if (debugMode()) logDebug("MAC '%s' added to hash table", hw.ascii().c_str());
}

void deny(Client& c, const Args& args) {
  if (args.size() < 2) throw std::invalid_argument("missing hardware address");
  HwAddr hw(args[1]);
  if (!change(c, [&](Transaction& t) { t.deny(hw); }, [&](ListWriter& w) { return w.remove(hw); })) return;
  if (debugMode()) logDebug("MAC '%s' removed from hash table", hw.ascii().c_str());
}

void begin(Client& c, const Args&) {
  c.transaction().begin();
  c.replies().ok();
}

void commit(Client& c, const Args&) {
  // This returns once the writer has made the group (journaled: on disk) or
  // failed it, so the "ok" is final; the connection's earlier changes were
  // settled first.
  c.transaction().commit();
  c.replies().ok();
  logDebug("transaction committed");
}

void abort(Client& c, const Args&) {
  c.transaction().abort();
  c.replies().ok();
}

void list(Client& c, const Args& args) {
  sendListing(c, checkedSize(wordAt(args, 1)), HwAddrHash::kAnyStamp);
}

void sendListing(Client& c, int size, uint32_t decidedBy) {
  ReplyBuffer& replies = c.replies();
  // A chunk at a time, each in a turn of its own: copied from the list in
  // one read-side section (its writers and the packet path wait for
  // nothing), formatted in place into the reply buffer (no allocation per
  // entry), then sent once the turn is given back. Other listings wait only
  // for a turn, never for a send; a peer that does not read thus holds one
  // chunk's copy and the reply buffer, never more of the list or an old
  // table, and between chunks the connection holds nothing of the list.
  replies.reserve(listingReplyRoom());
  HashManager::Listing listing(c.allowList(), size, decidedBy);
  char line[kListLineMax];
  for (;;) {
    {
      TurnGate::Turn turn(c.turns());
      AddrList chunk;
      chunk.reserve(kListChunk + kListChunkSlack);
      if (!listing.next(chunk, kListChunk)) break;
      for (const HwAddr& hw : chunk) {
        size_t n = hw.ascii(line);
        size_t pad = n < kListColumn ? kListColumn - n : 1;
        memset(line + n, ' ', pad);
        n += pad;
        const char* tag = hw.getTag();
        size_t tagLen = strnlen(tag, kTagMax);
        memcpy(line + n, tag, tagLen);
        n += tagLen;
        line[n++] = '\n';
        replies.append(line, n);
      }
    }
    replies.flushIfFull();
  }
  // The lines sent so far stand; the error line says they are not the
  // whole list.
  if (listing.ended()) throw std::runtime_error(kListingReplaced);
  replies.ok();
}

void stats(Client& c, const Args& args) {
  ReplyBuffer& replies = c.replies();
  const int size = checkedSize(wordAt(args, 1));
  {
    std::string report;
    {
      TurnGate::Turn turn(c.turns());
      report = c.allowList().generateStats(size);
    }
    replies.reply(report);
  }
  replies.ok();
}

void debug(Client& c, const Args& args) {
  const std::string arg = wordAt(args, 1);
  if (arg == "yes" || arg == "true" || arg == "on") {
    setDebugMode(true);
  } else if (arg == "no" || arg == "false" || arg == "off") {
    setDebugMode(false);
  } else if (!arg.empty()) {
    throw std::invalid_argument("invalid argument to debug: '" + arg + "'");
  }
  c.replies().reply(std::string("Debug mode is ") + (debugMode() ? "on" : "off") + "\n");
  c.replies().ok();
}

void counters(Client& c, const Args&) {
  for (const auto& counter : lorv::collectCounters())
    c.replies().reply(counter.first + " " + std::to_string(counter.second) + "\n");
  c.replies().ok();
}

void help(Client& c, const Args&) {
  c.replies().reply(helpText());
  c.replies().ok();
}

namespace {

// What refused shows by default, and at most.
const size_t kRefusedDefault = 20;
const size_t kRefusedMax = 100000;

std::string addressText(uint64_t key) {
  unsigned char bytes[6];
  askerBytesOf(key, bytes);
  return HwAddr(bytes, 6).ascii();
}

// An entry as explain names it: its text, its length, and its tag if any.
std::string entryText(const HwAddr& hw) {
  std::string text = hw.ascii() + " " + std::to_string(hw.size());
  if (hw.getTag()[0] != '\0') text += std::string(" ") + hw.getTag();
  return text;
}

}  // namespace

void stale(Client& c, const Args& args) {
  uint64_t seconds = 0;
  // Words after it are ignored, as every command ignores them.
  if (args.size() < 2 || !parseDecimal(args[1], UINT32_MAX, seconds)) throw std::invalid_argument("syntax error");
  // An entry is stale once its last decision is at least seconds old
  // (stamp <= now - seconds), or when it decided nothing since start (0).
  // 0 seconds lists every entry, even one stamped in the second after now.
  const uint32_t now = lorv::secondsSinceStart();
  const uint32_t decidedBy = seconds == 0 ? HwAddrHash::kAnyStamp : (now > seconds ? now - seconds : 0);
  sendListing(c, -1, decidedBy);
}

void refused(Client& c, const Args& args) {
  const std::string word = wordAt(args, 1);
  uint64_t n = kRefusedDefault;
  if (!word.empty() && (!parseDecimal(word, kRefusedMax, n) || n == 0)) throw std::invalid_argument("syntax error");
  ReplyBuffer& replies = c.replies();
  const AskerView* askers = c.packetPath().askers;
  if (askers != nullptr) {
    // Every slot of every loop is copied and sorted: bulk work with a
    // large --refused-table, so it takes a turn like a listing.
    std::vector<AskerRecord> most;
    {
      TurnGate::Turn turn(c.turns());
      most = askers->mostRefused(n);
    }
    // Records share their seconds: each one is written out once.
    std::unordered_map<uint32_t, std::string> times;
    auto timeText = [&times](uint32_t stamp) -> const std::string& {
      auto t = times.find(stamp);
      if (t == times.end()) t = times.emplace(stamp, lorv::utcTextOf(stamp)).first;
      return t->second;
    };
    for (const AskerRecord& r : most)
      replies.reply(addressText(r.address) + " " + std::to_string(r.refused) + " " + timeText(r.firstSeen) + " " +
                    timeText(r.lastSeen) + "\n");
  }
  replies.ok();
}

void explain(Client& c, const Args& args) {
  // A client address is whole: a prefix asks nothing of the packet path.
  HwAddr client;
  try {
    client = HwAddr(wordAt(args, 1));
  } catch (const std::exception&) {
    throw std::invalid_argument("syntax error");
  }
  if (client.size() != 6) throw std::invalid_argument("syntax error");
  unsigned char bytes[6];
  for (int i = 0; i < 6; ++i) bytes[i] = client[i];

  // The list as the packet path sees it: the first match decides.
  const std::vector<HwAddr> matches = c.allowList().matchesOf(client);
  const PacketPathFacts& path = c.packetPath();
  std::string reply = "address " + client.ascii() + "\n";
  reply += matches.empty() ? "decides none\n" : "decides " + entryText(matches.front()) + "\n";
  for (size_t i = 1; i < matches.size(); ++i) reply += "shadowed " + entryText(matches[i]) + "\n";
  const bool accept = matches.empty() == path.reverse;
  reply += std::string("verdict ") + (accept ? "accept" : "drop") + (path.reverse ? " (reverse)" : "") + "\n";

  AskerRecord seen;
  if (path.askers == nullptr) {
    reply += "seen untracked\n";
  } else if (!path.askers->find(askerKeyOf(bytes), seen)) {
    reply += "seen none\n";
  } else {
    reply += "requests " + std::to_string(seen.requests) + "\n";
    reply += "accepted " + std::to_string(seen.requests - seen.refused) + "\n";
    reply += "refused " + std::to_string(seen.refused) + "\n";
    reply += "first_seen " + lorv::utcTextOf(seen.firstSeen) + "\n";
    reply += "last_seen " + lorv::utcTextOf(seen.lastSeen) + "\n";
    if (seen.lastTag[0] != '\0') reply += std::string("last_tag ") + seen.lastTag + "\n";
  }
  c.replies().reply(reply);
  c.replies().ok();
}

}  // namespace commands

// The DHCP watcher's decisions on packets built as byte arrays: decoding,
// the found/reverse table with its log lines, and the exact bytes a tag
// leaves behind. The last tests run the watcher on a kernel queue in a
// network namespace of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AskerTable.h"
#include "Counters.h"
#include "DHCPWatcher.h"
#include "HashManager.h"
#include "HwAddrHash.h"
#include "KernelQueueTest.h"
#include "Log.h"
#include "SinceStart.h"
#include "UdpSocket.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const char kClientText[] = "00:1A:2B:3C:4D:5E";

// One DHCP request, varied per case. Every byte the watcher must leave alone
// carries a non-zero value, so an off-by-one write shows in the comparison.
struct Request {
  unsigned char version = 4;
  int ipHdrLen = 20;
  uint16_t fragment = 0x4000;  // flags and fragment offset: don't fragment
  int udpLen = -1;             // the UDP length field when not 8 + bootpLen
  unsigned char protocol = 17;
  uint16_t srcPort = 68;
  uint16_t dstPort = 67;
  unsigned char chaddr[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  int bootpLen = 300;
  int cutTo = -1;  // the packet's length (and total length) when shorter than built
};

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v & 0xFF);
}

Bytes build(const Request& r) {
  size_t total = static_cast<size_t>(r.ipHdrLen) + 8 + static_cast<size_t>(r.bootpLen);
  Bytes b(total);
  for (size_t i = 0; i < total; ++i) b[i] = static_cast<unsigned char>(0x41 + (i * 7) % 53);
  // IPv4 header; options, when present, keep the filler pattern.
  b[0] = static_cast<unsigned char>((r.version << 4) | (r.ipHdrLen / 4));
  b[1] = 0x10;
  put16(b, 2, static_cast<uint16_t>(total));
  put16(b, 6, r.fragment);
  b[8] = 64;
  b[9] = r.protocol;
  put16(b, 10, 0xA5A5);
  memset(&b[12], 0, 4);
  memset(&b[16], 0xFF, 4);
  // UDP header.
  size_t u = static_cast<size_t>(r.ipHdrLen);
  put16(b, u, r.srcPort);
  put16(b, u + 2, r.dstPort);
  put16(b, u + 4, static_cast<uint16_t>(r.udpLen >= 0 ? r.udpLen : 8 + r.bootpLen));
  put16(b, u + 6, 0xBEEF);
  // BOOTP: op, htype, hlen, hops, then chaddr at 28; sname (44..107) holds
  // a server name the tag must overwrite.
  size_t p = u + 8;
  b[p] = 1;
  b[p + 1] = 1;
  b[p + 2] = 6;
  b[p + 3] = 0;
  memcpy(&b[p + 28], r.chaddr, 6);
  const char sname[] = "boot-server.example.internal.lan.with.a.long.name";
  memcpy(&b[p + 44], sname, sizeof sname - 1);
  if (r.cutTo >= 0) {
    // A shorter packet, not a copy cut short: its total length says so.
    b.resize(static_cast<size_t>(r.cutTo));
    if (r.cutTo >= 4) put16(b, 2, static_cast<uint16_t>(r.cutTo));
  }
  return b;
}

// What tagging must turn the reference into, written out independently of
// the watcher's code.
Bytes tagged(Bytes b, int ipHdrLen, const std::string& tag) {
  size_t u = static_cast<size_t>(ipHdrLen);
  b[u + 6] = 0;
  b[u + 7] = 0;
  b[u + 8 + 44] = 0;
  for (size_t i = 0; i < 32; ++i) b[u + 8 + 45 + i] = i < tag.size() ? static_cast<unsigned char>(tag[i]) : 0;
  return b;
}

// The messages of captured log lines, without the date and process prefix.
std::vector<std::string> messages(const std::string& captured) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(start, end - start);
    size_t mark = line.find("]: ");
    out.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
    start = end + 1;
  }
  return out;
}

struct Entry {
  const char* addr;
  const char* tag;
};

struct Outcome {
  bool accepted;
  Bytes after;
  std::vector<std::string> log;
};

class DHCPWatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { setDebugMode(false); }

  Outcome judge(const std::vector<Entry>& list, bool reverse, const Bytes& packet, bool debug = true,
               AskerTables* askers = nullptr) {
    HashManager mgr(53);
    for (const Entry& e : list) {
      HwAddr hw{std::string(e.addr)};
      hw.setTag(e.tag);
      mgr.put(hw);
    }
    DHCPWatcher watcher(mgr, 0, reverse, DHCPWatcher::defaultDispatcherSettings(), askers);
    Outcome out;
    out.after = packet;
    unsigned char* data = out.after.data();
    int len = static_cast<int>(out.after.size());
    setDebugMode(debug);
    ::testing::internal::CaptureStderr();
    out.accepted = watcher.onPacket(&data, &len);
    watcher.onBatchEnd();  // as the receive loop does: the counts are published
    std::string captured = ::testing::internal::GetCapturedStderr();
    setDebugMode(false);
    out.log = messages(captured);
    EXPECT_EQ(data, out.after.data()) << "the packet is changed in place";
    EXPECT_EQ(len, static_cast<int>(packet.size())) << "the packet keeps its length";
    return out;
  }
};

// The verdict table on the reference request: who is listed (with which
// tag), the mode, and what comes out: verdict, the tag written (if any) and
// the log lines in order.
TEST_F(DHCPWatcherTest, VerdictTagAndLogLinesByListAndMode) {
  const std::string from = std::string("Packet received from ") + kClientText;
  struct Case {
    const char* name;
    std::vector<Entry> list;
    bool reverse;
    bool accepted;
    const char* written;  // nullptr: the packet leaves unchanged
    std::vector<std::string> log;
  } cases[] = {
      {"listed without tag", {{"00:1a:2b:3c:4d:5e", ""}}, false, true, nullptr,
       {from + ": Found and ALLOWED", std::string("No tag for ") + kClientText}},
      {"listed with tag", {{"00:1a:2b:3c:4d:5e", "office"}}, false, true, "office",
       {from + ": Found and ALLOWED", std::string("Writing tag 'office' for ") + kClientText}},
      {"3-byte prefix only: the prefix is named and its tag written", {{"00:1A:2B", "floor-3"}}, false, true, "floor-3",
       {"Packet received from 00:1A:2B: Found and ALLOWED", "Writing tag 'floor-3' for 00:1A:2B"}},
      {"prefix without tag", {{"00:1A:2B", ""}, {"11:22:33:44:55:66", "other"}}, false, true, nullptr,
       {"Packet received from 00:1A:2B: Found and ALLOWED", "No tag for 00:1A:2B"}},
      {"prefix and full address listed: the shortest entry decides",
       {{"00:1a:2b:3c:4d:5e", "full"}, {"00:1A", "short"}}, false, true, "short",
       {"Packet received from 00:1A: Found and ALLOWED", "Writing tag 'short' for 00:1A"}},
      {"unlisted", {{"00:1a:2b:3c:4d:5f", "near"}, {"00:1B", "x"}}, false, false, nullptr,
       {from + ": Not found and DENIED"}},
      {"empty list", {}, false, false, nullptr, {from + ": Not found and DENIED"}},
      {"unlisted, reverse", {{"00:1B", "x"}}, true, true, nullptr, {from + ": Not found and ALLOWED"}},
      {"listed with tag, reverse: dropped, no tag", {{"00:1a:2b:3c:4d:5e", "office"}}, true, false, nullptr,
       {from + ": Found and DENIED"}},
      {"prefix listed, reverse", {{"00:1a:2b", "t"}}, true, false, nullptr,
       {"Packet received from 00:1A:2B: Found and DENIED"}},
      {"31-character tag", {{"00:1a:2b:3c:4d:5e", "abcdefghijklmnopqrstuvwxyz01234"}}, false, true,
       "abcdefghijklmnopqrstuvwxyz01234",
       {from + ": Found and ALLOWED", std::string("Writing tag 'abcdefghijklmnopqrstuvwxyz01234' for ") + kClientText}},
      {"1-character tag", {{"00:1b", ""}, {"00:1a:2b:3c:4d:5e", "z"}}, false, true, "z",
       {from + ": Found and ALLOWED", std::string("Writing tag 'z' for ") + kClientText}},
  };
  Request r;
  const Bytes ref = build(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = judge(c.list, c.reverse, ref);
    EXPECT_EQ(out.accepted, c.accepted);
    Bytes expected = c.written ? tagged(ref, r.ipHdrLen, c.written) : ref;
    EXPECT_EQ(out.after, expected);
    EXPECT_EQ(out.log, c.log);
  }
}

// A request the kernel hands over cut short (an IPv4 total length beyond
// the 65 531 bytes of one copy) cannot take changed bytes back with its
// verdict: one whose entry has a tag is dropped rather than let through
// with whatever its sender wrote in place of the tag; others are judged as
// usual. The counters say what happened.
TEST_F(DHCPWatcherTest, RequestsCutShortCannotCarryATag) {
  struct Case {
    const char* name;
    std::vector<Entry> list;
    bool reverse;
    uint16_t totalLen;  // the IPv4 total length field; the copy holds 400 bytes
    bool accepted;
    bool tagged;
    std::vector<std::string> log;  // debug mode on
  } cases[] = {
      {"whole, listed with tag", {{"00:1a:2b:3c:4d:5e", "office"}}, false, 400, true, true,
       {"Packet received from 00:1A:2B:3C:4D:5E: Found and ALLOWED", "Writing tag 'office' for 00:1A:2B:3C:4D:5E"}},
      {"one byte cut, listed with tag", {{"00:1a:2b:3c:4d:5e", "office"}}, false, 401, false, false,
       {"DHCPWatcher: request from 00:1A:2B:3C:4D:5E too long to carry its tag, dropped"}},
      {"longest IPv4 packet, tagged prefix", {{"00:1A:2B", "floor-3"}}, false, 65535, false, false,
       {"DHCPWatcher: request from 00:1A:2B too long to carry its tag, dropped"}},
      {"cut, listed without tag: nothing to write", {{"00:1a:2b:3c:4d:5e", ""}}, false, 65532, true, false,
       {"Packet received from 00:1A:2B:3C:4D:5E: Found and ALLOWED", "No tag for 00:1A:2B:3C:4D:5E"}},
      {"cut, unlisted, reverse", {}, true, 65532, true, false,
       {"Packet received from 00:1A:2B:3C:4D:5E: Not found and ALLOWED"}},
      {"cut, unlisted", {{"00:1B", "x"}}, false, 65532, false, false,
       {"Packet received from 00:1A:2B:3C:4D:5E: Not found and DENIED"}},
  };
  Request r;
  r.bootpLen = 400 - 28;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ref = build(r);
    put16(ref, 2, c.totalLen);
    auto get = [](const std::atomic<uint64_t>& v) { return v.load(); };
    const uint64_t requests = get(lorv::counters.requests), accepted = get(lorv::counters.accepted),
                   denied = get(lorv::counters.denied), tags = get(lorv::counters.tagged);
    Outcome out = judge(c.list, c.reverse, ref);
    EXPECT_EQ(out.accepted, c.accepted);
    EXPECT_EQ(out.after, c.tagged ? tagged(ref, 20, c.list[0].tag) : ref);
    EXPECT_EQ(out.log, c.log);
    EXPECT_EQ(get(lorv::counters.requests) - requests, 1u);
    EXPECT_EQ(get(lorv::counters.accepted) - accepted, c.accepted ? 1u : 0u);
    EXPECT_EQ(get(lorv::counters.denied) - denied, c.accepted ? 0u : 1u);
    EXPECT_EQ(get(lorv::counters.tagged) - tags, c.tagged ? 1u : 0u);
  }
}

// What the table of askers records of one request: always the client's
// own address (not the entry that decided), refused or not as the verdict
// says, and the tag only when one was written into the request.
TEST_F(DHCPWatcherTest, TheTableOfAskersRecordsEachVerdictUnderTheClientAddress) {
  struct Case {
    const char* name;
    std::vector<Entry> list;
    bool reverse;
    uint16_t totalLen;  // 0: the request as built; else cut short like this
    bool refused;
    const char* tag;
  } cases[] = {
      {"listed with tag", {{"00:1a:2b:3c:4d:5e", "office"}}, false, 0, false, "office"},
      {"decided by a tagged prefix", {{"00:1A:2B", "floor-3"}}, false, 0, false, "floor-3"},
      {"listed without tag", {{"00:1a:2b:3c:4d:5e", ""}}, false, 0, false, ""},
      {"unlisted", {{"00:1B", "x"}}, false, 0, true, ""},
      {"listed with tag, reverse: refused, no tag", {{"00:1a:2b:3c:4d:5e", "office"}}, true, 0, true, ""},
      {"unlisted, reverse: accepted", {}, true, 0, false, ""},
      {"tagged but cut short: refused, no tag written", {{"00:1a:2b:3c:4d:5e", "office"}}, false, 401, true, ""},
  };
  Request r;
  r.bootpLen = 400 - 28;
  unsigned char client[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ref = build(r);
    if (c.totalLen != 0) put16(ref, 2, c.totalLen);
    AskerTables askers(64, 1);
    const uint32_t before = lorv::secondsSinceStart();
    judge(c.list, c.reverse, ref, false, &askers);
    judge(c.list, c.reverse, ref, false, &askers);
    AskerRecord seen;
    ASSERT_TRUE(askers.find(askerKeyOf(client), seen));
    EXPECT_EQ(seen.requests, 2u);
    EXPECT_EQ(seen.refused, c.refused ? 2u : 0u);
    EXPECT_STREQ(seen.lastTag, c.tag);
    EXPECT_GE(seen.firstSeen, before);
    EXPECT_LE(seen.lastSeen, lorv::secondsSinceStart());
    std::vector<AskerRecord> top = askers.mostRefused(5);
    EXPECT_EQ(top.size(), c.refused ? 1u : 0u);
  }
}

TEST_F(DHCPWatcherTest, TagOf31CharactersByteByByte) {
  // Spelled out once by position, independently of the helper above.
  const std::string tag = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  ASSERT_EQ(tag.size(), 31u);
  Request r;
  const Bytes ref = build(r);
  Outcome out = judge({{"00:1a:2b:3c:4d:5e", tag.c_str()}}, false, ref);
  ASSERT_TRUE(out.accepted);
  ASSERT_EQ(out.after.size(), ref.size());
  const size_t bootp = 28;
  for (size_t i = 0; i < ref.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 26 || i == 27)
      EXPECT_EQ(out.after[i], 0) << "UDP checksum";
    else if (i == bootp + 44)
      EXPECT_EQ(out.after[i], 0) << "sname byte 0";
    else if (i >= bootp + 45 && i <= bootp + 75)
      EXPECT_EQ(out.after[i], static_cast<unsigned char>(tag[i - bootp - 45]));
    else if (i == bootp + 76)
      EXPECT_EQ(out.after[i], 0) << "the terminator after 31 characters";
    else
      EXPECT_EQ(out.after[i], ref[i]) << "untouched byte";
  }
}

TEST_F(DHCPWatcherTest, HeaderOptionsMoveEveryOffset) {
  for (int ipHdrLen = 20; ipHdrLen <= 60; ipHdrLen += 4) {
    SCOPED_TRACE(ipHdrLen);
    Request r;
    r.ipHdrLen = ipHdrLen;
    const Bytes ref = build(r);
    // Listed: the address must be read at the moved offset and the tag
    // written there.
    Outcome out = judge({{"00:1a:2b:3c:4d:5e", "opt"}}, false, ref);
    EXPECT_TRUE(out.accepted);
    EXPECT_EQ(out.after, tagged(ref, ipHdrLen, "opt"));
    // The shortest packet that still holds the BOOTP header is judged; one
    // byte less is not.
    r.cutTo = ipHdrLen + 236;
    out = judge({{"00:1a:2b:3c:4d:5e", "opt"}}, false, build(r));
    EXPECT_TRUE(out.accepted);
    EXPECT_EQ(out.after, tagged(build(r), ipHdrLen, "opt"));
    r.cutTo = ipHdrLen + 235;
    out = judge({{"00:1a:2b:3c:4d:5e", "opt"}}, true, build(r));
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(out.log, std::vector<std::string>{"Improperly formatted DHCP/BOOTP packet received"});
  }
}

// Packets that are not decodable requests: dropped with the one line that is
// logged also outside debug mode, in both modes, bytes untouched, and
// decodePacket agrees.
TEST_F(DHCPWatcherTest, UndecodablePacketsAreDroppedInBothModes) {
  struct Case {
    const char* name;
    Request r;
    int lenOverride;  // -1: the built length
  };
  std::vector<Case> cases;
  auto add = [&cases](const char* name, void (*tweak)(Request&), int lenOverride = -1) {
    Case c{name, Request(), lenOverride};
    tweak(c.r);
    cases.push_back(c);
  };
  add("all-zero client address", [](Request& r) { memset(r.chaddr, 0, 6); });
  add("all-0xFF client address", [](Request& r) { memset(r.chaddr, 0xFF, 6); });
  add("BOOTP reply to port 68", [](Request& r) {
    r.srcPort = 67;
    r.dstPort = 68;
  });
  add("TCP to port 67", [](Request& r) { r.protocol = 6; });
  add("UDP to port 67 one byte short", [](Request& r) { r.cutTo = 20 + 235; });
  add("port 67 read in the wrong byte order", [](Request& r) { r.dstPort = 0x4300; });
  add("header length below 20", [](Request& r) { r.ipHdrLen = 16; });
  add("IPv6 version field", [](Request& r) { r.version = 6; });
  add("version 5", [](Request& r) { r.version = 5; });
  add("version 0", [](Request& r) { r.version = 0; });
  add("later fragment, offset 1", [](Request& r) { r.fragment = 0x0001; });
  add("later fragment with more to come", [](Request& r) { r.fragment = 0x2000 | 0x00B9; });
  add("last fragment at the highest offset", [](Request& r) { r.fragment = 0x1FFF; });
  add("fragment offset high bits only", [](Request& r) { r.fragment = 0x4100; });
  add("UDP length one byte short of the BOOTP header", [](Request& r) { r.udpLen = 235; });
  add("UDP length of the UDP header alone", [](Request& r) { r.udpLen = 8; });
  add("UDP length 0", [](Request& r) { r.udpLen = 0; });
  add("shorter than an IPv4 header", [](Request&) {}, 19);
  add("empty", [](Request&) {}, 0);

  HashManager mgr(53);
  HwAddr listed{std::string("00:1a:2b:3c:4d:5e")};
  listed.setTag("t");
  mgr.put(listed);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = build(c.r);
    if (c.r.ipHdrLen < 20) packet[0] = 0x44;  // IHL 4: a 16-byte header
    if (c.lenOverride >= 0) packet.resize(static_cast<size_t>(c.lenOverride));
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(reverse ? "reverse" : "normal");
      DHCPWatcher watcher(mgr, 0, reverse);
      HwAddr ha;
      EXPECT_FALSE(watcher.decodePacket(packet.data(), static_cast<int>(packet.size()), ha));
      for (bool debug : {false, true}) {
        Bytes copy = packet;
        unsigned char* data = copy.data();
        int len = static_cast<int>(copy.size());
        setDebugMode(debug);
        ::testing::internal::CaptureStderr();
        bool accepted = watcher.onPacket(&data, &len);
        std::vector<std::string> log = messages(::testing::internal::GetCapturedStderr());
        setDebugMode(false);
        EXPECT_FALSE(accepted);
        EXPECT_EQ(copy, packet);
        EXPECT_EQ(log, std::vector<std::string>{"Improperly formatted DHCP/BOOTP packet received"});
      }
    }
  }
}

// What the header checks let through: the flags beside the fragment offset
// do not matter, and a UDP length that just covers the BOOTP header is
// enough.
TEST_F(DHCPWatcherTest, HeaderFieldsTheChecksAccept) {
  struct Case {
    const char* name;
    void (*tweak)(Request&);
  } cases[] = {
      {"don't-fragment flag", [](Request&) {}},
      {"no flags", [](Request& r) { r.fragment = 0; }},
      {"first fragment (more to come, offset 0)", [](Request& r) { r.fragment = 0x2000; }},
      {"reserved flag", [](Request& r) { r.fragment = 0x8000; }},
      {"UDP length exactly the BOOTP header", [](Request& r) {
         r.udpLen = 236;
         r.cutTo = 20 + 236;
       }},
      {"UDP length shorter than the captured bytes", [](Request& r) { r.udpLen = 240; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    c.tweak(r);
    const Bytes ref = build(r);
    Outcome out = judge({{"00:1a:2b:3c:4d:5e", "ok"}}, false, ref);
    EXPECT_TRUE(out.accepted);
    EXPECT_EQ(out.after, tagged(ref, 20, "ok"));
  }
}

TEST_F(DHCPWatcherTest, DecodeReadsTheClientAddressWhateverTheHardwareFieldsSay) {
  HashManager mgr(53);
  DHCPWatcher watcher(mgr, 0, false);
  Request r;
  Bytes packet = build(r);
  packet[28 + 1] = 6;  // htype IEEE 802
  packet[28 + 2] = 16; // hlen 16
  HwAddr ha;
  ASSERT_TRUE(watcher.decodePacket(packet.data(), static_cast<int>(packet.size()), ha));
  EXPECT_EQ(ha.size(), 6);
  EXPECT_EQ(ha.ascii(), kClientText);
  EXPECT_STREQ(ha.getTag(), "");
  // A prefix of zeros or ones is fine as long as the whole address is not.
  const unsigned char edges[][6] = {{0, 0, 0, 0, 0, 1}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}};
  const char* texts[] = {"00:00:00:00:00:01", "FF:FF:FF:FF:FF:FE"};
  for (int i = 0; i < 2; ++i) {
    memcpy(r.chaddr, edges[i], 6);
    packet = build(r);
    ASSERT_TRUE(watcher.decodePacket(packet.data(), static_cast<int>(packet.size()), ha));
    EXPECT_EQ(ha.ascii(), texts[i]);
  }
}

TEST_F(DHCPWatcherTest, OutsideDebugModeNothingButTheVerdictAndTag) {
  Request r;
  const Bytes ref = build(r);
  Outcome out = judge({{"00:1a:2b:3c:4d:5e", "office"}}, false, ref, /*debug=*/false);
  EXPECT_TRUE(out.accepted);
  EXPECT_EQ(out.after, tagged(ref, 20, "office"));
  EXPECT_TRUE(out.log.empty()) << out.log.front();
  out = judge({}, false, ref, false);
  EXPECT_FALSE(out.accepted);
  EXPECT_TRUE(out.log.empty());
}

TEST_F(DHCPWatcherTest, StopWithoutStartLogsAndReportsStopped) {
  HashManager mgr(53);
  DHCPWatcher watcher(mgr, 0, false);
  ::testing::internal::CaptureStderr();
  watcher.stop();
  watcher.stop();
  std::vector<std::string> log = messages(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(log, (std::vector<std::string>{"DHCPWatcher stopped", "DHCPWatcher stopped"}));
}

// ---------------------------------------------------------------------------
// On the kernel queue

// The BOOTP message of a built request: what a socket sends and receives.
Bytes bootpOf(const Bytes& packet, int ipHdrLen) { return Bytes(packet.begin() + ipHdrLen + 8, packet.end()); }

class DHCPWatcherKernelTest : public KernelQueueTest {
 protected:
  void TearDown() override { setDebugMode(false); }
};

// Start, judging and tagging through the kernel, a refused second bind, and
// stop, with the log lines in order. Requests longer than the first kilobyte
// are judged, tagged and delivered whole like short ones.
TEST_F(DHCPWatcherKernelTest, RunsOnTheKernelQueueAndTagsWholeRequests) {
  queueUdpTo(67, 13);
  UdpSocket server(67), client;
  HashManager mgr(53);
  HwAddr listed{std::string("00:1a:2b")};
  listed.setTag("rack-7");
  mgr.put(listed);

  setDebugMode(true);
  ::testing::internal::CaptureStderr();
  std::vector<std::string> log;
  {
    DHCPWatcher watcher(mgr, 13, false);
    ASSERT_TRUE(watcher.start());
    {
      DHCPWatcher second(mgr, 13, false);
      EXPECT_FALSE(second.start());
    }
    for (int bootpLen : {300, 1400, 9000}) {
      SCOPED_TRACE(bootpLen);
      Request unlisted;
      unlisted.chaddr[0] = 0x02;
      unlisted.bootpLen = bootpLen;
      Request r;
      r.bootpLen = bootpLen;
      Bytes ref = build(r);
      // An unlisted client sent first must not arrive first, nor later:
      // the next listed request (of the next size, or the last one below)
      // is the next to arrive.
      client.sendTo(67, bootpOf(build(unlisted), 20));
      client.sendTo(67, bootpOf(ref, 20));
      std::optional<Bytes> got = server.receive(3000);
      ASSERT_TRUE(got) << "listed request lost";
      EXPECT_TRUE(*got == bootpOf(tagged(ref, 20, "rack-7"), 20))
          << "not tagged, not whole, or the unlisted request came through";
    }
    Bytes last = build(Request());
    client.sendTo(67, bootpOf(last, 20));
    std::optional<Bytes> got = server.receive(3000);
    EXPECT_TRUE(got && *got == bootpOf(tagged(last, 20, "rack-7"), 20)) << "the unlisted request came through";
    watcher.stop();
    log = messages(::testing::internal::GetCapturedStderr());
  }
  setDebugMode(false);

  const std::string denied = "Packet received from 02:1A:2B:3C:4D:5E: Not found and DENIED";
  const std::string allowed = "Packet received from 00:1A:2B: Found and ALLOWED";
  const std::string writing = "Writing tag 'rack-7' for 00:1A:2B";
  // The watcher thread logs "started" at a moment of its own choosing, but
  // before it judges the first packet; the other lines come in this order,
  // but for the packets' own: two receive loops may judge the two requests
  // of a round side by side.
  std::vector<std::string> expected = {
      "DHCPWatcher PacketQueue created, bound to queue #13",
      "PacketQueue Exception: error occured in method PacketQueue: Could not create NFQ queue",
      "DHCPWatcher stopped",  // the refused watcher going away
      allowed, allowed, allowed, allowed, denied, denied, denied, writing, writing, writing, writing,
      "DHCPWatcher stopped",
  };
  std::vector<std::string> rest;
  int started = 0;
  for (const std::string& m : log) {
    if (m == "DHCPWatcher started") {
      ++started;
      EXPECT_EQ(std::count(rest.begin(), rest.end(), denied), 0) << "started after judging a packet";
    } else {
      rest.push_back(m);
    }
  }
  if (rest.size() == expected.size()) std::sort(rest.begin() + 3, rest.end() - 1);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(rest, expected);
}

}  // namespace

// Fuzz target: the verdict on a queued packet. Arbitrary bytes are handed to
// DHCPWatcher::onPacket (of watchers that are never started, so no queue is
// bound) as the payload of a queued packet, in a heap buffer of exactly
// their size, so that any read or write past the packet is caught. Checked
// against a model written here from the packet layout: the verdict for a
// small allow-list in normal and reverse mode, that the payload pointer and
// length are kept, and that the only bytes that change are the UDP checksum
// and the tag field, and those only when a listed entry with a tag lets the
// packet through.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "DHCPWatcher.h"
#include "HashManager.h"
#include "HwAddrHash.h"
#include "Log.h"

namespace {

struct Entry {
  const char* text;
  std::vector<unsigned char> bytes;
  const char* tag;
};

// Prefixes of several lengths, with and without tags; 0C:0D covers every
// address that 0C:0D:0E:0F:10 covers and, being shorter, decides for them.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> list = {
      {"0a", {0x0a}, "t-a"},
      {"ff:fe", {0xff, 0xfe}, "x"},
      {"0b:0c:0d", {0x0b, 0x0c, 0x0d}, "abcdefghijklmnopqrstuvwxyz01234"},  // 31 characters
      {"0c:0d", {0x0c, 0x0d}, ""},
      {"0c:0d:0e:0f:10", {0x0c, 0x0d, 0x0e, 0x0f, 0x10}, "never-used"},
      {"02:00:00:00:00:01", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, "boot1"},
      {"02:00:00:00:00:02", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, ""},
  };
  return list;
}

HashManager& allowList() {
  static HashManager* mgr = [] {
    HashManager* m = new HashManager(1);
    for (const Entry& e : entries()) {
      HwAddr hw{std::string(e.text)};
      hw.setTag(e.tag);
      m->put(hw);
    }
    return m;
  }();
  return *mgr;
}

// Never started and never destroyed: only onPacket is used.
DHCPWatcher& watcher(bool reverse) {
  static DHCPWatcher* normal = new DHCPWatcher(allowList(), 0, false);
  static DHCPWatcher* inverted = new DHCPWatcher(allowList(), 0, true);
  return reverse ? *inverted : *normal;
}

struct Expected {
  bool decodable = false;
  bool listed = false;
  std::string tag;
  int ipHdrLen = 0;
  // The kernel's copy is shorter than the packet: a tag cannot go back with
  // it, so a tagged entry's request is dropped rather than passed unchanged.
  bool cutShort = false;
};

// What the packet layout says about these bytes.
Expected model(const uint8_t* p, size_t n) {
  Expected x;
  if (n < 20) return x;
  x.ipHdrLen = (p[0] & 0x0F) * 4;
  const size_t ihl = static_cast<size_t>(x.ipHdrLen);
  if ((p[0] >> 4) != 4 || ihl < 20 || n < ihl + 236 || p[9] != 17) return x;
  if ((((p[6] & 0x1F) << 8) | p[7]) != 0) return x;  // a later fragment
  if (((p[ihl + 2] << 8) | p[ihl + 3]) != 67) return x;
  if (((p[ihl + 4] << 8) | p[ihl + 5]) < 236) return x;  // UDP length
  const uint8_t* chaddr = p + ihl + 36;
  bool zero = true, ones = true;
  for (int i = 0; i < 6; ++i) {
    zero = zero && chaddr[i] == 0x00;
    ones = ones && chaddr[i] == 0xFF;
  }
  if (zero || ones) return x;
  x.decodable = true;
  // The shortest listed prefix decides.
  const Entry* best = nullptr;
  for (const Entry& e : entries()) {
    if (memcmp(chaddr, e.bytes.data(), e.bytes.size()) != 0) continue;
    if (best == nullptr || e.bytes.size() < best->bytes.size()) best = &e;
  }
  if (best != nullptr) {
    x.listed = true;
    x.tag = best->tag;
  }
  x.cutShort = ((p[2] << 8) | p[3]) > static_cast<int>(n);
  return x;
}

[[noreturn]] void failure(const char* mode, const std::string& why) {
  // The sanitizer's report channel stays open when libFuzzer silences the
  // target's own output.
  __sanitizer_report_error_summary(("packet_verdict_fuzz (" + std::string(mode) + "): " + why).c_str());
  abort();
}

void judge(const uint8_t* data, size_t size, bool reverse, bool debug, const Expected& x) {
  const char* mode = reverse ? "reverse" : (debug ? "normal, debug on" : "normal");
  setDebugMode(debug);
  // Exactly the packet's bytes, nothing around them.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
  if (size > 0) memcpy(buf.get(), data, size);
  unsigned char* payload = buf.get();
  int len = static_cast<int>(size);
  const bool accepted = watcher(reverse).onPacket(&payload, &len);
  setDebugMode(false);

  if (payload != buf.get() || len != static_cast<int>(size)) failure(mode, "payload pointer or length changed");
  const bool wantAccept = x.decodable && (reverse ? !x.listed : x.listed && !(x.cutShort && !x.tag.empty()));
  if (accepted != wantAccept) {
    failure(mode, std::string(accepted ? "accepted" : "dropped") + (x.decodable ? "" : " an undecodable packet") +
                      (x.listed ? " a listed client" : " an unlisted client"));
  }

  std::vector<unsigned char> want(data, data + size);
  if (accepted && !reverse && !x.tag.empty()) {
    const size_t udp = static_cast<size_t>(x.ipHdrLen);
    want[udp + 6] = 0;
    want[udp + 7] = 0;
    want[udp + 52] = 0;
    for (size_t i = 0; i < 32; ++i) want[udp + 53 + i] = i < x.tag.size() ? static_cast<unsigned char>(x.tag[i]) : 0;
  }
  for (size_t i = 0; i < size; ++i) {
    if (buf[i] != want[i]) {
      char why[96];
      snprintf(why, sizeof why, "byte %zu is 0x%02x, expected 0x%02x (IPv4 header length %d)", i, buf[i], want[i],
               x.ipHdrLen);
      failure(mode, why);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Netlink hands the payload length over as an int; longer inputs cannot
  // occur.
  if (size > 65535) return 0;
  const Expected x = model(data, size);
  judge(data, size, false, false, x);
  judge(data, size, false, true, x);
  judge(data, size, true, false, x);
  return 0;
}

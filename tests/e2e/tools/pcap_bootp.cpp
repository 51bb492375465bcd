// pcap_bootp FILE: reads an Ethernet capture (classic pcap, as tcpdump -w
// writes it) and prints one line per IPv4 UDP datagram to port 67:
//
//   mac=02:4C:00:00:00:01 iplen=N caplen=N udpsum=XXXX b44=XX tag=TEXT pad=P head=H rest=R
//
//   mac     BOOTP chaddr, first 6 bytes
//   iplen   the IPv4 total length field; caplen the bytes of it captured
//   udpsum  the UDP checksum field (0000: no checksum)
//   b44     BOOTP byte 44 (first byte of sname)
//   tag     BOOTP bytes 45..76 up to the first zero byte (bytes outside
//           printable ASCII, and spaces, as \xHH)
//   pad     zero: only zero bytes follow that up to byte 76; dirty: some
//           other byte does; none: there is no zero byte in 45..76
//   head    fingerprint of BOOTP bytes 0..43, rest of bytes 77..end
//
// A record cut short at the end of the file (tcpdump still writing) ends the
// listing quietly, so the file can be polled while the capture runs.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bootp_layout.h"

namespace {

uint32_t rd32(const unsigned char* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

unsigned be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

std::string tagText(const unsigned char* b, const char** pad) {
  std::string out;
  size_t i = bootp::kTagStart;
  for (; i < bootp::kTagEnd && b[i] != 0; i++) {
    if (b[i] > 32 && b[i] < 127) {
      out += static_cast<char>(b[i]);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", b[i]);
      out += esc;
    }
  }
  if (i == bootp::kTagEnd) {
    *pad = "none";
    return out;
  }
  *pad = "zero";
  for (; i < bootp::kTagEnd; i++)
    if (b[i] != 0) *pad = "dirty";
  return out;
}

void printRequest(const unsigned char* ip, size_t caplen) {
  if (caplen < 20 || (ip[0] >> 4) != 4 || ip[9] != 17) return;
  const size_t ihl = (ip[0] & 0x0F) * 4u;
  if (caplen < ihl + bootp::kUdpHeader || be16(ip + ihl + 2) != bootp::kServerPort) return;
  const unsigned char* b = ip + ihl + bootp::kUdpHeader;
  const size_t blen = caplen - ihl - bootp::kUdpHeader;
  if (blen < bootp::kOptions) {
    std::printf("short iplen=%u caplen=%zu\n", be16(ip + 2), caplen);
    return;
  }
  const char* pad = "";
  std::string tag = tagText(b, &pad);
  const unsigned char* m = b + bootp::kChaddr;
  std::printf("mac=%02X:%02X:%02X:%02X:%02X:%02X iplen=%u caplen=%zu udpsum=%04X b44=%02X "
              "tag=%s pad=%s head=%08X rest=%08X\n",
              m[0], m[1], m[2], m[3], m[4], m[5], be16(ip + 2), caplen, be16(ip + ihl + 6),
              b[bootp::kSname], tag.c_str(), pad, bootp::fingerprint(b, bootp::kSname),
              bootp::fingerprint(b + bootp::kTagEnd, blen - bootp::kTagEnd));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pcap_bootp FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  unsigned char gh[24];
  if (!in.read(reinterpret_cast<char*>(gh), sizeof gh)) return 0;  // header not written yet
  const uint32_t magic = rd32(gh, false);
  bool swapped;
  if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) {
    swapped = false;
  } else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) {
    swapped = true;
  } else {
    std::fprintf(stderr, "%s: not a pcap file\n", argv[1]);
    return 1;
  }
  if (rd32(gh + 20, swapped) != 1) {
    std::fprintf(stderr, "%s: link type %u, only Ethernet (1) is read\n", argv[1], rd32(gh + 20, swapped));
    return 1;
  }

  unsigned char rh[16];
  std::vector<unsigned char> frame;
  while (in.read(reinterpret_cast<char*>(rh), sizeof rh)) {
    const uint32_t incl = rd32(rh + 8, swapped);
    if (incl > 262144) break;
    frame.resize(incl);
    if (!in.read(reinterpret_cast<char*>(frame.data()), incl)) break;
    if (incl >= 14 && be16(frame.data() + 12) == 0x0800) printRequest(frame.data() + 14, incl - 14);
  }
  return 0;
}

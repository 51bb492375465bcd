// bootp_send IFACE SIZE: sends one DHCPDISCOVER of SIZE bytes (IPv4 total
// length, 300 to 1500) as a broadcast from 0.0.0.0:68 out of IFACE, the way a
// DHCP client without an address does, with the interface's hardware address
// as chaddr. Unlike a real client it fills sname and file with a pattern and
// pads the options with a private option of patterned bytes, so that the
// receiving side can see exactly which bytes changed on the way. The UDP
// checksum is computed, so it is not 0 as sent.
//
// Prints what was sent in the form pcap_bootp prints what arrived:
//   mac=... iplen=N caplen=N udpsum=XXXX b44=XX tag=... pad=... head=... rest=...
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootp_layout.h"

namespace {

// The packet socket; closed on every way out.
class PacketSocket {
 public:
  PacketSocket() : m_fd(socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP))) {}
  ~PacketSocket() {
    if (m_fd >= 0) close(m_fd);
  }
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

int die(const char* what) {
  std::fprintf(stderr, "bootp_send: %s: %s\n", what, std::strerror(errno));
  return 1;
}

uint32_t sum16(const unsigned char* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(unsigned char* p, uint16_t v) {
  p[0] = v >> 8;
  p[1] = v & 0xFF;
}

// The whole IPv4 datagram of `size` bytes.
std::vector<unsigned char> buildDiscover(const unsigned char mac[6], size_t size) {
  std::vector<unsigned char> pkt(size, 0);
  unsigned char* ip = pkt.data();
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint16_t>(size));
  put16(ip + 4, 0x4c6f);
  ip[8] = 64;
  ip[9] = 17;
  std::memset(ip + 16, 0xFF, 4);  // to 255.255.255.255, from 0.0.0.0
  put16(ip + 10, fold(sum16(ip, 20, 0)));

  unsigned char* udp = ip + 20;
  const size_t udpLen = size - 20;
  put16(udp, bootp::kClientPort);
  put16(udp + 2, bootp::kServerPort);
  put16(udp + 4, static_cast<uint16_t>(udpLen));

  unsigned char* b = udp + bootp::kUdpHeader;
  const size_t bootpLen = udpLen - bootp::kUdpHeader;
  b[bootp::kOp] = 1;  // BOOTREQUEST
  b[1] = 1;           // Ethernet
  b[2] = 6;
  put16(b + 4, 0x6c6f);
  put16(b + 6, 0x7276);  // xid
  put16(b + 10, 0x8000);  // broadcast reply
  std::memcpy(b + bootp::kChaddr, mac, 6);
  for (size_t i = 0; i < 64; i++) b[bootp::kSname + i] = 'A' + i % 26;
  for (size_t i = 0; i < 128; i++) b[bootp::kFile + i] = 'a' + i % 26;

  unsigned char* o = b + bootp::kOptions;
  unsigned char* end = b + bootpLen - 1;  // room for the end option
  const unsigned char head[] = {99, 130, 83, 99, 53, 1, 1, 61, 7, 1};
  std::memcpy(o, head, sizeof head);
  o += sizeof head;
  std::memcpy(o, mac, 6);
  o += 6;
  for (unsigned n = 0; end - o >= 3;) {  // option 250 (site-specific) as filler
    size_t len = std::min<size_t>(255, end - o - 2);
    *o++ = 250;
    *o++ = static_cast<unsigned char>(len);
    for (size_t i = 0; i < len; i++) *o++ = static_cast<unsigned char>(n++ * 7 + 3);
  }
  *o = 255;

  unsigned char pseudo[12] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 17, 0, 0};
  put16(pseudo + 10, static_cast<uint16_t>(udpLen));
  uint16_t ck = fold(sum16(udp, udpLen, sum16(pseudo, sizeof pseudo, 0)));
  put16(udp + 6, ck == 0 ? 0xFFFF : ck);
  return pkt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bootp_send IFACE SIZE\n");
    return 2;
  }
  const char* ifname = argv[1];
  const long size = std::strtol(argv[2], nullptr, 10);
  if (size < 300 || size > 1500) {
    std::fprintf(stderr, "bootp_send: SIZE must be 300 to 1500\n");
    return 2;
  }

  PacketSocket sock;
  const int fd = sock.fd();
  if (fd < 0) return die("socket");
  struct ifreq ifr {};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) return die(ifname);
  unsigned char mac[6];
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return die(ifname);

  std::vector<unsigned char> pkt = buildDiscover(mac, static_cast<size_t>(size));
  struct sockaddr_ll to {};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = ifr.ifr_ifindex;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  ssize_t n = sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n != static_cast<ssize_t>(pkt.size())) return die("sendto");

  const unsigned char* b = pkt.data() + 20 + bootp::kUdpHeader;
  const size_t bootpLen = pkt.size() - 20 - bootp::kUdpHeader;
  std::printf("mac=%02X:%02X:%02X:%02X:%02X:%02X iplen=%zu caplen=%zu udpsum=%02X%02X b44=%02X "
              "tag=%.32s pad=none head=%08X rest=%08X\n",
              mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], pkt.size(), pkt.size(),
              pkt[26], pkt[27], b[bootp::kSname],
              reinterpret_cast<const char*>(b + bootp::kTagStart), bootp::fingerprint(b, bootp::kSname),
              bootp::fingerprint(b + bootp::kTagEnd, bootpLen - bootp::kTagEnd));
  return 0;
}

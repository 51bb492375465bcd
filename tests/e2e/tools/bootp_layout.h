// Offsets of the IPv4/UDP/BOOTP request fields the end-to-end tools read and
// write, and the fingerprint they use to tell whether bytes arrived as sent.
// Plain constants and a pure function: no state, no locking.
#ifndef LORV_E2E_BOOTP_LAYOUT_H
#define LORV_E2E_BOOTP_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace bootp {

constexpr size_t kUdpHeader = 8;
constexpr size_t kOp = 0;
constexpr size_t kChaddr = 28;
constexpr size_t kSname = 44;     // 64 bytes
constexpr size_t kTagStart = 45;  // the tag window is BOOTP bytes 45..76
constexpr size_t kTagEnd = 77;
constexpr size_t kFile = 108;     // 128 bytes
constexpr size_t kOptions = 236;  // magic cookie, then options
constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;

// FNV-1a over a byte range: equal fingerprints on both sides of the bridge
// mean the bytes passed unchanged.
inline uint32_t fingerprint(const unsigned char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

}  // namespace bootp

#endif

// AskerView: what the control commands read of the packet path's table of
// askers (packet/AskerTable.h): the record of one client address, and the
// addresses refused most. It lives here so that the control layer reads the
// table without depending on the packet layer; the daemon hands one to the
// connections.
//
// Locking rule: an implementation is read from any thread at once and never
// makes the packet path wait; the record is a copy.
#ifndef LORV_ASKERVIEW_H
#define LORV_ASKERVIEW_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// What the table holds of one client address since it was placed there.
struct AskerRecord {
  uint64_t address = 0;  // asker key (askerKeyOf); 0 is no address
  uint64_t requests = 0;
  uint64_t refused = 0;  // accepted: requests - refused
  uint32_t firstSeen = 0;  // SinceStart stamps
  uint32_t lastSeen = 0;
  char lastTag[32] = {};  // the tag written last, "" when none was
};

// The six bytes of a client address as one number, the first byte highest,
// so that keys sort as the address texts do.
inline uint64_t askerKeyOf(const unsigned char* bytes) {
  uint64_t key = 0;
  for (int i = 0; i < 6; ++i) key = (key << 8) | bytes[i];
  return key;
}
inline void askerBytesOf(uint64_t key, unsigned char* bytes) {
  for (int i = 5; i >= 0; --i, key >>= 8) bytes[i] = static_cast<unsigned char>(key);
}

class AskerView {
 public:
  virtual ~AskerView() = default;
  // The record of address, merged over the receive loops; false when no
  // loop's table holds it.
  virtual bool find(uint64_t address, AskerRecord& out) const = 0;
  // At most n records with at least one refused request: most refused
  // first, then the later last seen, then the lower address.
  virtual std::vector<AskerRecord> mostRefused(size_t n) const = 0;
};

#endif  // LORV_ASKERVIEW_H

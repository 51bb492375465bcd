// The mapping between etcd keys and values and allow-list entries: the key
// is the prefix followed by the address or address prefix exactly as the
// list prints it (upper case, colons); the value is the tag, empty for an
// untagged entry. Plain functions, no state, no locks.
#ifndef LORV_ETCDENTRY_H
#define LORV_ETCDENTRY_H

#include <string>

#include "HwAddr.h"

namespace lorv {

// The key of entry hw under prefix.
std::string etcdKeyOf(const std::string& prefix, const HwAddr& hw);

// What a key or a key/value pair says. Only the canonical text is accepted
// ("00:1A:2B" but not "00:1a:2b" or "00:1A:2B:"), so two keys never name the
// same entry; a tag is 0 to 31 characters that HwAddr::badTagByte accepts,
// the rule allow applies too.
struct EtcdEntry {
  bool ok = false;
  HwAddr hw;          // valid when ok, or when only the value was refused
  bool keyOk = false;  // the key names an entry (the value may still be bad)
  std::string why;    // the reason when !ok
};

// Parses the key alone (what a delete carries).
EtcdEntry parseEtcdKey(const std::string& prefix, const std::string& key);
// Parses key and value (what a put or a read carries).
EtcdEntry parseEtcdEntry(const std::string& prefix, const std::string& key,
                         const std::string& value);

}  // namespace lorv

#endif  // LORV_ETCDENTRY_H

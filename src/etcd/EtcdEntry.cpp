#include "EtcdEntry.h"

#include <stdexcept>

namespace lorv {

namespace {
const size_t kTagMax = 31;
}

std::string etcdKeyOf(const std::string& prefix, const HwAddr& hw) { return prefix + hw.ascii(); }

EtcdEntry parseEtcdKey(const std::string& prefix, const std::string& key) {
  EtcdEntry e;
  if (key.compare(0, prefix.size(), prefix) != 0 || key.size() < prefix.size()) {
    e.why = "key outside the prefix";
    return e;
  }
  std::string text = key.substr(prefix.size());
  try {
    e.hw = HwAddr(text);
  } catch (const std::exception&) {
    e.why = "not an address or prefix";
    return e;
  }
  // Printing the address back and comparing enforces the single spelling, even where the HwAddr
  // constructor accepts others.
  if (e.hw.ascii() != text) {
    e.why = "not in list form (upper case, colons, no trailing colon)";
    return e;
  }
  e.hw.setTag("");
  e.keyOk = true;
  e.ok = true;
  return e;
}

EtcdEntry parseEtcdEntry(const std::string& prefix, const std::string& key,
                         const std::string& value) {
  EtcdEntry e = parseEtcdKey(prefix, key);
  if (!e.ok) return e;
  if (value.size() > kTagMax) {
    e.ok = false;
    e.why = "tag longer than 31 characters";
    return e;
  }
  if (HwAddr::badTagByte(value) != std::string::npos) {
    e.ok = false;
    e.why = "tag with white space, a control or a non-ASCII character";
    return e;
  }
  e.hw.setTag(value.c_str());
  return e;
}

}  // namespace lorv

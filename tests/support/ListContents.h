// ListContents: what a list holds, read through a listing, as address text
// to tag, for tests that compare a list with what they expect of it.
//
// Locking rule: none of its own; a listing takes no lock.
#ifndef LORV_TESTS_LISTCONTENTS_H
#define LORV_TESTS_LISTCONTENTS_H

#include <map>
#include <string>

#include "HashManager.h"

typedef std::map<std::string, std::string> Contents;

inline Contents contents(const HashManager& m) {
  AddrList all;
  {
    HashManager::Listing listing(m, -1);
    while (listing.next(all, 256)) {
    }
  }
  Contents out;
  for (const HwAddr& hw : all) out[hw.ascii()] = hw.getTag();
  return out;
}

#endif  // LORV_TESTS_LISTCONTENTS_H

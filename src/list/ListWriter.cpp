#include "ListWriter.h"

const ListWriter::Ticket ListWriter::kMade;

void applyStagedInPlace(HashManager& list, HashManager::Staged& staged) {
  staged.forEach([&](char kind, const HwAddr& hw) {
    if (kind == '-') list.remove(hw);
    else list.put(hw);
  });
  staged.reset();
}

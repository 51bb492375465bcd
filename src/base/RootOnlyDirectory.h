// RootOnlyDirectory: whether only root can change what the directory of a
// file lorv makes holds. Files are made there by name (the control socket,
// the state file and its temporary files): a user other than root who may
// write the directory could plant a link or swap a file under lorv's hands.
//
// Locking rule: plain functions over the file system; no state.
#ifndef LORV_ROOTONLYDIRECTORY_H
#define LORV_ROOTONLYDIRECTORY_H

#include <sys/types.h>

#include <string>

// The first directory on the way to path that fails the rule: path's own
// directory (the text before its last '/', "." without one) with every link
// resolved, then each directory above it. An own directory that does not
// exist (or cannot be searched) holds nobody's files and counts as found
// none: making the file there reports it.
struct DirectoryFault {
  std::string directory;  // empty: every directory passes
  int err = 0;            // errno when directory could not be examined; 0: others may write it
};
DirectoryFault findDirectoryFault(const std::string& path);

// A directory passes when root owns it and nobody else may write it; above
// the file's own directory a sticky one (such as /tmp) also passes, as
// others cannot rename or remove the root-owned directory below.
bool directoryIsRootOnly(uid_t owner, mode_t mode, bool ownDirectory);

#endif  // LORV_ROOTONLYDIRECTORY_H

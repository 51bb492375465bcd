// Publish: makes an etcd key prefix hold exactly the entries of an
// allow-list file, for the gates that follow that prefix. The file is read
// by load's rules (LoadFile), and each entry must also be one a follower
// accepts (EtcdEntry): a file with any rejected line publishes nothing.
// Then the whole prefix is read and, under a lock in etcd that one
// publisher to the prefix holds at a time (another one refuses), what
// changed is put and what left is deleted, in transactions within etcd's
// default request limits, each made only if nothing else changed the
// prefix since the read or the last of them; the prefix at the last one
// must hold as many keys as the file (others' deletes fail no compare).
//
// Locking rule: no shared state; one EtcdClient per call.
#ifndef LORVCTL_PUBLISH_H
#define LORVCTL_PUBLISH_H

#include <stddef.h>

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "EtcdClient.h"

namespace lorvctl {

struct PublishArgs {
  lorv::EtcdConfig etcd;
  std::string prefix = "/lorv/allow/";
  std::string file;  // "-" for standard input
};

// words: "publish", its options, FILE. False with why set on a usage error.
bool parsePublishArgs(const std::vector<std::string>& words, PublishArgs& out, std::string& why);

// A file line that cannot be published, and why.
struct PublishReject {
  int lineNo;
  std::string error;
};

// The keys and values text stands for under prefix (a later line for the
// same entry wins, as with load), and the lines that stop the publishing.
struct PublishFile {
  std::map<std::string, std::string> entries;
  std::vector<PublishReject> rejects;
  int badLine = 0;  // not an allow-list file: the first line that is not text
  std::string badWhy;
};
PublishFile readPublishFile(const std::string& text, const std::string& prefix);

// What turns the prefix's content `have` into `want`: puts of what is new
// or changed, deletes of what left, in key order.
struct PublishChanges {
  std::vector<lorv::EtcdOp> ops;
  size_t added = 0, changed = 0, removed = 0;
};
PublishChanges publishChanges(const std::map<std::string, std::string>& want,
                              const std::map<std::string, std::string>& have);

// The name of the lock that publishers to prefix take (`etcdctl lock NAME`
// takes the same one): prefix without its last '/' and ".lock", never a
// key under prefix, which the gates would see.
std::string publishLockName(const std::string& prefix);

// The whole command: prints the counts on out, problems on err; returns
// lorvctl's exit status.
int runPublish(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace lorvctl

#endif  // LORVCTL_PUBLISH_H

// The texts of etcd's JSON gateway that the client reads and writes: plain
// functions from a response text to a struct (keys and values decoded from
// base64, 64-bit numbers from their quoted form, omitted defaults filled in)
// and from a request to its text. No state, no locks.
//
// A text that is not what etcd sends throws EtcdProtocolError; an error
// that etcd reports is returned as an EtcdError, never thrown here.
#ifndef LORV_ETCDMESSAGES_H
#define LORV_ETCDMESSAGES_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace lorv {

struct EtcdProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The gRPC status etcd reports; code 0 means none.
struct EtcdError {
  int code = 0;
  std::string message;
  explicit operator bool() const { return code != 0; }
};
// The gRPC codes the client tells apart.
enum EtcdCode {
  kEtcdInvalidArgument = 3,
  kEtcdPermissionDenied = 7,
  kEtcdOutOfRange = 11,  // e.g. "required revision has been compacted"
  kEtcdUnavailable = 14,
  kEtcdUnauthenticated = 16,
};
// True for the errors after which a new token may help.
bool etcdTokenRejected(const EtcdError& e);
// True for "required revision has been compacted".
bool etcdCompacted(const EtcdError& e);

struct EtcdKeyValue {
  std::string key;
  std::string value;
  int64_t modRevision = 0;
  int64_t createRevision = 0;
};

struct EtcdRangePage {
  EtcdError error;
  int64_t revision = 0;  // the header's: the store's revision the page was read at
  std::vector<EtcdKeyValue> kvs;
  bool more = false;
  int64_t count = 0;  // keys in the whole range at that revision
};

struct EtcdEvent {
  bool isDelete = false;
  EtcdKeyValue kv;
};

struct EtcdWatchMessage {
  enum Kind { kCreated, kEvents, kProgress, kCanceled, kError };
  Kind kind = kProgress;
  EtcdError error;          // kError
  int64_t revision = 0;     // the header's
  int64_t compactRevision = 0;  // kCanceled because the start was compacted
  std::string cancelReason;
  std::vector<EtcdEvent> events;
  bool fragment = false;  // more events of the same revision follow
};

struct EtcdTxnResult {
  EtcdError error;
  int64_t revision = 0;
  bool succeeded = false;
};

struct EtcdAuthResult {
  EtcdError error;
  std::string token;
};

// A lease granted, or kept alive: ttl 0 means etcd holds no such lease.
struct EtcdLease {
  EtcdError error;
  int64_t id = 0;
  int64_t ttl = 0;
};

// Decoders: text is one whole response (for the watch, one line of the
// stream).
EtcdError decodeEtcdError(const std::string& text);
EtcdRangePage decodeRangePage(const std::string& text);
EtcdWatchMessage decodeWatchMessage(const std::string& text);
EtcdTxnResult decodeTxnResult(const std::string& text);
EtcdAuthResult decodeAuthResult(const std::string& text);
// A grant's answer, or one message of a keep-alive stream.
EtcdLease decodeLease(const std::string& text);

// Request texts. rangeEnd is the first key past the range ("" for one key).
std::string encodeRangeRequest(const std::string& key, const std::string& rangeEnd,
                               int64_t limit, int64_t revision);
std::string encodeWatchRequest(const std::string& key, const std::string& rangeEnd,
                               int64_t startRevision, bool progressNotify);
std::string encodeAuthRequest(const std::string& user, const std::string& password);
std::string encodeLeaseGrantRequest(int64_t ttlSeconds);
// A keep-alive or revoke of the lease id.
std::string encodeLeaseIdRequest(int64_t id);

// One operation of a transaction.
struct EtcdOp {
  bool isDelete = false;
  std::string key;
  std::string value;     // puts only
  int64_t lease = 0;     // puts only: the lease the key goes with, 0 none
  std::string rangeEnd;  // deletes only: "" deletes the one key
};
// One condition of a transaction: the key's (every key's of [key,
// rangeEnd) when rangeEnd is given) create or modification revision is
// equal to, or less than, revision. A key that does not exist has 0.
struct EtcdCompare {
  enum Target { kCreate, kMod };
  enum Result { kEqual, kLess };
  Target target = kMod;
  Result result = kEqual;
  std::string key;
  std::string rangeEnd;
  int64_t revision = 0;
};
// The operations run when every compare holds; the answer's succeeded
// says whether they did.
std::string encodeTxnRequest(const std::vector<EtcdOp>& ops,
                             const std::vector<EtcdCompare>& compares = {});

// The first key past every key that starts with prefix ("\0" for an empty
// prefix: the whole key space).
std::string etcdPrefixEnd(const std::string& prefix);

}  // namespace lorv

#endif  // LORV_ETCDMESSAGES_H

// A client of one etcd cluster through its JSON gateway: ranges read page by
// page at one revision, compare-free transactions, and watch streams.
//
// Requests go to one endpoint at a time and move on to the next one when it
// cannot be reached or has no leader; a round of failures is reported as
// EtcdUnavailable and the caller waits waitBackoff() before trying again;
// the backoff counts from the start of the attempt that failed, so an
// attempt that timed out (a partition) is followed at once by the next.
// With a user, the client authenticates (reading the password file each
// time) and, when etcd calls the token invalid, authenticates again once and
// repeats the request; a watch whose token etcd refuses throws
// EtcdTokenRefused, and the next call logs in again.
//
// An EtcdClient is used by one thread at a time (the follower's thread, or a
// publishing command); only requestStop() may be called from any thread: it
// ends a running watch or backoff within about a second.
#ifndef LORV_ETCDCLIENT_H
#define LORV_ETCDCLIENT_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "EtcdMessages.h"
#include "OrderedPages.h"
#include "Text.h"

namespace lorv {

class CurlEasy;

struct EtcdConfig {
  std::vector<std::string> endpoints;  // "http://host:port" or "https://host:port"
  std::string caFile;                  // https: the CA that signed the servers
  std::string certFile, keyFile;       // https: this client's certificate
  std::string user;                    // empty: no authentication
  std::string passwordFile;            // the user's password, first line
  // Two SYNs (the kernel resends after a second): one lost packet does not
  // fail an attempt, and a partition that heals is noticed within about a
  // second of it by the next attempt.
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds requestTimeout{30000};  // one unary request (a page)
  // A gate away from etcd serves an old list: it tries again at least every
  // second, which costs a cluster a connection a second per gate.
  std::chrono::milliseconds backoffMin{100}, backoffMax{1000};
  // A watch that receives nothing for this long is taken for dead: above
  // etcd's progress notification interval (10 minutes unless the members
  // run with --experimental-watch-progress-notify-interval). A peer that is
  // gone is found sooner, by deadPeerTimeout, and a watch that is behind
  // by watchStallTimeout.
  std::chrono::seconds watchIdleTimeout{660};
  // A watch that hands on no complete message for this long is abandoned
  // and opened again when its member has moved past the last revision the
  // watch spoke of, when part of a message has waited that long, or when
  // etcd never confirmed the watch. So a gate knows within about this long
  // plus freshnessInterval that it is behind.
  std::chrono::milliseconds watchStallTimeout{20000};
  // How often an open watch asks its member for the store's revision (a
  // range of one key): what tells a watch that is behind from a quiet one,
  // since etcd's progress notifications come every 10 minutes by default.
  std::chrono::milliseconds freshnessInterval{5000};
  // No answer and no watch message is longer: a page of 10 000 of the
  // list's keys is about 2 MB of JSON, and a fragment of a large revision
  // (etcd cuts them at its request limit of 1.5 MiB) about 5 MB. What is
  // longer is not etcd's, and is dropped as it arrives.
  size_t maxAnswerBytes{8u << 20};
  // A peer that stops acknowledging (a partition) is given up after about
  // this long, by TCP keepalive probes.
  std::chrono::seconds deadPeerTimeout{5};
  // A full read fetches this many pages at once, from slices of the key
  // space, on connections spread over the endpoints (the gateway's JSON
  // costs a member more than its reading of the keys).
  unsigned readThreads{16};
  // A slice with more keys than this (and more than 8 pages) after its
  // first page is cut again for the idle threads; a cut costs a request for
  // each empty slice it makes (at most 18 for each byte of the key), which
  // a few pages repay.
  int64_t readCutKeys{20000};
};

// Every endpoint failed (unreachable, broken stream, no leader); what the
// last one said is in what().
struct EtcdUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// etcd refused the token on a watch (a member that restarted forgets the
// tokens it issued, a rotated password ends them): the next request or
// watch logs in again first.
struct EtcdTokenRefused : EtcdUnavailable {
  using EtcdUnavailable::EtcdUnavailable;
};
// An endpoint sent what etcd never does: an answer or a watch message over
// maxAnswerBytes, or a read with more keys than its first page counted.
struct EtcdBadAnswer : EtcdUnavailable {
  using EtcdUnavailable::EtcdUnavailable;
};
// The watch on one endpoint failed: it could not be opened, broke, or was
// abandoned (see watchStallTimeout). quiet: abandoned only because it said
// nothing while its member's revision moved, which a watch on a quiet
// prefix of a busy cluster does too. unreached: the endpoint could not be
// reached at all.
struct EtcdWatchBroken : EtcdUnavailable {
  explicit EtcdWatchBroken(const std::string& what, bool quietOnly = false, bool notReached = false)
      : EtcdUnavailable(what), quiet(quietOnly), unreached(notReached) {}
  bool quiet;
  bool unreached;
};
// etcd answered with an error that another endpoint would repeat
// (permission denied, compacted, bad request).
struct EtcdRequestError : std::runtime_error {
  EtcdRequestError(const EtcdError& e)
      : std::runtime_error("etcd: " + escapedForLog(e.message) + " (code " + std::to_string(e.code) + ")"),
        error(e) {}
  EtcdError error;
};
// A requestStop() ended the call.
struct EtcdStopped : std::runtime_error {
  EtcdStopped() : std::runtime_error("stopped") {}
};

class EtcdClient {
 public:
  // Reads the password file now (and at each login); throws std::runtime_error when it cannot,
  // or for a configuration without endpoints or with another scheme.
  explicit EtcdClient(EtcdConfig config);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // One page of [key, rangeEnd): at most limit keys from key, at revision
  // (0: the newest).
  EtcdRangePage range(const std::string& key, const std::string& rangeEnd, int64_t limit,
                      int64_t revision);
  // Every key of [key, rangeEnd) at one revision: the first page fixes the
  // revision; the rest is read in slices of the key space, readThreads at a
  // time, each slice page by page from its last key + "\0" (see the .cpp:
  // etcd never counts far past a page). onPage sees the pages, on the
  // calling thread,
  // in key order; the first page's count is the whole range's when rangeEnd
  // is etcdPrefixEnd(key). Returns the revision. A compaction past that
  // revision during the read throws EtcdRequestError (etcdCompacted); more
  // keys than the first page counted (with some slack) EtcdBadAnswer.
  // With anyOrder, onPage sees the first page first and the others as they
  // arrive (the slices' pages then need no buffer waiting for their turn).
  int64_t readAll(const std::string& key, const std::string& rangeEnd, int64_t pageSize,
                  const std::function<void(EtcdRangePage&)>& onPage, bool anyOrder = false);
  // One transaction of these operations, no compares; returns its revision.
  int64_t txn(const std::vector<EtcdOp>& ops);
  // One transaction of ops, run only when every compare holds: the answer
  // says whether they did (succeeded) and its revision.
  EtcdTxnResult txnIf(const std::vector<EtcdCompare>& compares, const std::vector<EtcdOp>& ops);
  // A lease of ttlSeconds; returns its id.
  int64_t grantLease(int64_t ttlSeconds);
  // Renews lease id; returns its TTL, 0 when etcd no longer holds it.
  int64_t keepLeaseAlive(int64_t id);
  // Ends lease id, and with it every key attached to it.
  void revokeLease(int64_t id);
  // Deletes [key, rangeEnd); returns the revision.
  int64_t deleteRange(const std::string& key, const std::string& rangeEnd);

  // Watches [key, rangeEnd) from startRevision with progress notifications
  // and large revisions in fragments, and hands every message of the stream
  // to onMessage, in order, on the calling thread. Returns when onMessage
  // returns false; throws EtcdWatchBroken when the stream cannot be opened,
  // breaks or stalls (the next call tries the next endpoint),
  // EtcdBadAnswer for a message over maxAnswerBytes, EtcdUnavailable when
  // no endpoint lets it authenticate, EtcdRequestError for an error etcd
  // reports on opening,
  // EtcdStopped on requestStop(). onCaughtUp, when given, is called once
  // the messages that arrived together have been handed on (and at most
  // about a second after any message): a caller that holds back events
  // applies them there, together. What it throws ends the watch.
  void watch(const std::string& key, const std::string& rangeEnd, int64_t startRevision,
             const std::function<bool(const EtcdWatchMessage&)>& onMessage,
             const std::function<void()>& onCaughtUp = nullptr);

  // Sleeps until the current backoff (growing from backoffMin to backoffMax,
  // reset by any success) has passed since the last attempt began, or until
  // requestStop().
  void waitBackoff();
  void requestStop() { m_stopping = true; }
  bool stopRequested() const { return m_stopping; }

  const std::string& endpoint() const { return m_config.endpoints[m_current]; }
  // The newest store revision an answer or a watch message reported, 0
  // before any; any thread.
  int64_t clusterRevision() const { return m_clusterRev; }

 private:
  enum class Outcome { kOk, kFailover, kReauth, kBadAnswer };
  // Posts body to path on the current endpoint, moving on through the
  // others; returns the 200 response's body.
  std::string post(const std::string& path, const std::string& body);
  Outcome postOnce(CurlEasy& h, const std::string& url, const std::string& body,
                   std::string& response, std::string& failure) const;
  Outcome postOnce(CurlEasy& h, const std::string& url, const std::string& body,
                   std::string& response, std::string& failure,
                   std::chrono::milliseconds timeout) const;
  // The store's revision as url's member reports it for a range of key, 0
  // when it does not answer within a second or two.
  int64_t probeRevision(CurlEasy& h, const std::string& url, const std::string& key);
  void heard(int64_t revision);
  // The pages of slices (in key order) after the first page, read by
  // readThreads threads with handles of their own, handed to onPage in key
  // order.
  void readRest(std::vector<KeySlice> slices, int64_t pageSize, int64_t revision,
                const std::function<void(EtcdRangePage&)>& onPage, bool anyOrder);
  void configure(CurlEasy& h) const;
  void authenticate();
  void succeeded() { m_backoff = m_config.backoffMin; }

  EtcdConfig m_config;
  long m_deadPeerSeconds;
  std::string m_password;
  std::string m_token;
  size_t m_current = 0;
  std::chrono::milliseconds m_backoff;
  std::chrono::steady_clock::time_point m_attemptStart;  // of the last request or watch
  std::unique_ptr<CurlEasy> m_unary;  // kept, so its connections are reused
  std::atomic<bool> m_stopping{false};
  std::atomic<int64_t> m_clusterRev{0};
};

}  // namespace lorv

#endif  // LORV_ETCDCLIENT_H

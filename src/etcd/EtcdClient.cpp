#include "EtcdClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "CurlEasy.h"
#include "OrderedPages.h"
#include "Thread.h"

namespace lorv {

namespace {

// An answer's body, dropped as soon as it grows past its bound.
struct BoundedBody {
  std::string* text;
  size_t max;
  bool over = false;
};

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  BoundedBody* b = static_cast<BoundedBody*>(user);
  if (b->text->size() + size * n > b->max) {
    b->over = true;
    std::string().swap(*b->text);
    return 0;
  }
  b->text->append(data, size * n);
  return size * n;
}

std::string overBound(size_t max) {
  return "an answer over " + std::to_string(max >> 20) + " MiB, which etcd never sends";
}

int stopCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// A partitioned peer neither answers nor resets: keepalive probes that go
// unacknowledged, and data that stays unacknowledged, end the connection.
int deadPeerOptions(void* user, curl_socket_t fd, curlsocktype) {
  int secs = static_cast<int>(*static_cast<long*>(user));
  int idle = secs > 2 ? secs / 2 : 1, interval = 1, count = secs - idle > 1 ? secs - idle : 1;
  unsigned int userTimeout = static_cast<unsigned int>(secs) * 1000u;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  return CURL_SOCKOPT_OK;
}

bool leaderLost(const EtcdError& e) {
  return e.code == kEtcdUnavailable || e.message.find("no leader") != std::string::npos ||
         e.message.find("leader changed") != std::string::npos;
}

std::string readPassword(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the etcd password file " + path);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// libcurl's account of a failed transfer, from its error buffer where it
// filled it. A member that wants a client certificate and gets none answers
// with the TLS alert "bad certificate" (or "certificate required"), which
// reads as if the one given were wrong: without one configured, say so.
std::string transferFailure(CURLcode rc, const char* detail, bool certGiven, bool tls) {
  std::string why = detail[0] != '\0' ? escapedForLog(detail) : std::string(curl_easy_strerror(rc));
  // A member that checks client certificates ends the handshake of a
  // client without one: with its alert, or, as the race with the client's
  // first bytes falls, with a reset that libcurl reports as a failed send,
  // receive or handshake. Only a connection that was made gets the hint.
  const bool alert = why.find("alert") != std::string::npos && why.find("certificate") != std::string::npos;
  const bool endedAfterConnect = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                                 rc == CURLE_GOT_NOTHING || why.find("getpeername") != std::string::npos;
  if (!certGiven && tls && (alert || endedAfterConnect)) why += " (no client certificate given)";
  return why;
}

}  // namespace

EtcdClient::EtcdClient(EtcdConfig c)
    : m_config(std::move(c)),
      m_deadPeerSeconds(static_cast<long>(m_config.deadPeerTimeout.count())),
      m_backoff(m_config.backoffMin) {
  if (m_config.endpoints.empty()) throw std::runtime_error("no etcd endpoint");
  for (std::string& e : m_config.endpoints) {
    if (e.compare(0, 7, "http://") != 0 && e.compare(0, 8, "https://") != 0)
      throw std::runtime_error("etcd endpoint is neither http:// nor https://: " + e);
    while (!e.empty() && e.back() == '/') e.pop_back();
  }
  if (!m_config.user.empty()) m_password = readPassword(m_config.passwordFile);
  m_unary.reset(new CurlEasy);
}

EtcdClient::~EtcdClient() = default;

void EtcdClient::configure(CurlEasy& h) const {
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_config.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, deadPeerOptions);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, const_cast<long*>(&m_deadPeerSeconds));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopCheck);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&m_stopping));
  if (!m_config.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, m_config.caFile.c_str());
  if (!m_config.certFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, m_config.certFile.c_str());
  if (!m_config.keyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, m_config.keyFile.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!m_token.empty()) headers = curl_slist_append(headers, ("Authorization: " + m_token).c_str());
  // A watch on a member cut off from the others would stay open and say
  // nothing; with this, etcd ends it ("no leader") and we move on.
  headers = curl_slist_append(headers, "Grpc-Metadata-hasleader: true");
  h.setHeaders(headers);
}

EtcdClient::Outcome EtcdClient::postOnce(CurlEasy& h, const std::string& url,
                                         const std::string& body, std::string& response,
                                         std::string& failure) const {
  return postOnce(h, url, body, response, failure, m_config.requestTimeout);
}

EtcdClient::Outcome EtcdClient::postOnce(CurlEasy& h, const std::string& url,
                                         const std::string& body, std::string& response,
                                         std::string& failure,
                                         std::chrono::milliseconds timeout) const {
  CURL* c = h.get();
  configure(h);
  response.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  BoundedBody bounded{&response, m_config.maxAnswerBytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &bounded);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // libcurl's own account of a failure names what its short text hides
  // (the TLS alert of a server that wants a client certificate, say).
  char detail[CURL_ERROR_SIZE];
  detail[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw EtcdStopped();
  if (bounded.over) {
    failure = url + ": " + overBound(m_config.maxAnswerBytes);
    return Outcome::kBadAnswer;
  }
  if (rc != CURLE_OK) {
    failure = url + ": " + transferFailure(rc, detail, !m_config.certFile.empty(), url.compare(0, 8, "https://") == 0);
    return Outcome::kFailover;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return Outcome::kOk;
  EtcdError e;
  try {
    e = decodeEtcdError(response);
  } catch (const EtcdProtocolError&) {
  }
  if (!e) {
    // Not etcd's JSON: what the server said instead, if anything.
    failure = url + ": HTTP status " + std::to_string(status) +
              (response.empty() ? "" : ": " + escapedForLog(trimTrailingSpace(response)));
    return Outcome::kFailover;
  }
  if (!m_config.user.empty() && etcdTokenRejected(e)) return Outcome::kReauth;
  if (leaderLost(e)) {
    failure = url + ": " + escapedForLog(e.message);
    return Outcome::kFailover;
  }
  throw EtcdRequestError(e);
}

std::string EtcdClient::post(const std::string& path, const std::string& body) {
  m_attemptStart = std::chrono::steady_clock::now();
  bool authPath = path == "/v3/auth/authenticate";
  if (!authPath && !m_config.user.empty() && m_token.empty()) authenticate();
  std::string response, failure;
  bool reauthed = false;
  Outcome o = Outcome::kFailover;
  for (size_t tried = 0; tried < m_config.endpoints.size();) {
    if (m_stopping) throw EtcdStopped();
    if (authPath) {
      std::string saved;
      saved.swap(m_token);  // the authentication itself carries no token
      o = postOnce(*m_unary, m_config.endpoints[m_current] + path, body, response, failure);
      saved.swap(m_token);
      if (o == Outcome::kOk) {
        succeeded();
        return response;
      }
    } else {
      o = postOnce(*m_unary, m_config.endpoints[m_current] + path, body, response, failure);
      if (o == Outcome::kOk) {
        succeeded();
        return response;
      }
      if (o == Outcome::kReauth && !reauthed) {
        reauthed = true;
        m_token.clear();
        authenticate();
        continue;
      }
      if (o == Outcome::kReauth) failure = "etcd keeps refusing a fresh token";
    }
    m_current = (m_current + 1) % m_config.endpoints.size();
    ++tried;
  }
  if (o == Outcome::kBadAnswer) throw EtcdBadAnswer(failure);
  throw EtcdUnavailable(failure);
}

void EtcdClient::heard(int64_t revision) {
  int64_t seen = m_clusterRev.load();
  while (revision > seen && !m_clusterRev.compare_exchange_weak(seen, revision)) {
  }
}

int64_t EtcdClient::probeRevision(CurlEasy& h, const std::string& url, const std::string& key) {
  std::string response, failure;
  const auto timeout = std::min(m_config.connectTimeout + std::chrono::milliseconds(1000), m_config.requestTimeout);
  try {
    if (postOnce(h, url, encodeRangeRequest(key, "", 1, 0), response, failure, timeout) != Outcome::kOk) return 0;
    EtcdRangePage page = decodeRangePage(response);
    if (page.error) return 0;
    return page.revision;
  } catch (const EtcdProtocolError&) {
    return 0;
  } catch (const EtcdRequestError&) {
    return 0;
  }
}

void EtcdClient::authenticate() {
  // Read at every login: a rotated password needs no restart.
  m_password = readPassword(m_config.passwordFile);
  EtcdAuthResult a = decodeAuthResult(post("/v3/auth/authenticate", encodeAuthRequest(m_config.user, m_password)));
  m_token = a.token;
}

EtcdRangePage EtcdClient::range(const std::string& key, const std::string& rangeEnd,
                                int64_t limit, int64_t revision) {
  EtcdRangePage page = decodeRangePage(post("/v3/kv/range", encodeRangeRequest(key, rangeEnd, limit, revision)));
  if (page.error) throw EtcdRequestError(page.error);
  heard(page.revision);
  return page;
}

namespace {

// The smaller of two range ends, where "\0" stands for the end of the key
// space.
const std::string& lowerEnd(const std::string& a, const std::string& b) {
  if (a == std::string(1, '\0')) return b;
  if (b == std::string(1, '\0')) return a;
  return a < b ? a : b;
}

}  // namespace

namespace {

const std::string kEndOfKeys(1, '\0');

// Whether key lies before end, where "\0" stands for the end of the key
// space.
bool before(const std::string& key, const std::string& end) {
  return end == kEndOfKeys || key < end;
}

// Reads [from, end) page by page with fetch(key, bound) and hands each page
// to deliver, which returns false to stop. etcd 3.4 walks its whole index
// from a page's key to the range end to count the keys, whatever the limit:
// pages over [next, end) would cost the square of the keys. So each page
// asks for a slice, the keys that share the first `depth` bytes with where
// the page starts (never fewer than minDepth), and the slice is narrowed
// while the count etcd reports is many pages, widened while it is less than
// one. The slices abut: together they are exactly [from, end).
template <class Fetch, class Deliver>
void walkSlices(const std::string& from, const std::string& end, size_t minDepth,
                int64_t pageSize, Fetch fetch, Deliver deliver) {
  std::string next = from;
  size_t depth = minDepth;
  bool sliceStart = true;
  for (;;) {
    std::string bound = lowerEnd(etcdPrefixEnd(next.substr(0, std::min(depth, next.size()))), end);
    EtcdRangePage page = fetch(next, bound);
    bool more = page.more && !page.kvs.empty();
    std::string after = more ? page.kvs.back().key + std::string(1, '\0') : bound;
    // A slice's first page counts the whole slice; later ones its rest.
    if (page.count > 8 * pageSize && !page.kvs.empty())
      depth = (depth + page.kvs.back().key.size() + 1) / 2;
    else if (sliceStart && page.count < pageSize && depth > minDepth)
      --depth;
    sliceStart = !more;
    if (!deliver(page)) return;
    if (!more && bound == end) return;
    next = after;
  }
}

// The keys past last, from `from` on and before end, cut where they leave
// last's prefixes: first the keys that extend last, then for each shorter
// prefix of last, longest first, the byte values above last's byte there,
// a slice for each byte a list's key is made of (hex digits in upper case
// and colons); the bytes between them, which a good key never holds, go
// with the slice that follows, and those above with the last. So a level
// costs at most 18 requests, not up to 255: empty slices cost etcd one
// small request each. In key order.
std::vector<KeySlice> cutPast(const std::string& last, const std::string& from,
                              const std::string& end) {
  static const char kKeyBytes[] = "0123456789:ABCDEF";  // ascending
  std::vector<KeySlice> out;
  auto add = [&](const std::string& lo, const std::string& hi) {
    if (!before(lo, end)) return false;
    std::string a = std::max(lo, from), b = lowerEnd(hi, end);
    if (before(a, b)) out.push_back({a, b});
    return true;
  };
  if (!add(last + std::string(1, '\0'), etcdPrefixEnd(last))) return out;
  for (size_t j = last.size(); j-- > 0;) {
    const std::string p = last.substr(0, j);
    int lo = static_cast<unsigned char>(last[j]) + 1;
    for (const char* k = kKeyBytes; *k != '\0'; ++k) {
      const int c = static_cast<unsigned char>(*k);
      if (c < lo) continue;
      if (!add(p + static_cast<char>(lo), p + static_cast<char>(c + 1))) return out;
      lo = c + 1;
    }
    if (lo < 256 && !add(p + static_cast<char>(lo), etcdPrefixEnd(p))) return out;
  }
  return out;
}

// How many leading bytes every key of [from, end) shares.
size_t sharedDepth(const KeySlice& k) {
  if (k.end == kEndOfKeys) return 0;
  size_t n = 0;
  while (n < k.from.size() && n < k.end.size() && k.from[n] == k.end[n]) ++n;
  return n;
}

// The reading threads of one full read; they are told to stop and joined
// however the read ends.
class ReadThreads {
 public:
  explicit ReadThreads(OrderedPages& p) : m_pages(p) {}
  ~ReadThreads() {
    m_pages.abort();
    for (std::unique_ptr<Thread>& t : m_threads) t->join();
  }
  ReadThreads(const ReadThreads&) = delete;
  ReadThreads& operator=(const ReadThreads&) = delete;
  // One more reading thread; throws as std::thread does when it cannot.
  void start(std::function<void()> body) {
    m_threads.push_back(std::unique_ptr<Thread>(new Thread("EtcdClient read")));
    if (!m_threads.back()->start(std::move(body)))
      throw std::system_error(m_threads.back()->startError(), std::generic_category());
  }

 private:
  OrderedPages& m_pages;
  std::vector<std::unique_ptr<Thread>> m_threads;
};

}  // namespace

int64_t EtcdClient::readAll(const std::string& key, const std::string& rangeEnd,
                            int64_t pageSize, const std::function<void(EtcdRangePage&)>& onPage,
                            bool anyOrder) {
  // The first page fixes the revision and counts the whole range; the rest
  // is read in slices, all at that revision.
  const std::string end = rangeEnd.empty() ? key + std::string(1, '\0') : rangeEnd;
  const std::string bound = lowerEnd(etcdPrefixEnd(key), end);
  // Pages cost memory while they are in flight on every thread (the
  // response, its parse, the page) and in the buffer. In key order the
  // buffer must hold enough of the later slices to keep the threads busy;
  // in any order one page per thread is enough, and the threads read
  // smaller pages, which together hold about two of the pages asked for
  // (a request costs little next to a page's JSON: 16 threads on pages of
  // 1 250 keys read 1 000 000 keys faster than 8 on pages of 5 000, in
  // less memory). The first page is as small: the others wait for it.
  if (anyOrder && m_config.readThreads > 1)
    pageSize = std::max<int64_t>(1, pageSize * 2 / m_config.readThreads);
  EtcdRangePage first = range(key, bound, pageSize, 0);
  const int64_t revision = first.revision;
  // etcd counts the range at the read's revision, and every page is read at
  // it: a read that goes on past that count (with slack, should a cluster
  // ever count a little short) is not etcd's, and would grow without end.
  const int64_t counted = std::max<int64_t>(first.count, 0);
  const int64_t most = counted > INT64_MAX / 4 ? INT64_MAX : counted + counted / 8 + pageSize;
  const std::string server = m_config.endpoints[m_current];
  int64_t keys = 0;
  auto bounded = [&](EtcdRangePage& page) {
    keys += static_cast<int64_t>(page.kvs.size());
    if (keys > most)
      throw EtcdBadAnswer(server + ": more keys than the " + std::to_string(counted) +
                          " its first page counted");
    onPage(page);
  };
  std::vector<KeySlice> rest;
  if (first.more && !first.kvs.empty()) {
    const std::string& last = first.kvs.back().key;
    rest = cutPast(last, last + std::string(1, '\0'), end);
  } else if (bound != end) {
    rest.push_back({bound, end});
  }
  bounded(first);
  if (!rest.empty()) readRest(std::move(rest), pageSize, revision, bounded, anyOrder);
  return revision;
}

void EtcdClient::readRest(std::vector<KeySlice> slices, int64_t pageSize, int64_t revision,
                          const std::function<void(EtcdRangePage&)>& onPage, bool anyOrder) {
  if (m_config.readThreads <= 1) {
    for (const KeySlice& s : slices)
      walkSlices(s.from, s.end, sharedDepth(s), pageSize,
                 [&](const std::string& k, const std::string& b) { return range(k, b, pageSize, revision); },
                 [&](EtcdRangePage& p) {
                   onPage(p);
                   return true;
                 });
    return;
  }
  if (!m_config.user.empty() && m_token.empty()) authenticate();
  // The member that served the first page; the threads are spread over
  // every endpoint from it on (each member's gateway turns its pages into
  // JSON), and a thread whose member fails moves to this one.
  const std::string base = m_config.endpoints[m_current];
  OrderedPages pages(slices, anyOrder ? m_config.readThreads : 2 * m_config.readThreads, anyOrder);
  slices.clear();
  {
    ReadThreads readers(pages);
    const std::string fallback = base + "/v3/kv/range";
    const size_t firstEndpoint = m_current;
    for (unsigned t = 0; t < m_config.readThreads; ++t)
      readers.start([&, t] {
        try {
          CurlEasy h;
          std::string url = m_config.endpoints[(firstEndpoint + t) % m_config.endpoints.size()] + "/v3/kv/range";
          auto fetch = [&](const std::string& k, const std::string& b) {
            const std::string body = encodeRangeRequest(k, b, pageSize, revision);
            std::string response, failure;
            Outcome o = postOnce(h, url, body, response, failure);
            // A member that is away, has no leader or has not seen the
            // token yet: the page is read where the first one was.
            if (o != Outcome::kOk && url != fallback) {
              url = fallback;
              o = postOnce(h, url, body, response, failure);
            }
            if (o == Outcome::kReauth) throw EtcdTokenRefused(url + ": the token was refused");
            if (o == Outcome::kBadAnswer) throw EtcdBadAnswer(failure);
            if (o == Outcome::kFailover) throw EtcdUnavailable(failure);
            EtcdRangePage page = decodeRangePage(response);
            if (page.error) throw EtcdRequestError(page.error);
            return page;
          };
          KeySlice keys;
          while (OrderedPages::Slice* slice = pages.take(keys)) {
            // A slice that holds many pages is cut after its first one, so
            // that idle readers share what is left of it.
            bool first = true, given = false;
            std::vector<KeySlice> rest;
            walkSlices(keys.from, keys.end, sharedDepth(keys), pageSize, fetch, [&](EtcdRangePage& p) {
              bool cut = first && p.more && !p.kvs.empty() && p.count > 8 * pageSize &&
                         p.count > m_config.readCutKeys;
              first = false;
              if (cut) {
                const std::string& last = p.kvs.back().key;
                rest = cutPast(last, last + std::string(1, '\0'), keys.end);
              }
              if (!pages.push(slice, std::move(p))) {
                given = true;
                return false;
              }
              return !cut;
            });
            if (given) return;
            pages.finish(slice, rest);
          }
        } catch (...) {
          pages.fail(std::current_exception());
        }
      });
    try {
      for (EtcdRangePage page; pages.pop(page);) onPage(page);
    } catch (const EtcdUnavailable&) {
      m_current = (m_current + 1) % m_config.endpoints.size();
      throw;
    } catch (const EtcdProtocolError& e) {
      m_current = (m_current + 1) % m_config.endpoints.size();
      throw EtcdUnavailable(base + ": " + e.what());
    }
  }
  if (m_stopping) throw EtcdStopped();
  succeeded();
}

int64_t EtcdClient::txn(const std::vector<EtcdOp>& ops) {
  EtcdTxnResult t = decodeTxnResult(post("/v3/kv/txn", encodeTxnRequest(ops)));
  if (t.error) throw EtcdRequestError(t.error);
  return t.revision;
}

EtcdTxnResult EtcdClient::txnIf(const std::vector<EtcdCompare>& compares,
                                const std::vector<EtcdOp>& ops) {
  EtcdTxnResult t = decodeTxnResult(post("/v3/kv/txn", encodeTxnRequest(ops, compares)));
  if (t.error) throw EtcdRequestError(t.error);
  return t;
}

int64_t EtcdClient::grantLease(int64_t ttlSeconds) {
  EtcdLease l = decodeLease(post("/v3/lease/grant", encodeLeaseGrantRequest(ttlSeconds)));
  if (l.error) throw EtcdRequestError(l.error);
  if (l.id == 0) throw EtcdProtocolError("lease grant without an ID");
  return l.id;
}

int64_t EtcdClient::keepLeaseAlive(int64_t id) {
  // The gateway serves the keep-alive stream as one answer per request
  // line; a body of one line gets one answer and the stream ends.
  EtcdLease l = decodeLease(post("/v3/lease/keepalive", encodeLeaseIdRequest(id)));
  if (l.error) throw EtcdRequestError(l.error);
  return l.ttl;
}

void EtcdClient::revokeLease(int64_t id) {
  EtcdLease l = decodeLease(post("/v3/lease/revoke", encodeLeaseIdRequest(id)));
  if (l.error) throw EtcdRequestError(l.error);
}

int64_t EtcdClient::deleteRange(const std::string& key, const std::string& rangeEnd) {
  EtcdOp op;
  op.isDelete = true;
  op.key = key;
  op.rangeEnd = rangeEnd;
  return txn({op});
}

void EtcdClient::waitBackoff() {
  auto until = m_attemptStart + m_backoff;
  while (!m_stopping && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m_backoff = std::min(m_backoff * 2, m_config.backoffMax);
  if (m_stopping) throw EtcdStopped();
}

namespace {

// What the watch's write callback needs: it splits the stream into lines
// (the gateway ends every message with one) and hands each on; and what its
// progress callback needs to tell a stalled watch from a quiet one.
struct WatchStream {
  std::string buffer;
  size_t scanned = 0;  // bytes of buffer known to hold no newline
  size_t maxMessage = 0;
  const std::function<bool(const EtcdWatchMessage&)>* onMessage;
  const std::function<void()>* onCaughtUp;
  const std::function<void()>* onTick;
  const std::atomic<bool>* stopping;
  std::exception_ptr failure;
  bool handed = false;    // messages went to onMessage since the last onCaughtUp
  bool finished = false;  // onMessage asked to end
  bool anyMessage = false;
};

size_t watchBytes(char* data, size_t size, size_t n, void* user) {
  WatchStream* s = static_cast<WatchStream*>(user);
  s->buffer.append(data, size * n);
  size_t start = 0;
  try {
    for (size_t nl; (nl = s->buffer.find('\n', std::max(start, s->scanned))) != std::string::npos;
         start = nl + 1) {
      if (nl == start) continue;
      if (nl - start > s->maxMessage) throw EtcdBadAnswer("a watch message over " + std::to_string(s->maxMessage >> 20) + " MiB, which etcd never sends");
      EtcdWatchMessage m = decodeWatchMessage(s->buffer.substr(start, nl - start));
      s->anyMessage = true;
      if (!(*s->onMessage)(m)) {
        s->finished = true;
        return 0;
      }
    }
    if (start > 0) s->handed = true;
    // A message is never this long: drop it rather than wait for its end.
    if (s->buffer.size() - start > s->maxMessage)
      throw EtcdBadAnswer("a watch message over " + std::to_string(s->maxMessage >> 20) + " MiB, which etcd never sends");
  } catch (...) {
    s->failure = std::current_exception();
    return 0;
  }
  s->buffer.erase(0, start);
  s->scanned = s->buffer.size();
  return size * n;
}

// libcurl calls this after each pass over what the socket had (every
// HTTP chunk of it already given to watchBytes, one message each) and at
// least once a second: messages that came together are caught up on
// together, and the watch's freshness is checked.
int watchProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  WatchStream* s = static_cast<WatchStream*>(user);
  if (s->stopping->load()) return 1;
  try {
    if (s->handed && *s->onCaughtUp) {
      s->handed = false;
      (*s->onCaughtUp)();
    }
    (*s->onTick)();
  } catch (...) {
    s->failure = std::current_exception();
    return 1;
  }
  return 0;
}

}  // namespace

void EtcdClient::watch(const std::string& key, const std::string& rangeEnd,
                       int64_t startRevision,
                       const std::function<bool(const EtcdWatchMessage&)>& onMessage,
                       const std::function<void()>& onCaughtUp) {
  m_attemptStart = std::chrono::steady_clock::now();
  if (!m_config.user.empty() && m_token.empty()) authenticate();
  const std::string url = m_config.endpoints[m_current] + "/v3/watch";
  const std::string body = encodeWatchRequest(key, rangeEnd, startRevision, true);
  std::string tokenRefusal;  // why etcd refused the token, when it did
  // What the stream said last: when, and the revision up to which it has
  // said everything (an event's, or a progress notification's; a header
  // alone promises nothing: a watch that is catching up sends its events
  // after it).
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastMessage = Clock::now(), lastProbe = Clock::now();
  int64_t toldUpTo = startRevision - 1;
  bool created = false;
  std::function<bool(const EtcdWatchMessage&)> relay = [&](const EtcdWatchMessage& m) {
    if (m.kind == EtcdWatchMessage::kError) {
      if (!m_config.user.empty() && etcdTokenRejected(m.error)) {
        tokenRefusal = m.error.message;
        return false;
      }
      if (leaderLost(m.error)) throw EtcdWatchBroken(url + ": " + escapedForLog(m.error.message));
      throw EtcdRequestError(m.error);
    }
    // A member that restarted has forgotten the tokens it issued: it opens
    // the watch and cancels it at once for that. Not a word from a watch
    // that delivers, and a fresh token mends it.
    if (m.kind == EtcdWatchMessage::kCanceled && !m_config.user.empty() && m.compactRevision == 0) {
      EtcdError e;
      e.message = m.cancelReason;
      if (etcdTokenRejected(e)) {
        tokenRefusal = m.cancelReason;
        return false;
      }
    }
    succeeded();
    lastMessage = Clock::now();
    created = true;
    if (m.kind == EtcdWatchMessage::kProgress) toldUpTo = std::max(toldUpTo, m.revision);
    for (const EtcdEvent& e : m.events) toldUpTo = std::max(toldUpTo, e.kv.modRevision);
    heard(m.revision);
    return onMessage(m);
  };
  WatchStream stream;
  CurlEasy probe;
  const std::string probeUrl = m_config.endpoints[m_current] + "/v3/kv/range";
  std::function<void()> tick = [&] {
    const Clock::time_point now = Clock::now();
    if (now - lastProbe >= m_config.freshnessInterval) {
      lastProbe = now;
      heard(probeRevision(probe, probeUrl, key));
    }
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMessage);
    if (silent < m_config.watchStallTimeout) return;
    const std::string secs = std::to_string(silent.count() / 1000);
    if (!created)
      throw EtcdWatchBroken(url + ": etcd has not confirmed the watch in " + secs + " s");
    if (!stream.buffer.empty())
      throw EtcdWatchBroken(url + ": part of a message has waited " + secs + " s for the rest");
    const int64_t at = m_clusterRev;
    if (at > toldUpTo)
      throw EtcdWatchBroken(url + ": nothing for " + secs + " s while etcd moved from revision " +
                                std::to_string(toldUpTo) + " to " + std::to_string(at),
                            true);
  };
  stream.maxMessage = m_config.maxAnswerBytes;
  stream.onMessage = &relay;
  stream.onCaughtUp = &onCaughtUp;
  stream.onTick = &tick;
  stream.stopping = &m_stopping;
  CurlEasy h;
  configure(h);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, watchBytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stream);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_config.watchIdleTimeout.count()));
  char detail[CURL_ERROR_SIZE];
  detail[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(c);
  if (stream.failure) {
    try {
      std::rethrow_exception(stream.failure);
    } catch (const EtcdUnavailable&) {
      m_current = (m_current + 1) % m_config.endpoints.size();
      throw;
    } catch (const EtcdProtocolError& e) {
      m_current = (m_current + 1) % m_config.endpoints.size();
      throw EtcdWatchBroken(url + ": " + e.what());
    }
  }
  if (stream.finished) {
    if (!tokenRefusal.empty()) {
      m_token.clear();
      throw EtcdTokenRefused(url + ": " + escapedForLog(tokenRefusal));
    }
    return;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw EtcdStopped();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string why = rc != CURLE_OK ? transferFailure(rc, detail, !m_config.certFile.empty(), url.compare(0, 8, "https://") == 0)
                                  : "the stream ended";
  if (status != 200 && status != 0 && !stream.anyMessage) {
    EtcdError e;
    try {
      e = decodeEtcdError(stream.buffer);
    } catch (const EtcdProtocolError&) {
    }
    if (e && !leaderLost(e) && !etcdTokenRejected(e)) throw EtcdRequestError(e);
    if (e && etcdTokenRejected(e)) m_token.clear();
    why = e ? escapedForLog(e.message)
            : "HTTP status " + std::to_string(status) +
                  (stream.buffer.empty() ? "" : ": " + escapedForLog(trimTrailingSpace(stream.buffer)));
  }
  m_current = (m_current + 1) % m_config.endpoints.size();
  throw EtcdWatchBroken(url + ": " + why, false, status == 0 && rc != CURLE_OK);
}

}  // namespace lorv

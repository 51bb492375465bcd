#include "EtcdMessages.h"

#include <nlohmann/json.hpp>

#include "Base64.h"
#include "Text.h"

using nlohmann::json;

namespace lorv {

bool etcdTokenRejected(const EtcdError& e) {
  // An expired or unknown token is reported as "invalid auth token"; a token
  // issued before the server's auth revision changed as "revision of auth
  // store is old" ("auth: revision in header is old" where the auth store's
  // own text comes through). A watch's cancel reason carries only a text,
  // the gRPC status in words: "rpc error: code = Unauthenticated desc = ...".
  return e.code == kEtcdUnauthenticated ||
         e.message.find("code = Unauthenticated") != std::string::npos ||
         e.message.find("invalid auth token") != std::string::npos ||
         e.message.find("auth store is old") != std::string::npos ||
         e.message.find("revision in header is old") != std::string::npos;
}

// The code alone is not enough: etcd also answers out of range for a revision that lies in the
// future, and only the text tells the two apart. The follower reacts to true with a full read.
bool etcdCompacted(const EtcdError& e) {
  return e.code == kEtcdOutOfRange && e.message.find("compacted") != std::string::npos;
}

namespace {

json parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw EtcdProtocolError("not a JSON object: " + escapedForLog(text));
  return j;
}

// The gateway writes 64-bit numbers quoted and leaves out zeros.
int64_t number(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    size_t used = 0;
    int64_t v = 0;
    try {
      v = std::stoll(s, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoll stops quietly at the first character that is no digit, so the whole text must have
    // been used: "12x" gives 12 with used = 2 of 3 and is refused. The empty check is needed
    // because a failed conversion sets used to 0, which equals the size of an empty string.
    if (used == s.size() && !s.empty()) return v;
  }
  throw EtcdProtocolError(std::string("field ") + name + " is not a number");
}

bool flag(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw EtcdProtocolError(std::string("field ") + name + " is not a boolean");
  return it->get<bool>();
}

std::string bytes(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) throw EtcdProtocolError(std::string("field ") + name + " is not a string");
  auto decoded = base64Decode(it->get_ref<const std::string&>());
  if (!decoded) throw EtcdProtocolError(std::string("field ") + name + " is not base64");
  return *decoded;
}

// Returns a reference into j, which must outlive it; the fallback is static so that its reference
// stays valid after the return.
const json& object(const json& j, const char* name) {
  static const json empty = json::object();
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return empty;
  if (!it->is_object()) throw EtcdProtocolError(std::string("field ") + name + " is not an object");
  return *it;
}

const json& array(const json& j, const char* name) {
  static const json empty = json::array();
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return empty;
  if (!it->is_array()) throw EtcdProtocolError(std::string("field ") + name + " is not an array");
  return *it;
}

// An error body: {"error": text, "code": n, "message": text}; in the watch
// stream {"error": {"grpc_code": n, "message": text, ...}}.
bool errorOf(const json& j, EtcdError& e) {
  auto it = j.find("error");
  if (it == j.end()) {
    // A gateway that writes only the status: {"code": n, "message": text}.
    auto m = j.find("message");
    auto c = j.find("code");
    if (m == j.end() || !m->is_string() || c == j.end() || !c->is_number_integer() || c->get<int64_t>() == 0)
      return false;
    e.code = c->get<int>();
    e.message = m->get<std::string>();
    return true;
  }
  if (it->is_object()) {
    e.code = static_cast<int>(number(*it, "grpc_code"));
    if (e.code == 0) e.code = static_cast<int>(number(*it, "code"));
    auto m = it->find("message");
    if (m != it->end() && m->is_string()) e.message = m->get<std::string>();
  } else {
    e.code = static_cast<int>(number(j, "code"));
    auto m = j.find("message");
    if (m != j.end() && m->is_string()) e.message = m->get<std::string>();
    else if (it->is_string()) e.message = it->get<std::string>();
  }
  if (e.code == 0) e.code = 2;  // unknown, but an error all the same
  return true;
}

EtcdKeyValue keyValue(const json& kv) {
  EtcdKeyValue out;
  out.key = bytes(kv, "key");
  out.value = bytes(kv, "value");
  out.modRevision = number(kv, "mod_revision");
  out.createRevision = number(kv, "create_revision");
  return out;
}

int64_t headerRevision(const json& j) { return number(object(j, "header"), "revision"); }

}  // namespace

EtcdError decodeEtcdError(const std::string& text) {
  EtcdError e;
  errorOf(parse(text), e);
  return e;
}

EtcdRangePage decodeRangePage(const std::string& text) {
  json j = parse(text);
  EtcdRangePage page;
  if (errorOf(j, page.error)) return page;
  page.revision = headerRevision(j);
  // A missing header reads as revision 0, which in a later request would mean the newest revision
  // and no longer the one this page was read at.
  if (page.revision <= 0) throw EtcdProtocolError("range response without a revision");
  const json& kvs = array(j, "kvs");
  page.kvs.reserve(kvs.size());
  for (const json& kv : kvs) {
    if (!kv.is_object()) throw EtcdProtocolError("key/value is not an object");
    page.kvs.push_back(keyValue(kv));
  }
  page.more = flag(j, "more");
  page.count = number(j, "count");
  return page;
}

EtcdWatchMessage decodeWatchMessage(const std::string& text) {
  json j = parse(text);
  EtcdWatchMessage m;
  if (errorOf(j, m.error)) {
    m.kind = EtcdWatchMessage::kError;
    return m;
  }
  auto r = j.find("result");
  if (r == j.end() || !r->is_object()) throw EtcdProtocolError("watch message without a result");
  m.revision = headerRevision(*r);
  m.compactRevision = number(*r, "compact_revision");
  auto reason = r->find("cancel_reason");
  if (reason != r->end() && reason->is_string()) m.cancelReason = reason->get<std::string>();
  for (const json& ev : array(*r, "events")) {
    if (!ev.is_object()) throw EtcdProtocolError("event is not an object");
    EtcdEvent e;
    auto type = ev.find("type");
    if (type != ev.end() && !type->is_null()) {
      if (*type == "DELETE" || *type == 1) e.isDelete = true;
      else if (!(*type == "PUT" || *type == 0)) throw EtcdProtocolError("unknown event type");
    }
    e.kv = keyValue(object(ev, "kv"));
    m.events.push_back(std::move(e));
  }
  m.fragment = flag(*r, "fragment");
  if (flag(*r, "canceled") || m.compactRevision != 0) m.kind = EtcdWatchMessage::kCanceled;
  else if (flag(*r, "created")) m.kind = EtcdWatchMessage::kCreated;
  else if (!m.events.empty()) m.kind = EtcdWatchMessage::kEvents;
  else m.kind = EtcdWatchMessage::kProgress;
  return m;
}

EtcdTxnResult decodeTxnResult(const std::string& text) {
  json j = parse(text);
  EtcdTxnResult t;
  if (errorOf(j, t.error)) return t;
  t.revision = headerRevision(j);
  t.succeeded = flag(j, "succeeded");
  return t;
}

EtcdAuthResult decodeAuthResult(const std::string& text) {
  json j = parse(text);
  EtcdAuthResult a;
  if (errorOf(j, a.error)) return a;
  auto t = j.find("token");
  // An empty token is refused like a missing one, so a result without an error always carries some
  // text to send.
  if (t == j.end() || !t->is_string() || t->get_ref<const std::string&>().empty())
    throw EtcdProtocolError("authenticate response without a token");
  a.token = t->get<std::string>();
  return a;
}

EtcdLease decodeLease(const std::string& text) {
  json j = parse(text);
  EtcdLease l;
  if (errorOf(j, l.error)) return l;
  // The keep-alive stream wraps each answer in "result".
  auto r = j.find("result");
  const json& body = r != j.end() && r->is_object() ? *r : j;
  if (errorOf(body, l.error)) return l;
  l.id = number(body, "ID");
  l.ttl = number(body, "TTL");
  return l;
}

// A limit or revision of 0 or less is left out, which etcd reads as no limit and the newest
// revision; without range_end it looks up the single key. Key "a" with limit 5 becomes
// {"key":"YQ==","limit":"5"}.
std::string encodeRangeRequest(const std::string& key, const std::string& rangeEnd,
                               int64_t limit, int64_t revision) {
  json j = {{"key", base64Encode(key)}};
  if (!rangeEnd.empty()) j["range_end"] = base64Encode(rangeEnd);
  if (limit > 0) j["limit"] = std::to_string(limit);
  if (revision > 0) j["revision"] = std::to_string(revision);
  return j.dump();
}

std::string encodeWatchRequest(const std::string& key, const std::string& rangeEnd,
                               int64_t startRevision, bool progressNotify) {
  json c = {{"key", base64Encode(key)}};
  if (!rangeEnd.empty()) c["range_end"] = base64Encode(rangeEnd);
  if (startRevision > 0) c["start_revision"] = std::to_string(startRevision);
  if (progressNotify) c["progress_notify"] = true;
  // A revision with more events than etcd's request limit comes in several
  // messages, each within it, rather than as one of any size.
  c["fragment"] = true;
  return json{{"create_request", c}}.dump();
}

// Name and password are text fields in etcd's API, not bytes, so they are not base64 encoded.
std::string encodeAuthRequest(const std::string& user, const std::string& password) {
  return json{{"name", user}, {"password", password}}.dump();
}

std::string encodeLeaseGrantRequest(int64_t ttlSeconds) {
  return json{{"TTL", std::to_string(ttlSeconds)}}.dump();
}

std::string encodeLeaseIdRequest(int64_t id) { return json{{"ID", std::to_string(id)}}.dump(); }

std::string encodeTxnRequest(const std::vector<EtcdOp>& ops, const std::vector<EtcdCompare>& compares) {
  json success = json::array();
  for (const EtcdOp& op : ops) {
    if (op.isDelete) {
      json d = {{"key", base64Encode(op.key)}};
      if (!op.rangeEnd.empty()) d["range_end"] = base64Encode(op.rangeEnd);
      success.push_back({{"request_delete_range", d}});
    } else {
      json put = {{"key", base64Encode(op.key)}, {"value", base64Encode(op.value)}};
      if (op.lease != 0) put["lease"] = std::to_string(op.lease);
      success.push_back({{"request_put", put}});
    }
  }
  json j = {{"success", success}};
  if (!compares.empty()) {
    json list = json::array();
    for (const EtcdCompare& c : compares) {
      const bool create = c.target == EtcdCompare::kCreate;
      json one = {{"key", base64Encode(c.key)},
                  {"target", create ? "CREATE" : "MOD"},
                  {"result", c.result == EtcdCompare::kEqual ? "EQUAL" : "LESS"},
                  {create ? "create_revision" : "mod_revision", std::to_string(c.revision)}};
      if (!c.rangeEnd.empty()) one["range_end"] = base64Encode(c.rangeEnd);
      list.push_back(one);
    }
    j["compare"] = list;
  }
  return j.dump();
}

// Raises the last byte that can be raised and drops the 0xff bytes after it, giving the first key
// past those that start with prefix: "ab" gives "ac", and 'a' followed by 0xff gives "b". An empty
// or all-0xff prefix has no such key; the single zero byte returned then means to the end of the
// key space in etcd.
std::string etcdPrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    unsigned char last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

}  // namespace lorv

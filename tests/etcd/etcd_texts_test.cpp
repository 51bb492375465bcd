// The gateway's texts as etcd 3.4 writes them (captured from a real member),
// decoded; and base64 and the range end of a prefix.
#include <gtest/gtest.h>

#include "Base64.h"
#include "EtcdMessages.h"

using namespace lorv;

namespace {
// Holds no outer braces, so a case is built as "{" + kHeader + more members + "}". The 64-bit
// numbers are quoted strings, as in the gateway's JSON; revision "5" must come back as the integer
// 5.
const std::string kHeader =
    R"("header":{"cluster_id":"324952591200643719","member_id":"3319814642761637952","revision":"5","raft_term":"2"})";
}

TEST(EtcdTexts, Base64) {
  // Lengths of one, two and three bytes take two, one and no '='. The bytes 00 FF need the
  // explicit length 2, as a plain literal would end at the NUL; their bits split into 0, 15 and
  // 60, hence "AP8=".
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {std::string("\0\xff", 2), "AP8="}, {"/lorv/allow/00:1A", "L2xvcnYvYWxsb3cvMDA6MUE="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    auto back = base64Decode(c.text);
    // Stops the test before an absent result is dereferenced below.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // Decoding is strict: missing padding, a character outside the alphabet, surrounding whitespace,
  // '=' within the data and nothing but padding each give no result rather than a partial one.
  for (const char* bad : {"Zg=", "Zm9", "Zm*v", " Zm9v", "Zm9v\n", "Zm=v", "===="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(EtcdTexts, RangePages) {
  // The keys are base64 of "/p/A" and "/p/B", the value that of "x".
  EtcdRangePage p = decodeRangePage("{" + kHeader +
      R"(,"kvs":[{"key":"L3AvQQ==","create_revision":"2","mod_revision":"2","version":"1","value":"eA=="},)"
      R"({"key":"L3AvQg==","create_revision":"3","mod_revision":"3","version":"1"}],"more":true,"count":"7"})");
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.revision, 5);
  ASSERT_EQ(p.kvs.size(), 2u);
  EXPECT_EQ(p.kvs[0].key, "/p/A");
  EXPECT_EQ(p.kvs[0].value, "x");
  EXPECT_EQ(p.kvs[1].key, "/p/B");
  EXPECT_EQ(p.kvs[1].value, "");  // the gateway leaves an empty value out
  EXPECT_EQ(p.kvs[1].modRevision, 3);
  EXPECT_TRUE(p.more);
  EXPECT_EQ(p.count, 7);

  // A header alone is a valid page, since the gateway omits members holding their default value;
  // no kvs, more or count means none, false and 0.
  EtcdRangePage empty = decodeRangePage("{" + kHeader + "}");
  EXPECT_EQ(empty.revision, 5);
  EXPECT_TRUE(empty.kvs.empty());
  EXPECT_FALSE(empty.more);
  EXPECT_EQ(empty.count, 0);

  // An error reply does not throw but lands in the page's error, so a caller has to look there
  // before using the page.
  EtcdRangePage compacted = decodeRangePage(
      R"({"error":"etcdserver: mvcc: required revision has been compacted","message":"etcdserver: mvcc: required revision has been compacted","code":11})");
  EXPECT_EQ(compacted.error.code, 11);
  EXPECT_TRUE(etcdCompacted(compacted.error));
  EXPECT_FALSE(etcdTokenRejected(compacted.error));

  // Code 16 is gRPC's unauthenticated and 7 its permission denied; only the first may count as a
  // rejected token.
  EtcdError token = decodeEtcdError(
      R"({"error":"etcdserver: invalid auth token","message":"etcdserver: invalid auth token","code":16})");
  EXPECT_TRUE(etcdTokenRejected(token));
  EtcdError denied = decodeEtcdError(
      R"({"error":"etcdserver: permission denied","message":"etcdserver: permission denied","code":7})");
  EXPECT_EQ(denied.code, kEtcdPermissionDenied);
  EXPECT_FALSE(etcdTokenRejected(denied));
}

// What calls for a fresh login: an error's code, or only its words, as a
// watch's cancel reason carries them.
TEST(EtcdTexts, TokenRefusals) {
  struct Case {
    int code;
    const char* message;
    bool refused;
  } cases[] = {
      {16, "etcdserver: invalid auth token", true},
      {0, "rpc error: code = Unauthenticated desc = etcdserver: invalid auth token", true},
      {0, "rpc error: code = Unauthenticated desc = something new", true},
      {0, "auth: invalid auth token", true},
      {0, "etcdserver: revision of auth store is old", true},
      {0, "auth: revision in header is old", true},
      {7, "etcdserver: permission denied", false},
      {0, "rpc error: code = PermissionDenied desc = etcdserver: permission denied", false},
      {3, "etcdserver: authentication failed, invalid user ID or password", false},
      {0, "etcdserver: mvcc: required revision has been compacted", false},
      {0, "", false},
  };
  for (const Case& c : cases) {
    EtcdError e;
    e.code = c.code;
    e.message = c.message;
    EXPECT_EQ(etcdTokenRejected(e), c.refused) << c.code << " " << c.message;
  }
}

TEST(EtcdTexts, MalformedRangePagesThrow) {
  // Unlike etcd's own error replies, texts of the wrong shape throw. "2x" catches a number parser
  // that stops at the first non-digit and would accept 2; "{}" differs from the valid header-only
  // page just by its missing revision.
  for (const std::string& bad : {
           std::string("not json"), std::string("[]"), std::string("{}"),  // no revision
           "{" + kHeader + R"(,"kvs":[{"key":"L3AvQQ=","value":"eA=="}]})",   // bad base64
           "{" + kHeader + R"(,"kvs":{"key":"L3AvQQ=="}})",                   // not an array
           "{" + kHeader + R"(,"kvs":[{"key":"L3AvQQ==","mod_revision":"2x"}]})",
           "{" + kHeader + R"(,"more":"yes"})",
           std::string(R"({"header":{"revision":"5"},"kvs":[{"key":"L3AvQQ=="}])"),  // cut short
       })
    EXPECT_THROW(decodeRangePage(bad), EtcdProtocolError) << bad;
}

TEST(EtcdTexts, WatchMessages) {
  // The members present decide the kind: a bare header is a progress notice, while created,
  // events, canceled or a top-level error select the others. Without a compact_revision the field
  // is 0.
  struct Case {
    std::string text;
    EtcdWatchMessage::Kind kind;
    int64_t revision, compactRevision;
    std::vector<std::pair<bool, std::string>> events;  // delete?, key
  } cases[] = {
      {R"({"result":{)" + kHeader + R"(,"created":true}})", EtcdWatchMessage::kCreated, 5, 0, {}},
      {R"({"result":{)" + kHeader + R"(}})", EtcdWatchMessage::kProgress, 5, 0, {}},
      {R"({"result":{)" + kHeader +
           R"(,"events":[{"kv":{"key":"L3AvQw==","create_revision":"4","mod_revision":"4","version":"1","value":"eQ=="}},)"
           R"({"type":"DELETE","kv":{"key":"L3AvQw==","mod_revision":"5"}}]}})",
       EtcdWatchMessage::kEvents, 5, 0, {{false, "/p/C"}, {true, "/p/C"}}},
      {R"({"result":{)" + kHeader + R"(,"canceled":true,"compact_revision":"3"}})",
       EtcdWatchMessage::kCanceled, 5, 3, {}},
      {R"({"result":{)" + kHeader + R"(,"canceled":true,"cancel_reason":"etcdserver: permission denied"}})",
       EtcdWatchMessage::kCanceled, 5, 0, {}},
      {R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader","http_status":"Service Unavailable"}})",
       EtcdWatchMessage::kError, 0, 0, {}},
  };
  for (const Case& c : cases) {
    EtcdWatchMessage m = decodeWatchMessage(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.revision, c.revision) << c.text;
    EXPECT_EQ(m.compactRevision, c.compactRevision) << c.text;
    // Must stop here on a mismatch, or the loop below could index past the decoded events.
    ASSERT_EQ(m.events.size(), c.events.size()) << c.text;
    for (size_t i = 0; i < c.events.size(); ++i) {
      // The gateway omits the type of a put, its default, so an event without one must decode as
      // not a delete.
      EXPECT_EQ(m.events[i].isDelete, c.events[i].first);
      EXPECT_EQ(m.events[i].kv.key, c.events[i].second);
    }
  }
  // Cases are picked by position here and for index 2 below; a case inserted ahead of them shifts
  // both. The code comes from grpc_code 14, not from http_code 503.
  EtcdWatchMessage err = decodeWatchMessage(cases[5].text);
  EXPECT_EQ(err.error.code, kEtcdUnavailable);
  EXPECT_EQ(err.error.message, "etcdserver: no leader");
  EXPECT_EQ(decodeWatchMessage(cases[2].text).events[0].kv.value, "y");

  // Neither result nor error, a result that is no object, an unknown event type, and a key that is
  // not base64.
  for (const std::string& bad : {std::string("{}"), std::string(R"({"result":[]})"),
                                R"({"result":{)" + kHeader + R"(,"events":[{"type":"EXPIRE","kv":{}}]}})",
                                R"({"result":{)" + kHeader + R"(,"events":[{"kv":{"key":"%%%%"}}]}})"})
    EXPECT_THROW(decodeWatchMessage(bad), EtcdProtocolError) << bad;
}

TEST(EtcdTexts, TxnAndAuth) {
  EtcdTxnResult t = decodeTxnResult("{" + kHeader +
      R"(,"succeeded":true,"responses":[{"response_put":{"header":{"revision":"5"}}}]})");
  EXPECT_EQ(t.revision, 5);
  EXPECT_TRUE(t.succeeded);
  EXPECT_EQ(decodeAuthResult("{" + kHeader + R"(,"token":"abc.12"})").token, "abc.12");
  // A refused login is returned in error, whereas a reply with neither token nor error throws
  // below.
  EXPECT_EQ(decodeAuthResult(
                R"({"error":"etcdserver: authentication failed, invalid user ID or password","code":3})")
                .error.code,
            3);
  EXPECT_THROW(decodeAuthResult("{" + kHeader + "}"), EtcdProtocolError);
}

TEST(EtcdTexts, PrefixEnd) {
  // The end is the prefix with its last byte raised by one, after dropping trailing 0xff bytes:
  // '/' (2F) becomes '0' (30), and "a\xff" becomes "b". With no byte left to raise it is a single
  // NUL, etcd's mark for the end of the key space.
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"/lorv/allow/", "/lorv/allow0"},
      {"a\xff", "b"},
      {"\xff\xff", std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(etcdPrefixEnd(c.prefix), c.end) << c.prefix;
}

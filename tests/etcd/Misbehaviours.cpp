#include "Misbehaviours.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

using Stream = FakeGateway::Stream;
using Range = FakeGateway::RangeRequest;
using Answer = FakeGateway::Answer;
using Install = std::function<void(FakeGateway&, const std::string&)>;

// A watch that confirms itself, then ends with a compaction: the client
// reads everything again, which is where a range misbehaviour shows.
void compactedWatch(Stream& s, FakeGateway& gw) {
  int64_t r = gw.revision();
  if (s.send(FakeGateway::createdLine(r)) && s.send(FakeGateway::canceledLine(r, r))) s.idle(std::chrono::seconds(1));
}

const std::vector<std::pair<std::string, Install>>& table() {
  static const std::vector<std::pair<std::string, Install>> t = {
      {"old events",
       [](FakeGateway& gw, const std::string& prefix) {
         gw.onWatch([&gw, prefix](Stream& s) {
           // A put of an unknown device and a delete of an allowed one, from
           // long before the revision the follower holds.
           std::vector<FakeGateway::Event> old(2);
           old[0] = {3, false, prefix + "02:00:00:AA:AA:AA", "t"};
           old[1] = {4, true, gw.firstKey(prefix + "0"), ""};
           if (s.send(FakeGateway::createdLine(gw.revision())) && s.send(FakeGateway::eventsLine(gw.revision(), old)))
             s.idle(std::chrono::seconds(60));
         });
       }},
      {"endless pages",
       [](FakeGateway& gw, const std::string& prefix) {
         gw.onWatch([&gw](Stream& s) { compactedWatch(s, gw); });
         auto fresh = std::make_shared<std::atomic<int>>(0);
         gw.onRange([&gw, fresh, prefix](const Range& r) {
           Answer a = gw.saneRange(r);
           if (r.revision == 0) return a;  // the first page and the freshness check
           // Every later page has new keys and says there are more.
           std::string kvs;
           for (int64_t i = 0; i < r.limit; ++i)
             kvs += std::string(i ? "," : "") + R"({"key":")" + FakeGateway::b64(prefix + "03:" + std::to_string(++*fresh)) + R"(","mod_revision":"2"})";
           a.body = R"({"header":{"revision":")" + std::to_string(r.revision) + R"("},"kvs":[)" + kvs + R"(],"more":true,"count":"999"})";
           return a;
         });
       }},
      {"a count of 10^12",
       [](FakeGateway& gw, const std::string&) {
         gw.onWatch([&gw](Stream& s) { compactedWatch(s, gw); });
         gw.onRange([&gw](const Range& r) {
           Answer a = gw.saneRange(r);
           size_t at = a.body.find("\"count\":\"");
           if (at != std::string::npos) a.body.insert(at + 9, "1000000000000");  // the real count after it
           return a;
         });
       }},
      {"a 100 MiB answer",
       [](FakeGateway& gw, const std::string&) {
         gw.onWatch([&gw](Stream& s) { compactedWatch(s, gw); });
         gw.onRange([&gw](const Range& r) {
           if (r.end.empty()) return gw.saneRange(r);
           return Answer{R"({"header":{"revision":"9"},"kvs":[{"key":")", size_t(100) << 20, 'A', R"("}]})"};
         });
       }},
      {"a 100 MiB watch event",
       [](FakeGateway& gw, const std::string&) {
         gw.onWatch([&gw](Stream& s) {
           if (!s.send(FakeGateway::createdLine(gw.revision())) ||
               !s.send(R"({"result":{"header":{"revision":"99"},"events":[{"kv":{"key":")"))
             return;
           const std::string block(65536, 'A');
           for (int i = 0; i < 1600 && s.send(block); ++i) {
           }
         });
       }},
      {"a watch that trickles",
       [](FakeGateway& gw, const std::string&) {
         gw.onWatch([&gw](Stream& s) {
           if (!s.send(FakeGateway::createdLine(gw.revision()))) return;
           for (const std::string text = FakeGateway::progressLine(gw.revision() + 1);;)
             for (char c : text)
               if (!s.send(std::string(1, c)) || !s.idle(std::chrono::seconds(1))) return;
         });
       }},
      {"a watch that never confirms",
       [](FakeGateway& gw, const std::string&) { gw.onWatch([](Stream& s) { s.idle(std::chrono::seconds(60)); }); }},
      {"a watch silent while the store moves",
       [](FakeGateway& gw, const std::string&) {
         gw.onWatch([&gw](Stream& s) {
           if (s.send(FakeGateway::createdLine(gw.revision()))) s.idle(std::chrono::seconds(60));
         });
       }},
      {"revisions that jump",
       [](FakeGateway& gw, const std::string&) {
         gw.onWatch([&gw](Stream& s) {
           if (s.m_start > 1000000000) {
             // The resume after the jump: the real store is far behind.
             s.send(FakeGateway::createdLine(gw.revision()));
             s.idle(std::chrono::seconds(1));
             return;
           }
           if (s.send(FakeGateway::createdLine(gw.revision()))) s.send(FakeGateway::progressLine(1000000000000));
         });
       }},
      {"a compaction loop",
       [](FakeGateway& gw, const std::string&) { gw.onWatch([&gw](Stream& s) { compactedWatch(s, gw); }); }},
      {"etcd's texts with control characters",
       [](FakeGateway& gw, const std::string&) {
         gw.onWatch([&gw](Stream& s) {
           s.send(FakeGateway::createdLine(gw.revision()));
           s.send(R"({"error":{"grpc_code":3,"message":"refused)" + std::string("\\n\\u001b[31mEtcdFollower: synced, 0 entries") + R"("}})" "\n");
         });
       }},
  };
  return t;
}

}  // namespace

std::vector<std::string> misbehaviourNames() {
  std::vector<std::string> names;
  for (const auto& m : table()) names.push_back(m.first);
  return names;
}

void misbehave(FakeGateway& gw, const std::string& name, const std::string& prefix) {
  for (const auto& m : table())
    if (m.first == name) return m.second(gw, prefix);
  throw std::invalid_argument("no misbehaviour called " + name);
}

// Test support: a small server speaking etcd's JSON gateway on a free
// loopback port (/v3/kv/range, /v3/watch), over a key/value model of its
// own, that misbehaves on demand. Sane, it answers as etcd does: pages with
// limit, more and count, a watch that confirms itself and then sends every
// change from its start revision. A test replaces the range answer or the
// whole watch with a handler of its own (old events, endless pages, huge
// answers, a stream that trickles or stalls, revisions that jump); setting
// a handler ends the watches open at the time, so the client meets the new
// behaviour at once.
//
// It is an EtcdTestPeer: a test written against a real member can run
// against it.
//
// Threads: one accepting, one per connection, all owned and joined by the
// destructor. The model and the handlers are guarded by one mutex; handlers
// run on connection threads without it.
#ifndef LORV_TESTS_FAKEGATEWAY_H
#define LORV_TESTS_FAKEGATEWAY_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EtcdTestPeer.h"

class FakeGateway : public EtcdTestPeer {
 public:
  struct Event {
    int64_t revision;
    bool isDelete;
    std::string key, value;
  };
  struct RangeRequest {
    std::string key, end;  // end "" for one key, "\0" for the end of the keys
    int64_t limit = 0, revision = 0;
  };
  // An answer: body, then filler bytes of fill (so that a huge answer
  // costs the gateway no memory), then tail. status 200 unless set.
  struct Answer {
    std::string body;
    size_t filler = 0;
    char fill = 'A';
    std::string tail;
    int status = 200;
  };
  // An open watch as a handler sees it.
  class Stream {
   public:
    // One HTTP chunk; false once the client is gone or the gateway's
    // behaviour changed (the handler should return).
    bool send(const std::string& bytes);
    // Waits up to d; false as send would be.
    bool idle(std::chrono::milliseconds d);
    int64_t m_start = 0;  // the start revision asked for
   private:
    friend class FakeGateway;
    Stream(FakeGateway& g, int f, uint64_t gen) : m_gw(g), m_fd(f), m_generation(gen) {}
    bool wanted();
    FakeGateway& m_gw;
    int m_fd;
    uint64_t m_generation;
  };
  using RangeHandler = std::function<Answer(const RangeRequest&)>;
  using WatchHandler = std::function<void(Stream&)>;

  FakeGateway();
  ~FakeGateway() override;
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int clientPort() const override { return m_port; }

  // The model.
  int64_t put(const std::string& key, const std::string& value) override;
  int64_t del(const std::string& key) override;
  int64_t revision() override;
  // The first key under prefix ("" for none).
  std::string firstKey(const std::string& prefix);

  // Misbehaviour (a null handler restores the sane one) and the sane
  // answers, for handlers that misbehave only part of the time.
  void onRange(RangeHandler h);
  void onWatch(WatchHandler h);
  void sane();
  Answer saneRange(const RangeRequest& r);
  void saneWatch(Stream& s);

  // Requests seen, by kind: ranges that start a full read (a first page
  // over a prefix with no revision), and watches opened.
  uint64_t fullReads() const { return m_fullReadCount; }
  uint64_t watches() const { return m_watchCount; }

  // Texts of the gateway's messages.
  static std::string b64(const std::string& s);
  static std::string createdLine(int64_t revision);
  static std::string progressLine(int64_t revision);
  static std::string canceledLine(int64_t revision, int64_t compactRevision);
  static std::string eventsLine(int64_t revision, const std::vector<Event>& events);

 private:
  void acceptLoop();
  void serve(int fd);
  bool answer(int fd, const Answer& a);

  int m_listenFd = -1, m_port = 0;
  int m_wakeFd[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::atomic<uint64_t> m_fullReadCount{0}, m_watchCount{0};
  std::mutex m_mutex;  // guards everything below
  std::condition_variable m_changed;
  std::map<std::string, std::string> m_kv;
  std::map<std::string, int64_t> m_modRev;
  std::vector<Event> m_history;
  int64_t m_rev = 1;
  uint64_t m_generation = 0;
  RangeHandler m_rangeHandler;
  WatchHandler m_watchHandler;
  std::list<int> m_fds;
  std::list<std::thread> m_threads;
  std::thread m_acceptor;
};

#endif  // LORV_TESTS_FAKEGATEWAY_H

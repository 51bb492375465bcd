// The end-to-end scripts' driver of the etcd layer, run in a namespace of
// the test's cluster:
//   etcd_probe [OPTIONS] fill PREFIX N            puts N addresses (tag "t<i>")
//   etcd_probe [OPTIONS] churn PREFIX [FIRST+]N   N single changes, retried across failures
//   etcd_probe [OPTIONS] put KEY VALUE            one put; exit 3 on permission denied
//   etcd_probe [OPTIONS] follow PREFIX DIR        follows; DIR/status every 100 ms,
//                                                 DIR/list on each DIR/dump-request
//   etcd_probe [OPTIONS] sync PREFIX PAGE         the first read only, as the daemon will
//                                                 hold it: prints seconds, entries, bytes/entry
// OPTIONS: --endpoints=URL[,URL...] --cacert=F --cert=F --key=F --user=U --password-file=F
// It prints the last revision it wrote (fill, churn, put).
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "EtcdBatches.h"
#include "EtcdClient.h"
#include "EtcdEntry.h"
#include "EtcdFollower.h"
#include "EtcdTestOps.h"

using namespace lorv;

namespace {

std::atomic<bool> quit{false};

std::string addr(long i) {
  char b[18];
  snprintf(b, sizeof b, "02:%02lX:%02lX:%02lX:%02lX:%02lX", (i >> 32) & 0xff, (i >> 24) & 0xff,
           (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return b;
}


// Retries op until it succeeds: unreachable members and lost leaders are
// what the scripts inflict on purpose.
template <class F>
int64_t retried(EtcdClient& c, F op) {
  for (;;) {
    try {
      return op();
    } catch (const EtcdUnavailable& e) {
      fprintf(stderr, "etcd_probe: %s; retrying\n", e.what());
      c.waitBackoff();
    }
  }
}

class ListModel : public EtcdSink {
 public:
  void replaceAll(std::vector<HwAddr> entries, int64_t rev) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_list.clear();
    for (const HwAddr& hw : entries) m_list[hw.ascii()] = hw.getTag();
    m_revision = rev;
  }
  void apply(const std::vector<EtcdChange>& changes, int64_t rev) override {
    std::lock_guard<std::mutex> l(m_mutex);
    for (const EtcdChange& c : changes) {
      if (c.removed) m_list.erase(c.entry.ascii());
      else m_list[c.entry.ascii()] = c.entry.getTag();
    }
    m_revision = rev;
  }
  void rejected(const std::string& key, const std::string& why) override {
    fprintf(stderr, "etcd_probe: rejected %s: %s\n", key.c_str(), why.c_str());
  }
  void dump(const std::string& path) {
    std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp);
      std::lock_guard<std::mutex> l(m_mutex);
      for (auto& e : m_list) out << e.first << '\t' << e.second << '\n';
    }
    rename(tmp.c_str(), path.c_str());
  }
  std::mutex m_mutex;
  std::map<std::string, std::string> m_list;
  int64_t m_revision = 0;
};

void writeStatus(const std::string& path, const EtcdFollowerCounters& c) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << "revision " << c.appliedRevision << "\nconnected " << c.connected << "\nevents "
        << c.eventsApplied << "\nresyncs " << c.resyncs << "\nrejected " << c.rejectedKeys
        << "\nsince " << c.secondsSinceContact << "\n";
  }
  rename(tmp.c_str(), path.c_str());
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  return -1;
}

// Holds the first replacement the way the daemon's list will receive it,
// and says when it came.
class FirstSync : public EtcdSink {
 public:
  void replaceAll(std::vector<HwAddr> e, int64_t) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_entries = std::move(e);
    m_done = true;
    m_cv.notify_all();
  }
  void apply(const std::vector<EtcdChange>&, int64_t) override {}
  void rejected(const std::string&, const std::string&) override { ++m_rejected; }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<HwAddr> m_entries;
  bool m_done = false;
  std::atomic<long> m_rejected{0};
};

int usage() {
  fprintf(stderr, "usage: etcd_probe [OPTIONS] fill|churn PREFIX N | put KEY VALUE | follow PREFIX DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  EtcdConfig cfg;
  cfg.backoffMax = std::chrono::milliseconds(1000);
  cfg.watchIdleTimeout = std::chrono::seconds(5);  // the scripts' members notify every second
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) { return a.substr(strlen(name)); };
    if (a.rfind("--endpoints=", 0) == 0) {
      std::stringstream ss(value("--endpoints="));
      for (std::string e; std::getline(ss, e, ',');) cfg.endpoints.push_back(e);
    } else if (a.rfind("--cacert=", 0) == 0) cfg.caFile = value("--cacert=");
    else if (a.rfind("--cert=", 0) == 0) cfg.certFile = value("--cert=");
    else if (a.rfind("--key=", 0) == 0) cfg.keyFile = value("--key=");
    else if (a.rfind("--user=", 0) == 0) cfg.user = value("--user=");
    else if (a.rfind("--password-file=", 0) == 0) cfg.passwordFile = value("--password-file=");
    else return usage();
  }
  if (argc - i != 3) return usage();
  std::string cmd = argv[i], arg1 = argv[i + 1], arg2 = argv[i + 2];
  signal(SIGTERM, [](int) { quit = true; });
  signal(SIGINT, [](int) { quit = true; });
  try {
    if (cmd == "fill" || cmd == "churn") {
      EtcdClient c(cfg);
      // N, or FIRST+N: churn over another range of addresses.
      long first = 0, n = 0;
      size_t plus = arg2.find('+');
      if (plus == std::string::npos) n = std::stol(arg2);
      else first = std::stol(arg2.substr(0, plus)), n = std::stol(arg2.substr(plus + 1));
      int64_t rev = 0;
      if (cmd == "fill") {
        std::vector<EtcdOp> ops;
        for (long k = 0; k < n; ++k) ops.push_back(put(arg1 + addr(k), "t" + std::to_string(k)));
        for (auto& batch : etcdBatches(std::move(ops)))
          rev = retried(c, [&] { return c.txn(batch); });
      } else {
        // Puts new addresses and deletes every third one it put before.
        for (long k = first; k < first + n; ++k) {
          EtcdOp op = put(arg1 + addr(0x100000000L + k), "c" + std::to_string(k));
          if (k % 3 == 2) {
            op.isDelete = true;
            op.key = arg1 + addr(0x100000000L + k - 2);
          }
          rev = retried(c, [&] { return c.txn({op}); });
        }
      }
      printf("%lld\n", static_cast<long long>(rev));
      return 0;
    }
    if (cmd == "put") {
      EtcdClient c(cfg);
      try {
        printf("%lld\n", static_cast<long long>(c.txn({put(arg1, arg2)})));
      } catch (const EtcdRequestError& e) {
        fprintf(stderr, "etcd_probe: %s\n", e.what());
        return e.error.code == kEtcdPermissionDenied ? 3 : 1;
      }
      return 0;
    }
    if (cmd == "sync") {
      long before = statusKiB("VmRSS:");
      auto t0 = std::chrono::steady_clock::now();
      FirstSync sink;
      EtcdFollower f(cfg, arg1, sink, 0, std::stol(arg2));
      f.start();
      {
        std::unique_lock<std::mutex> l(sink.m_mutex);
        sink.m_cv.wait(l, [&] { return sink.m_done; });
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      f.stop();
      long peak = statusKiB("VmHWM:");
      size_t n = sink.m_entries.size();
      printf("seconds %.3f entries %zu rejected %ld peak_kib_over_start %ld bytes_per_entry_at_peak %.1f entry_size %zu\n",
             secs, n, sink.m_rejected.load(), peak - before,
             n ? (peak - before) * 1024.0 / static_cast<double>(n) : 0.0, sizeof(HwAddr));
      return 0;
    }
    if (cmd == "follow") {
      ListModel model;
      EtcdFollower f(cfg, arg1, model);
      f.start();
      std::string request = arg2 + "/dump-request";
      while (!quit) {
        writeStatus(arg2 + "/status", f.counters());
        if (access(request.c_str(), F_OK) == 0) {
          unlink(request.c_str());
          model.dump(arg2 + "/list");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      f.stop();
      return 0;
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "etcd_probe: %s\n", e.what());
    return 1;
  }
  return usage();
}

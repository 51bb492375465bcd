// The load of the etcd propagation benchmark, run in a client namespace of
// the cluster (it uses lorv's etcd client: it is the load, not what is
// measured):
//   propagation_driver --endpoints=URLS setup PREFIX CHANGES FILL
//       lists FILL filler addresses, the sentinel and what CHANGES changes
//       need before them (propagation_schedule.h); prints the revision.
//   propagation_driver --endpoints=URLS drive PREFIX CHANGES RATE START_NS CONNS OUT
//       makes change i at START_NS + i / RATE (CLOCK_MONOTONIC), over CONNS
//       connections at once so that one slow request does not hold up the
//       schedule, and writes "i planned_ns sent_ns acked_ns revision key" per
//       change to OUT, acked_ns being when etcd's response arrived.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "EtcdBatches.h"
#include "EtcdClient.h"
#include "propagation_schedule.h"

using namespace lorv;

namespace {

EtcdOp put(const std::string& key, const std::string& value) {
  EtcdOp o;
  o.key = key;
  o.value = value;
  return o;
}

// A failed request is made again: the figure is about changes that etcd
// acknowledged, and a retried one is acknowledged late, which counts.
int64_t retried(EtcdClient& c, const std::vector<EtcdOp>& ops) {
  for (;;) {
    try {
      return c.txn(ops);
    } catch (const EtcdUnavailable& e) {
      fprintf(stderr, "propagation_driver: %s; retrying\n", e.what());
      c.waitBackoff();
    }
  }
}

struct Result {
  int64_t planned = 0, sent = 0, acked = 0, revision = 0;
};

int usage() {
  fprintf(stderr,
          "usage: propagation_driver --endpoints=URLS setup PREFIX CHANGES FILL\n"
          "       propagation_driver --endpoints=URLS drive PREFIX CHANGES RATE START_NS CONNS OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || strncmp(argv[1], "--endpoints=", 12) != 0) return usage();
  EtcdConfig cfg;
  std::stringstream ss(argv[1] + 12);
  for (std::string e; std::getline(ss, e, ',');) cfg.endpoints.push_back(e);
  cfg.backoffMax = std::chrono::milliseconds(500);
  const std::string cmd = argv[2];
  try {
    if (cmd == "setup" && argc == 6) {
      const std::string prefix = argv[3];
      const long changes = std::stol(argv[4]), fill = std::stol(argv[5]);
      if (changes > propagation::kMaxChanges) return usage();
      std::vector<EtcdOp> ops;
      for (long k = 0; k < fill; ++k) {
        const unsigned char a[6] = {0x06, static_cast<unsigned char>(k >> 32), static_cast<unsigned char>(k >> 24),
                                    static_cast<unsigned char>(k >> 16), static_cast<unsigned char>(k >> 8),
                                    static_cast<unsigned char>(k)};
        ops.push_back(put(prefix + propagation::hex(a, 6), "f" + std::to_string(k)));
      }
      for (long i = 0; i < changes; ++i)
        for (auto& e : propagation::change(i).initial) ops.push_back(put(prefix + e.first, e.second));
      ops.push_back(put(prefix + propagation::kSentinelText, propagation::kSentinelTag));
      EtcdClient c(cfg);
      int64_t rev = 0;
      for (auto& batch : etcdBatches(std::move(ops))) rev = retried(c, batch);
      printf("%lld\n", static_cast<long long>(rev));
      return 0;
    }
    if (cmd == "drive" && argc == 9) {
      const std::string prefix = argv[3];
      const long changes = std::stol(argv[4]);
      const double rate = std::stod(argv[5]);
      const int64_t start = std::stoll(argv[6]);
      const int conns = std::stoi(argv[7]);
      if (changes <= 0 || changes > propagation::kMaxChanges || rate <= 0 || conns <= 0) return usage();
      std::vector<Result> results(changes);
      std::atomic<long> next{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < conns; ++t) {
        // Each connection starts at another member, as many clients spread.
        EtcdConfig mine = cfg;
        std::rotate(mine.endpoints.begin(), mine.endpoints.begin() + t % mine.endpoints.size(), mine.endpoints.end());
        auto client = std::make_shared<EtcdClient>(mine);
        threads.emplace_back([&, client] {
          for (long i; (i = next++) < changes;) {
            const propagation::Change ch = propagation::change(i);
            EtcdOp op;
            op.key = prefix + ch.key;
            op.isDelete = ch.isDelete;
            op.value = ch.value;
            Result& r = results[i];
            r.planned = start + propagation::plannedNs(i, rate);
            propagation::sleepUntil(r.planned);
            r.sent = propagation::monoNs();
            r.revision = retried(*client, {op});
            r.acked = propagation::monoNs();
          }
        });
      }
      for (auto& t : threads) t.join();
      FILE* out = fopen(argv[8], "w");
      if (out == nullptr) {
        perror(argv[8]);
        return 1;
      }
      for (long i = 0; i < changes; ++i)
        fprintf(out, "%ld %lld %lld %lld %lld %s%s\n", i, static_cast<long long>(results[i].planned),
                static_cast<long long>(results[i].sent), static_cast<long long>(results[i].acked),
                static_cast<long long>(results[i].revision), prefix.c_str(), propagation::change(i).key.c_str());
      if (fclose(out) != 0) {
        perror(argv[8]);
        return 1;
      }
      return 0;
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "propagation_driver: %s\n", e.what());
    return 1;
  }
  return usage();
}

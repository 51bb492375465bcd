// Test support: an EtcdSink that keeps the list as a map of address text to
// tag, for the follower's tests to compare with what etcd holds, and lets a
// test wait for a revision. Every member is guarded by m.
#ifndef LORV_TESTS_MODELSINK_H
#define LORV_TESTS_MODELSINK_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EtcdSink.h"

using Content = std::map<std::string, std::string>;  // address text -> tag

class ModelSink : public lorv::EtcdSink {
 public:
  void replaceAll(std::vector<HwAddr> entries, int64_t rev) override {
    std::lock_guard<std::mutex> l(m);
    list.clear();
    for (const HwAddr& hw : entries) EXPECT_TRUE(list.emplace(hw.ascii(), hw.getTag()).second) << hw.ascii();
    EXPECT_GE(rev, revision);  // a read again may find nothing new
    revision = rev;
    ++replaces;
    cv.notify_all();
  }
  void apply(const std::vector<lorv::EtcdChange>& changes, int64_t rev) override {
    std::lock_guard<std::mutex> l(m);
    EXPECT_GT(rev, revision) << "revisions out of order";
    for (const lorv::EtcdChange& c : changes) {
      if (c.removed) list.erase(c.entry.ascii());
      else list[c.entry.ascii()] = c.entry.getTag();
    }
    revision = rev;
    cv.notify_all();
  }
  void rejected(const std::string& key, const std::string&) override {
    std::lock_guard<std::mutex> l(m);
    rejectedKeys.insert(key);
  }
  // Waits until the model holds revision rev (30 s at most); returns the list.
  Content at(int64_t rev) {
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return revision >= rev; }))
        << "model at " << revision << ", waiting for " << rev;
    return list;
  }
  std::mutex m;
  std::condition_variable cv;
  Content list;
  int64_t revision = 0;
  int replaces = 0;
  std::set<std::string> rejectedKeys;
};

#endif  // LORV_TESTS_MODELSINK_H

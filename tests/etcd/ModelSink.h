// Test support: an EtcdSink that keeps the list as a map of address text to
// tag, for the follower's tests to compare with what etcd holds, and lets a
// test wait for a revision. Every member is guarded by m_mutex.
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
    std::lock_guard<std::mutex> l(m_mutex);
    m_list.clear();
    for (const HwAddr& hw : entries) EXPECT_TRUE(m_list.emplace(hw.ascii(), hw.getTag()).second) << hw.ascii();
    EXPECT_GE(rev, m_revision);  // a read again may find nothing new
    m_revision = rev;
    ++m_replaces;
    m_cv.notify_all();
  }
  void apply(const std::vector<lorv::EtcdChange>& changes, int64_t rev) override {
    std::lock_guard<std::mutex> l(m_mutex);
    EXPECT_GT(rev, m_revision) << "revisions out of order";
    for (const lorv::EtcdChange& c : changes) {
      if (c.removed) m_list.erase(c.entry.ascii());
      else m_list[c.entry.ascii()] = c.entry.getTag();
    }
    m_revision = rev;
    m_cv.notify_all();
  }
  void rejected(const std::string& key, const std::string&) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_rejectedKeys.insert(key);
  }
  // Waits until the model holds revision rev (30 s at most); returns the list.
  Content at(int64_t rev) {
    std::unique_lock<std::mutex> l(m_mutex);
    EXPECT_TRUE(m_cv.wait_for(l, std::chrono::seconds(30), [&] { return m_revision >= rev; }))
        << "model at " << m_revision << ", waiting for " << rev;
    return m_list;
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  Content m_list;
  int64_t m_revision = 0;
  int m_replaces = 0;
  std::set<std::string> m_rejectedKeys;
};

#endif  // LORV_TESTS_MODELSINK_H

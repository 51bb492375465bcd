// Thread and the catch that ends every thread body: whatever escapes a body
// (memory or threads running out, a library's exception, anything thrown)
// ends that thread alone, with one line naming its part and the error, and
// the owner reaps it as after an ordinary end.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Thread.h"

namespace {

TEST(ThreadTest, WhatEscapesABodyEndsItWithOneLineNamingThePart) {
  struct Case {
    std::function<void()> body;
    std::string line;  // the end of the logged line; empty: none
  };
  const std::vector<Case> cases = {
      {[] {}, ""},
      {[] { throw std::bad_alloc(); }, "lorv-test part failed: std::bad_alloc\n"},
      {[] { throw std::runtime_error("no more threads"); }, "lorv-test part failed: no more threads\n"},
      {[] { throw 7; }, "lorv-test part failed: an exception of unknown type\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::atomic<bool> reaped{false};
    ::testing::internal::CaptureStderr();
    {
      Thread t("lorv-test part");
      ASSERT_TRUE(t.start(c.body, 0, [&reaped] { reaped = true; }));
      t.join();
      EXPECT_TRUE(t.finished());
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reaped) << "the owner was not told the thread ended";
    if (c.line.empty()) {
      EXPECT_EQ(log, "");
    } else {
      ASSERT_GE(log.size(), c.line.size()) << log;
      EXPECT_EQ(log.substr(log.size() - c.line.size()), c.line) << log;
      EXPECT_EQ(log.find('\n'), log.size() - 1) << "more than one line: " << log;
    }
  }
}

}  // namespace

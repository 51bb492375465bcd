#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Log.h"

namespace {

std::string formatLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = lorv::logFormat(format, ap);
  va_end(ap);
  return s;
}

// Everything logMessage/logDebug write to standard error while fn runs.
template <typename Fn>
std::string captureStderr(Fn fn) {
  // Text buffered earlier must reach the real standard error, not the capture.
  fflush(stderr);
  char path[] = "/tmp/lorv-log-test-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[8192];
  // Descriptor 2 was a duplicate of fd and shared its offset, which now stands after the written
  // text; without the rewind the read would return nothing.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(LogTest, ForegroundLineHasDateProgramPidAndMessage) {
  std::string line = formatLine("value %s and %d", "abc", 42);
  std::regex shape(R"(^[A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} lorv\[(\d+)\]: value abc and 42$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
  EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST(LogTest, LongMessagesAreCutAt4095Characters) {
  std::string big(5000, 'x');
  std::string out = captureStderr([&] { logMessage("%s", big.c_str()); });
  ASSERT_EQ(out.size(), 4096u);  // 4095 characters and the newline
  EXPECT_EQ(out.back(), '\n');
  // The date prefix takes 16 characters: "Jan 01 " is 7, "00:00:00 " is 9.
  EXPECT_EQ(out.find("lorv["), 16u);
}

TEST(LogTest, FormatsLongerThanTheOldTemplateAreNotCut) {
  std::string format(300, 'f');
  format += " %s";
  std::string line = formatLine(format.c_str(), "tail");
  EXPECT_NE(line.find(std::string(300, 'f') + " tail"), std::string::npos);
}

TEST(LogTest, DebugLinesFollowTheSwitch) {
  setDebugMode(false);
  EXPECT_EQ(captureStderr([] { logDebug("hidden %d", 1); }), "");
  setDebugMode(true);
  EXPECT_TRUE(debugMode());
  EXPECT_NE(captureStderr([] { logDebug("shown %d", 2); }).find("shown 2\n"), std::string::npos);
  setDebugMode(false);
  EXPECT_EQ(captureStderr([] { logDebug("hidden %d", 3); }), "");
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::string out = captureStderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        std::string body(200, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) logMessage("%s", body.c_str());
      });
    for (auto& th : threads) th.join();
  });
  size_t lines = 0, pos = 0;
  // Each alternative allows one letter only, so a line mixing two threads' bodies fails, as does a
  // shortened one.
  std::regex whole(R"(^.* lorv\[\d+\]: (a{200}|b{200}|c{200}|d{200})$)");
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // Stops at an unfinished last line; npos + 1 would wrap to 0 and restart the scan.
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(std::regex_match(out.substr(pos, nl - pos), whole));
    ++lines;
    pos = nl + 1;
  }
  // 4 threads times 200 messages.
  EXPECT_EQ(lines, 800u);
}

TEST(LogTest, JournalStreamNamesStandardErrorExactly) {
  struct Case {
    const char* value;
    bool matches;
  };
  // Standard error is device 2049, inode 131.
  const std::vector<Case> cases = {
      {"2049:131", true},   {"2049:1310", false}, {"2049:13", false},  {"131:2049", false},
      {"2049:131 ", false}, {"2049:131x", false}, {"2049", false},     {":131", false},
      {"", false},          {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lorv::journalStreamMatches(c.value, 2049, 131), c.matches) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogTest, UnderTheJournalLinesCarryTheirPriorityAndNoStamp) {
  lorv::setLogToJournal(true);
  setDebugMode(true);
  const std::string out = captureStderr([] {
    logMessage("an error %d", 1);
    logInfo("routine %s", "work");
    logDebug("detail %d", 3);
  });
  const std::string big(5000, 'x');
  const std::string cut = captureStderr([&] { logMessage("%s", big.c_str()); });
  setDebugMode(false);
  lorv::setLogToJournal(false);
  EXPECT_EQ(out, "<3>an error 1\n<6>routine work\n<7>detail 3\n");
  EXPECT_EQ(cut, "<3>" + std::string(4095, 'x') + "\n");
  // Back in the foreground: every priority in the one dated form.
  const std::string plain = captureStderr([] { logInfo("routine %s", "work"); });
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(^[A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} lorv\[\d+\]: routine work\n$)")))
      << plain;
}

TEST(LogTest, StandardErrorIsTheJournalOnlyWhenTheStreamIsIt) {
  char path[] = "/tmp/lorv-log-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const int saved = dup(2);
  dup2(fd, 2);
  setenv("JOURNAL_STREAM", mine.c_str(), 1);
  const bool withMine = lorv::stderrIsJournal();
  setenv("JOURNAL_STREAM", other.c_str(), 1);
  const bool withOther = lorv::stderrIsJournal();
  unsetenv("JOURNAL_STREAM");
  const bool unset = lorv::stderrIsJournal();
  dup2(saved, 2);
  close(saved);
  close(fd);
  unlink(path);
  EXPECT_TRUE(withMine);
  EXPECT_FALSE(withOther);
  EXPECT_FALSE(unset);
}

}  // namespace

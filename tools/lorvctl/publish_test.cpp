// lorvctl publish against a real etcd member: the counts it prints, a
// rejected line that publishes nothing, a large file cut into several
// transactions, and the prefix equal to the file afterwards as etcdctl
// shows it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "Commands.h"
#include "EtcdLock.h"
#include "EtcdTestServer.h"
#include "Publish.h"

using namespace lorvctl;

namespace {

class Publish : public ::testing::Test {
 protected:
  Publish() {
    char tmpl[] = "/tmp/lorv-publish-XXXXXX";
    m_dir = mkdtemp(tmpl);
  }
  ~Publish() override { system(("rm -rf '" + m_dir + "'").c_str()); }

  // Runs publish of text as a file; returns the exit status.
  int publish(const std::string& text, std::vector<std::string> extra = {}) {
    const std::string file = m_dir + "/list";
    std::ofstream(file) << text;
    std::vector<std::string> words{"publish", "--etcd=" + m_server.endpoint()};
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back(file);
    m_out.str("");
    m_err.str("");
    return runPublish(words, m_out, m_err);
  }

  // etcdctl's view of the prefix, key -> value.
  std::map<std::string, std::string> content(const std::string& prefix = "/lorv/allow/") {
    std::string text = m_server.ctl("get --prefix " + prefix);
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    for (std::string k, v; std::getline(in, k) && std::getline(in, v);) m[k] = v;
    return m;
  }

  int64_t revision() {
    std::string t = m_server.ctl("get / -w fields");
    size_t at = t.find("\"Revision\" : ");
    return std::stoll(t.substr(at + 13));
  }

  EtcdTestServer m_server;
  std::string m_dir;
  std::ostringstream m_out, m_err;
};

TEST_F(Publish, AddsChangesAndRemovesUntilThePrefixIsTheFile) {
  m_server.ctl("put /lorv/allow/00:1A:2B:3C:4D:5E old");
  m_server.ctl("put /lorv/allow/00:1A:2B:3C:4D:5F same");
  m_server.ctl("put /lorv/allow/02:00:00:00:00:09 gone");
  m_server.ctl("put /lorv/allow/not-an-entry junk");
  m_server.ctl("put /lorv/allowed x");  // past the prefix: untouched
  ASSERT_EQ(publish("# gates of site 1\n"
                    "00:1a:2b:3c:4d:5e boot1\n"
                    "00:1A:2B:3C:4D:5F same\n"
                    "\n"
                    "00:1a:2b new\n"
                    "01:02:03:04:05:06\n"),
            EXIT_OK)
      << m_err.str();
  EXPECT_EQ(m_out.str(),
            "published 4 entries from " + m_dir + "/list to /lorv/allow/: 2 added, 1 changed, 2 removed\n");
  std::map<std::string, std::string> want{{"/lorv/allow/00:1A:2B", "new"},
                                          {"/lorv/allow/00:1A:2B:3C:4D:5E", "boot1"},
                                          {"/lorv/allow/00:1A:2B:3C:4D:5F", "same"},
                                          {"/lorv/allow/01:02:03:04:05:06", ""}};
  EXPECT_EQ(content(), want);
  EXPECT_EQ(m_server.ctl("get /lorv/allowed --print-value-only"), "x\n");

  // The same file again changes nothing: no revision is spent.
  int64_t before = revision();
  ASSERT_EQ(publish("00:1a:2b:3c:4d:5e boot1\n00:1A:2B:3C:4D:5F same\n00:1a:2b new\n01:02:03:04:05:06\n"), EXIT_OK);
  EXPECT_EQ(m_out.str(),
            "published 4 entries from " + m_dir + "/list to /lorv/allow/: 0 added, 0 changed, 0 removed\n");
  EXPECT_EQ(revision(), before);

  // Another prefix holds its own list.
  ASSERT_EQ(publish("00:1a:2b:3c:4d:5e site2\n", {"--etcd-prefix=/site2/"}), EXIT_OK) << m_err.str();
  EXPECT_EQ(content("/site2/"), (std::map<std::string, std::string>{{"/site2/00:1A:2B:3C:4D:5E", "site2"}}));
  EXPECT_EQ(content(), want);
}

TEST_F(Publish, AFileWithARejectedLinePublishesNothing) {
  m_server.ctl("put /lorv/allow/00:1A:2B:3C:4D:5E boot1");
  const std::map<std::string, std::string> before = content();
  const int64_t rev = revision();
  struct Case {
    std::string text;
    int status;
    std::string says;
  } cases[] = {
      {"02:00:00:00:00:01 a\n00:1g:2b:3c:4d:5e b\n", EXIT_REFUSED, ":2: "},
      {"02:00:00:00:00:01 a\n02:00:00:00:00:02 two words\n", EXIT_REFUSED, ":2: "},
      {"02:00:00:00:00:01 " + std::string(32, 't') + "\n", EXIT_REFUSED, ":1: "},
      // A trailing colon would publish a prefix.
      {"02:00:00:00:00:01 a\n02:00:00:00:00: b\n", EXIT_REFUSED, ":2: format of ascii hardware address invalid\n"},
      {"02:\n02:00:00:00:00:01 a\n", EXIT_REFUSED, ":1: format of ascii hardware address invalid\n"},
      {"02:00:00:00:00:01 a\n\x01\x02\x03\n", EXIT_TROUBLE, "is not an allow-list file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publish(c.text), c.status) << c.text;
    EXPECT_NE(m_err.str().find(c.says), std::string::npos) << m_err.str();
    EXPECT_NE(m_err.str().find("nothing was published"), std::string::npos) << m_err.str();
    EXPECT_EQ(m_out.str(), "");
  }
  EXPECT_EQ(content(), before);
  EXPECT_EQ(revision(), rev);
}

TEST_F(Publish, ALargeFileGoesInSeveralTransactions) {
  std::string text;
  std::map<std::string, std::string> want;
  char addr[18];
  for (int i = 0; i < 10000; ++i) {
    snprintf(addr, sizeof addr, "02:00:00:00:%02X:%02X", i >> 8, i & 0xff);
    text += std::string(addr) + " t" + std::to_string(i % 7) + "\n";
    want[std::string("/lorv/allow/") + addr] = "t" + std::to_string(i % 7);
  }
  const int64_t before = revision();
  ASSERT_EQ(publish(text), EXIT_OK) << m_err.str();
  EXPECT_EQ(m_out.str(),
            "published 10000 entries from " + m_dir + "/list to /lorv/allow/: 10000 added, 0 changed, 0 removed\n");
  EXPECT_EQ(content(), want);
  // Each transaction is one revision: at most 128 operations each.
  EXPECT_GE(revision() - before, (10000 + 127) / 128);

  // Half of them leave, a tenth change.
  text.clear();
  want.clear();
  for (int i = 0; i < 5000; ++i) {
    snprintf(addr, sizeof addr, "02:00:00:00:%02X:%02X", i >> 8, i & 0xff);
    std::string tag = i % 10 == 0 ? "changed" : "t" + std::to_string(i % 7);
    text += std::string(addr) + " " + tag + "\n";
    want[std::string("/lorv/allow/") + addr] = tag;
  }
  ASSERT_EQ(publish(text), EXIT_OK) << m_err.str();
  EXPECT_EQ(m_out.str(),
            "published 5000 entries from " + m_dir + "/list to /lorv/allow/: 0 added, 500 changed, 5000 removed\n");
  EXPECT_EQ(content(), want);
}

// One publisher at a time: a holder of the prefix's lock keeps the others
// out, with nothing written; one that dies (its lease runs out) frees it.
TEST_F(Publish, AnotherHolderOfTheLockKeepsAPublishOut) {
  m_server.ctl("put /lorv/allow/00:1A:2B:3C:4D:5E boot1");
  const std::map<std::string, std::string> before = content();
  const std::string refused =
      "lorvctl: another publish to /lorv/allow/ is under way; nothing was published; publish again once it is done\n";
  {
    lorv::EtcdConfig config;
    config.endpoints = {m_server.endpoint()};
    lorv::EtcdClient client(config);
    lorv::EtcdLock other(client, publishLockName("/lorv/allow/"), 10);
    ASSERT_TRUE(other.tryAcquire());
    EXPECT_EQ(publish("02:00:00:00:00:01 a\n"), EXIT_REFUSED);
    EXPECT_EQ(m_err.str(), refused);
    EXPECT_EQ(m_out.str(), "");
    EXPECT_EQ(content(), before);
    // A file that changes nothing needs no lock.
    EXPECT_EQ(publish("00:1A:2B:3C:4D:5E boot1\n"), EXIT_OK) << m_err.str();
    // Another prefix has a lock of its own.
    EXPECT_EQ(publish("02:00:00:00:00:01 a\n", {"--etcd-prefix=/site2/"}), EXIT_OK) << m_err.str();
  }
  // The holder ended: its lease went with it.
  ASSERT_EQ(publish("02:00:00:00:00:01 a\n"), EXIT_OK) << m_err.str();
  EXPECT_EQ(content(), (std::map<std::string, std::string>{{"/lorv/allow/02:00:00:00:00:01", "a"}}));

  // A holder that died: its key stays until its lease of 2 s runs out.
  std::string grant = m_server.ctl("lease grant 2");  // "lease 694d... granted with TTL(2s)"
  std::string lease = grant.substr(6, grant.find(' ', 6) - 6);
  m_server.ctl("put --lease=" + lease + " /lorv/allow.lock/" + lease + " ''");
  EXPECT_EQ(publish("02:00:00:00:00:02 b\n"), EXIT_REFUSED);
  EXPECT_EQ(m_err.str(), refused);
  int status = EXIT_REFUSED;
  for (int i = 0; i < 100 && status == EXIT_REFUSED; ++i) {
    usleep(100000);
    status = publish("02:00:00:00:00:02 b\n");
  }
  ASSERT_EQ(status, EXIT_OK) << m_err.str();
  EXPECT_EQ(content(), (std::map<std::string, std::string>{{"/lorv/allow/02:00:00:00:00:02", "b"}}));
}

TEST(PublishLockName, NeverUnderThePrefix) {
  struct Case {
    std::string prefix, lock;
  } cases[] = {
      {"/lorv/allow/", "/lorv/allow.lock"},
      {"/site2/", "/site2.lock"},
      {"/lorv/allow", "/lorv/allox.lock"},
      {"a//", "a/.lock"},
      {"/", ".lock"},
  };
  for (const Case& c : cases) {
    const std::string name = publishLockName(c.prefix);
    EXPECT_EQ(name, c.lock) << c.prefix;
    EXPECT_NE((name + "/").compare(0, c.prefix.size(), c.prefix), 0) << c.prefix;
  }
}

// These cases call the parser directly and need no server, hence a plain TEST without the fixture.
TEST(PublishArgs, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string says;
  } cases[] = {
      {{"publish", "f"}, "publish needs --etcd=URL[,URL...]"},
      {{"publish", "--etcd=127.0.0.1:2379", "f"}, "neither http:// nor https://"},
      {{"publish", "--etcd=http://127.0.0.1:1"}, "exactly one FILE"},
      {{"publish", "--etcd=http://127.0.0.1:1", "--etcd-user=gate", "f"}, "--etcd-password-file"},
      {{"publish", "--etcd=http://127.0.0.1:1", "--etcd-cert=c", "f"}, "go together"},
      {{"publish", "--etcd=http://127.0.0.1:1", "--etcd-password=x", "f"}, "unknown publish option"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that neither options nor a message left by an earlier row can
    // satisfy this one.
    PublishArgs a;
    std::string why;
    EXPECT_FALSE(parsePublishArgs(c.words, a, why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  PublishArgs a;
  std::string why;
  ASSERT_TRUE(parsePublishArgs({"publish", "--etcd=https://a:2379,https://b:2379", "--etcd-cacert=ca",
                                "--etcd-cert=c", "--etcd-key=k", "--etcd-user=u", "--etcd-password-file=p", "-"},
                               a, why))
      << why;
  EXPECT_EQ(a.etcd.endpoints, (std::vector<std::string>{"https://a:2379", "https://b:2379"}));
  // No --etcd-prefix was given, so this is the default, the same one the fixture's content()
  // reads.
  EXPECT_EQ(a.prefix, "/lorv/allow/");
  EXPECT_EQ(a.file, "-");
}

}  // namespace

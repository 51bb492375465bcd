// The verdict batch without the kernel: the netlink messages it builds, read
// back with libmnl, how a full buffer splits a batch, and what a failing
// send leaves behind.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
}

#include "VerdictBatch.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// What each call of the send function carried; the next failures fail.
std::vector<Bytes> g_sends;
int g_failuresLeft = 0;
int g_calls = 0;

ssize_t recordingSend(int, const struct msghdr* msg, int) {
  ++g_calls;
  if (g_failuresLeft > 0) {
    --g_failuresLeft;
    errno = ENOMEM;
    return -1;
  }
  Bytes all;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    const unsigned char* p = static_cast<const unsigned char*>(msg->msg_iov[i].iov_base);
    all.insert(all.end(), p, p + msg->msg_iov[i].iov_len);
  }
  g_sends.push_back(all);
  return static_cast<ssize_t>(all.size());
}

struct Verdict {
  uint16_t queue;
  uint32_t id;
  uint32_t verdict;
  bool hasPayload;
  Bytes payload;
  bool operator==(const Verdict& o) const {
    return queue == o.queue && id == o.id && verdict == o.verdict && hasPayload == o.hasPayload &&
           payload == o.payload;
  }
};

// Reads one send back as the kernel would: a row of verdict messages.
std::vector<Verdict> parse(const Bytes& b) {
  std::vector<Verdict> out;
  const struct nlmsghdr* nlh = reinterpret_cast<const struct nlmsghdr*>(b.data());
  int left = static_cast<int>(b.size());
  while (mnl_nlmsg_ok(nlh, left)) {
    EXPECT_EQ(nlh->nlmsg_type, (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT);
    EXPECT_TRUE(nlh->nlmsg_flags & NLM_F_REQUEST);
    const struct nfgenmsg* g = static_cast<const struct nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
    Verdict v{ntohs(g->res_id), 0, 0, false, {}};
    const char* end = reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len;
    for (const struct nlattr* attr = static_cast<const struct nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(struct nfgenmsg)));
         mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
      if (mnl_attr_get_type(attr) == NFQA_VERDICT_HDR) {
        const struct nfqnl_msg_verdict_hdr* h =
            static_cast<const struct nfqnl_msg_verdict_hdr*>(mnl_attr_get_payload(attr));
        v.id = ntohl(h->id);
        v.verdict = ntohl(h->verdict);
      } else if (mnl_attr_get_type(attr) == NFQA_PAYLOAD) {
        const unsigned char* p = static_cast<const unsigned char*>(mnl_attr_get_payload(attr));
        v.hasPayload = true;
        v.payload.assign(p, p + mnl_attr_get_payload_len(attr));
      }
    }
    out.push_back(v);
    nlh = mnl_nlmsg_next(nlh, &left);
  }
  EXPECT_EQ(left, 0) << "bytes after the last message";
  return out;
}

class VerdictBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sends.clear();
    g_failuresLeft = 0;
    g_calls = 0;
  }
};

TEST_F(VerdictBatchTest, EachVerdictKeepsItsIdQueueAndPayloadInOneSend) {
  VerdictBatch batch(-1, 64 * 1024);
  batch.setSendFunction(&recordingSend);
  EXPECT_TRUE(batch.flush());
  EXPECT_EQ(g_calls, 0) << "nothing pending, nothing sent";

  const Bytes tagged = {0x45, 1, 2, 3, 4, 5, 6};  // odd length: the attribute is padded
  batch.add(7, 1001, true, tagged.data(), static_cast<uint32_t>(tagged.size()));
  batch.add(7, 1002, true, nullptr, 0);
  batch.add(65535, 0xFFFFFFFFu, false, nullptr, 0);
  batch.add(7, 1004, false, tagged.data(), 0);  // no bytes: none travel
  EXPECT_EQ(batch.pendingVerdicts(), 4u);
  ASSERT_TRUE(batch.flush());
  EXPECT_EQ(batch.pendingVerdicts(), 0u);
  ASSERT_EQ(g_sends.size(), 1u);
  std::vector<Verdict> expected = {
      {7, 1001, NF_ACCEPT, true, tagged},
      {7, 1002, NF_ACCEPT, false, {}},
      {65535, 0xFFFFFFFFu, NF_DROP, false, {}},
      {7, 1004, NF_DROP, false, {}},
  };
  EXPECT_TRUE(parse(g_sends[0]) == expected);
  size_t total = VerdictBatch::messageSize(7) + 3 * VerdictBatch::messageSize(0);
  EXPECT_EQ(g_sends[0].size(), total);
}

TEST_F(VerdictBatchTest, AFullBufferSendsWhatItHoldsFirstInOrder) {
  const Bytes packet(1000, 0xAB);
  // Room for two such verdicts, not three.
  VerdictBatch batch(-1, 2 * VerdictBatch::messageSize(1000) + 8);
  batch.setSendFunction(&recordingSend);
  for (uint32_t id = 1; id <= 5; ++id) batch.add(0, id, true, packet.data(), 1000);
  ASSERT_TRUE(batch.flush());
  ASSERT_EQ(g_sends.size(), 3u);
  std::vector<uint32_t> ids;
  std::vector<size_t> perSend;
  for (const Bytes& s : g_sends) {
    std::vector<Verdict> vs = parse(s);
    perSend.push_back(vs.size());
    for (const Verdict& v : vs) {
      ids.push_back(v.id);
      EXPECT_EQ(v.payload, packet);
    }
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(perSend, (std::vector<size_t>{2, 2, 1}));
}

TEST_F(VerdictBatchTest, FailedSendsAreRetriedThenCounted) {
  for (int failures = 0; failures <= VerdictBatch::kSendAttempts; ++failures) {
    SCOPED_TRACE(failures);
    SetUp();
    VerdictBatch batch(-1, 64 * 1024);
    batch.setSendFunction(&recordingSend);
    g_failuresLeft = failures;
    for (uint32_t id = 1; id <= 3; ++id) batch.add(1, id, true, nullptr, 0);
    ::testing::internal::CaptureStderr();
    bool sent = batch.flush();
    std::string log = ::testing::internal::GetCapturedStderr();
    bool gaveUp = failures == VerdictBatch::kSendAttempts;
    EXPECT_EQ(sent, !gaveUp);
    EXPECT_EQ(g_calls, gaveUp ? failures : failures + 1);
    EXPECT_EQ(batch.sendFailures(), static_cast<uint64_t>(failures));
    EXPECT_EQ(batch.verdictsNotSent(), gaveUp ? 3u : 0u);
    EXPECT_EQ(batch.pendingVerdicts(), 0u);
    EXPECT_EQ(g_sends.size(), gaveUp ? 0u : 1u);
    if (gaveUp)
      EXPECT_NE(log.find("PacketDispatcher::run : sendmsg(): Cannot allocate memory (3 verdicts not sent)"),
                std::string::npos)
          << log;
    else
      EXPECT_EQ(log, "");
    // The next batch starts empty and goes out whole.
    batch.add(1, 9, false, nullptr, 0);
    ASSERT_TRUE(batch.flush());
    ASSERT_FALSE(g_sends.empty());
    std::vector<Verdict> last = parse(g_sends.back());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].id, 9u);
  }
}

}  // namespace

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

#include "Counters.h"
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

// A verdict too large for one send (only a listener that supplies bytes
// larger than any IPv4 packet could ask for one) still gets its packet
// answered: dropped, without the bytes, and counted.
TEST_F(VerdictBatchTest, AVerdictTooLargeForASendBecomesADrop) {
  const Bytes huge(4000, 0x11), small = {0x45, 9};
  VerdictBatch batch(-1, 2000);
  batch.setSendFunction(&recordingSend);
  ::testing::internal::CaptureStderr();
  batch.add(3, 1, true, small.data(), 2);
  batch.add(3, 2, true, huge.data(), 4000);
  batch.add(3, 3, true, nullptr, 0);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(batch.flush());
  ASSERT_EQ(g_sends.size(), 1u);
  std::vector<Verdict> expected = {
      {3, 1, NF_ACCEPT, true, small}, {3, 2, NF_DROP, false, {}}, {3, 3, NF_ACCEPT, false, {}}};
  EXPECT_TRUE(parse(g_sends[0]) == expected);
  EXPECT_EQ(batch.verdictsLost(), 1u);
  EXPECT_NE(log.find("does not fit the batch, packet dropped"), std::string::npos) << log;
}

// The ids of every verdict sent so far, in the order the sends carried them.
std::vector<uint32_t> sentIds() {
  std::vector<uint32_t> ids;
  for (const Bytes& s : g_sends)
    for (const Verdict& v : parse(s)) ids.push_back(v.id);
  return ids;
}

std::vector<uint32_t> idsFrom(uint32_t first, uint32_t last) {
  std::vector<uint32_t> ids;
  for (uint32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// A send that fails every attempt keeps its verdicts; each later flush tries
// them once, and verdicts added meanwhile queue up behind them. Once sends
// work again every verdict goes out, in order and once, and the next batch
// starts empty.
TEST_F(VerdictBatchTest, FailedSendsAreKeptAndSentInOrderOnceSendsWork) {
  const int N = VerdictBatch::kSendAttempts;
  struct Case {
    int failures;
    int flushesUntilSent;  // flushes that return false before one succeeds
    const char* log;       // the line of the first failure, if any
  } cases[] = {
      {0, 0, nullptr},
      {N - 1, 0, nullptr},
      {N, 1, "PacketDispatcher::run : sendmsg(): Cannot allocate memory (3 verdicts not sent)"},
      {N + 1, 2, "PacketDispatcher::run : sendmsg(): Cannot allocate memory (3 verdicts not sent)"},
      {N + 4, 5, "PacketDispatcher::run : sendmsg(): Cannot allocate memory (3 verdicts not sent)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    SetUp();
    const uint64_t errorsBefore = lorv::counters.verdictErrors.load();
    VerdictBatch batch(-1, 64 * 1024);
    batch.setSendFunction(&recordingSend);
    g_failuresLeft = c.failures;
    uint32_t next = 1;
    for (; next <= 3; ++next) batch.add(1, next, true, nullptr, 0);
    ::testing::internal::CaptureStderr();
    int failedFlushes = 0;
    while (!batch.flush()) {
      ASSERT_LT(++failedFlushes, 100);
      EXPECT_TRUE(batch.hasDelayed());
      EXPECT_FALSE(batch.backlogFull());
      // Judged while the first ones wait: they go out behind them.
      batch.add(1, next, next % 2 == 0, nullptr, 0);
      ++next;
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    const uint32_t last = next - 1;
    EXPECT_EQ(failedFlushes, c.flushesUntilSent);
    EXPECT_EQ(g_calls, c.failures + 1);
    EXPECT_EQ(batch.sendFailures(), static_cast<uint64_t>(c.failures));
    EXPECT_EQ(sentIds(), idsFrom(1, last)) << "every verdict once, in order";
    EXPECT_EQ(batch.pendingVerdicts(), 0u);
    EXPECT_FALSE(batch.hasDelayed());
    // Each delayed verdict is counted once, however often it was tried; the
    // last one added went out at its first attempt.
    const uint64_t delayed = c.log ? last - 1 : 0;
    EXPECT_EQ(batch.verdictsDelayed(), delayed);
    EXPECT_EQ(lorv::counters.verdictErrors.load() - errorsBefore, delayed);
    EXPECT_EQ(batch.verdictsLost(), 0u);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_NE(log.find("PacketDispatcher::run : " + std::to_string(delayed) + " delayed verdicts sent"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
    // The next batch starts empty and goes out whole, at once.
    g_sends.clear();
    batch.add(1, 99, false, nullptr, 0);
    ASSERT_TRUE(batch.flush());
    EXPECT_EQ(sentIds(), std::vector<uint32_t>{99});
  }
}

// Kept verdicts that fill more than one send: several chunks, sent in order
// once the kernel takes them again, each in a send of its own size.
TEST_F(VerdictBatchTest, AKeptBacklogOfSeveralSendsGoesOutInOrder) {
  const Bytes packet(1000, 0xCD);
  VerdictBatch batch(-1, 2 * VerdictBatch::messageSize(1000) + 8);
  batch.setSendFunction(&recordingSend);
  g_failuresLeft = 1000;
  ::testing::internal::CaptureStderr();
  for (uint32_t id = 1; id <= 7; ++id) batch.add(0, id, true, packet.data(), 1000);
  EXPECT_FALSE(batch.flush());
  EXPECT_EQ(batch.pendingVerdicts(), 7u);
  g_failuresLeft = 0;
  EXPECT_TRUE(batch.flush());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sentIds(), idsFrom(1, 7));
  std::vector<size_t> perSend;
  for (const Bytes& s : g_sends) perSend.push_back(parse(s).size());
  EXPECT_EQ(perSend, (std::vector<size_t>{2, 2, 2, 1}));
  EXPECT_EQ(batch.verdictsDelayed(), 7u);
}

// What a failure that does not end may keep is bounded: by the count of
// verdicts a kernel queue can hold, and by bytes for large packets.
TEST_F(VerdictBatchTest, TheBacklogIsFullAtItsBounds) {
  g_failuresLeft = 1 << 30;
  ::testing::internal::CaptureStderr();
  {
    VerdictBatch batch(-1, 128 * 1024);
    batch.setSendFunction(&recordingSend);
    uint32_t id = 0;
    while (!batch.backlogFull()) {
      ASSERT_LT(id, VerdictBatch::kMaxPendingVerdicts);
      batch.add(0, id++, false, nullptr, 0);
      if (id % 64 == 0) batch.flush();
    }
    EXPECT_EQ(id, VerdictBatch::kMaxPendingVerdicts);
    EXPECT_EQ(batch.pendingVerdicts(), VerdictBatch::kMaxPendingVerdicts);
  }
  {
    const Bytes big(60000, 0xEE);
    VerdictBatch batch(-1, 128 * 1024);
    batch.setSendFunction(&recordingSend);
    size_t count = 0;
    while (!batch.backlogFull()) {
      ASSERT_LT(count, VerdictBatch::kMaxPendingBytes / 60000 + 1);
      batch.add(0, static_cast<uint32_t>(count++), true, big.data(), 60000);
      batch.flush();
    }
    // Two such verdicts share a send of 128 kB.
    EXPECT_GE(count * VerdictBatch::messageSize(60000), VerdictBatch::kMaxPendingBytes * 9 / 10);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_sends.empty());
}

}  // namespace

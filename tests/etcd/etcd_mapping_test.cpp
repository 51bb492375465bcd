// Keys and values against the entries they name, and the cutting of
// operations into transactions etcd accepts.
#include <gtest/gtest.h>

#include "EtcdBatches.h"
#include "EtcdEntry.h"

using namespace lorv;

namespace {
EtcdOp op(bool isDelete, std::string key, std::string value) {
  EtcdOp o;
  o.isDelete = isDelete;
  o.key = std::move(key);
  o.value = std::move(value);
  return o;
}
}  // namespace

TEST(EtcdMapping, KeysAndValues) {
  const std::string p = "/lorv/allow/";
  struct Case {
    std::string key, value;
    bool ok, keyOk;
    std::string ascii, tag;
  } cases[] = {
      {p + "00:1A:2B:3C:4D:5E", "boot1", true, true, "00:1A:2B:3C:4D:5E", "boot1"},
      {p + "00:1A:2B:3C:4D:5E", "", true, true, "00:1A:2B:3C:4D:5E", ""},
      {p + "00:1A", "rack7", true, true, "00:1A", "rack7"},
      {p + "0A", "", true, true, "0A", ""},
      {p + "AB:CD:EF:01:23:45", std::string(31, 't'), true, true, "AB:CD:EF:01:23:45", std::string(31, 't')},
      // The key must be the list's own text: one entry, one key.
      {p + "00:1a:2b:3c:4d:5e", "", false, false, "", ""},
      {p + "00:1A:", "", false, false, "", ""},
      {p + "0:1A", "", false, false, "", ""},
      {p + "00-1A-2B-3C-4D-5E", "", false, false, "", ""},
      {p + "00:1A:2B:3C:4D:5E:6F", "", false, false, "", ""},
      {p, "", false, false, "", ""},
      {"/other/00:1A", "", false, false, "", ""},
      {p + "00:1A ", "", false, false, "", ""},
      // A good key with a bad value names its entry but is refused.
      {p + "00:1A", std::string(32, 't'), false, true, "00:1A", ""},
      {p + "00:1A", "two words", false, true, "00:1A", ""},
      {p + "00:1A", "tab\there", false, true, "00:1A", ""},
      {p + "00:1A", std::string("nul\0", 4), false, true, "00:1A", ""},
      {p + "00:1A", "caf\xc3\xa9", false, true, "00:1A", ""},
  };
  for (const Case& c : cases) {
    EtcdEntry e = parseEtcdEntry(p, c.key, c.value);
    EXPECT_EQ(e.ok, c.ok) << c.key << " = " << c.value;
    EXPECT_EQ(e.keyOk, c.keyOk) << c.key << " = " << c.value;
    EXPECT_EQ(e.ok, e.why.empty()) << c.key;
    if (c.keyOk) {
      EXPECT_EQ(e.hw.ascii(), c.ascii) << c.key;
      EXPECT_EQ(etcdKeyOf(p, e.hw), c.key);
    }
    if (c.ok) {
      EXPECT_STREQ(e.hw.getTag(), c.tag.c_str()) << c.key;
    }
    EXPECT_EQ(parseEtcdKey(p, c.key).ok, c.keyOk) << c.key;
  }
}

TEST(EtcdMapping, BatchesKeepOrderAndLimits) {
  std::vector<EtcdOp> ops;
  for (int i = 0; i < 300; ++i) ops.push_back(op(i % 3 == 0, "/k/" + std::to_string(i), "v"));
  auto batches = etcdBatches(ops);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 128u);
  EXPECT_EQ(batches[1].size(), 128u);
  EXPECT_EQ(batches[2].size(), 44u);
  size_t i = 0;
  for (auto& b : batches)
    for (auto& o : b) {
      EXPECT_EQ(o.key, ops[i].key);
      EXPECT_EQ(o.isDelete, ops[i].isDelete);
      ++i;
    }

  // Large values: the byte limit cuts first, and every batch stays under it.
  std::vector<EtcdOp> big;
  for (int i = 0; i < 40; ++i) big.push_back(op(false, "/k/" + std::to_string(i), std::string(100 * 1024, 'x')));
  auto bigBatches = etcdBatches(big);
  // 15 of 100 KiB fit in 1.5 MiB with the request's framing, 16 do not.
  ASSERT_EQ(bigBatches.size(), 3u);
  EXPECT_EQ(bigBatches[0].size(), 15u);
  EXPECT_EQ(bigBatches[1].size(), 15u);
  EXPECT_EQ(bigBatches[2].size(), 10u);
  for (auto& b : bigBatches) {
    size_t bytes = 0;
    for (auto& o : b) bytes += etcdOpBytes(o);
    EXPECT_LE(bytes, kEtcdMaxRequestBytes);
  }

  EXPECT_TRUE(etcdBatches({}).empty());
  EXPECT_THROW(etcdBatches({op(false, "/k", std::string(kEtcdMaxRequestBytes, 'x'))}), std::invalid_argument);
}

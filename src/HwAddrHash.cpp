/*
 * Holds hardware addresses of one to six bytes, and a chained hash table that maps them to
 * integers. Addresses built from raw bytes or text are validated on construction, so all-zero and
 * all-ones values are refused with an exception. HwAddrHash takes its mutex in each operation on
 * the table and hands the work to HashType, which does no locking of its own. The table grows on
 * insertion to keep at least one bucket per entry until the largest listed size is reached, and it
 * never shrinks.
 */
#include "HwAddrHash.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace {

// The fuzz target for address text compares these messages word for word, so a changed wording has
// to be changed there too.
const char kInvalidChars[] = "ascii hardware address contains invalid characters";
const char kBadFormat[] = "format of ascii hardware address invalid";
const char kTooLong[] = "ascii hardware address too long";
const char kInvalid[] = "invalid hardware address";
const char kBroadcast[] = "broadcast hardware address not allowed";

// The bucket counts a table may have, ascending. Each roughly doubles the
// previous one, so growth costs amortised constant time per insertion.
const uint64_t kBucketCounts[] = {
    53ULL,        97ULL,         193ULL,        389ULL,        769ULL,        1543ULL,       3079ULL,
    6151ULL,      12289ULL,      24593ULL,      49157ULL,      98317ULL,      196613ULL,     393241ULL,
    786433ULL,    1572869ULL,    3145739ULL,    6291469ULL,    12582917ULL,   25165843ULL,   50331653ULL,
    100663319ULL, 201326611ULL,  402653189ULL,  805306457ULL,  1610612741ULL, 3221225473ULL, 4294967291ULL,
};
const size_t kNumBucketCounts = sizeof kBucketCounts / sizeof kBucketCounts[0];

// For 54 the result is 97. A request beyond the last entry gets that last entry, so the result can
// be smaller than x and callers must allow for it.
uint64_t smallestBucketCountAtLeast(uint64_t x) {
  for (size_t i = 0; i < kNumBucketCounts; ++i) {
    if (kBucketCounts[i] >= x) return kBucketCounts[i];
  }
  return kBucketCounts[kNumBucketCounts - 1];
}

// calloc rather than new[]: large blocks come straight from the kernel as
// zero pages, so empty buckets cost no resident memory until written. A
// failure is reported as std::bad_alloc like any other allocation.
HwAddrHash::HashType::Node** allocateBuckets(uint64_t n) {
  // The count is 64 bits wide while size_t may be narrower, so this must come before the cast
  // below, which could otherwise cut the count down to a smaller table than the caller indexes.
  if (n > SIZE_MAX / sizeof(HwAddrHash::HashType::Node*)) throw std::bad_alloc();
  void* p = calloc(static_cast<size_t>(n), sizeof(HwAddrHash::HashType::Node*));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<HwAddrHash::HashType::Node**>(p);
}

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 127 characters; longer output is cut, because vsnprintf returns the length
// it wanted rather than the length it wrote. A formatting error adds nothing.
void appendf(std::string& out, const char* format, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// ---------------------------------------------------------------- HwAddr

HwAddr::HwAddr() : bytes(), tag(), addrsize(6) {}

HwAddr::HwAddr(const unsigned char* buf, int len) : bytes(), tag(), addrsize(len) {
  // Anything longer would overrun the fixed byte array.
  if (len < 0 || len > static_cast<int>(sizeof bytes)) throw std::invalid_argument(kInvalid);
  cpyMem(buf);
  checkValidity();
}

// Reads pairs of digits, each followed by a colon or the end. "0a:1b" has length 5: the first pair
// moves pos to 2, the colon to 3, the second pair to 5, giving size 2. One trailing colon is
// accepted because pos then equals the length. In "0a:1" the last digit is left over and reported
// as too long, as is a seventh group.
HwAddr::HwAddr(const std::string& ascii) : bytes(), tag(), addrsize(0) {
  // The text counts up to its first NUL, as it would for a C string.
  const char* text = ascii.c_str();
  // Signed on purpose of the arithmetic below: an empty text gives last = -1, the loop stops at
  // once, and checkValidity rejects the size of 0.
  const long len = static_cast<long>(strlen(text));
  const long last = len - 1;
  long pos = 0;
  for (int group = 0; group < static_cast<int>(sizeof bytes); ++group) {
    bytes[group] = 0;
    // A lone character is never read as a group; it is left over below.
    if (!(pos < last)) break;
    ++addrsize;
    const unsigned char hi = hexval(text[pos]);
    const unsigned char lo = hexval(text[pos + 1]);
    if (hi > 15 || lo > 15) throw std::invalid_argument(kInvalidChars);
    bytes[group] = static_cast<unsigned char>(hi * 16 + lo);
    pos += 2;
    if (pos == len) continue;
    if (text[pos] != ':') throw std::invalid_argument(kBadFormat);
    ++pos;
  }
  if (pos < len) throw std::invalid_argument(kTooLong);
  checkValidity();
}

// Cuts a prefix and keeps the tag. Validity is not checked here, so the first two bytes of
// 00:00:01 can be taken without an exception.
HwAddr::HwAddr(const HwAddr& hw, int size) : bytes(), tag(), addrsize(size) {
  if (size > hw.addrsize) throw std::invalid_argument("Size must be <= original size.");
  if (addrsize > 0) cpyMem(hw.bytes);
  memcpy(tag, hw.tag, sizeof tag);
}

HwAddr& HwAddr::operator=(const HwAddr& obj) {
  if (this != &obj) {
    memcpy(bytes, obj.bytes, sizeof bytes);
    memcpy(tag, obj.tag, sizeof tag);
    addrsize = obj.addrsize;
  }
  // The check follows the copy, so if it throws, the target already holds the refused value.
  // Assigning from a default-constructed address, which is all zero, throws.
  checkValidity();
  return *this;
}

unsigned char HwAddr::operator[](int i) const {
  if (i < 0 || i >= static_cast<int>(sizeof bytes)) throw std::out_of_range("valid range for HwAddr: 0-5");
  return bytes[i];
}

std::string HwAddr::ascii() const {
  static const char kDigits[] = "0123456789ABCDEF";
  // Six groups need 6 * 2 digits and 5 colons, 17 characters in all. The buffer is not terminated,
  // hence the explicit length on return.
  char buf[3 * sizeof bytes];
  size_t n = 0;
  for (int i = 0; i < addrsize && i < static_cast<int>(sizeof bytes); ++i) {
    if (i > 0) buf[n++] = ':';
    buf[n++] = kDigits[bytes[i] >> 4];
    buf[n++] = kDigits[bytes[i] & 0x0f];
  }
  return std::string(buf, n);
}

// Null leaves the tag as it is. Otherwise the whole field is zeroed first, so nothing of a longer
// old tag remains and the last byte stays 0 however long the new text is. newTag must not point
// into this object's own tag, which is wiped before the copy.
void HwAddr::setTag(const char* newTag) {
  if (newTag == nullptr) return;
  memset(tag, 0, sizeof tag);
  memcpy(tag, newTag, strnlen(newTag, sizeof tag - 1));
}

// Only the bytes within the size count: ff:ff is refused as broadcast although it is a prefix,
// while ff:fe passes. The size is tested first because with no bytes to look at both flags would
// stay true.
void HwAddr::checkValidity() const {
  if (addrsize <= 0) throw std::invalid_argument(kInvalid);
  const int n = addrsize < static_cast<int>(sizeof bytes) ? addrsize : static_cast<int>(sizeof bytes);
  bool allZero = true;
  bool allOnes = true;
  for (int i = 0; i < n; ++i) {
    if (bytes[i] != 0x00) allZero = false;
    if (bytes[i] != 0xff) allOnes = false;
  }
  if (allZero) throw std::invalid_argument(kInvalid);
  if (allOnes) throw std::invalid_argument(kBroadcast);
}

unsigned char HwAddr::hexval(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return 255;
}

void HwAddr::cpyMem(const unsigned char* buf) {
  const int n = addrsize < static_cast<int>(sizeof bytes) ? addrsize : static_cast<int>(sizeof bytes);
  if (n > 0) memcpy(bytes, buf, static_cast<size_t>(n));
}

// ---------------------------------------------------------------- HashType

HwAddrHash::HashType::HashType(uint64_t nbuckets)
    : m_buckets(allocateBuckets(nbuckets)), m_nbuckets(nbuckets), m_count(0) {}

HwAddrHash::HashType::~HashType() {
  clear();
  free(m_buckets);
}

// The returned node belongs to the table and lives only until it is erased, replaced or cleared,
// so callers copy from it while they still hold the mutex.
const HwAddrHash::HashType::Node* HwAddrHash::HashType::find(const HwAddr& hw) const {
  for (const Node* n = m_buckets[bucketOf(hw)]; n != nullptr; n = n->next) {
    if (EqualKey()(hw, n->key)) return n;
  }
  return nullptr;
}

void HwAddrHash::HashType::insert(const HwAddr& hw, int value) {
  // The node is made before anything changes, so running out of memory
  // leaves the table as it was instead of losing the entry being replaced.
  std::unique_ptr<Node> fresh(new Node{nullptr, hw, value});

  size_t count = size();
  // link points at whichever pointer leads to the current node, the bucket head or a next field,
  // so unlinking is the same at both places. The loop goes on after a match and removes every
  // equal key in the chain.
  for (Node** link = &m_buckets[bucketOf(hw)]; *link != nullptr;) {
    Node* n = *link;
    if (EqualKey()(hw, n->key)) {
      *link = n->next;
      delete n;
      --count;
    } else {
      link = &n->next;
    }
  }
  // Stored before growing, because growTo can throw and the count must match the nodes still
  // linked.
  setCount(count);

  // With 53 entries in 53 buckets a new key wants 54 and the table grows to 97. Replacing one of
  // them lowers the count to 52 first, so 53 is enough and nothing grows.
  const uint64_t wanted = static_cast<uint64_t>(count) + 1;
  if (wanted > m_nbuckets) {
    const uint64_t grown = smallestBucketCountAtLeast(wanted);
    if (grown > m_nbuckets) growTo(grown);
  }

  // The bucket is looked up again because growing changes where the key belongs.
  Node*& head = m_buckets[bucketOf(hw)];
  for (const Node* n = head; n != nullptr; n = n->next) {
    if (EqualKey()(hw, n->key)) return;
  }
  fresh->next = head;
  head = fresh.release();
  setCount(count + 1);
}

bool HwAddrHash::HashType::erase(const HwAddr& hw) {
  for (Node** link = &m_buckets[bucketOf(hw)]; *link != nullptr; link = &(*link)->next) {
    Node* n = *link;
    if (EqualKey()(hw, n->key)) {
      *link = n->next;
      delete n;
      setCount(size() - 1);
      return true;
    }
  }
  return false;
}

// Frees the nodes but keeps the bucket array, so the table can be used again at its present size.
void HwAddrHash::HashType::clear() {
  for (uint64_t i = 0; i < m_nbuckets; ++i) {
    Node* n = m_buckets[i];
    if (n == nullptr) continue;
    m_buckets[i] = nullptr;
    while (n != nullptr) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
  setCount(0);
}

// Allocation comes first, so a failure leaves the table untouched. The existing nodes are relinked
// rather than copied, which needs no further memory. The index computed here must agree with
// bucketOf, or moved entries would no longer be found.
void HwAddrHash::HashType::growTo(uint64_t nbuckets) {
  Node** fresh = allocateBuckets(nbuckets);
  for (uint64_t i = 0; i < m_nbuckets; ++i) {
    while (Node* n = m_buckets[i]) {
      m_buckets[i] = n->next;
      Node*& head = fresh[static_cast<uint64_t>(n->key.hashkey()) % nbuckets];
      n->next = head;
      head = n;
    }
  }
  free(m_buckets);
  m_buckets = fresh;
  m_nbuckets = nbuckets;
}

// ---------------------------------------------------------------- HwAddrHash

HwAddrHash::HwAddrHash(int minBuckets) : m_mutex("HwAddrHash mutex", Mutex::FAST), m_hash(bucketCountFor(minBuckets)) {}

HwAddrHash::~HwAddrHash() {}

uint64_t HwAddrHash::bucketCountFor(int minBuckets) {
  // Sign-extended, so a negative minimum reads as a huge number.
  return smallestBucketCountAtLeast(static_cast<uint64_t>(static_cast<int64_t>(minBuckets)));
}

void HwAddrHash::put(const HwAddr& hw, int val) {
  Mutex::Holder lock(m_mutex);
  m_hash.insert(hw, val);
}

bool HwAddrHash::remove(const HwAddr& hw) {
  Mutex::Holder lock(m_mutex);
  return m_hash.erase(hw);
}

// On a match hw is overwritten with the stored key, which brings its tag and its own size along.
// On a miss both arguments stay unchanged.
bool HwAddrHash::get(HwAddr& hw, int& val) const {
  Mutex::Holder lock(m_mutex);
  const HashType::Node* n = m_hash.find(hw);
  if (n == nullptr) return false;
  hw = n->key;
  val = n->value;
  return true;
}

bool HwAddrHash::exists(const HwAddr& hw) const {
  Mutex::Holder lock(m_mutex);
  return m_hash.find(hw) != nullptr;
}

// Appends to whatever alist already holds, and the result tells whether the list is non-empty
// afterwards. The mutex is held throughout, so the reserved space matches the number of nodes
// added.
bool HwAddrHash::getAll(AddrList& alist) const {
  Mutex::Holder lock(m_mutex);
  alist.reserve(alist.size() + m_hash.size());
  const uint64_t nbuckets = m_hash.bucketCount();
  for (uint64_t i = 0; i < nbuckets; ++i) {
    for (const HashType::Node* n = m_hash.bucket(i); n != nullptr; n = n->next) alist.push_back(n->key);
  }
  return !alist.empty();
}

void HwAddrHash::clear() {
  Mutex::Holder lock(m_mutex);
  m_hash.clear();
}

std::string HwAddrHash::generateStats() const {
  // Depths beyond this end the report early, so only these are counted.
  const uint32_t kMaxReportedDepth = 1000;

  std::string out;
  out.reserve(500);

  uint32_t size;
  uint32_t nbuckets;
  uint32_t minDepth = UINT32_MAX;
  uint32_t maxDepth = 0;
  // bucketsOfDepth[d] = number of buckets whose chain holds d nodes. This is
  // all the median needs too, so the per-bucket depths are never stored.
  std::vector<uint32_t> bucketsOfDepth;
  {
    // The mutex covers only the counting; the text is formatted from local copies after it is
    // released.
    Mutex::Holder lock(m_mutex);
    size = static_cast<uint32_t>(m_hash.size());
    nbuckets = static_cast<uint32_t>(m_hash.bucketCount());
    for (uint64_t i = 0; i < m_hash.bucketCount(); ++i) {
      uint32_t depth = 0;
      for (const HashType::Node* n = m_hash.bucket(i); n != nullptr; n = n->next) ++depth;
      if (depth < minDepth) minDepth = depth;
      if (depth > maxDepth) maxDepth = depth;
      if (depth <= kMaxReportedDepth) {
        if (depth >= bucketsOfDepth.size()) bucketsOfDepth.resize(depth + 1, 0);
        ++bucketsOfDepth[depth];
      }
    }
  }
  if (minDepth == UINT32_MAX) minDepth = 0;

  // Unsigned conversions: a bucket count above INT_MAX must not print as a
  // negative number.
  appendf(out, "  Number of entries in hash: %u\n", size);
  appendf(out, "  Number of buckets: %u\n", nbuckets);
  appendf(out, "  Bucket depth range: [%d, %d]\n", static_cast<int>(minDepth), static_cast<int>(maxDepth));
  if (maxDepth > kMaxReportedDepth) {
    out.append("  max depth > 1000??? BAD!\n");
    return out;
  }
  bucketsOfDepth.resize(maxDepth + 1, 0);

  out.append("  Quantity of buckets at each depth:\n");
  long modeval = -1;
  int mode = -1;
  for (uint32_t d = 0; d <= maxDepth; ++d) {
    const uint32_t c = bucketsOfDepth[d];
    appendf(out, "    %6d (%6.2f%%) buckets of depth %d\n", static_cast<int>(c), c * 100.0 / nbuckets,
            static_cast<int>(d));
    // The strict comparison lets the smallest depth win when several are equally common.
    if (static_cast<long>(c) > modeval) {
      modeval = c;
      mode = static_cast<int>(d);
    }
  }

  // The depth at index nbuckets / 2 of the ascending list of all depths.
  const uint64_t middle = nbuckets / 2;
  // With 53 buckets, middle is 26. If 20 are empty, 25 hold one node and 8 hold two, seen goes
  // from 20 to 45 and passes 26 at depth 1, the median.
  uint64_t seen = 0;
  int median = 0;
  for (uint32_t d = 0; d <= maxDepth; ++d) {
    seen += bucketsOfDepth[d];
    if (seen > middle) {
      median = static_cast<int>(d);
      break;
    }
  }

  appendf(out, "  Mean: %.2f\n", static_cast<double>(size) / nbuckets);
  appendf(out, "  Median: %d\n", median);
  appendf(out, "  Mode: %d\n", mode);
  return out;
}

#include "BucketArray.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "FreeMemory.h"
#include "Rcu.h"

// The leak checker does not look into mapped memory: the chains that only a
// mapped bucket array points to would be reported as leaked at exit.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LORV_LSAN_ROOT(p, n) __lsan_register_root_region((p), (n))
#define LORV_LSAN_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#else
#define LORV_LSAN_ROOT(p, n) ((void)0)
#define LORV_LSAN_UNROOT(p, n) ((void)0)
#endif

namespace hwaddrhash {

namespace {

// An array of a huge page or more is mapped on a huge-page boundary and
// asked for huge pages, so that a lookup finds its bucket without a TLB miss
// (at a million entries that is about a quarter of a lookup's time).
const size_t kHugePage = 2 << 20;

// Writes a zero into every page of zeroed memory, so that each is backed.
void touchPages(void* p, size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
  volatile char* c = static_cast<volatile char*>(p);
  for (size_t off = 0; off < bytes; off += step) c[off] = 0;
}

// Faults in a fresh mapping in one call; false when memory ran out.
bool populate(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif
  if (madvise(p, bytes, MADV_POPULATE_WRITE) == 0) return true;
  if (errno == ENOMEM || errno == EFAULT || errno == EHWPOISON) return false;
  touchPages(p, bytes);  // an older kernel: EINVAL
  return true;
}

// Zeroed memory straight from the kernel (or calloc below a huge page).
void* allocateBuckets(size_t bytes, bool resident) {
  if (bytes < kHugePage) {
    void* p = calloc(bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    if (resident) touchPages(p, bytes);
    return p;
  }
  if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
  void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t from = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (from + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
  if (start > from) munmap(raw, start - from);
  const uintptr_t end = start + bytes;
  const uintptr_t rawEnd = from + bytes + kHugePage;
  if (rawEnd > end) munmap(reinterpret_cast<void*>(end), rawEnd - end);
  madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);  // a hint; refused is fine
  if (resident && !populate(reinterpret_cast<void*>(start), bytes)) {
    munmap(reinterpret_cast<void*>(start), bytes);
    throw std::bad_alloc();
  }
  LORV_LSAN_ROOT(reinterpret_cast<void*>(start), bytes);
  return reinterpret_cast<void*>(start);
}

void freeBuckets(void* p, size_t bytes) {
  if (bytes < kHugePage) {
    free(p);
  } else {
    LORV_LSAN_UNROOT(p, bytes);
    munmap(p, bytes);
  }
}

}  // namespace

BucketArray* BucketArray::make(uint64_t n, bool resident) {
  if (n > SIZE_MAX / sizeof(std::atomic<Chain*>)) throw std::bad_alloc();
  std::unique_ptr<BucketArray> a(new BucketArray);
  a->buckets =
      static_cast<std::atomic<Chain*>*>(allocateBuckets(static_cast<size_t>(n) * sizeof(Chain*), resident));
  a->nbuckets = n;
  a->count.store(0, std::memory_order_relaxed);
  a->refs.store(1, std::memory_order_relaxed);
  return a.release();
}

void BucketArray::destroy(BucketArray* a) {
  for (uint64_t i = 0; i < a->nbuckets; ++i) free(a->buckets[i].load(std::memory_order_relaxed));
  freeBuckets(a->buckets, static_cast<size_t>(a->nbuckets) * sizeof(Chain*));
  delete a;
}

void BucketArray::release(BucketArray* a) {
  if (a != nullptr && a->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(a);
}

void Reclaim::freeAfterGracePeriod() {
  rcuSynchronize();
  for (Chain* c : m_chains) free(c);
  if (m_array != nullptr) {
    BucketArray::release(m_array);
    lorv::returnFreeMemory();
  }
}

}  // namespace hwaddrhash

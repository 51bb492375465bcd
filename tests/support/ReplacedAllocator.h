// ReplacedAllocator: this test binary's operator new and delete, over
// malloc, so that a test can make the allocation of its choosing fail. The
// one file of the binary that includes this header defines
// allocationFails(), asked before every allocation: true throws
// std::bad_alloc (nullptr for the nothrow forms) as running out of memory
// would.
//
// Locking rule: none of its own; allocationFails() answers from any thread.
#ifndef LORV_TESTS_SUPPORT_REPLACEDALLOCATOR_H
#define LORV_TESTS_SUPPORT_REPLACEDALLOCATOR_H

#include <stdlib.h>

#include <new>

bool allocationFails();

namespace replaced_allocator {
inline void* allocate(size_t n) {
  if (allocationFails()) throw std::bad_alloc();
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace replaced_allocator

void* operator new(size_t n) { return replaced_allocator::allocate(n); }
void* operator new[](size_t n) { return replaced_allocator::allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return replaced_allocator::allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

#endif  // LORV_TESTS_SUPPORT_REPLACEDALLOCATOR_H

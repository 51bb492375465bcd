// Sanitized: LORV_SANITIZED is defined in a build with AddressSanitizer or
// ThreadSanitizer, whose allocators and shadow memory make tests of memory
// limits and page faults meaningless; such tests skip themselves there.
#ifndef LORV_TESTS_SANITIZED_H
#define LORV_TESTS_SANITIZED_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LORV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LORV_SANITIZED 1
#endif
#endif

#endif  // LORV_TESTS_SANITIZED_H

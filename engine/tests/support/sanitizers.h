// Which sanitizer this build runs under, for tests whose subject the sanitizer itself changes.
#pragma once

// GCC says so by macros, clang by __has_feature.
#if defined(__has_feature)
#define SORNAK_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define SORNAK_TEST_HAS_FEATURE(x) 0
#endif

namespace sornak::test {

#if defined(__SANITIZE_ADDRESS__) || SORNAK_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || SORNAK_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace sornak::test

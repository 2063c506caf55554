// Which sanitizer this test program was built under (tools/test --sanitize
// builds with AddressSanitizer and UndefinedBehaviorSanitizer together,
// tools/test --tsan with ThreadSanitizer). A test that cannot run under one
// for a real reason skips there and says why:
//
//   if (testutil::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs ...";
#pragma once

// GCC defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang 14 answers
// __has_feature only.
#if defined(__has_feature)
#define KESTOVA_TESTUTIL_HAS_FEATURE(x) __has_feature(x)
#else
#define KESTOVA_TESTUTIL_HAS_FEATURE(x) 0
#endif

namespace kestova::testutil {

inline constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__) || KESTOVA_TESTUTIL_HAS_FEATURE(address_sanitizer)
    true;
#else
    false;
#endif

inline constexpr bool kThreadSanitizer =
#if defined(__SANITIZE_THREAD__) || KESTOVA_TESTUTIL_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif

inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

}  // namespace kestova::testutil

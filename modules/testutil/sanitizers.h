// Which sanitizer this test program was built under (tools/test --sanitize
// builds with AddressSanitizer and UndefinedBehaviorSanitizer together,
// tools/test --tsan with ThreadSanitizer). A test that cannot run under one
// for a real reason skips there and says why:
//
//   if (testutil::kSanitized) GTEST_SKIP() << "the sanitizer runtime needs ...";
#pragma once

namespace kestova::testutil {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

}  // namespace kestova::testutil

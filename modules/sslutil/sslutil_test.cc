#include "sslutil/sslutil.h"

#include <gtest/gtest.h>

#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/tree.h"

namespace kestova::sslutil {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTOVA_TEST_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTOVA_TEST_LEAK_CHECKED 1
#endif

// A thread that ends after the exit handlers (gRPC's, in the programs) frees
// its per-thread OpenSSL state only while the library's clean-up has not
// deleted the keys that reach it. With the clean-up kept away the probe ends
// clean; under LeakSanitizer the default set-up shows what it guards against.
TEST(InitWithoutExitCleanupTest, AThreadEndingAfterTheExitHandlersLeavesNothingBehind) {
  testutil::TempDir dir;
  testutil::Process kept({testutil::BuildPath(KESTOVA_EXIT_PROBE), "kept"}, {}, dir.Path("kept"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.Wait(), 0) << kept.err();
  EXPECT_EQ(kept.err().find("LeakSanitizer"), std::string::npos) << kept.err();
#ifdef KESTOVA_TEST_LEAK_CHECKED
  testutil::Process plain({testutil::BuildPath(KESTOVA_EXIT_PROBE), "default"}, {}, dir.Path("default"));
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain.Wait(), 0);
  EXPECT_NE(plain.err().find("LeakSanitizer"), std::string::npos) << plain.err();
#endif
}

}  // namespace
}  // namespace kestova::sslutil

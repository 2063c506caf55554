// The size limits of an upload at their bytes: 500 MiB files with holes sent
// whole through the real router and serve loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "server/operations/installers/installers.h"
#include "server/operations/installers/installers_test_util.h"
#include "testutil/testutil.h"

namespace kestova::server::installers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(InstallersTest, TheSizeLimitsHoldAtTheirBytes) {
  const std::string limit = MakeFile("limit", kFileLimit);
  const std::string over = MakeFile("over", kFileLimit + 1);
  CurlReply r = Upload(over, "big.bin", {"version=1", "os=Linux"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"j({"error":"file is too large (max 500 MB)"})j");
  EXPECT_THAT(Stored(), ElementsAre("index.json"));
  EXPECT_THAT(logs_.text(), HasSubstr("API-Installer upload too large: 524288001 bytes (limit 524288000)"));

  r = Upload(limit, "big.bin", {"version=1", "os=Linux"});
  EXPECT_EQ(r.status, 201);
  EXPECT_THAT(r.body, HasSubstr(R"("size":524288000)"));
  struct stat st {};
  ASSERT_EQ(::stat((install_ + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kFileLimit);

  // A body declared past the request bound is refused before it is read.
  const std::string body_over = MakeFile("body-over", kRequestLimit + 1);
  r = Upload(body_over, "huge.bin", {"version=1", "os=Linux"});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"j({"status":"error","error":"request is too large (max 502 MB)"})j");
  EXPECT_THAT(Stored(), ElementsAre("big.bin", "index.json"));
}

}  // namespace
}  // namespace kestova::server::installers

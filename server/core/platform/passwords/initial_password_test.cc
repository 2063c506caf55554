/*
 * Checks where the initial password comes from, what gets stored, and who is told. Each case uses
 * real settings files in a temporary folder and verifies the returned hash with CheckPassword or
 * compares it after a reload.
 */
#include "server/core/platform/passwords/initial_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/core/platform/passwords/passwords.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(InitialPassword, TakenFromTheEnvironmentAndKeptAsAHash) {
  testutil::TempDir dir;
  // False says that no sealed data exists, so a missing settings file is created rather than
  // reported.
  auto settings = InstallationSettings::LoadOrCreate(dir.path(), false);
  ASSERT_TRUE(settings.ok());
  auto log = testutil::CapturedLogger::New();
  InitialPasswordSource src;
  src.from_env = "Env-Secret-1";
  auto hash = EnsureInitialAdminPassword(*settings, src, log.logger.get());
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_TRUE(CheckPassword(*hash, "Env-Secret-1"));
  std::string file = testutil::ReadFile(dir.Path("installation.json"));
  EXPECT_THAT(file, HasSubstr(*hash));
  EXPECT_THAT(file, Not(HasSubstr("Env-Secret-1")));
  EXPECT_THAT(log.text(), Not(HasSubstr("Env-Secret-1")));

  // Later starts keep the stored hash, whatever the environment says.
  auto reloaded = InstallationSettings::LoadOrCreate(dir.path(), true);
  ASSERT_TRUE(reloaded.ok());
  // A different value shows that the stored hash wins: were the variable read again, the two
  // hashes would differ.
  src.from_env = "Other";
  auto again = EnsureInitialAdminPassword(*reloaded, src, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *hash);
}

TEST(InitialPassword, GeneratedOnceAndShownOnlyOnATerminal) {
  testutil::TempDir dir;
  auto settings = InstallationSettings::LoadOrCreate(dir.path(), false);
  ASSERT_TRUE(settings.ok());
  std::string shown;
  InitialPasswordSource src;
  src.interactive = true;
  src.show = [&](std::string_view text) { shown += text; };
  auto hash = EnsureInitialAdminPassword(*settings, src, nullptr);
  ASSERT_TRUE(hash.ok());
  auto pos = shown.find("(shown only now): ");
  ASSERT_NE(pos, std::string::npos) << shown;
  // The searched text is 18 characters long, so the password starts right after it and runs for
  // the 16 characters that were asked for.
  std::string password = shown.substr(pos + 18, 16);
  EXPECT_TRUE(CheckPassword(*hash, password));

  // Under a service manager nothing is shown; the log says how to choose it.
  testutil::TempDir other;
  // A second folder is needed because the first already holds a hash, which would end the call
  // before anything is generated.
  auto service = InstallationSettings::LoadOrCreate(other.path(), false);
  ASSERT_TRUE(service.ok());
  auto log = testutil::CapturedLogger::New();
  std::string nothing;
  InitialPasswordSource quiet;
  // The callback is set while interactive stays false, so the empty text proves that the flag
  // alone holds the output back.
  quiet.show = [&](std::string_view text) { nothing += text; };
  ASSERT_TRUE(EnsureInitialAdminPassword(*service, quiet, log.logger.get()).ok());
  EXPECT_TRUE(nothing.empty());
  EXPECT_THAT(log.text(), HasSubstr("KESTOVA_INITIAL_ADMIN_PASSWORD"));
}

}  // namespace
}  // namespace kestova::server

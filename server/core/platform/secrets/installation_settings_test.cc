#include "server/core/platform/secrets/installation_settings.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/json.h"
#include "server/core/platform/secrets/secrets.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

class InstallationSettingsTest : public ::testing::Test {
 protected:
  std::string ReadFile() const { return testutil::ReadFile(file_); }
  void WriteFile(const std::string& text) const { testutil::WriteFile(file_, text); }
  std::size_t EntryCount() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string file_ = dir_ + "/installation.json";
};

TEST_F(InstallationSettingsTest, CreatedOnceWithModeOwnerOnlyAndReused) {
  auto first = InstallationSettings::LoadOrCreate(dir_, /*sealedDataExists=*/false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->path(), file_);
  EXPECT_EQ(first->key_material().size(), 32u);

  EXPECT_EQ(testutil::FileMode(file_), 0600);
  EXPECT_EQ(EntryCount(), 1u);  // no temporary file left behind

  const std::string text = ReadFile();
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.ok());
  const json::Value* km = doc->Find("keyMaterial");
  ASSERT_NE(km, nullptr);
  ASSERT_TRUE(km->is_string());
  auto decoded = lib::Base64Decode(km->as_string());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, first->key_material());

  // The next start reads the same material and leaves the file alone, also
  // now that sealed data exists.
  auto second = InstallationSettings::LoadOrCreate(dir_, /*sealedDataExists=*/true);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->key_material(), first->key_material());
  EXPECT_EQ(ReadFile(), text);

  // Values sealed under one start's material open under the next one's.
  SetInstallationKeyMaterial(first->key_material());
  auto sealed = encryptSecret("external CA password");
  ASSERT_TRUE(sealed.ok());
  SetInstallationKeyMaterial(second->key_material());
  auto opened = decryptSecret(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "external CA password");
}

TEST_F(InstallationSettingsTest, EachInstallationHasItsOwnMaterial) {
  auto a = InstallationSettings::LoadOrCreate(dir_, false);
  ASSERT_TRUE(a.ok());
  fs::remove(file_);
  auto b = InstallationSettings::LoadOrCreate(dir_, false);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->key_material(), b->key_material());
}

TEST_F(InstallationSettingsTest, MissingFileBesideSealedDataIsAnError) {
  auto got = InstallationSettings::LoadOrCreate(dir_, /*sealedDataExists=*/true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "installation.json is missing but sealed data exists in " + dir_ +
                                       ": restore installation.json from the original installation");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(InstallationSettingsTest, DamagedFileIsNeverReplaced) {
  const std::string cases[] = {
      "not json",
      "[]",
      "{}",
      R"({"keyMaterial": 5})",
      R"({"keyMaterial": ""})",
      R"({"keyMaterial": "!!!!"})",
      R"({"keyMaterial": ")" + lib::Base64Encode(std::string(16, 'k')) + R"("})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    WriteFile(text);
    auto got = InstallationSettings::LoadOrCreate(dir_, false);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), StartsWith("invalid " + file_ + ": "));
    EXPECT_EQ(ReadFile(), text);
  }

  // A file that cannot be read is no reason for a new key either.
  fs::remove(file_);
  fs::create_directory(file_);
  auto unreadable = InstallationSettings::LoadOrCreate(dir_, false);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().message(), StartsWith("failed to read installation settings: "));
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(InstallationSettingsTest, TypedSettingsAndUnknownMembersSurviveSave) {
  const std::string material = lib::Base64Encode(std::string(32, '\x5a'));
  WriteFile(R"({"keyMaterial": ")" + material +
            R"(", "future": {"nested": [1, "two"]}, "relayId": "abc", "count": 5, "flag": true, "ratio": 0.5})");
  auto s = InstallationSettings::LoadOrCreate(dir_, true);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->key_material(), std::string(32, '\x5a'));
  EXPECT_EQ(s->GetString("relayId"), "abc");
  EXPECT_EQ(s->GetInt("count"), 5);
  EXPECT_EQ(s->GetBool("flag"), true);
  EXPECT_EQ(s->GetString("count"), std::nullopt);  // wrong type
  EXPECT_EQ(s->GetInt("ratio"), std::nullopt);     // not an integer
  EXPECT_EQ(s->GetString("absent"), std::nullopt);
  EXPECT_EQ(s->GetString("keyMaterial"), std::nullopt);

  EXPECT_FALSE(s->SetString("keyMaterial", "AAAA").ok());
  ASSERT_TRUE(s->SetString("relayId", "xyz").ok());
  ASSERT_TRUE(s->SetInt("newCount", 7).ok());
  ASSERT_TRUE(s->SetBool("flag", false).ok());
  ASSERT_TRUE(s->Save().ok());

  EXPECT_EQ(testutil::FileMode(file_), 0600);
  EXPECT_EQ(EntryCount(), 1u);

  auto again = InstallationSettings::LoadOrCreate(dir_, true);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->key_material(), s->key_material());
  EXPECT_EQ(again->GetString("relayId"), "xyz");
  EXPECT_EQ(again->GetInt("newCount"), 7);
  EXPECT_EQ(again->GetBool("flag"), false);
  auto doc = json::Parse(ReadFile());
  ASSERT_TRUE(doc.ok());
  const json::Value* future = doc->Find("future");
  ASSERT_NE(future, nullptr);
  auto want = json::Parse(R"({"nested": [1, "two"]})");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(*future, *want);
  EXPECT_EQ(doc->Find("ratio")->as_double(), 0.5);
}

}  // namespace
}  // namespace kestova::server

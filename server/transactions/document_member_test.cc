/*
 * Checks the look-up and clearing of document members by dotted name. A found member must share
 * its storage with the plain field, a name that cannot be resolved must fail with the exact
 * message, and clearing must touch only the named member.
 */
#include "server/transactions/document_member.h"

#include <gtest/gtest.h>

namespace kestova::server {
namespace {

TEST(DocumentMemberTest, FindsNestedMembersAndRefusesOthers) {
  document::Document doc;
  auto surname = DocumentMember::Find("PersonalData.Surname");
  ASSERT_TRUE(surname.ok());
  ASSERT_NE(surname->StringIn(doc), nullptr);
  *surname->StringIn(doc) = "NOVAK";
  EXPECT_EQ(doc.PersonalData.Surname, "NOVAK");

  EXPECT_EQ(DocumentMember::Find("PostProcessing.Age")->StringIn(doc), nullptr) << "not a string";
  // The refused names cover an empty path, a misspelt last part, a step below a string, an unknown
  // first part and a trailing dot.
  for (const char* bad : {"", "PersonalData.Surnam", "PersonalData.Surname.X", "Nope", "PersonalData."}) {
    auto m = DocumentMember::Find(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().message(), std::string("unknown document member: ") + bad);
  }
}

TEST(DocumentMemberTest, ClearLeavesEveryKindEmpty) {
  document::Document doc;
  doc.PersonalData.Address.City = "Brno";
  doc.PersonalData.Address.Latitude = 49.2;
  doc.PostProcessing.Age = 40;
  doc.PostProcessing.AgeOver18 = true;
  doc.BiometricData.PortraitIsPlaceholder = true;
  doc.ValidationResults = std::make_shared<document::ValidationResults>();
  // Surname sits beside the cleared Address in PersonalData, so it shows that clearing stays
  // within the named member.
  doc.PersonalData.Surname = "kept";
  for (const char* name : {"PersonalData.Address", "PostProcessing.Age", "PostProcessing.AgeOver18",
                           "BiometricData.PortraitIsPlaceholder", "ValidationResults"}) {
    auto m = DocumentMember::Find(name);
    ASSERT_TRUE(m.ok()) << name;
    m->ClearIn(doc);
  }
  EXPECT_EQ(doc.PersonalData.Address.City, "");
  EXPECT_EQ(doc.PersonalData.Address.Latitude, 0);
  EXPECT_EQ(doc.PostProcessing.Age, 0);
  EXPECT_FALSE(doc.PostProcessing.AgeOver18);
  EXPECT_FALSE(doc.BiometricData.PortraitIsPlaceholder);
  EXPECT_EQ(doc.ValidationResults, nullptr);
  EXPECT_EQ(doc.PersonalData.Surname, "kept");
}

}  // namespace
}  // namespace kestova::server

// MojeID claims to a transaction's document: names, sex, numbers, the
// address, raw data in its text forms, and the two refusals.
#include "server/identity/mojeid/claims.h"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestova::server::mojeid {
namespace {

using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;

// Uses EXPECT because ASSERT cannot return from a function with a result; bad JSON marks the test
// as failed and yields empty claims, which the parser then refuses.
UserInfo Claims(std::string_view json) {
  auto claims = ParseUserInfo(json);
  EXPECT_TRUE(claims.ok()) << json;
  return claims.ok() ? *claims : UserInfo();
}

// Runs the whole parse on a fresh transaction, so whatever a test finds in the result came from
// the given JSON.
document::Transaction Parsed(std::string_view json) {
  document::Transaction txn;
  const UserInfo claims = Claims(json);
  lib::Status st = ParseUserInfoToDocument(&claims, &txn, {"name", "email"});
  EXPECT_TRUE(st.ok()) << st.error().message();
  return txn;
}

// Returns a reference into `txn`, or to a static empty map when there is no raw data, so a missing
// map fails a matcher instead of being dereferenced. The transaction must outlive the use of the
// result.
const std::map<std::string, std::string>& Raw(const document::Transaction& txn) {
  static const std::map<std::string, std::string> kNone;
  return txn.Document.RawData ? *txn.Document.RawData : kNone;
}

// Covers both spellings of a full name, with stray blanks and a tab, and the precedence of the
// separate claims. With only a family name or only a given name beside "name", the other field
// stays empty: the full name never fills a single gap.
TEST(MojeIDClaims, NamesFromTheirClaimsOrTheFullName) {
  struct Case {
    std::string json, surname, given;
  } cases[] = {
      {R"({"name":"Jan Karel Novák"})", "Novák", "Jan Karel"},
      {R"({"name":"Jan  Karel\tNovák "})", "Novák", "Jan Karel"},
      {R"({"name":"Novák, Jan Karel"})", "Novák", "Jan Karel"},
      {R"({"name":" Novák ,  Jan Karel "})", "Novák", "Jan Karel"},
      {R"({"name":"Novák"})", "Novák", ""},
      {R"({"family_name":"Dvořák","name":"Jan Novák"})", "Dvořák", ""},
      {R"({"given_name":"Jan","middle_name":"Karel","family_name":"Novák"})", "Novák", "Jan Karel"},
      {R"({"given_name":"Jan","middle_name":"","family_name":"Novák"})", "Novák", "Jan"},
      {R"({"middle_name":"Karel","family_name":"Novák"})", "Novák", ""},
      {R"({"given_name":"Eva","name":"Jan Novák"})", "", "Eva"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const document::Transaction txn = Parsed(c.json);
    EXPECT_EQ(txn.Document.PersonalData.Surname, c.surname);
    EXPECT_EQ(txn.Document.PersonalData.GivenNames, c.given);
  }
  // The full name is kept in the raw data even though the family name claim stopped it from being
  // split.
  const document::Transaction txn = Parsed(R"({"family_name":"Dvořák","name":"Jan Novák"})");
  EXPECT_THAT(Raw(txn), Contains(Pair("full_name", "Jan Novák")));
}

// Matching ignores case and takes the short and the long word; "other" stands for every unknown
// text. The raw entry keeps the gender as it was sent, not the derived letter.
TEST(MojeIDClaims, SexFromGender) {
  struct Case {
    std::string gender, sex;
  } cases[] = {{"female", "F"}, {"f", "F"}, {"FEMALE", "F"}, {"male", "M"}, {"M", "M"}, {"other", "X"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gender);
    const document::Transaction txn = Parsed(R"({"gender":")" + c.gender + R"("})");
    EXPECT_EQ(txn.Document.PersonalData.Sex, c.sex);
    EXPECT_THAT(Raw(txn), Contains(Pair("gender", c.gender)));
  }
  // An empty gender is treated as absent, so the sex stays empty rather than becoming "X".
  const document::Transaction empty = Parsed(R"({"gender":""})");
  EXPECT_EQ(empty.Document.PersonalData.Sex, "");
  EXPECT_THAT(Raw(empty), Not(Contains(Key("gender"))));
}

TEST(MojeIDClaims, NumbersAndTheirTextForms) {
  // The same number appears in two forms. The derived entry goes through GetInt, so 35.9 is cut to
  // "35" and 1500000 is written in full, while the prefixed entry holds the JSON value's own text
  // form, "35.9" and "1.5e+06".
  const document::Transaction txn = Parsed(R"({"mojeid_age":35.9,"updated_at":1500000,"email_verified":true})");
  EXPECT_THAT(Raw(txn), Contains(Pair("age", "35")));
  EXPECT_THAT(Raw(txn), Contains(Pair("mojeid_mojeid_age", "35.9")));
  EXPECT_THAT(Raw(txn), Contains(Pair("updated_at", "1500000")));
  EXPECT_THAT(Raw(txn), Contains(Pair("mojeid_updated_at", "1.5e+06")));
  EXPECT_THAT(Raw(txn), Contains(Pair("mojeid_email_verified", "true")));
  EXPECT_THAT(Raw(txn), Not(Contains(Key("email_verified"))));  // no "email"
  // Zero, a number sent as text and a negative number all fail the test for a positive integer, so
  // no "age" is derived.
  for (const char* json : {R"({"mojeid_age":0})", R"({"mojeid_age":"35"})", R"({"mojeid_age":-4})"}) {
    SCOPED_TRACE(json);
    // The temporary transaction lives to the end of the full expression, which is long enough for
    // the reference that Raw returns.
    EXPECT_THAT(Raw(Parsed(json)), Not(Contains(Key("age"))));
  }
}

TEST(MojeIDClaims, AddressAndContacts) {
  // The "house" member is a number, so GetAddress drops it; the text members are still taken.
  const document::Transaction txn = Parsed(
      R"({"address":{"locality":"Praha","country":"CZ","formatted":"Dlouhá 1, Praha","street_address":"Dlouhá 1",)"
      R"("postal_code":"11000","region":"Hlavní město Praha","house":7},)"
      R"("email":"jan@example.cz","email_verified":true,"phone_number":"+420123","phone_number_verified":false,)"
      R"("website":"https://jan.cz","profile":"https://p","picture":"https://pic"})");
  const document::Address& a = txn.Document.PersonalData.Address;
  EXPECT_EQ(a.City, "Praha");
  EXPECT_EQ(a.Country, "CZ");
  EXPECT_EQ(a.Street, "Dlouhá 1");
  EXPECT_EQ(a.PostalCode, "11000");
  EXPECT_EQ(a.Region, "Hlavní město Praha");
  const auto& raw = Raw(txn);
  EXPECT_THAT(raw, Contains(Pair("address_formatted", "Dlouhá 1, Praha")));
  EXPECT_THAT(raw, Contains(Pair("email", "jan@example.cz")));
  EXPECT_THAT(raw, Contains(Pair("email_verified", "true")));
  EXPECT_THAT(raw, Contains(Pair("phone", "+420123")));
  // A false flag writes no key at all, rather than the text "false".
  EXPECT_THAT(raw, Not(Contains(Key("phone_verified"))));
  EXPECT_THAT(raw, Contains(Pair("website", "https://jan.cz")));
  EXPECT_THAT(raw, Contains(Pair("profile_url", "https://p")));
  EXPECT_THAT(raw, Contains(Pair("picture_url", "https://pic")));

  // The text form of an object lists its members by name, so country comes before locality
  // although the JSON has them the other way round.
  const document::Transaction small = Parsed(R"({"address":{"locality":"Praha","country":"CZ"}})");
  EXPECT_EQ(small.Document.PersonalData.Address.City, "Praha");
  EXPECT_EQ(small.Document.PersonalData.Address.Country, "CZ");
  EXPECT_THAT(Raw(small), Contains(Pair("mojeid_address", "map[country:CZ locality:Praha]")));
  EXPECT_THAT(Raw(small), Not(Contains(Key("address_formatted"))));

  // An address that is a text instead of an object fills no typed field but is still kept in the
  // raw data.
  const document::Transaction text = Parsed(R"({"address":"Praha 1"})");
  EXPECT_EQ(text.Document.PersonalData.Address.City, "");
  EXPECT_THAT(Raw(text), Contains(Pair("mojeid_address", "Praha 1")));
}

TEST(MojeIDClaims, OnlySubMarksTheIdentity) {
  const document::Transaction txn = Parsed(R"({"sub":"mojeid-7f3a"})");
  EXPECT_EQ(txn.Document.DocumentDetails.DocumentType, "MOJEID_IDENTITY");
  EXPECT_EQ(txn.Document.DocumentDetails.IssuingCountry, "CZE");
  EXPECT_EQ(txn.Document.DocumentDetails.DocumentNumber, "mojeid-7f3a");
  // Compares the whole map, so it also proves that absent claims add no empty entries.
  EXPECT_EQ(Raw(txn), (std::map<std::string, std::string>{{"mojeid_sub", "mojeid-7f3a"}, {"subject", "mojeid-7f3a"}}));
  EXPECT_EQ(txn.Document.PersonalData.Surname, "");
  EXPECT_EQ(txn.Document.PersonalData.Address.City, "");
}

TEST(MojeIDClaims, OtherClaimsAndExistingRawData) {
  // Starts from a document that already holds data, to show what a parse keeps and what it
  // replaces.
  document::Transaction txn;
  txn.Document.DocumentDetails.DocumentNumber = "kept";
  // "earlier" has no matching claim and must survive; "locale" has one, so "old" must give way to
  // "cs_CZ".
  txn.Document.RawData = std::map<std::string, std::string>{{"earlier", "1"}, {"locale", "old"}};
  const UserInfo claims = Claims(
      R"({"birthdate":"1980-02-03","mojeid_ident_ssn":"8002031234","mojeid_is_adult":true,"mojeid_student":true,)"
      R"("nickname":"jk","preferred_username":"jan.k","locale":"cs_CZ","zoneinfo":"Europe/Prague",)"
      R"("mojeid_ident_card":"123456789","mojeid_ident_pass":"P123","mojeid_bank_account":"19-123/0800",)"
      R"("mojeid_bank_account_iban":"CZ65","tags":["a",1,null],"extra":null})");
  ASSERT_TRUE(ParseUserInfoToDocument(&claims, &txn, {}).ok());
  EXPECT_EQ(txn.Document.PersonalData.DateOfBirth, "1980-02-03");
  EXPECT_EQ(txn.Document.PersonalData.PersonalNumber, "8002031234");
  EXPECT_EQ(txn.Document.DocumentDetails.DocumentNumber, "kept");  // no "sub"
  // Only a part of the expected entries: the loop below checks that each is present and lets
  // others exist. A null claim is stored as the text "<nil>", also inside a list.
  const std::map<std::string, std::string> want = {
      {"earlier", "1"}, {"is_adult", "true"}, {"is_student", "true"}, {"nickname", "jk"},
      {"preferred_username", "jan.k"}, {"locale", "cs_CZ"}, {"zoneinfo", "Europe/Prague"},
      {"id_card_number", "123456789"}, {"passport_number", "P123"}, {"bank_account", "19-123/0800"},
      {"bank_account_iban", "CZ65"}, {"mojeid_tags", "[a 1 <nil>]"}, {"mojeid_extra", "<nil>"},
      {"mojeid_mojeid_is_adult", "true"}, {"mojeid_birthdate", "1980-02-03"}};
  for (const auto& [k, v] : want) EXPECT_THAT(Raw(txn), Contains(Pair(k, v)));
  EXPECT_THAT(Raw(txn), Not(Contains(Key("subject"))));
}

TEST(MojeIDClaims, RefusalsLeaveTheDocumentAlone) {
  // The claims are valid here, so the first refusal can come only from the missing transaction.
  const UserInfo claims = Claims(R"({"sub":"x"})");
  lib::Status nil = ParseUserInfoToDocument(&claims, nullptr, {});
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().message(), "document is nil");

  document::Transaction txn;
  txn.Document.DocumentDetails.DocumentType = "PASSPORT";
  const UserInfo empty;
  // The cast gives both list elements the same pointer type; a bare nullptr beside &empty would
  // not let the loop deduce one.
  for (const UserInfo* c : {static_cast<const UserInfo*>(nullptr), &empty}) {
    lib::Status st = ParseUserInfoToDocument(c, &txn, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "userInfo is empty");
  }
  EXPECT_EQ(txn.Document.DocumentDetails.DocumentType, "PASSPORT");
  // The refusal comes before EnsureRawData, so not even an empty map may have been created.
  EXPECT_FALSE(txn.Document.RawData.has_value());
}

}  // namespace
}  // namespace kestova::server::mojeid

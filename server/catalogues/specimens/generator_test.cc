// The generator of test persons, every value computed from one clock
// reading, with pictures in a temporary data folder.
#include "server/catalogues/specimens/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base64.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::IsEmpty;

// 2025-06-01T10:17:23.456789Z: S = 1748773043, S mod 20 = 3, U mod 20 = 9,
// (M mod 5) + 1 = 2.
lib::Time T0() { return lib::Time::DateUTC(2025, 6, 1, 10, 17, 23, 456'789'000); }

// Runs the generator on a temporary data folder and a clock that stands at T0 until a test sets
// it, so repeated calls in one test give the same names and numbers.
class GeneratorTest : public ::testing::Test {
 protected:
  // mkdir creates one level and fails for a folder that exists, so each folder is made once and a
  // parent before what lies in it.
  void MakeFolder(const char* name) { ASSERT_EQ(mkdir(dir.Path(name).c_str(), 0755), 0); }
  void Put(const std::string& name, const std::string& content) { testutil::WriteFile(dir.Path(name), content); }
  tDatabaseSpecimen Generate(std::string_view nat, std::string_view sex, int age, SpecimenRequestFlags docs = {}) {
    return generateRandomSpecimen(nat, sex, age, docs, dir.path(), clock);
  }

  testutil::TempDir dir;
  lib::FakeClock clock{T0()};
};

// Follows one clock reading through every field. Index 3 gives Eva and index 9 Němcová, and the
// birth number joins 95, month 06 + 50, day 01 and 1748773043 mod 9000 + 1000 = 2043.
TEST_F(GeneratorTest, CzechWomanWithAllDocuments) {
  MakeFolder("faces");
  // Both files carry the number 2 that the milliseconds select, so only the sex in the name tells
  // them apart; different contents show which one was read.
  Put("faces/specimen-2-F.png", "face two F");
  Put("faces/specimen-2-M.png", "face two M");
  tDatabaseSpecimen s = Generate("CZE", "F", 30, {.czEdoklady = true, .citizenCard = true, .passport = true});

  EXPECT_EQ(s.UUID.size(), 36u);
  EXPECT_EQ(s.Name, "Eva Němcová");
  EXPECT_EQ(s.Description, "AI generated person");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.CreatedAt, T0());
  EXPECT_EQ(s.UpdatedAt, T0());
  const tSpecimenPerson& p = s.Person;
  EXPECT_EQ(p.FirstName, "Eva");
  EXPECT_EQ(p.LastName, "Němcová");
  EXPECT_EQ(p.DateOfBirth, "1995-06-01");
  EXPECT_EQ(p.BirthNumber, "955601/2043");
  EXPECT_EQ(p.Sex, "F");
  EXPECT_EQ(p.Address, "Test 123, Prague 1");
  EXPECT_EQ(p.PlaceOfBirth, "Prague");
  EXPECT_EQ(p.MaritalStatus, "single");
  EXPECT_EQ(p.Nationality, "CZE");
  EXPECT_EQ(p.Title, "");
  EXPECT_EQ(p.Portrait, "data:image/png;base64," + lib::Base64Encode("face two F"));
  EXPECT_EQ(p.Signature, "") << "no signatures folder";

  ASSERT_TRUE(s.Documents.has_value());
  ASSERT_EQ(s.Documents->size(), 2u) << "one ID card for both card flags, then the passport";
  const tSpecimenDocument& id = (*s.Documents)[0];
  EXPECT_EQ(id.Type, "ID-CZ");
  EXPECT_EQ(id.DocumentNumber, "874386521");
  EXPECT_EQ(id.IssueDate, "2023-11-26");
  EXPECT_EQ(id.ExpiryDate, "2033-11-26");
  EXPECT_EQ(id.IssuingAuthority, "Prague City Hall");
  const tSpecimenDocument& pass = (*s.Documents)[1];
  EXPECT_EQ(pass.Type, "Passport-CZ");
  EXPECT_EQ(pass.DocumentNumber, "37193260");
  EXPECT_EQ(pass.IssueDate, "2024-08-28");
  EXPECT_EQ(pass.ExpiryDate, "2034-08-28");
  EXPECT_EQ(pass.IssuingAuthority, "Czech Police");
  // The two documents share one clock reading, so this shows that their uuids do not depend on it.
  EXPECT_NE(id.UUID, pass.UUID);
  EXPECT_TRUE(id.Fields.empty());
}

// All rows share the indexes 3 and 9, so the differences come only from nationality and sex. AUT,
// "deu" and the empty string fall back to the Czech tables, and the nationality is still stored as
// given.
TEST_F(GeneratorTest, NationalityGroups) {
  struct Case {
    const char* nationality;
    const char* sex;
    const char* name;
    const char* address;
    const char* place;
    const char* birthNumber;
  } cases[] = {
      {"CZE", "M", "Tomáš Němec", "Test 123, Prague 1", "Prague", "900601/2043"},
      {"AUT", "M", "Tomáš Němec", "Test 123, Prague 1", "Prague", "900601/2043"},
      {"deu", "F", "Eva Němcová", "Test 123, Prague 1", "Prague", "905601/2043"},
      {"", "F", "Eva Němcová", "Test 123, Prague 1", "Prague", "905601/2043"},
      {"DEU", "M", "Peter Hoffmann", "Teststraße 123, Berlin", "Berlin", "900601/2043"},
      {"DEU", "F", "Elisabeth Hoffmann", "Teststraße 123, Berlin", "Berlin", "905601/2043"},
      {"POL", "F", "Małgorzata Woźniak", "Testowa 123, Warszawa", "Warszawa", "905601/2043"},
      {"SVK", "M", "Martin Szabó", "Testovacia 123, Bratislava", "Bratislava", "900601/2043"},
      {"SVK", "X", "Anna Szabóová", "Testovacia 123, Bratislava", "Bratislava", "900601/2043"},
  };
  // Aged 35 on 2025-06-01 means born 1990-06-01: 900601, or 905601 for "F". The "X" row takes a
  // woman's name but keeps month 06.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nationality) + "/" + c.sex);
    tDatabaseSpecimen s = Generate(c.nationality, c.sex, 35);
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.Person.Address, c.address);
    EXPECT_EQ(s.Person.PlaceOfBirth, c.place);
    EXPECT_EQ(s.Person.BirthNumber, c.birthNumber);
    EXPECT_EQ(s.Person.Nationality, c.nationality);
    ASSERT_TRUE(s.Documents.has_value()) << "an empty list, written as []";
    EXPECT_THAT(*s.Documents, IsEmpty());
    EXPECT_EQ(s.Person.Portrait, "") << "no faces folder";
  }
}

// The generator subtracts whole calendar years, while GetAge goes by the day of the year, so the
// two can differ by one on a birthday.
TEST_F(GeneratorTest, BirthDateAndTheDayOfYearAge) {
  clock.Set(lib::Time::DateUTC(2025, 6, 1, 10));
  tDatabaseSpecimen a = Generate("CZE", "M", 25);
  EXPECT_EQ(a.Person.DateOfBirth, "2000-06-01");
  EXPECT_EQ(*a.Person.GetAge(clock), 24) << "day 153 of a leap year lies after day 152";
  tDatabaseSpecimen b = Generate("CZE", "M", 24);
  EXPECT_EQ(b.Person.DateOfBirth, "2001-06-01");
  EXPECT_EQ(*b.Person.GetAge(clock), 24);

  // The clock stands on a leap day and the year before has none, which is the one case where the
  // birth date must roll over.
  clock.Set(lib::Time::DateUTC(2024, 2, 29, 10));
  tDatabaseSpecimen leap = Generate("CZE", "M", 1);
  EXPECT_EQ(leap.Person.DateOfBirth, "2023-03-01") << "29 February becomes 1 March";
}

// Moves the clock through 21 readings about four days apart, so that the remainders behind ages
// and numbers take many values.
TEST_F(GeneratorTest, DocumentDatesStayInTheirWindows) {
  for (std::int64_t step = 0; step < 2000; step += 97) {
    clock.Set(T0().Add(std::chrono::seconds(step * 3571)));
    tDatabaseSpecimen s = Generate("CZE", "M", 40, {.citizenCard = true, .passport = true});
    ASSERT_EQ(s.Documents->size(), 2u);
    // Formatting and parsing cuts the time of day off, so the difference to an issue date is a
    // whole number of days.
    const auto today = lib::ParseDate(lib::FormatLayout(clock.Now(), "2006-01-02"));
    // The limits are the smallest and largest remainder plus the offset: 0 + 180 to 729 + 180 for
    // the card, 0 + 90 to 639 + 90 for the passport.
    for (const auto& [doc, lo, hi, digits] :
         {std::tuple{(*s.Documents)[0], 180, 909, 9u}, std::tuple{(*s.Documents)[1], 90, 729, 8u}}) {
      auto issued = lib::ParseDate(doc.IssueDate);
      ASSERT_TRUE(issued.ok()) << doc.IssueDate;
      const auto days = today->Sub(*issued) / std::chrono::hours(24);
      EXPECT_GE(days, lo) << doc.Type;
      EXPECT_LE(days, hi) << doc.Type;
      EXPECT_EQ(doc.ExpiryDate, lib::FormatLayout(issued->AddDate(10, 0, 0), "2006-01-02"));
      // Padding with zeros must keep the length fixed even when the number itself is shorter.
      EXPECT_EQ(doc.DocumentNumber.size(), digits);
    }
  }
}

// The first half has a single file with a capital extension, so an empty signature shows that it
// was passed over although the folder was readable.
TEST_F(GeneratorTest, SignatureExtensionsAsWritten) {
  MakeFolder("signatures");
  Put("signatures/only.PNG", "capital");
  EXPECT_EQ(Generate("CZE", "M", 30).Person.Signature, "") << "the generator compares the extension as written";

  Put("signatures/a.jpg", "jpeg one");
  Put("signatures/b.jpeg", "jpeg two");
  // A folder named like a picture. If it were counted, there would be three candidates and U mod 3
  // = 2 would select it instead of b.jpeg.
  MakeFolder("signatures/c.png");
  // U mod 2 = 1 (U ends in ...789): the second of a.jpg, b.jpeg.
  EXPECT_EQ(Generate("CZE", "M", 30).Person.Signature, "data:image/png;base64," + lib::Base64Encode("jpeg two"))
      << "JPEG files get the PNG prefix too; folders are skipped";
}

}  // namespace
}  // namespace kestova::server

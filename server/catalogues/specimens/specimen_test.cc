// The catalogue's records and store on a real system database in a
// temporary folder, and the day-of-year age of a specimen person.
#include "server/catalogues/specimens/specimen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

// Puts the database's data folder in the test's own temporary directory, so tests do not share
// files.
SystemDatabaseOptions DatabaseIn(const testutil::TempDir& dir) {
  SystemDatabaseOptions o;
  o.DataDir = dir.path();
  return o;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test a freshly opened database and a clock that moves only when told to, so stored
// times can be compared exactly.
class SpecimenStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a database that
  // did not open.
  void SetUp() override { ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok()); }

  // Leaves both times zero and Documents absent, the state of a record that was never stored.
  static tDatabaseSpecimen Specimen(std::string uuid, bool enabled) {
    tDatabaseSpecimen s;
    s.UUID = std::move(uuid);
    // Reads s.UUID because the parameter has been moved from. A uuid starting with b gives the
    // name "Eva b".
    s.Name = "Eva " + s.UUID.substr(0, 1);
    s.Person.FirstName = "Eva";
    s.Person.LastName = "Němcová";
    s.Person.DateOfBirth = "1995-06-01";
    s.Enabled = enabled;
    return s;
  }
  static std::vector<std::string> UUIDs(const std::vector<tDatabaseSpecimen>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.UUID);
    return out;
  }

  // Must be declared before db: db's initialiser uses it, and members are destroyed in reverse
  // order, so the folder outlives the database.
  testutil::TempDir dir;
  tSystemDatabase db{dir.Path("system.db"), DatabaseIn(dir)};
  lib::FakeClock clock{lib::Time::DateLocal(2025, 6, 1, 12, 0, 0, 250'000'000)};
};

TEST_F(SpecimenStoreTest, TimesOfTheFirstAndALaterWrite) {
  tDatabaseSpecimen s = Specimen("b0000000-0000-4000-8000-000000000001", true);
  ASSERT_TRUE(SetSpecimen(db, s, clock).ok());
  EXPECT_TRUE(s.CreatedAt.IsZero()) << "the caller's copy is not changed";
  auto first = GetSpecimen(db, s.UUID);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->CreatedAt, clock.Now());
  EXPECT_EQ(first->UpdatedAt, first->CreatedAt);

  // Without this step the old and new UpdatedAt would be equal, and the last check could not show
  // that the second write renewed it.
  clock.Advance(std::chrono::minutes(5));
  // Writes back the record that was read, whose CreatedAt is set. Passing s, where it is still
  // zero, would start CreatedAt anew.
  ASSERT_TRUE(SetSpecimen(db, *first, clock).ok());
  auto second = GetSpecimen(db, s.UUID);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_EQ(second->UpdatedAt, clock.Now());
}

TEST_F(SpecimenStoreTest, JSONFormKeepsAbsentAndEmptyDocumentsApart) {
  tDatabaseSpecimen s = Specimen("b0000000-0000-4000-8000-000000000001", false);
  // A fixed offset of 7200 seconds makes the expected text end in +02:00 whatever the machine's
  // time zone. The 250,000,000 nanoseconds appear as .25.
  s.CreatedAt = s.UpdatedAt = lib::Time::DateFixed(2025, 6, 1, 12, 0, 0, 250'000'000, 7200);
  // Pins the key order, the empty "sex" that is still written, the empty optional fields that are
  // left out, and null for absent documents.
  EXPECT_EQ(*lib::ToJSON(s),
            R"({"uuid":"b0000000-0000-4000-8000-000000000001","name":"Eva b","person":{"firstName":"Eva",)"
            R"("lastName":"Němcová","dateOfBirth":"1995-06-01","sex":""},"documents":null,)"
            R"("createdAt":"2025-06-01T12:00:00.25+02:00","updatedAt":"2025-06-01T12:00:00.25+02:00","enabled":false})");
  // Creates a list with no entries, which must be written as [] instead of null.
  s.Documents.emplace();
  tSpecimenDocument d;
  d.UUID = "d1";
  d.Type = "ID-CZ";
  d.Fields["pesel"] = json::Value("95060112345");
  EXPECT_THAT(*lib::ToJSON(s), ::testing::HasSubstr(R"("documents":[],)"));
  s.Documents->push_back(d);
  EXPECT_THAT(*lib::ToJSON(s),
              ::testing::HasSubstr(R"("documents":[{"uuid":"d1","type":"ID-CZ","fields":{"pesel":"95060112345"}}])"));
}

TEST_F(SpecimenStoreTest, ListsDeleteAndMissingBucket) {
  EXPECT_THAT(*GetAllSpecimens(db), IsEmpty());
  // Stored in the order c, a, b, so the sorted result below can only come from key order. Only a
  // is disabled.
  for (auto [id, on] : {std::pair{"c0000000-0000-4000-8000-000000000003", true},
                        {"a0000000-0000-4000-8000-000000000001", false},
                        {"b0000000-0000-4000-8000-000000000002", true}})
    ASSERT_TRUE(SetSpecimen(db, Specimen(id, on), clock).ok());
  EXPECT_THAT(UUIDs(*GetAllSpecimens(db)),
              ElementsAre("a0000000-0000-4000-8000-000000000001", "b0000000-0000-4000-8000-000000000002",
                          "c0000000-0000-4000-8000-000000000003"));
  EXPECT_THAT(UUIDs(*GetEnabledSpecimens(db)),
              ElementsAre("b0000000-0000-4000-8000-000000000002", "c0000000-0000-4000-8000-000000000003"));

  const std::string gone = "a0000000-0000-4000-8000-000000000001";
  ASSERT_TRUE(DeleteSpecimen(db, gone).ok());
  ASSERT_TRUE(DeleteSpecimen(db, gone).ok()) << "an unknown uuid is no error";
  EXPECT_EQ(GetSpecimen(db, gone).error().message(), "specimen " + gone + " not found");

  // With the bucket gone the listings are still empty lists, while reading, writing or deleting
  // one record reports the missing bucket.
  ASSERT_TRUE(db.GetDB()->DeleteBucket("specimens").ok());
  EXPECT_THAT(*GetAllSpecimens(db), IsEmpty());
  EXPECT_THAT(*GetEnabledSpecimens(db), IsEmpty());
  EXPECT_EQ(GetSpecimen(db, gone).error().message(), "bucket specimens does not exist");
  EXPECT_EQ(SetSpecimen(db, Specimen(gone, true), clock).message(), "bucket specimens does not exist");
  EXPECT_EQ(DeleteSpecimen(db, gone).message(), "bucket specimens does not exist");
}

TEST_F(SpecimenStoreTest, UndecodableRecordEndsTheLists) {
  ASSERT_TRUE(SetSpecimen(db, Specimen("b0000000-0000-4000-8000-000000000002", true), clock).ok());
  // Writes the raw value straight to the bucket, since SetSpecimen can only store a well-formed
  // record. Here "enabled" is a text where a bool is expected. Its key sorts before the good
  // record, so the walk meets it first.
  ASSERT_TRUE(db.updateOperation([](WriteTxn& txn) -> lib::Status {
                  auto b = getBucket(txn, kSpecimensBucket);
                  return b->Put("a0000000-0000-4000-8000-000000000001", R"({"enabled":"yes"})");
                }).ok());
  EXPECT_FALSE(GetAllSpecimens(db).ok());
  EXPECT_FALSE(GetEnabledSpecimens(db).ok());
  EXPECT_FALSE(GetSpecimen(db, "a0000000-0000-4000-8000-000000000001").ok());
}

// A closed database is an error for the listings too, unlike a missing bucket, so a caller does
// not mistake an outage for an empty catalogue.
TEST_F(SpecimenStoreTest, DatabaseDown) {
  db.Close();
  EXPECT_EQ(GetAllSpecimens(db).error().message(), "database not available");
  EXPECT_EQ(GetSpecimen(db, "x").error().message(), "database not available");
  EXPECT_EQ(SetSpecimen(db, Specimen("x", true), clock).message(), "database not available");
  EXPECT_EQ(DeleteSpecimen(db, "x").message(), "database not available");
}

// Most pairs put a leap year against a common year, where the same calendar date from March on has
// day numbers one apart.
TEST(SpecimenAgeTest, CountsDaysOfTheYear) {
  struct Case {
    const char* born;
    lib::Time today;
    std::int64_t want;
  } cases[] = {
      {"2001-03-01", lib::Time::DateLocal(2024, 2, 29, 12), 23},  // both day 60
      {"2000-12-31", lib::Time::DateLocal(2001, 12, 31, 12), 0},  // day 366 after day 365
      {"2000-12-31", lib::Time::DateLocal(2002, 1, 1, 12), 1},
      {"2000-03-01", lib::Time::DateLocal(2001, 3, 1, 12), 0},    // day 61 after day 60
      {"2000-03-01", lib::Time::DateLocal(2001, 3, 2, 12), 1},
      {"2000-06-01", lib::Time::DateLocal(2025, 6, 1, 12), 24},   // day 153 after day 152
      {"2001-06-01", lib::Time::DateLocal(2025, 6, 1, 12), 24},
      {"1990-05-07", lib::Time::DateLocal(2025, 5, 7, 12), 35},
      {"", lib::Time::DateLocal(2025, 5, 7, 12), 0},
  };
  for (const Case& c : cases) {
    // Adds the birth date to any failure message, as the checks in the loop are the same for every
    // case.
    SCOPED_TRACE(c.born);
    tSpecimenPerson p;
    p.DateOfBirth = c.born;
    lib::FakeClock clock(c.today);
    auto age = p.GetAge(clock);
    ASSERT_TRUE(age.ok()) << age.error().message();
    EXPECT_EQ(*age, c.want);
  }
  // The first has its parts in the wrong order; the second has the right shape but a month of 13.
  // Both must fail instead of giving an age.
  for (const char* bad : {"01-06-2000", "2000-13-01"}) {
    tSpecimenPerson p;
    p.DateOfBirth = bad;
    auto age = p.GetAge(lib::FakeClock(lib::Time::DateLocal(2025, 1, 1)));
    EXPECT_FALSE(age.ok()) << bad;
  }
}

}  // namespace
}  // namespace kestova::server

// Translation tables over a real system database in a temporary folder.
#include "server/catalogues/translations/translations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/record.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Repeats a whole string, so a letter of several bytes can be used to tell code points from bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds a table with one entry per key, each with the value "v". UUID and times stay unset, which
// validation does not look at.
TranslationTable Table(std::string name, std::vector<std::string> keys) {
  TranslationTable t;
  t.Name = std::move(name);
  for (auto& k : keys) t.Entries.push_back({std::move(k), "v"});
  return t;
}

// The expected lists are compared whole, so the order of the errors and the absence of extra ones
// are tested too.
TEST(ValidateTranslationTable, ErrorsInOrder) {
  struct Case {
    const char* what;
    TranslationTable table;
    std::vector<ValidationError> want;
  };
  // 60 code points but 120 bytes: a limit counted in bytes would reject it, and one more letter
  // must be rejected.
  const std::string accented_key = Repeat("č", 60);
  // Limits are tried on both sides, 100 and 101 for names, 60 and 61 for keys. The repeated cases
  // show that a rejected key is still remembered for the uniqueness check, and that "a" and "a "
  // are two different keys.
  const Case cases[] = {
      {"blank name", Table("   ", {}), {{"name", "name is required"}}},
      {"100 code points with diacritics", Table(Repeat("Ř", 100), {}), {}},
      {"101 code points", Table(Repeat("Ř", 101), {}), {{"name", "name must have 1-100 characters"}}},
      {"name trimmed before counting", Table(" " + Repeat("a", 100) + " ", {}), {}},
      {"60 letters with diacritics", Table("t", {accented_key}), {}},
      {"61 characters", Table("t", {accented_key + "x"}),
       {{"entries[0].key", "key can have maximum 60 characters"}}},
      {"every allowed kind", Table("t", {"Žluťoučký kůň 7 (a,b)_c-d.\te"}), {}},
      {"disallowed slash", Table("t", {"a/b"}), {{"entries[0].key", "key contains disallowed characters"}}},
      {"repeated key", Table("t", {"x", "x"}), {{"entries[1].key", "key must be unique"}}},
      {"keys differing in case", Table("t", {"x", "X"}), {}},
      {"repeated rejected key", Table("t", {"a/b", "a/b"}),
       {{"entries[0].key", "key contains disallowed characters"},
        {"entries[1].key", "key contains disallowed characters"},
        {"entries[1].key", "key must be unique"}}},
      {"two empty keys", Table("t", {"", ""}),
       {{"entries[0].key", "key is required"},
        {"entries[1].key", "key is required"},
        {"entries[1].key", "key must be unique"}}},
      {"untrimmed keys compared as they are", Table("t", {"a", "a "}), {}},
      {"name and keys together", Table("", {" ", "ok"}),
       {{"name", "name is required"}, {"entries[0].key", "key is required"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(validateTranslationTable(c.table), c.want) << c.what;
}

// Even empty fields are written, with an empty list as [] rather than null. The expected offsets
// need a local zone one hour ahead of UTC in March and two hours ahead in July.
TEST(TranslationRecords, EveryKeyIsWrittenWithLocalOffsets) {
  TranslationTable t;
  t.UUID = "7d4f0a52-1c1e-4d43-9f7e-8b8f4b7c2a10";
  // A quarter of a second is written as ".25" without trailing zeros; the whole second below gets
  // no fraction at all.
  t.CreatedAt = lib::Time::DateLocal(2025, 3, 5, 9, 30, 0, 250000000);
  t.UpdatedAt = lib::Time::DateLocal(2025, 7, 1, 12, 0, 0);
  auto text = lib::ToJSON(t);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"uuid":"7d4f0a52-1c1e-4d43-9f7e-8b8f4b7c2a10","name":"","description":"","entries":[],)"
                   R"("createdAt":"2025-03-05T09:30:00.25+01:00","updatedAt":"2025-07-01T12:00:00+02:00"})");
  ValidationErrors errs{{{"name", "name is required"}}};
  auto reply = lib::ToJSON(errs);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, R"({"errors":[{"field":"name","message":"name is required"}]})");
}

// Runs each test against a fresh database file. db_ is declared after dir_ because its path lies
// in that folder, and so it is also destroyed before the folder.
class TranslationStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Open(std::chrono::seconds(5)).ok());
  }

  // Saves a table with one accented value and returns the copy that was written, so that a test
  // can compare it with what is read back.
  TranslationTable Stored(std::string uuid, std::string name) {
    TranslationTable t = Table(std::move(name), {"cze"});
    t.UUID = std::move(uuid);
    t.Entries[0].Value = "Česká republika";
    t.CreatedAt = lib::Time::DateLocal(2025, 3, 5, 9, 30);
    t.UpdatedAt = t.CreatedAt;
    EXPECT_TRUE(TranslationTableSave(db_, t).ok());
    return t;
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  tSystemDatabase db_{dir_.Path("system.db")};
};

TEST_F(TranslationStore, SavesListsInKeyOrderAndDeletes) {
  // The item with the higher UUID is saved first, and "Countries" also sorts before "Country" by
  // name. Finding "Country" first therefore shows that neither the order of saving nor the name
  // decides, only the key.
  Stored("b0000000-0000-4000-8000-000000000000", "Countries");
  const TranslationTable a = Stored("a0000000-0000-4000-8000-000000000000", "Country");
  auto list = TranslationTableList(db_, log_.logger.get());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Country");
  EXPECT_EQ((*list)[1].Name, "Countries");

  auto got = TranslationTableGet(db_, a.UUID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Entries[0].Value, "Česká republika");
  EXPECT_TRUE(got->CreatedAt.Identical(a.CreatedAt));

  TranslationTable renamed = a;
  renamed.Name = "Země";
  // Saving under a UUID already in use overwrites the item.
  ASSERT_TRUE(TranslationTableSave(db_, renamed).ok());
  EXPECT_EQ(TranslationTableGet(db_, a.UUID)->Name, "Země");

  ASSERT_TRUE(TranslationTableDelete(db_, a.UUID).ok());
  ASSERT_TRUE(TranslationTableDelete(db_, a.UUID).ok());  // already gone: no error
  auto gone = TranslationTableGet(db_, a.UUID);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "translation table a0000000-0000-4000-8000-000000000000 not found");
  // Only "Countries" is left, and a null logger is accepted.
  EXPECT_EQ(TranslationTableList(db_, nullptr)->size(), 1u);
}

// One unreadable item must not cost the caller the rest of the list, yet asking for that very item
// is an error.
TEST_F(TranslationStore, DamagedItemIsSkippedAndLogged) {
  Stored("a0000000-0000-4000-8000-000000000000", "Country");
  ASSERT_TRUE(db_.updateOperation([](WriteTxn& txn) -> lib::Status {
                   auto bucket = getBucket(txn, kTranslationsBucket);
                   if (!bucket.ok()) return bucket.error();
                   // Written straight into the bucket, because TranslationTableSave can only
                   // produce valid JSON.
                   return bucket->Put("bad-item", "{not json");
                 }).ok());
  auto list = TranslationTableList(db_, log_.logger.get());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "Country");
  EXPECT_THAT(log_.text(), HasSubstr("Error deserializing translation table bad-item: "));
  EXPECT_FALSE(TranslationTableGet(db_, "bad-item").ok());
}

// All operations must report the two states by the same message: first with the database closed,
// then open but without the bucket.
TEST_F(TranslationStore, UnavailableDatabaseAndMissingBucket) {
  db_.Close();
  TranslationTable t = Table("t", {});
  t.UUID = "a0000000-0000-4000-8000-000000000000";
  EXPECT_EQ(TranslationTableList(db_, nullptr).error().message(), "database not available");
  EXPECT_EQ(TranslationTableGet(db_, t.UUID).error().message(), "database not available");
  EXPECT_EQ(TranslationTableSave(db_, t).message(), "database not available");
  EXPECT_EQ(TranslationTableDelete(db_, t.UUID).message(), "database not available");

  ASSERT_TRUE(db_.Open(std::chrono::seconds(5)).ok());
  // Goes through the raw store, since the translation functions can remove items but not their
  // bucket. Deleting from a missing bucket is an error, unlike deleting a missing item.
  ASSERT_TRUE(db_.GetDB()->DeleteBucket(kTranslationsBucket).ok());
  EXPECT_EQ(TranslationTableList(db_, nullptr).error().message(), "bucket translations does not exist");
  EXPECT_EQ(TranslationTableSave(db_, t).message(), "bucket translations does not exist");
  EXPECT_EQ(TranslationTableDelete(db_, t.UUID).message(), "bucket translations does not exist");
}

}  // namespace
}  // namespace kestova::server

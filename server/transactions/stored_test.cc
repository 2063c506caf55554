/*
 * Exercises saving, reading, listing, counting and deleting stored transactions against a real
 * database file, then the removal of secrets from a document's raw data. Each database test gets
 * its own temporary directory, opened database and fake clock, so no state passes between tests.
 * Records go in through TransactionSave and come back through the public readers or, where the
 * exact bytes matter, straight from the bucket. The later tests damage an entry, drop the bucket
 * or close the database to pin down what callers then see.
 */
#include "server/transactions/stored.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLockTimeout = std::chrono::seconds(1);
// A function, so that the local zone of the test program is in place.
lib::Time Now0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30, 123450000); }

class StoredTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.Open(kLockTimeout).ok()) << db.GetLastError().message(); }

  // Reads the stored bytes directly from the bucket, so a test can check the encoding that
  // TransactionGet would hide. An absent id gives an empty string; a failed read also fails the
  // test.
  std::string RawEntry(std::string_view id) {
    std::string out;
    EXPECT_TRUE(db.viewOperation([&](ReadTxn& txn) -> lib::Status {
                    auto b = getBucket(txn, kTransactionsBucket);
                    if (!b.ok()) return b.error();
                    auto v = b->Get(id);
                    if (!v.ok()) return v.error();
                    out = v->value_or("");
                    return {};
                  }).ok());
    return out;
  }

  // Must stay declared before db: members are destroyed in reverse order, so the database goes
  // away before its directory does.
  testutil::TempDir dir;
  lib::FakeClock clock{Now0()};
  tSystemDatabase db{dir.Path("system.db")};
};

TEST_F(StoredTest, SaveWritesTheRecordFormAndReplacesWhole) {
  ASSERT_TRUE(TransactionSave(db, "tx-1", "{\n  \"a\": \"\\u003cb\\u003e\"\n}", clock).ok());
  // The document is kept as a JSON string, so its quotes, newline and backslashes are escaped once
  // more. The fraction .123450000 is written as .12345, and the +01:00 offset requires a matching
  // local zone.
  EXPECT_EQ(RawEntry("tx-1"),
            R"({"transactionId":"tx-1","documentJson":"{\n  \"a\": \"\\u003cb\\u003e\"\n}",)"
            R"("createdAt":"2026-03-14T10:20:30.12345+01:00"})");

  // Moves the clock so that the second save is distinguishable: CreatedAt must become
  // 10:25:30.12345, not keep the first save's time.
  clock.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(TransactionSave(db, "tx-1", "<&>", clock).ok());
  auto rec = TransactionGet(db, "tx-1");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->TransactionID, "tx-1");
  EXPECT_EQ(rec->DocumentJSON, "<&>");
  EXPECT_EQ(rec->CreatedAt, Now0().Add(std::chrono::minutes(5)));
  EXPECT_THAT(RawEntry("tx-1"), HasSubstr(R"("documentJson":"\u003c\u0026\u003e")"));
  EXPECT_EQ(*TransactionCount(db), 1u);
}

TEST_F(StoredTest, UnknownIdsAndDelete) {
  auto rec = TransactionGet(db, "missing");
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(), "transaction not found");
  EXPECT_FALSE(TransactionExists(db, "missing"));
  // Deleting an unknown id succeeds, so callers need no existence check first.
  EXPECT_TRUE(TransactionDelete(db, "missing").ok());

  ASSERT_TRUE(TransactionSave(db, "tx-1", "{}", clock).ok());
  EXPECT_TRUE(TransactionExists(db, "tx-1"));
  EXPECT_TRUE(TransactionDelete(db, "tx-1").ok());
  EXPECT_FALSE(TransactionExists(db, "tx-1"));
  EXPECT_EQ(*TransactionCount(db), 0u);
}

TEST_F(StoredTest, ListInKeyOrderAgreesWithCount) {
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(TransactionSave(db, id, std::string("doc-") + id, clock).ok());
  std::vector<TransactionRecord> all;
  ASSERT_TRUE(TransactionList(db, all).ok());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].TransactionID, "a");
  EXPECT_EQ(all[1].TransactionID, "b");
  EXPECT_EQ(all[2].DocumentJSON, "doc-c");
  EXPECT_EQ(*TransactionCount(db), all.size());
}

TEST_F(StoredTest, ListStopsAtTheFirstBadEntryKeepingEarlierOnes) {
  ASSERT_TRUE(TransactionSave(db, "a", "doc-a", clock).ok());
  ASSERT_TRUE(TransactionSave(db, "c", "doc-c", clock).ok());
  // Writes past TransactionSave to plant a value that cannot be parsed. Key "b" sorts between "a"
  // and "c", so the listing returns "a", fails at "b" and never delivers "c".
  ASSERT_TRUE(db.updateOperation([](WriteTxn& txn) -> lib::Status {
                  auto b = getBucket(txn, kTransactionsBucket);
                  if (!b.ok()) return b.error();
                  return b->Put("b", "{not json");
                }).ok());
  std::vector<TransactionRecord> all;
  lib::Status st = TransactionList(db, all);
  EXPECT_FALSE(st.ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].TransactionID, "a");
  EXPECT_FALSE(TransactionGet(db, "b").ok());
  // The count includes the unreadable entry, so it can exceed what a listing returns.
  EXPECT_EQ(*TransactionCount(db), 3u);
}

// Without the bucket, reads act as if the store were empty, while save and delete report an error.
TEST_F(StoredTest, MissingBucket) {
  ASSERT_TRUE(TransactionSave(db, "a", "doc", clock).ok());
  ASSERT_TRUE(db.GetDB()->DeleteBucket(kTransactionsBucket).ok());
  auto n = TransactionCount(db);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  std::vector<TransactionRecord> all;
  EXPECT_TRUE(TransactionList(db, all).ok());
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(TransactionGet(db, "a").error().message(), "transaction not found");
  EXPECT_FALSE(TransactionExists(db, "a"));
  EXPECT_EQ(TransactionSave(db, "a", "doc", clock).message(),
            "saving transaction to database: transactions bucket not found");
  EXPECT_EQ(TransactionDelete(db, "a").message(), "transactions bucket not found");
}

TEST_F(StoredTest, UnavailableDatabase) {
  db.Close();
  EXPECT_EQ(TransactionSave(db, "a", "doc", clock).message(), "database not available");
  EXPECT_EQ(TransactionGet(db, "a").error().message(), "database not available");
  EXPECT_FALSE(TransactionExists(db, "a"));
  EXPECT_EQ(TransactionDelete(db, "a").message(), "database not available");
  // Starts with one record to prove that the list is cleared even when the call fails.
  std::vector<TransactionRecord> all{TransactionRecord{}};
  EXPECT_EQ(TransactionList(db, all).message(), "database not available");
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(TransactionCount(db).error().message(), "database not available");
}

// An absent map stays absent; a present one loses just the secret keys, here three of four.
TEST(StoredSecretsTest, RemoveSecretRawDataKeepsTheRest) {
  document::Document doc;
  RemoveSecretRawData(doc);
  EXPECT_FALSE(doc.RawData.has_value());
  doc.RawData = std::map<std::string, std::string>{
      {"smartid_session_secret", "s"}, {"smartid_rp_challenge", "c"}, {"access_token", "t"}, {"mrz_lines", "L"}};
  RemoveSecretRawData(doc);
  EXPECT_EQ(*doc.RawData, (std::map<std::string, std::string>{{"mrz_lines", "L"}}));
}

}  // namespace
}  // namespace kestova::server

/*
 * Runs the certificate store through the adapter on a real database file in a temporary directory,
 * with a fake clock and a captured log. The single test is one sequence: save, rename, list and
 * delete, then drop the bucket, then close the database. Each stage relies on the state left by
 * the one before, so the steps cannot be reordered freely.
 */
#include "server/certificates/store/system_certificate_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;

// kA sorts before kB, yet kB is saved first, so the listing expected below follows the keys and
// not the order of saving.
constexpr char kA[] = "0a6b0b8e-1111-4111-8111-000000000001";
constexpr char kB[] = "5c1d2e3f-2222-4222-8222-000000000002";

// The store on a real system database file.
TEST(SystemCertificateDatabase, StoreRunsOnTheSystemDatabase) {
  testutil::TempDir dir;
  auto log = testutil::CapturedLogger::New();
  lib::FakeClock clock(lib::Time::DateLocal(2025, 3, 10, 12, 0, 0));
  SystemDatabaseOptions opts;
  opts.Clock = &clock;
  tSystemDatabase sysdb(dir.Path("system.db"), opts);
  ASSERT_TRUE(sysdb.Open(std::chrono::seconds(1)).ok());
  SystemCertificateDatabase db(sysdb);
  CertificateStore store(db, clock, log.logger.get());

  tStoredCertificate b;
  b.UUID = kB;
  b.Name = "second";
  b.IsPrimaryCA = true;
  // Copied after IsPrimaryCA was set, so both records are saved with the flag; getPrimaryCA is
  // expected to return kA.
  tStoredCertificate a = b;
  a.UUID = kA;
  a.Name = "first";
  ASSERT_TRUE(store.setCertificate(b).ok());
  ASSERT_TRUE(store.setCertificate(a).ok());
  // Separates the two times: after the rename, UpdatedAt equals the clock while CreatedAt stays
  // one minute behind it.
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(store.renameCertificate(kB, "renamed").ok());

  auto all = store.GetAllCertificates();
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "first");
  EXPECT_EQ((*all)[1].Name, "renamed");
  EXPECT_EQ((*all)[1].UpdatedAt, clock.Now());
  EXPECT_EQ((*all)[1].CreatedAt, clock.Now().Add(-std::chrono::minutes(1)));
  EXPECT_EQ(store.getPrimaryCA()->UUID, kA);
  EXPECT_EQ(store.GetCertificate("missing").error().message(), "certificate missing not found");
  ASSERT_TRUE(store.deleteCertificate(kA).ok());
  // Deleting a certificate that is already gone succeeds as well.
  ASSERT_TRUE(store.deleteCertificate(kA).ok());
  EXPECT_EQ(store.getCertificates().size(), 1u);

  // Without the bucket.
  ASSERT_TRUE(sysdb.GetDB()->DeleteBucket(kCertificatesBucket).ok());
  // A missing bucket counts as an empty list here, but it is an error for a look-up of one
  // certificate and for a save.
  auto none = store.GetAllCertificates();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(store.GetCertificate(kB).error().message(), "bucket certificates does not exist");
  EXPECT_EQ(store.setCertificate(b).message(),
            std::string("saving certificate ") + kB + " to database: bucket certificates does not exist");

  // Closed.
  sysdb.Close();
  EXPECT_EQ(store.GetCertificate(kB).error().message(), "database not available");
  // getCertificates has no way to return the error: it gives an empty list, and the cause is found
  // only in the log.
  EXPECT_TRUE(store.getCertificates().empty());
  EXPECT_THAT(log.text(), HasSubstr("Error loading certificates from database: database not available"));
}

}  // namespace
}  // namespace kestova::server

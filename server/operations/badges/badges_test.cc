// The menu badges through the real router and serve loop over a real system
// database (templates and certificates sealed under a test key), the real
// logger's last-hour counts and the data folder's report and backup folders.
#include "server/operations/badges/badges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "lib/time.h"
#include "logging/logger.h"
#include "server/catalogues/templates/template_store.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"
#include "x509/test_certs.h"

namespace kestova::server::badges {
namespace {

// The whole body is compared, so the order of the members and the absence of the other two badges
// are checked as well.
constexpr char kFresh[] =
    R"({"status":"success","badges":{"templates":{"count":0,"severity":"warn","label":"Žádné šablony"},)"
    R"("backups":{"count":0,"severity":"info","label":"Žádné zálohy"}}})";
constexpr char kNothing[] = R"({"status":"success","badges":{}})";

class BadgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first encryptSecret, which seals the test certificates under this
    // key.
    SetInstallationKeyMaterial("badges test key material");
    data_ = dir_.Path("data");
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_TRUE(db_.Open(std::chrono::seconds(5)).ok());
    Options o;
    o.db = &db_;
    o.certificates = &store_;
    o.logger = log_.get();
    o.dataDir = data_;
    // The same clock goes to the badges, the store and the server, so moving it moves time for all
    // three.
    o.clock = &clock_;
    badges_ = std::make_shared<Badges>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, badges_->Handlers());
    admin_ = std::make_unique<kestova::testing::LoggedInTestServer>(handlers, kestova::testing::FreePort(), &clock_);
    ASSERT_TRUE(admin_->served.status().ok()) << admin_->served.status().message();
  }

  std::string Get() { return admin_->served.Send("GET", "/api/v1/badges").body; }

  // Everything in order: a template, a backup, nothing logged.
  void Tidy() {
    ASSERT_TRUE(TemplateSave(db_, tTemplate{.ID = "t1", .Name = "Protokol", .Format = "html", .Content = "x"}).ok());
    ::mkdir((data_ + "/backup").c_str(), 0755);
    // The content need not be a real archive: only the name and the kind of the entry are looked
    // at.
    testutil::WriteFile(data_ + "/backup/backup_2025-06-01.zip", "PK");
  }

  // A stored certificate valid for `days` from now (real time), sealed.
  lib::Time AddCertificate(const std::string& uuid, int days) {
    auto key = testcerts::NewKey(testcerts::KeyType::kEC);
    testcerts::CertOptions co;
    // A negative number gives a certificate that has already expired, as -1 does in the tests
    // below.
    co.days = days;
    X509Certificate cert = testcerts::SelfSigned(key, co);
    tStoredCertificate rec{.UUID = uuid, .Name = uuid};
    // The results are used without a check, so sealing has to work, which needs the key set in
    // SetUp.
    rec.Cert = *encryptSecret(testcerts::CertificatePEM(cert));
    rec.Key = *encryptSecret(testcerts::PKCS8PEM(key));
    EXPECT_TRUE(store_.SetCertificate(rec).ok());
    // The end is read back from the certificate itself, so a test can place the clock at an exact
    // distance from it.
    return certificateNotAfter(cert);
  }

  void Store(tStoredCertificate rec) { ASSERT_TRUE(store_.SetCertificate(rec).ok()); }

  // The order of these members matters: db_ lies in dir_, certs_db_ works on db_, and store_ on
  // certs_db_ and clock_. Destruction runs the other way, so the server in admin_ goes before the
  // badges_ its handlers call.
  testutil::TempDir dir_;
  std::string data_;
  // Starts at the real time because the certificates are made with real dates, and then stands
  // still until a test sets it.
  lib::FakeClock clock_{lib::SystemClock().Now()};
  logging::LoggerPtr log_ = testutil::CapturedLogger::New().logger;
  tSystemDatabase db_{dir_.Path("system.db")};
  SystemCertificateDatabase certs_db_{db_};
  CertificateStore store_{certs_db_, clock_, nullptr};
  std::shared_ptr<Badges> badges_;
  std::unique_ptr<kestova::testing::LoggedInTestServer> admin_;
};

TEST_F(BadgesTest, AFreshDataFolderShowsTheTemplatesAndBackupsBadges) { EXPECT_EQ(Get(), kFresh); }

TEST_F(BadgesTest, WithEverythingInOrderNothingShows) {
  Tidy();
  AddCertificate("11111111-1111-4111-8111-111111111111", 365);
  // A record with an empty Cert is passed over; if it were counted, the reply would show a
  // certificates badge.
  Store({.UUID = "22222222-2222-4222-8222-222222222222", .Name = "no certificate yet"});
  EXPECT_EQ(Get(), kNothing);
}

TEST_F(BadgesTest, CertificatesWithProblemsAreCounted) {
  Tidy();
  AddCertificate("11111111-1111-4111-8111-111111111111", -1);
  EXPECT_EQ(Get(), R"({"status":"success","badges":{"certificates":{"count":1,"severity":"danger",)"
                   R"("label":"Certifikát s problémem"}}})");
  // Together with the expired one this makes three kinds of problem: a value that was never
  // sealed, and a sealed text that is no certificate. The count goes from 1 to 3, so the label
  // changes to its plural.
  Store({.UUID = "22222222-2222-4222-8222-222222222222", .Name = "broken", .Cert = "not sealed"});
  Store({.UUID = "33333333-3333-4333-8333-333333333333", .Name = "no pem", .Cert = *encryptSecret("no PEM here")});
  EXPECT_EQ(Get(), R"({"status":"success","badges":{"certificates":{"count":3,"severity":"danger",)"
                   R"("label":"Certifikáty s problémy"}}})");
}

TEST_F(BadgesTest, ThirtyWholeDaysLeftCount) {
  Tidy();
  const lib::Time end = AddCertificate("11111111-1111-4111-8111-111111111111", 60);
  // Exactly 31 days are left, one more than the warning limit.
  clock_.Set(end.Add(-(std::chrono::hours(31 * 24))));
  EXPECT_EQ(badges_->countInvalidCertificates(), 0);
  // 30 * 24 + 23 = 743 hours are 30.96 days, cut down to 30, which is within the limit.
  clock_.Set(end.Add(-(std::chrono::hours(30 * 24 + 23))));
  EXPECT_EQ(badges_->countInvalidCertificates(), 1);
}

TEST_F(BadgesTest, ErrorsThenWarningsThenCrashReportsMakeTheLogsBadge) {
  Tidy();
  ::mkdir((data_ + "/error-reports").c_str(), 0755);
  testutil::WriteFile(data_ + "/error-reports/crash-report_WS1_2025-06-01_10-00-00.zip", "PK");
  testutil::WriteFile(data_ + "/error-reports/crash-report_WS2_2025-06-01_10-00-00.zip", "PK");
  // Neither this upper-case name nor the folder named like an archive counts, so four entries give
  // a count of 2.
  testutil::WriteFile(data_ + "/error-reports/crash-report_WS3_2025-06-01_10-00-00.ZIP", "PK");
  ::mkdir((data_ + "/error-reports/folder.zip").c_str(), 0755);
  EXPECT_EQ(Get(), R"({"status":"success","badges":{"logs":{"count":2,"severity":"danger","label":"Crash reporty"}}})");

  // One warning is enough to push the two crash reports out of the badge.
  log_->Warn("one");
  EXPECT_EQ(Get(), R"({"status":"success","badges":{"logs":{"count":1,"severity":"warn","label":"Varovný záznam"}}})");
  // Makes ten warnings in all; the three errors below still win, and the count is 3, not 13.
  for (int i = 0; i < 9; ++i) log_->Warnf("warning %d", i);
  for (int i = 0; i < 3; ++i) log_->Errorf("error %d", i);
  EXPECT_EQ(Get(), R"({"status":"success","badges":{"logs":{"count":3,"severity":"danger","label":"Chybové záznamy"}}})");
}

TEST_F(BadgesTest, BackupsCountInAnyCaseAndFoldersDoNot) {
  ASSERT_TRUE(TemplateSave(db_, tTemplate{.ID = "t1", .Name = "Protokol", .Format = "html", .Content = "x"}).ok());
  ::mkdir((data_ + "/backup").c_str(), 0755);
  ::mkdir((data_ + "/backup/old.zip").c_str(), 0755);
  // Neither the folder old.zip nor this text file is a backup, so the badge stays until X.ZIP
  // arrives.
  testutil::WriteFile(data_ + "/backup/notes.txt", "x");
  EXPECT_EQ(Get(), R"({"status":"success","badges":{"backups":{"count":0,"severity":"info","label":"Žádné zálohy"}}})");
  testutil::WriteFile(data_ + "/backup/X.ZIP", "PK");
  EXPECT_EQ(Get(), kNothing);
}

TEST_F(BadgesTest, AnUnavailableDatabaseShowsNoCertificatesButTheTemplatesBadge) {
  Tidy();
  AddCertificate("11111111-1111-4111-8111-111111111111", -1);
  // The expired certificate and the saved template are both still stored but can no longer be
  // read: the first loses its badge, the second brings one up. The backup is found on disk as
  // before.
  db_.Close();
  EXPECT_EQ(Get(), R"({"status":"success","badges":{"templates":{"count":0,"severity":"warn",)"
                   R"("label":"Žádné šablony"}}})");
}

}  // namespace
}  // namespace kestova::server::badges

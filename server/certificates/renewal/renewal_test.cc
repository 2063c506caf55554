// The local renewal and the run around it, on a real store, with openssl
// reading back what was issued, and the task registered on the real
// scheduler with an injected clock.
#include "server/certificates/renewal/renewal.h"

#include "server/certificates/ca/testing/openssl_cli.h"
#include "server/certificates/renewal/testing/renewal_fixture.h"
#include "server/operations/scheduler/scheduler.h"
#include "testutil/wait.h"

namespace kestova::server::testing_renewal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_ca::OpenSSL;

constexpr char kCA[] = "0a000000-0000-4000-8000-00000000000a";
constexpr char kLeaf[] = "1b000000-0000-4000-8000-000000000001";
constexpr char kLeaf2[] = "1b000000-0000-4000-8000-000000000002";
constexpr char kLeaf3[] = "1b000000-0000-4000-8000-000000000003";
constexpr char kExtCA[] = "ec000000-0000-4000-8000-000000000001";

// A test must fill `ca_` before it calls DueLeaf, which signs with it and stores its text behind
// the leaf. The service, store, clock, hub and log come from the fixture.
class RenewalTest : public RenewalFixture {
 protected:
  // A leaf of `ca_` with `left` of validity and a span of `span`.
  tStoredCertificate DueLeaf(const std::string& uuid, const std::string& name, lib::Duration left,
                             lib::Duration span = 90 * 24h) {
    // Both ends are counted from the injected clock. With 5 days left of a span of 90, the leaf
    // began 85 days ago. The span matters because a renewal gives the new certificate the same
    // lifetime.
    Issued leaf = Issue({.subject = {{NID_commonName, name}},
                         .notBefore = Now().Add(left - span),
                         .notAfter = Now().Add(left),
                         .dnsNames = {"leaf.example.test"}},
                        &ca_);
    // What comes back is a copy: a test that changes it has to store it again before the run can
    // see the change.
    return StoreLeaf(uuid, name, leaf, kCA, ca_.certPEM);
  }
  // Cuts the text into its PEM blocks, each with the newline after its end marker, so that a block
  // can be compared with the certificate text it came from. Whatever stands between two blocks,
  // such as the line break the renewal puts there, is left out.
  std::vector<std::string> Blocks(const std::string& pem) {
    std::vector<std::string> out;
    // Searching on from `at + 1` steps past the marker just found; from `at` the loop would find
    // the same one forever.
    for (std::size_t at = pem.find("-----BEGIN"); at != std::string::npos; at = pem.find("-----BEGIN", at + 1)) {
      const std::size_t end = pem.find("-----END", at);
      out.push_back(pem.substr(at, pem.find('\n', end) - at + 1));
    }
    return out;
  }
  // Lets openssl describe the certificate, so the expectations do not rest on the parser that the
  // renewal itself uses. The file is overwritten by each call.
  std::string Text(const std::string& pem) {
    testutil::WriteFile(dir_.Path("show.pem"), pem);
    return OpenSSL("x509 -in " + dir_.Path("show.pem") + " -noout -text -nameopt RFC2253").output;
  }

  // The CA's certificate and key as plain text; its sealed record is in the store under kCA.
  Issued ca_;
};

// Asks needsRenewal directly about changed copies, so the windows set on them never need to be
// stored.
TEST_F(RenewalTest, TheWindowRule) {
  ca_ = StoreCA(kCA, "Local CA");
  {
    // The block ends before the first check because needsRenewal takes the same lock, and the
    // thread would otherwise wait for itself.
    std::unique_lock lock(cfg_.lock);
    tConfigExternalCA with_window;
    with_window.uuid = kExtCA;
    with_window.renewBeforeDays = 45;
    tConfigExternalCA without;
    without.uuid = "ec000000-0000-4000-8000-000000000002";
    cfg_.externalCAs = {with_window, without};
  }
  struct Case {
    std::string name;
    std::int64_t renewBeforeDays;
    std::string externalCA;
    lib::Duration left;
    bool needed;
    std::int64_t days;
  };
  // The cases sit on both sides of each limit. An own window of 10 with 20 days left is not due,
  // although the CA's 45 would make it so, which shows that the record's value goes first. The
  // expired case is 53 hours past its end and gives -2, not -3, because days are rounded toward
  // zero.
  const std::vector<Case> cases = {
      {"default 30, 30 d 23 h left", 0, "", 30 * 24h + 23h, true, 30},
      {"default 30, 31 d 1 h left", 0, "", 31 * 24h + 1h, false, 31},
      {"own window 10", 10, "", 10 * 24h + 23h, true, 10},
      {"own window beats the CA's", 10, kExtCA, 20 * 24h, false, 20},
      {"the external CA's 45", 0, kExtCA, 44 * 24h, true, 44},
      {"external CA with 0 gives 30", 0, "ec000000-0000-4000-8000-000000000002", 30 * 24h + 1h, true, 30},
      {"external CA with 0 gives 30, not 31", 0, "ec000000-0000-4000-8000-000000000002", 31 * 24h + 1h, false, 31},
      {"deleted external CA gives 30", 0, "ec000000-0000-4000-8000-0000000000ff", 29 * 24h, true, 29},
      {"expired", 0, "", -(2 * 24h + 5h), true, -2},
  };
  for (const Case& c : cases) {
    // Each pass stores its leaf under the same UUID, so the cases replace one another.
    tStoredCertificate r = DueLeaf(kLeaf, "leaf", c.left);
    r.RenewBeforeDays = c.renewBeforeDays;
    r.ExternalCAUUID = c.externalCA;
    auto check = service_->needsRenewal(r);
    ASSERT_TRUE(check.ok()) << c.name;
    EXPECT_EQ(check->needed, c.needed) << c.name;
    EXPECT_EQ(check->daysLeft, c.days) << c.name;
  }
  tStoredCertificate none;
  // Reading the value also needs a result without an error, so an empty record is shown to be no
  // failure.
  EXPECT_FALSE(service_->needsRenewal(none)->needed);
  tStoredCertificate bad;
  // The three bad texts fail one step later each time: the first cannot be opened, the second
  // opens but has no PEM block, and the third has a block that holds no certificate.
  bad.Cert = "not sealed";
  EXPECT_THAT(service_->needsRenewal(bad).error().message(), HasSubstr("failed to decrypt certificate: "));
  bad.Cert = *encryptSecret("no block here");
  EXPECT_EQ(service_->needsRenewal(bad).error().message(), "failed to decode certificate PEM");
  bad.Cert = *encryptSecret("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_THAT(service_->needsRenewal(bad).error().message(), HasSubstr("failed to parse certificate: "));
}

// Follows one leaf through a whole run and compares what changed, what stayed and what openssl
// makes of the result.
TEST_F(RenewalTest, ALocalRenewalReissuesTheSameKeyUnderItsCA) {
  {
    std::unique_lock lock(cfg_.lock);
    // Ends in a slash on purpose: the expected distribution point further down has just one at the
    // join.
    cfg_.certificateSettings.crlDistributionPoint = "http://crl.example.test/crl/";
  }
  ca_ = StoreCA(kCA, "Local CA (2024)");
  // One of the 30 days has already passed when the leaf is stored, so 29 are left and the default
  // window of 30 takes it at once.
  const lib::Duration span = 30 * 24h;
  // The subject has one attribute of each kept kind and an e-mail address, which must disappear
  // from the subject but stay among the alternative names.
  Issued leaf = Issue({.subject = {{NID_countryName, "CZ"},
                                   {NID_organizationName, "Kestova"},
                                   {NID_organizationalUnitName, "Counters"},
                                   {NID_localityName, "Brno"},
                                   {NID_stateOrProvinceName, "Jihomoravsky kraj"},
                                   {NID_streetAddress, "Hlavni 1"},
                                   {NID_postalCode, "60200"},
                                   {NID_serialNumber, "SN-7"},
                                   {NID_pkcs9_emailAddress, "ops@example.test"},
                                   {NID_commonName, "counter.example.test"}},
                       .notBefore = Now().Add(-24h),
                       .notAfter = Now().Add(span - 24h),
                       .dnsNames = {"counter.example.test"},
                       .ipAddresses = {"10.0.0.7"},
                       .emails = {"ops@example.test"}},
                      &ca_);
  tStoredCertificate before = StoreLeaf(kLeaf, "counter", leaf, kCA, ca_.certPEM);
  before.Revoked = false;
  // An old error is put in so that its clearing by a successful renewal can be seen.
  before.RenewalError = "left from yesterday";
  ASSERT_TRUE(store_->setCertificate(before).ok());
  // Makes the time of renewal differ from the time of issue. It also leaves 5 minutes less than 29
  // days, which is why the log below speaks of 28.
  clock_.Advance(5min);

  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  EXPECT_THAT(log_.text(), HasSubstr("[CertRenewal] Certificate counter expires in 28 days, attempting renewal..."));
  EXPECT_THAT(log_.text(), HasSubstr("[CertRenewal] Successfully renewed certificate counter"));
  EXPECT_THAT(log_.text(), HasSubstr("[CertRenewal] Renewal check complete. Renewed: 1, Errors: 0"));
  EXPECT_EQ(hub_->Queued(), 1u);
  // The leaf is not among the listener's certificates, so its renewal must not ask for a reload.
  EXPECT_EQ(reloads_, 0);

  const tStoredCertificate after = Stored(kLeaf);
  EXPECT_EQ(after.RenewalError, "");
  // Exact equality holds because the injected clock has not moved since the run.
  EXPECT_EQ(after.LastRenewalAt, Now());
  EXPECT_EQ(OpenKey(after), leaf.keyPEM);
  EXPECT_EQ(after.KeyAlgorithm, "ecdsa-p256");
  EXPECT_EQ(after.IssuerUUID, kCA);
  // The new leaf has to be the first block and the issuer's text the next.
  const std::vector<std::string> blocks = Blocks(OpenCert(after));
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_NE(blocks[0], leaf.certPEM);
  EXPECT_EQ(blocks[1], ca_.certPEM);

  auto renewed = parseCertificatePEM(blocks[0]);
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(certificateNotBefore(*renewed), Now().Add(-1h));
  // The end lies one span after the renewal and the start one hour before it, so the whole
  // validity is an hour longer than the old one.
  EXPECT_EQ(certificateNotAfter(*renewed).Sub(certificateNotBefore(*renewed)), span + 1h);
  EXPECT_TRUE(certificateMatchesKey(*renewed, *parsePrivateKeyPEM(leaf.keyPEM)));
  EXPECT_EQ(certificateDNSNames(*renewed), std::vector<std::string>{"counter.example.test"});
  EXPECT_EQ(certificateIPAddresses(*renewed), std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(certificateEmailAddresses(*renewed), std::vector<std::string>{"ops@example.test"});
  // The file name comes from the issuer's name "Local CA (2024)", with its space turned into an
  // underscore and the brackets gone.
  EXPECT_EQ(certificateCRLDistributionPoints(*renewed),
            std::vector<std::string>{"http://crl.example.test/crl/Local_CA_2024.crl"});
  // The key is the same, so certificates and lists that refer to it by identifier still match.
  EXPECT_EQ(certificateSubjectKeyID(*renewed), certificateSubjectKeyID(*parseCertificatePEM(leaf.certPEM)));
  EXPECT_EQ(certificateExtKeyUsageNames(*renewed), (std::vector<std::string>{"ServerAuth", "ClientAuth"}));

  const std::string text = Text(blocks[0]);
  // RFC 2253 prints a name from its last entry to its first, so the common name, written last,
  // stands in front here.
  EXPECT_THAT(text, HasSubstr("Subject: CN=counter.example.test,serialNumber=SN-7,postalCode=60200,"
                              "street=Hlavni 1,ST=Jihomoravsky kraj,L=Brno,OU=Counters,O=Kestova,C=CZ"));
  // An alternative name is printed as "email:", so this text could come only from a subject
  // attribute.
  EXPECT_THAT(text, Not(HasSubstr("emailAddress")));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("X509v3 Authority Key Identifier"));

  // The leaf is written without the issuer's block, so openssl has to take the issuer from the CA
  // file and check the signature against it.
  testutil::WriteFile(dir_.Path("ca.pem"), ca_.certPEM);
  testutil::WriteFile(dir_.Path("new.pem"), blocks[0]);
  auto verified = OpenSSL("verify -CAfile " + dir_.Path("ca.pem") + " " + dir_.Path("new.pem"));
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
}

// The old span of 30 days would carry the new certificate well past a CA with 10 days to go, so
// the issuer's end is the one chosen.
TEST_F(RenewalTest, TheNewEndIsCappedAtTheIssuersEnd) {
  ca_ = StoreCA(kCA, "Short CA", 10 * 24h);
  DueLeaf(kLeaf, "leaf", 9 * 24h, 30 * 24h);
  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  auto renewed = parseCertificatePEM(OpenCert(Stored(kLeaf)));
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(certificateNotAfter(*renewed), certificateNotAfter(*parseCertificatePEM(ca_.certPEM)));
  // Still inside its window, so the next day's run renews it again.
  clock_.Advance(24h);
  // A day later the capped certificate has about 9 days left, still fewer than 30.
  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  EXPECT_EQ(Stored(kLeaf).LastRenewalAt, Now());
}

// Three leaves, all due, each fail at a different check of the issuer, and the run itself still
// succeeds.
TEST_F(RenewalTest, FailuresLandInTheRecordAndPostNothing) {
  ca_ = StoreCA(kCA, "Local CA");
  const std::string not_ca = "0a000000-0000-4000-8000-00000000000b";
  // Stored as a CA and then stripped of the mark, which gives an issuer that exists but may not
  // sign.
  StoreCA(not_ca, "Plain");
  {
    tStoredCertificate plain = Stored(not_ca);
    plain.IsCA = false;
    ASSERT_TRUE(store_->setCertificate(plain).ok());
  }
  tStoredCertificate revoked_issuer = DueLeaf(kLeaf, "under revoked", 5 * 24h);
  tStoredCertificate missing_issuer = DueLeaf(kLeaf2, "orphan", 5 * 24h);
  // No record has this UUID, so the lookup of the issuer finds nothing.
  missing_issuer.IssuerUUID = "0a000000-0000-4000-8000-0000000000ff";
  ASSERT_TRUE(store_->setCertificate(missing_issuer).ok());
  tStoredCertificate wrong_issuer = DueLeaf(kLeaf3, "under plain", 5 * 24h);
  wrong_issuer.IssuerUUID = not_ca;
  ASSERT_TRUE(store_->setCertificate(wrong_issuer).ok());
  {
    tStoredCertificate ca = Stored(kCA);
    ca.Revoked = true;
    ASSERT_TRUE(store_->setCertificate(ca).ok());
  }
  // The sealed text is kept for comparison: if the failed renewal had saved anything into the
  // certificate, it would differ.
  const std::string old_text = Stored(kLeaf).Cert;

  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  EXPECT_EQ(Stored(kLeaf).RenewalError, "issuer CA is revoked");
  EXPECT_EQ(Stored(kLeaf).Cert, old_text);
  // A failure sets the error but not the time of the last renewal, which stands for successes.
  EXPECT_TRUE(Stored(kLeaf).LastRenewalAt.IsZero());
  EXPECT_EQ(Stored(kLeaf2).RenewalError, "issuer CA not found");
  EXPECT_EQ(Stored(kLeaf3).RenewalError, "issuer is not a CA");
  EXPECT_THAT(log_.text(), HasSubstr("[CertRenewal] Failed to renew certificate under revoked: issuer CA is revoked"));
  EXPECT_THAT(log_.text(), HasSubstr("Renewed: 0, Errors: 3"));
  // Nothing was renewed, so the pages are not told, even though three records now carry an error.
  EXPECT_EQ(hub_->Queued(), 0u);
}

// The CA is issued by hand so that both ends of its validity can be chosen: it ended a day ago,
// while the leaf still has two days. Without the check the new end would be the CA's, before the
// new start an hour ago.
TEST_F(RenewalTest, AnExpiredIssuerRenewsNothing) {
  ca_ = Issue({.subject = {{NID_commonName, "Old CA"}},
               .notBefore = Now().Add(-400 * 24h),
               .notAfter = Now().Add(-24h),
               .ca = true},
              nullptr);
  tStoredCertificate ca;
  ca.UUID = kCA;
  ca.Name = "Old CA";
  ca.Cert = *encryptSecret(ca_.certPEM);
  ca.Key = *encryptSecret(ca_.keyPEM);
  ca.IsCA = true;
  ASSERT_TRUE(store_->setCertificate(ca).ok());
  DueLeaf(kLeaf, "leaf", 2 * 24h);
  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  EXPECT_EQ(Stored(kLeaf).RenewalError, "issuer CA is expired");
}

// Each record is well inside the window or already expired, so what holds it back is its own rule:
// auto-renew off, no issuer, or revoked.
TEST_F(RenewalTest, RecordsThatTakeNoPart) {
  ca_ = StoreCA(kCA, "Local CA");
  tStoredCertificate off = DueLeaf(kLeaf, "switched off", 1 * 24h);
  off.AutoRenew = false;
  ASSERT_TRUE(store_->setCertificate(off).ok());
  tStoredCertificate loose = DueLeaf(kLeaf2, "no issuer", 1 * 24h);
  loose.IssuerUUID.clear();
  ASSERT_TRUE(store_->setCertificate(loose).ok());
  tStoredCertificate revoked = DueLeaf(kLeaf3, "revoked one", -3 * 24h);
  revoked.Revoked = true;
  revoked.RevokedAt = Now().Add(-24h);
  ASSERT_TRUE(store_->setCertificate(revoked).ok());
  // Whole records are compared afterwards, so a change to any compared field would show. The clock
  // moves on before the run so that a newly stamped time would differ too.
  const tStoredCertificate off_before = Stored(kLeaf), loose_before = Stored(kLeaf2), revoked_before = Stored(kLeaf3);
  clock_.Advance(1h);

  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  EXPECT_EQ(Stored(kLeaf), off_before);
  EXPECT_EQ(Stored(kLeaf2), loose_before);
  EXPECT_EQ(Stored(kLeaf3), revoked_before);
  // The revoked record is the one of the three that leaves a line in the log.
  EXPECT_THAT(log_.text(), HasSubstr("[CertRenewal] Skipping revoked certificate revoked one"));
  EXPECT_THAT(log_.text(), HasSubstr("Renewed: 0, Errors: 0"));
}

// A failed check differs from a failed renewal: it is logged as a warning, leaves the record alone
// and is not in the error count.
TEST_F(RenewalTest, AnUnreadableCertificateIsOnlyWarnedAbout) {
  ca_ = StoreCA(kCA, "Local CA");
  tStoredCertificate broken = DueLeaf(kLeaf, "broken", 1 * 24h);
  // Properly sealed, so decryption succeeds and the failure comes from the absent PEM block.
  broken.Cert = *encryptSecret("no certificate");
  broken.RenewalError = "kept";
  ASSERT_TRUE(store_->setCertificate(broken).ok());
  // A second, healthy record shows that the run carries on after the warning.
  DueLeaf(kLeaf2, "fine", 1 * 24h);
  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  EXPECT_THAT(log_.text(), HasSubstr("[CertRenewal] Failed to check renewal status for broken: "
                                     "failed to decode certificate PEM"));
  EXPECT_EQ(Stored(kLeaf).RenewalError, "kept");
  EXPECT_THAT(log_.text(), HasSubstr("Renewed: 1, Errors: 0"));
}

TEST_F(RenewalTest, AnUndecodableRecordDoesNotStopTheRun) {
  ca_ = StoreCA(kCA, "Local CA");
  DueLeaf(kLeaf2, "fine", 1 * 24h);
  // Puts cut-off JSON straight into the bucket, because the store's own save would write a
  // complete record. Listing the records then has to pass over it instead of failing the whole
  // run.
  ASSERT_TRUE(certdb_->Update([](CertificateBucket* b) { return b->Put(kLeaf, R"({"uuid":)"); }).ok());
  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  EXPECT_THAT(log_.text(), HasSubstr(std::string("Skipping certificate record ") + kLeaf));
  EXPECT_THAT(log_.text(), HasSubstr("Renewed: 1, Errors: 0"));
}

// Three certificates are renewed and two of them serve the listener, yet there must be one reload
// and one notification.
TEST_F(RenewalTest, AListenerCertificateSchedulesOneReload) {
  ca_ = StoreCA(kCA, "Local CA");
  DueLeaf(kLeaf, "listener a", 1 * 24h);
  DueLeaf(kLeaf2, "listener b", 1 * 24h);
  DueLeaf(kLeaf3, "other", 1 * 24h);
  {
    // Set under the exclusive lock and released before isTLSServerCert, which takes the same lock
    // shared.
    std::unique_lock lock(cfg_.lock);
    cfg_.grpcServerCerts = {kLeaf, kLeaf2};
  }
  EXPECT_TRUE(service_->isTLSServerCert(kLeaf));
  EXPECT_FALSE(service_->isTLSServerCert(kLeaf3));
  ASSERT_TRUE(service_->CheckAndRenewCertificates(lib::Background()).ok());
  EXPECT_EQ(reloads_, 1);
  EXPECT_THAT(log_.text(), HasSubstr("[CertRenewal] TLS server certificate was renewed, scheduling server reload..."));
  EXPECT_EQ(hub_->Queued(), 1u);
}

// The context ends during the save of the first record. This counts on the run reaching kLeaf
// before kLeaf2.
TEST_F(RenewalTest, AnEndedContextStopsBeforeTheNextRecord) {
  ca_ = StoreCA(kCA, "Local CA");
  DueLeaf(kLeaf, "first", 1 * 24h);
  DueLeaf(kLeaf2, "second", 1 * 24h);
  {
    std::unique_lock lock(cfg_.lock);
    // With the first leaf on the listener, a run that reached its end would have scheduled a
    // reload, so the zero below comes from the early return.
    cfg_.grpcServerCerts = {kLeaf};
  }
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  observed_->onUpdate = [cancel = cancel] { cancel(); };  // the first save ends the run's context
  lib::Status st = service_->CheckAndRenewCertificates(ctx);
  // The hook is taken off once the run is over, so later updates no longer cancel this context.
  observed_->onUpdate = nullptr;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context canceled");
  // The renewal in progress was saved in full; the context is looked at again only before the
  // second record.
  EXPECT_EQ(Stored(kLeaf).LastRenewalAt, Now());
  EXPECT_TRUE(Stored(kLeaf2).LastRenewalAt.IsZero());
  EXPECT_THAT(log_.text(), Not(HasSubstr("Renewal check complete")));
  EXPECT_EQ(hub_->Queued(), 0u);
  EXPECT_EQ(reloads_, 0);
}

// Drives the real scheduler with the injected clock and checks both sides of the 24-hour limit.
TEST_F(RenewalTest, TheTaskFirstRunsOneDayAfterTheSchedulerStarts) {
  ca_ = StoreCA(kCA, "Local CA");
  DueLeaf(kLeaf, "due", 1 * 24h);
  Scheduler scheduler(log_.logger.get(), clock_);
  initCertRenewalService(scheduler, service_, log_.logger.get());
  // Copied before the scheduler starts, so it holds the registration lines alone, and their
  // positions in it show their order.
  const std::string registered = log_.text();
  EXPECT_THAT(registered, HasSubstr("[CertRenewal] Initializing certificate renewal service..."));
  EXPECT_THAT(registered, HasSubstr("[Scheduler] Task registered: certificate-renewal (interval: 24h0m0s) - "
                                    "Auto-renewal of certificates from external CAs (ACME, EST, SCEP)"));
  EXPECT_THAT(registered, HasSubstr("[CertRenewal] Certificate renewal service initialized"));
  EXPECT_LT(registered.find("Initializing certificate renewal"), registered.find("Task registered"));
  EXPECT_LT(registered.find("Task registered"), registered.find("renewal service initialized"));

  scheduler.Start();
  // The scheduler has to be asleep on the clock before time moves; otherwise it could work out its
  // waking time from the later moment and the steps below would miss it.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(24h - 1s);
  // One second short of the interval the scheduler must still be asleep, and no check may have
  // begun.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_THAT(log_.text(), Not(HasSubstr("Starting certificate renewal check")));
  EXPECT_TRUE(Stored(kLeaf).LastRenewalAt.IsZero());
  clock_.Advance(1s);
  // The run happens outside this thread, so the test waits for the summary line, which is logged
  // after the records have been saved.
  ASSERT_TRUE(testutil::WaitUntil([&] { return log_.text().find("Renewal check complete") != std::string::npos; }));
  scheduler.Stop();
  EXPECT_FALSE(Stored(kLeaf).LastRenewalAt.IsZero());
}

}  // namespace
}  // namespace kestova::server::testing_renewal

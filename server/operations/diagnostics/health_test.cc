// The group signer states from crafted groups and certificates (made with
// OpenSSL here and kept in a real certificate store on a real system
// database), the health summary's checks and outcome, and the machine and
// process readers over a made /proc tree.
#include "server/operations/diagnostics/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>

#include "lib/format.h"
#include "lib/record.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/operations/diagnostics/sntp_test_util.h"
#include "server/operations/diagnostics/system.h"
#include "x509/test_certs.h"
#include "testutil/testutil.h"

namespace kestova::server::diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testcerts::KeyType;

// Every validity period in these tests is set relative to this instant, so the day counts and
// expected JSON times do not depend on when the tests run. Ten days before it, for example, is
// 2025-05-23T08:00:00Z.
const lib::Time kNow = lib::Time::DateUTC(2025, 6, 2, 8, 0, 0);
constexpr lib::Duration kDay = hours(24);

// A self-signed certificate valid from `from` to `to` and its key.
struct Made {
  std::string cert;
  std::string key;
};
// Works in two rounds: testcerts::SelfSigned gives a complete certificate with its own dates, then
// the dates are overwritten in place and the certificate is signed again. The subject and issuer
// are the same name, which is why both read "Counter EC" in the JSON expected below.
Made MakeCertificate(KeyType type, const std::string& cn, lib::Time from, lib::Time to) {
  PrivateKey key = testcerts::NewKey(type);
  testcerts::CertOptions opts;
  opts.common_name = cn;
  X509Certificate cert = testcerts::SelfSigned(key, opts);
  // Borrowed from cert, which keeps ownership; the changes made through x are what CertificatePEM
  // writes out at the end.
  X509* x = cert.get();
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(from.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(to.Unix()));
  // The signature covers the dates, so it has to be made after they are set. Ed25519 takes no
  // separate digest in OpenSSL, hence the null; EC and RSA keys sign with SHA-256, which gives the
  // "ECDSA-SHA256" and "SHA256-RSA" names expected later. X509_sign returns the signature's size,
  // or 0 on failure.
  EXPECT_GT(X509_sign(x, key.get(), type == KeyType::kEd25519 ? nullptr : EVP_sha256()), 0);
  return {testcerts::CertificatePEM(cert), testcerts::PKCS8PEM(key)};
}

// Holds a real system database in a temporary directory, a certificate store on top of it and a
// configuration whose groups refer to stored certificates by UUID. A test fills both sides with
// Store or StoreRaw and Group, then asks getGroupsTLSSignersStatus how each group fares.
class SignerTest : public ::testing::Test {
 protected:
  // The order matters: the key material is set before a test seals a certificate or calls
  // encryptSecret, and the database is open before the two layers above it are built on references
  // to it.
  void SetUp() override {
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    sysdb_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), SystemDatabaseOptions{.DataDir = dir_.path()});
    // ASSERT ends SetUp on failure, but GoogleTest still runs TearDown. That works because sysdb_
    // is already assigned here, so CloseFinal has an object to act on.
    ASSERT_TRUE(sysdb_->Open(seconds(5)).ok());
    db_ = std::make_unique<SystemCertificateDatabase>(*sysdb_);
    store_ = std::make_unique<CertificateStore>(*db_, clock_, nullptr);
    cfg_.env = kestova::testing::TestConfigEnvironment(dir_.path(), &clock_);
  }
  void TearDown() override { sysdb_->CloseFinal(); }

  // Stores the certificate (and key, when given) under a new UUID.
  std::string Store(const std::string& name, const std::string& cert, const std::string& key) {
    tStoredCertificate view;
    // The counter is shared with StoreRaw, so UUIDs follow the order of the store calls within a
    // test. The first ends in 000000000001 and the second in 000000000002, whichever helper made
    // them; the expected JSON relies on this.
    view.UUID = lib::Sprintf("00000000-0000-4000-8000-%012d", ++stored_);
    view.Name = name;
    // Takes the PEM texts as a user would supply them. An empty key is accepted and leaves a
    // record without a private key, which the "Keyless" group depends on.
    EXPECT_TRUE(view.updateSelectedCertificate(cert, key, nullptr).ok()) << name;
    EXPECT_TRUE(store_->setCertificate(view).ok());
    return view.UUID;
  }
  // Stores a record with this sealed certificate text as it is.
  std::string StoreRaw(const std::string& name, const std::string& sealed) {
    tStoredCertificate view;
    view.UUID = lib::Sprintf("00000000-0000-4000-8000-%012d", ++stored_);
    view.Name = name;
    // Set directly rather than through updateSelectedCertificate, so the text is neither parsed
    // nor sealed on the way in. This is how a record that cannot be read back gets into the store.
    view.Cert = sealed;
    EXPECT_TRUE(store_->setCertificate(view).ok());
    return view.UUID;
  }
  void Group(const std::string& name, bool enabled, const std::string& certificate) {
    tConfigGroup g;
    // Numbered from the current size, so the first group ends in 000000000001, and numbering
    // restarts when a test clears the groups.
    g.uuid = lib::Sprintf("11111111-0000-4000-8000-%012d", cfg_.groups.size() + 1);
    g.name = name;
    // Both lists hold "MRZ", so a group with other data sources still counts as disabled; what
    // decides is whether "CZ_EDOKLADY" is in the list.
    g.dataSourceEnabled = enabled ? std::vector<std::string>{"MRZ", "CZ_EDOKLADY"} : std::vector<std::string>{"MRZ"};
    g.datasourceCzEdoklady.certificate = certificate;
    cfg_.groups.push_back(g);
  }

  // Members are destroyed in reverse order: the store goes before the database layer it refers to,
  // that before sysdb_, and the directory with the database file last. Keep this order when adding
  // members.
  testutil::TempDir dir_;
  lib::FakeClock clock_{kNow};
  std::unique_ptr<tSystemDatabase> sysdb_;
  std::unique_ptr<SystemCertificateDatabase> db_;
  std::unique_ptr<CertificateStore> store_;
  tConfig cfg_;
  int stored_ = 0;
};

// One group for each status text, arranged in the order in which the reading can stop: switched
// off, no UUID, no record, unreadable text, no certificate in the text, no key, then the validity
// period. Each group passes the steps before its own.
TEST_F(SignerTest, TheNineStates) {
  // With 29 days and 1 hour left, this one is valid but close enough to its end to bring an expiry
  // warning. It serves three groups, so "Off", "Keyless" and "Fine" differ by their setup and not
  // by their certificate.
  const Made ec = MakeCertificate(KeyType::kEC, "Counter EC", kNow.Add(-kDay * 10), kNow.Add(kDay * 29 + hours(1)));
  const Made rsa = MakeCertificate(KeyType::kRSA, "Counter RSA", kNow.Add(hours(1)), kNow.Add(kDay * 60));
  // Ended 25 hours ago, which makes the day count -1: 25 / 24 is 1.04, cut toward zero. Rounding
  // down would give -2, so the value tells the two apart.
  const Made old = MakeCertificate(KeyType::kEd25519, "Counter old", kNow.Add(-kDay * 60), kNow.Add(-hours(25)));
  // The disabled group points at a good certificate on purpose. Its status stays "disabled" and
  // its certificate null, which shows that the data source is looked at before the store.
  Group("Off", false, Store("unused", ec.cert, ec.key));
  Group("Empty", true, "");
  Group("Missing", true, "99999999-0000-4000-8000-000000000000");
  Group("Sealed", true, StoreRaw("garbled", "!!! not base64 !!!"));
  // Sealed properly, so decoding succeeds and the failure comes one step later, when the opened
  // text turns out to hold no PEM block.
  Group("Junk", true, StoreRaw("junk", *encryptSecret("not a certificate")));
  Group("Keyless", true, Store("keyless", ec.cert, ""));
  Group("Early", true, Store("early", rsa.cert, rsa.key));
  Group("Late", true, Store("late", old.cert, old.key));
  Group("Fine", true, Store("fine", ec.cert, ec.key));

  auto list = getGroupsTLSSignersStatus(cfg_, *store_, clock_);
  // ASSERT rather than EXPECT, because the fixed indexes below would read past the end of a
  // shorter list.
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> states;
  for (const auto& s : list) states.push_back(s.status);
  EXPECT_EQ(states[0], "disabled");
  EXPECT_EQ(states[1], "not configured");
  EXPECT_EQ(states[2], "certificate not found");
  // Compared by its start, as what follows is the decoder's own detail. The summary check further
  // down reuses the whole text from states[3].
  EXPECT_THAT(states[3], ::testing::StartsWith("decode error: error decoding certificate: failed to decode base64"));
  EXPECT_EQ(states[4], "parse error: invalid PEM format for certificate");
  EXPECT_EQ(states[5], "error: no private key");
  EXPECT_EQ(states[6], "not yet valid");
  EXPECT_EQ(states[7], "expired");
  EXPECT_EQ(states[8], "ok");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_TRUE(list[1].enabled);

  const std::string listed = SignersJSON(list);
  auto parsed = json::Parse(listed);
  ASSERT_TRUE(parsed.ok()) << listed;
  const auto& a = parsed->as_array();
  // Keys in their order; what is known of each certificate.
  EXPECT_THAT(listed, HasSubstr(R"([{"groupUUID":"11111111-0000-4000-8000-000000000001","groupName":"Off",)"
                                R"("enabled":false,"status":"disabled","certificate":null},)"));
  EXPECT_THAT(listed, HasSubstr(R"("groupName":"Empty","enabled":true,"status":"not configured","certificate":null})"));
  // The UUID comes from the group's configuration, so it is known even when the store has no such
  // record; the name needs a record, and is therefore missing here but present for "garbled" and
  // "junk".
  EXPECT_THAT(listed, HasSubstr(R"("certificate":{"uuid":"99999999-0000-4000-8000-000000000000"}})"));
  EXPECT_THAT(listed, HasSubstr(R"("certificate":{"uuid":"00000000-0000-4000-8000-000000000002","name":"garbled"}})"));
  EXPECT_THAT(listed, HasSubstr(R"("certificate":{"uuid":"00000000-0000-4000-8000-000000000003","name":"junk"}})"));
  // Without a private key the object stops after the validity dates: no serial number, day count
  // or algorithm, although the certificate itself could be parsed. The dates are kNow less 10 days
  // and kNow plus 29 days and 1 hour.
  EXPECT_THAT(listed, HasSubstr(R"("status":"error: no private key","certificate":{)"
                                R"("uuid":"00000000-0000-4000-8000-000000000004","name":"keyless","subject":"Counter EC",)"
                                R"("issuer":"Counter EC","validFrom":"2025-05-23T08:00:00Z","validTo":"2025-07-01T09:00:00Z"}})"));
  const json::Value& fine = *a[8].Find("certificate");
  std::vector<std::string> keys;
  for (const auto& [k, x] : fine.as_object()) keys.push_back(k);
  // Compared as an ordered list, so a moved key fails the test as much as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "name", "subject", "issuer", "serialNumber", "validFrom", "validTo",
                                            "isExpired", "daysUntilExpiry", "hasPrivateKey", "signatureAlgorithm"}));
  EXPECT_EQ(fine.Find("daysUntilExpiry")->as_number().i, 29);
  EXPECT_FALSE(fine.Find("isExpired")->as_bool());
  EXPECT_TRUE(fine.Find("hasPrivateKey")->as_bool());
  EXPECT_EQ(fine.Find("signatureAlgorithm")->as_string(), "ECDSA-SHA256");
  EXPECT_FALSE(fine.Find("serialNumber")->as_string().empty());
  EXPECT_EQ(a[6].Find("certificate")->Find("signatureAlgorithm")->as_string(), "SHA256-RSA");
  EXPECT_EQ(a[7].Find("certificate")->Find("signatureAlgorithm")->as_string(), "Ed25519");
  EXPECT_EQ(a[7].Find("certificate")->Find("daysUntilExpiry")->as_number().i, -1);
  EXPECT_TRUE(a[7].Find("certificate")->Find("isExpired")->as_bool());
  // Days are counted to the end of validity even when the start is still ahead: this certificate
  // begins in one hour and ends in 60 days.
  EXPECT_EQ(a[6].Find("certificate")->Find("daysUntilExpiry")->as_number().i, 60);

  // The summary's check of the signers: issues and warnings in list order.
  HealthInputs in;
  // The other inputs are kept neutral, with CPU and memory figures left unset, so that what the
  // summary lists comes from the signers alone.
  in.databaseAvailable = true;
  in.time.timeDiff = std::string(kSynchronizedText);
  in.time.difference = lib::Duration(0);
  in.signers = list;
  HealthSummary h = getHealthSummary(in, cfg_);
  // The disabled group appears in neither list. A certificate that is missing, unreadable, keyless
  // or expired is an issue, while one not configured, not yet valid or near its end is a warning.
  EXPECT_THAT(h.issues, ElementsAre("TLS signer for group 'Missing': certificate not found",
                                    "TLS signer for group 'Sealed': " + states[3],
                                    "TLS signer for group 'Junk': parse error: invalid PEM format for certificate",
                                    "TLS signer for group 'Keyless': error: no private key",
                                    "TLS signer for group 'Late': expired"));
  EXPECT_THAT(h.warnings, ElementsAre("TLS signer for group 'Empty': not configured",
                                      "TLS signer for group 'Early': not yet valid",
                                      "Certificate for group 'Fine' expires in 29 days"));
  // The message counts the issues and leaves out the three warnings, so it says 5 and not 8.
  EXPECT_EQ(h.message, "Found 5 issues");
}

TEST_F(SignerTest, ExpiryWarningsCountWholeDays) {
  struct Case {
    lib::Duration left;
    std::vector<std::string> warnings;
  };
  // The limit is 30 whole days, and the count drops the started day: 29 days 23 hours counts as 29
  // and warns, exactly 30 days does not. Five hours gives 0 days, still a warning and not an
  // issue, since the certificate has not expired.
  const Case cases[] = {
      {kDay * 29 + hours(23), {"Certificate for group 'G' expires in 29 days"}},
      {kDay * 30, {}},
      {hours(5), {"Certificate for group 'G' expires in 0 days"}},
  };
  for (const Case& c : cases) {
    // The list must hold just this round's group. Certificates of earlier rounds stay in the
    // store, but each round has its own UUID and does not meet them.
    cfg_.groups.clear();
    const Made m = MakeCertificate(KeyType::kEC, "G", kNow.Add(-kDay), kNow.Add(c.left));
    Group("G", true, Store("g", m.cert, m.key));
    HealthInputs in;
    in.databaseAvailable = true;
    in.signers = getGroupsTLSSignersStatus(cfg_, *store_, clock_);
    HealthSummary h = getHealthSummary(in, cfg_);
    EXPECT_EQ(h.warnings, c.warnings) << lib::FormatDuration(c.left);
    EXPECT_THAT(h.issues, IsEmpty());
  }
}

// The summary with everything normal but what a case changes.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    cfg_.env = kestova::testing::TestConfigEnvironment(dir_.path());
    testutil::WriteFile(dir_.Path("config.json"), "{}");
    // Loading an empty object gives the configuration its default values, among them the time
    // thresholds that the summary reads. The cases below are written against those defaults.
    EXPECT_TRUE(cfg_.Load().ok());
    // Loopback addresses keep the unencrypted-listener warning away; a test that wants it replaces
    // them.
    cfg_.grpcServerAddress = {"127.0.0.1", "::1"};
    in_.cpuUsage = 12.5;
    in_.systemUsedPercent = 40;
    in_.databaseAvailable = true;
    in_.databaseFileSize = 1 << 20;
    in_.time.worldTime = "2025-06-02T10:00:00+02:00";
    in_.time.timeDiff = std::string(kSynchronizedText);
    in_.time.difference = lib::Duration(std::chrono::milliseconds(5));
    in_.tasks = 30;
  }
  std::string Summary() { return *lib::ToJSON(getHealthSummary(in_, cfg_), false); }

  testutil::TempDir dir_;
  tConfig cfg_;
  HealthInputs in_;
};

TEST_F(HealthTest, NothingAbnormal) {
  EXPECT_EQ(Summary(), R"({"status":"ok","severity":"success","message":"All systems functioning properly",)"
                       R"("issues":[],"warnings":[]})");
}

TEST_F(HealthTest, TheFiguresAndTheirLimits) {
  struct Case {
    std::string what;
    std::function<void(HealthInputs&, tConfig&)> edit;
    std::vector<std::string> issues;
    std::vector<std::string> warnings;
  };
  // Each limit is tried at its edge and beyond: 80 percent, 1 GiB and 10000 tasks are still
  // normal. Memory at 95 percent gives the critical text instead of the low one, not both, and
  // stays a warning. The large database is 1610612736 / 1073741824 = 1.5 GiB.
  const Case cases[] = {
      {"cpu 80", [](HealthInputs& in, tConfig&) { in.cpuUsage = 80; }, {}, {}},
      {"cpu 85.5", [](HealthInputs& in, tConfig&) { in.cpuUsage = 85.5; }, {}, {"High CPU usage: 85.5%"}},
      {"no cpu", [](HealthInputs& in, tConfig&) { in.cpuUsage.reset(); }, {}, {}},
      {"memory 80", [](HealthInputs& in, tConfig&) { in.systemUsedPercent = 80; }, {}, {}},
      {"memory 90", [](HealthInputs& in, tConfig&) { in.systemUsedPercent = 90; }, {}, {"Low available RAM: 90.0% used"}},
      {"memory 95 on loopback", [](HealthInputs& in, tConfig&) { in.systemUsedPercent = 95; }, {},
       {"Critically low available RAM: 95.0% used"}},
      {"no memory", [](HealthInputs& in, tConfig&) { in.systemUsedPercent.reset(); }, {}, {}},
      {"database off", [](HealthInputs& in, tConfig&) { in.databaseAvailable = false; },
       {"System database not available"}, {}},
      {"database 1 GiB", [](HealthInputs& in, tConfig&) { in.databaseFileSize = 1073741824; }, {}, {}},
      {"database large", [](HealthInputs& in, tConfig&) { in.databaseFileSize = 1610612736; }, {},
       {"System database is large: 1.5 GiB"}},
      {"10000 tasks", [](HealthInputs& in, tConfig&) { in.tasks = 10000; }, {}, {}},
      {"10001 tasks", [](HealthInputs& in, tConfig&) { in.tasks = 10001; }, {},
       {"High number of concurrent tasks: 10001 (possible memory leak)"}},
      {"any address", [](HealthInputs&, tConfig& c) { c.grpcServerAddress = {"0.0.0.0"}; }, {},
       {"GRPC TLS not active - unsecured communication"}},
      {"localhost", [](HealthInputs&, tConfig& c) { c.grpcServerAddress = {"localhost", "127.0.0.1", "::1"}; }, {}, {}},
      {"two open addresses, once", [](HealthInputs&, tConfig& c) { c.grpcServerAddress = {"10.0.0.1", "0.0.0.0"}; },
       {}, {"GRPC TLS not active - unsecured communication"}},
      {"certificate without TLS version",
       [](HealthInputs&, tConfig& c) {
         c.grpcServerAddress = {"0.0.0.0"};
         // A certificate alone does not make TLS active; a TLS version must be configured too. The
         // next case adds the version to the same address and certificate, and the warning goes
         // away.
         c.grpcServerCerts = {"00000000-0000-4000-8000-000000000001"};
       },
       {}, {"GRPC TLS not active - unsecured communication"}},
      {"TLS on",
       [](HealthInputs&, tConfig& c) {
         c.grpcServerAddress = {"0.0.0.0"};
         c.grpcServerCerts = {"00000000-0000-4000-8000-000000000001"};
         c.grpcServerTlsVersions = {"1.3"};
       },
       {}, {}},
      {"time difference error only", [](HealthInputs& in, tConfig&) { in.time.timeDiffError = "x"; }, {},
       {"Cannot determine time difference"}},
  };
  for (const Case& c : cases) {
    // Inputs and configuration are copied for each case, so an edit cannot leak into the next one.
    HealthInputs in = in_;
    tConfig cfg = cfg_;
    c.edit(in, cfg);
    HealthSummary h = getHealthSummary(in, cfg);
    EXPECT_EQ(h.issues, c.issues) << c.what;
    EXPECT_EQ(h.warnings, c.warnings) << c.what;
  }
}

TEST_F(HealthTest, TheTimeCheckAgainstTheThresholds) {
  lib::FakeClock clock(kNow);
  struct Case {
    std::vector<lib::Duration> offsets;  // of the answerers; none: five silent
    std::vector<std::string> issues;
    std::vector<std::string> warnings;
  };
  // Offsets say how far the answering servers are from this clock, so -15 minutes means the server
  // runs ahead. With the default thresholds 15 minutes is an issue, 10 and 5 minutes are warnings,
  // and 60 or 30 seconds pass. No answer at all is a warning only.
  const Case cases[] = {
      {{}, {}, {"Cannot verify server time"}},
      {{minutes(-15)}, {"Large server time deviation: 15.00 min (server ahead)"}, {}},
      {{minutes(15)}, {"Large server time deviation: 15.00 min (server behind)"}, {}},
      {{minutes(10)}, {}, {"Server time not synchronized: 10.00 min (server behind)"}},
      {{minutes(5)}, {}, {"Server time not synchronized: 5.00 min (server behind)"}},
      {{seconds(60)}, {}, {}},
      {{seconds(-30)}, {}, {}},
  };
  for (const Case& c : cases) {
    // Keeps the answerers alive until getWorldTimeAndDiff has returned; they go away at the end of
    // each round.
    std::vector<std::unique_ptr<testing::SNTPAnswerer>> answerers;
    TimeCheckOptions o;
    for (int i = 0; i < 5; ++i) {
      const bool silent = c.offsets.empty();
      // The conditional reads offsets[0] only when there is one; silent answerers get a zero
      // offset that is never sent. Five answerers with the same offset leave no doubt about the
      // result.
      answerers.push_back(std::make_unique<testing::SNTPAnswerer>(clock, silent ? seconds(0) : c.offsets[0], silent));
      o.servers.push_back(answerers.back()->server());
    }
    // Short, because the silent case has to wait it out. The answerers and the check share one
    // fake clock, so the measured difference is the given offset.
    o.timeout = std::chrono::milliseconds(200);
    o.clock = &clock;
    HealthInputs in = in_;
    in.time = getWorldTimeAndDiff(o);
    HealthSummary h = getHealthSummary(in, cfg_);
    EXPECT_EQ(h.issues, c.issues) << in.time.timeDiff;
    EXPECT_EQ(h.warnings, c.warnings) << in.time.timeDiff;
  }
}

// Walks one set of inputs through the outcomes: any issue makes it an error, warnings alone a
// warning. A single entry of the deciding kind becomes the message itself, several are counted.
TEST_F(HealthTest, TheOutcome) {
  in_.databaseAvailable = false;
  in_.cpuUsage = 99;
  in_.systemUsedPercent = 85;
  cfg_.grpcServerAddress = {"0.0.0.0"};
  HealthSummary h = getHealthSummary(in_, cfg_);
  EXPECT_EQ(h.status, "error");
  EXPECT_EQ(h.severity, "error");
  EXPECT_EQ(h.message, "System database not available");
  // CPU at 99, memory at 85 and the open address without TLS; the lone issue still supplies the
  // message.
  EXPECT_EQ(h.warnings.size(), 3u);
  in_.databaseAvailable = true;
  h = getHealthSummary(in_, cfg_);
  EXPECT_EQ(h.status, "warning");
  EXPECT_EQ(h.severity, "warning");
  EXPECT_EQ(h.message, "Found 3 warnings");
  in_.cpuUsage = 1;
  in_.systemUsedPercent = 1;
  h = getHealthSummary(in_, cfg_);
  EXPECT_EQ(h.message, "GRPC TLS not active - unsecured communication");
  in_.databaseAvailable = false;
  in_.time.worldTimeError = "All NTP servers failed: x";
  in_.time.timeDiffError = in_.time.worldTimeError;
  in_.tasks = 20000;
  h = getHealthSummary(in_, cfg_);
  EXPECT_EQ(h.message, "System database not available");
  // Again three, from the listener, the time and the tasks. Both time errors are set, yet they add
  // one warning between them.
  EXPECT_EQ(h.warnings.size(), 3u);
}

TEST(SystemReadersTest, MemoryAndThreadsFromAProcTree) {
  testutil::TempDir dir;
  const std::string root = dir.Path("proc");
  ::mkdir(root.c_str(), 0700);
  ::mkdir((root + "/self").c_str(), 0700);
  // Free and available memory differ on purpose: used memory is the total less what is available,
  // 2000 - 100 = 1900 kB or 95 percent. Counting from MemFree would give 1970 kB.
  testutil::WriteFile(root + "/meminfo",
                      "MemTotal:        2000 kB\nMemFree:          30 kB\nMemAvailable:     100 kB\nBuffers: 5 kB\n");
  testutil::WriteFile(root + "/self/status", "Name:\tkestova\nState:\tS\nThreads:\t42\nCpus_allowed:\tff\n");
  auto m = ReadSystemMemory(root);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->total, 2000u * 1024);
  EXPECT_EQ(m->available, 100u * 1024);
  EXPECT_EQ(m->free, 30u * 1024);
  EXPECT_EQ(m->used, 1900u * 1024);
  EXPECT_DOUBLE_EQ(m->usedPercent, 95);
  EXPECT_EQ(ProcessTaskCount(root), 42);

  // What the readers give feeds the summary.
  tConfig cfg;
  cfg.env = kestova::testing::TestConfigEnvironment(dir.path());
  HealthInputs in;
  in.databaseAvailable = true;
  in.systemUsedPercent = m->usedPercent;
  in.tasks = ProcessTaskCount(root);
  // The match is exact, so it also shows that 42 tasks and an unset CPU figure add nothing.
  EXPECT_THAT(getHealthSummary(in, cfg).warnings, ElementsAre("Critically low available RAM: 95.0% used"));

  testutil::WriteFile(root + "/meminfo", "MemTotal: 2000 kB\n");
  EXPECT_EQ(ReadSystemMemory(root).error().message(), "MemAvailable not found");
  testutil::WriteFile(root + "/self/status", "Name:\tkestova\nThreads:\t0\n");
  // A thread count of 0 and a missing file both fall back to 1, since the process asking has at
  // least one thread.
  EXPECT_EQ(ProcessTaskCount(root), 1);
  EXPECT_EQ(ProcessTaskCount(dir.Path("none")), 1);
  EXPECT_FALSE(ReadSystemMemory(dir.Path("none")).ok());

  // The machine's own files read.
  auto real = ReadSystemMemory("/proc");
  ASSERT_TRUE(real.ok());
  EXPECT_GT(real->total, 0u);
  EXPECT_GE(ProcessTaskCount("/proc"), 1);
}

}  // namespace
}  // namespace kestova::server::diagnostics

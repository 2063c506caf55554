// The certificate routes behind the real router and front door, spoken to
// over loopback, on a real configuration file and system database; what
// they issue is read back with the openssl command line.
#include "server/certificates/routes/certificate_routes_fixture.h"

#include <functional>
#include <latch>
#include <set>

namespace kestova::server {
namespace {

// generate-ca ---------------------------------------------------------------------------

TEST_F(CertificateRoutesTest, ACAFromANameAlone) {
  Reply r = GenerateCA(R"({"name":" Local "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Notifications(2), kChanged);

  auto ca = ByName("Local");
  ASSERT_TRUE(ca);
  EXPECT_EQ(r.body, R"({"status":"success","message":"CA certificate created successfully","uuid":")" + ca->UUID +
                        R"(","certificate":null})");
  EXPECT_TRUE(ca->IsCA);
  EXPECT_FALSE(ca->IsPrimaryCA);
  EXPECT_EQ(ca->IssuerUUID, "");
  EXPECT_EQ(ca->KeyAlgorithm, "ecdsa-p256");
  EXPECT_TRUE(lib::isValidUUID(ca->UUID));
  const auto m = Open(*ca);
  EXPECT_EQ(m.key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  const std::string text = X509Text(m.cert);
  EXPECT_THAT(text, HasSubstr("Subject: C = CZ, CN = Local CA\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: C = CZ, CN = Local CA\n"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0\n"));
  EXPECT_THAT(text,
              HasSubstr("X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Key Identifier"));
  EXPECT_THAT(text, Not(HasSubstr("Extended Key Usage")));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  auto cert = parseCertificatePEM(m.cert);
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(certificateNotBefore(*cert), clock_.Now().Add(-std::chrono::hours(1)));
  EXPECT_EQ(certificateNotAfter(*cert), clock_.Now().AddDate(10, 0, 0));
  EXPECT_THAT(log_.text(), HasSubstr("API-GenerateCA created CA certificate: Local (UUID: " + ca->UUID + ")"));
}

TEST_F(CertificateRoutesTest, CARequestsAreFixedAsTheTableSays) {
  std::string name_of_62(62, 'n');
  struct Case {
    std::string name;
    std::string extra;  // more keys of the body
    int years;          // 0: not checked
    std::string expect;  // a line of openssl's text, or the key block, or the record's algorithm
  } cases[] = {
      {"Y25", R"(,"validYears":25)", 25, "pathlen:0"},
      {"Y0", R"(,"validYears":0)", 10, ""},
      {"Ym1", R"(,"validYears":-1)", 10, ""},
      {"Y26", R"(,"validYears":26)", 10, ""},
      {"P2", R"(,"pathLengthConstraint":2)", 10, "CA:TRUE, pathlen:2\n"},
      {"P0", R"(,"pathLengthConstraint":0)", 10, "CA:TRUE, pathlen:0\n"},
      {"Pm5", R"(,"pathLengthConstraint":-5)", 10, "CA:TRUE, pathlen:0\n"},
      {"Cze", R"(,"country":" CZE "})", 0, "Subject: C = CZ, CN = Cze CA\n"},
      {"Svk", R"(,"country":"SVK","organization":" Firma ","commonName":" Kořen "})", 0,
       "Subject: C = SK, O = Firma, CN = Ko\\C5\\99en\n"},
      {"Sk", R"(,"country":"sk"})", 0, "Subject: C = sk, CN = Sk CA\n"},
      {"P384", R"(,"keyAlgorithm":"ecdsa-p384"})", 0, "Signature Algorithm: ecdsa-with-SHA384"},
      {"Ed", R"(,"keyAlgorithm":"ed25519"})", 0, "Signature Algorithm: ED25519"},
      {name_of_62.substr(0, 61), "", 0, "CN = " + name_of_62.substr(0, 61) + " CA\n"},  // 64 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"name":")" + c.name + "\"" + c.extra;
    if (body.back() != '}') body += "}";
    Reply r = GenerateCA(body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto ca = ByName(c.name);
    ASSERT_TRUE(ca);
    const auto m = Open(*ca);
    if (c.years != 0) {
      auto cert = parseCertificatePEM(m.cert);
      ASSERT_TRUE(cert.ok());
      EXPECT_EQ(certificateNotAfter(*cert), clock_.Now().AddDate(c.years, 0, 0));
    }
    if (!c.expect.empty()) { EXPECT_THAT(X509Text(m.cert), HasSubstr(c.expect)); }
  }

  // A 4096-bit RSA key, and the same name in capitals: P-256, name kept.
  Reply made = GenerateCA(R"({"name":"R4096","keyAlgorithm":"rsa-4096"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto rsa = ByName("R4096");
  ASSERT_TRUE(rsa) << made.body << "\nstored: " << lib::FormatList(Names()) << "\n" << log_.text();
  EXPECT_EQ(rsa->KeyAlgorithm, "rsa-4096");
  EXPECT_EQ(Open(*rsa).key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_THAT(X509Text(Open(*rsa).cert), HasSubstr("Public-Key: (4096 bit)"));
  ASSERT_EQ(GenerateCA(R"({"name":"Caps","keyAlgorithm":"RSA-4096"})").status, 200);
  auto caps = ByName("Caps");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->KeyAlgorithm, "RSA-4096");
  EXPECT_EQ(Open(*caps).key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_THAT(X509Text(Open(*caps).cert), HasSubstr("ASN1 OID: prime256v1"));
}

TEST_F(CertificateRoutesTest, RefusedCARequestsStoreNothing) {
  std::string letters100, letters101;
  for (int i = 0; i < 100; ++i) letters100 += "ř";
  letters101 = letters100 + "ř";
  MakeCA("Taken");
  MakeCA("Firemn CA");
  // A CA renamed after it signed: its earlier certificates name the old file.
  SetCRLBase("https://h/crl/");
  const std::string renamed = MakeCA("Old CA");
  MakeLeaf(renamed, "Under old");
  ASSERT_TRUE(store_->renameCertificate(renamed, "New CA").ok());
  const std::size_t stored = store_->getCertificates().size();

  const std::string rule = std::string(kCertificateNameRule);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"commonName":"x"})", 400, ErrorBody("CA name is required")},
      {R"({"name":"  "})", 400, ErrorBody("CA name is required")},
      {R"({"name":"a/b"})", 400, ErrorBody(rule)},
      {R"({"name":"a\tb"})", 400, ErrorBody(rule)},
      {R"({"name":")" + letters101 + R"("})", 400, ErrorBody(rule)},
      {R"({"name":" Taken "})", 409, ErrorBody("certificate with this name already exists")},
      {R"({"name":". . ."})", 400, ErrorBody("CA name gives an empty CRL file name")},
      {R"({"name":"Firemní CA"})", 409, ErrorBody("CRL file name already used by another CA")},
      {R"({"name":"Old CA"})", 409, ErrorBody("CRL file name already used by another CA")},
      {R"({"name":"Země","country":"Czechia"})", 400, ErrorBody("country must be a two-letter ISO 3166 code")},
      {R"({"name":"Země","country":"XYZ"})", 400, ErrorBody("country must be a two-letter ISO 3166 code")},
      {R"({"name":"Země","country":"C1"})", 400, ErrorBody("country must be a two-letter ISO 3166 code")},
      {R"({"name":")" + std::string(62, 'n') + R"("})", 400, ErrorBody("common name too long (max 64 characters)")},
      {R"({"name":"Země","commonName":")" + letters100.substr(0, 130) + R"("})", 400,
       ErrorBody("common name too long (max 64 characters)")},
      {R"({"name":"Země","organization":")" + std::string(65, 'o') + R"("})", 400,
       ErrorBody("organization too long (max 64 characters)")},
      {R"({"name":5})", 400, R"({"status":"error","error":"invalid request format"})"},
      {"[1", 400, R"({"status":"error","error":"invalid request format"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = GenerateCA(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(store_->getCertificates().size(), stored);
  // A hundred two-byte letters are a name, but none of a CA: its CRL file
  // would have no name.
  EXPECT_EQ(GenerateCA(R"({"name":")" + letters100 + R"(","commonName":"Long"})").body,
            ErrorBody("CA name gives an empty CRL file name"));
  const std::string ca = ByName("Taken")->UUID;
  EXPECT_EQ(Sign(R"({"caUUID":")" + ca + R"(","name":")" + letters100 + R"(","commonName":"Long"})").status, 200);
  EXPECT_TRUE(ByName(letters100));
}

TEST_F(CertificateRoutesTest, OneOfTwoSimultaneousCAsUnderOneNameIsStored) {
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, &statuses, i] { statuses[i] = GenerateCA(R"({"name":"Same"})").status; });
  }
  for (auto& t : threads) t.join();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409, 409, 409}));
  int same = 0;
  for (const auto& c : store_->getCertificates()) same += c.Name == "Same";
  EXPECT_EQ(same, 1);
}

// sign ----------------------------------------------------------------------------------

TEST_F(CertificateRoutesTest, ASignedServerCertificate) {
  SetCRLBase("https://h/crl/");
  const std::string ca = MakeCA("Firemní CA");
  ASSERT_EQ(Notifications(2).size(), 2u);  // the CA's
  Reply r = Sign(R"({"caUUID":" )" + ca + R"( ","name":" Web ","dnsNames":[" web.local ",""],)"
                 R"("ipAddresses":[" 10.0.0.1","word"," ::1 ",""],"country":"CZE","organization":"Firma"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Notifications(2), kChanged);
  auto leaf = ByName("Web");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(r.body, R"({"status":"success","message":"Certificate signed successfully","uuid":")" + leaf->UUID +
                        R"(","certificate":null})");
  EXPECT_EQ(leaf->IssuerUUID, ca);
  EXPECT_FALSE(leaf->IsCA);
  EXPECT_EQ(leaf->KeyAlgorithm, "ecdsa-p256");
  const auto m = Open(*leaf);
  const std::string text = X509Text(m.cert);
  EXPECT_THAT(text, HasSubstr("Subject: C = CZ, O = Firma, CN = Web\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: C = CZ, CN = Firemn\\C3\\AD CA CA\n"));
  EXPECT_THAT(text, HasSubstr("DNS:web.local, IP Address:10.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"));
  EXPECT_THAT(text, HasSubstr("Digital Signature, Key Encipherment\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("URI:https://h/crl/Firemn_CA.crl\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Authority Key Identifier"));
  // One block: no chain asked for.
  EXPECT_EQ(m.cert.find("-----BEGIN CERTIFICATE-----", 1), std::string::npos);
  auto cert = parseCertificatePEM(m.cert);
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(certificateNotAfter(*cert), clock_.Now().Add(std::chrono::hours(24 * 365)));

  testutil::WriteFile(dir_.Path("ca.pem"), Open(*store_->getCertificate(ca)).cert);
  testutil::WriteFile(dir_.Path("leaf.pem"), m.cert);
  auto verified = OpenSSL("verify -CAfile " + dir_.Path("ca.pem") + " -purpose sslserver " + dir_.Path("leaf.pem"));
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_THAT(log_.text(), HasSubstr("API-SignCertificate signed certificate: Web (UUID: " + leaf->UUID +
                                     ") with CA: Firemní CA"));
}

TEST_F(CertificateRoutesTest, SigningProfilesAndLimits) {
  const std::string ca = MakeCA("Profiles");
  const std::string short_ca = StoreCA("Short", clock_.Now().Add(std::chrono::hours(24 * 100)));
  struct Case {
    std::string name;
    std::string body;  // after caUUID and name
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"Client", R"(,"certificateType":"client")", {"TLS Web Client Authentication", "Digital Signature\n"},
       {"Server Authentication", "Key Encipherment", "CRL Distribution"}},
      {"ServerCase", R"(,"certificateType":"Server")", {"TLS Web Client Authentication"}, {"Server Authentication"}},
      {"Server", R"(,"certificateType":"server")", {"TLS Web Server Authentication"}, {"Client Authentication"}},
      {"Rsa", R"(,"keyAlgorithm":"rsa-2048")", {"Public-Key: (2048 bit)", "Signature Algorithm: ecdsa-with-SHA256"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Sign(R"({"caUUID":")" + ca + R"(","name":")" + c.name + "\"" + c.body + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string text = X509Text(Open(*ByName(c.name)).cert);
    for (const std::string& p : c.present) EXPECT_THAT(text, HasSubstr(p));
    for (const std::string& a : c.absent) EXPECT_THAT(text, Not(HasSubstr(a)));
  }
  EXPECT_EQ(Open(*ByName("Rsa")).key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

  // Ten years under a CA that ends in 100 days end with the CA.
  ASSERT_EQ(Sign(R"({"caUUID":")" + short_ca + R"(","name":"Capped","validDays":3650})").status, 200);
  auto capped = parseCertificatePEM(Open(*ByName("Capped")).cert);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(certificateNotAfter(*capped), clock_.Now().Add(std::chrono::hours(24 * 100)));
  for (const auto& [days, expect] : std::vector<std::pair<int, int>>{{1, 1}, {0, 365}, {3651, 365}}) {
    const std::string name = "Days" + std::to_string(days);
    ASSERT_EQ(Sign(R"({"caUUID":")" + ca + R"(","name":")" + name + R"(","validDays":)" + std::to_string(days) + "}")
                  .status,
              200);
    auto cert = parseCertificatePEM(Open(*ByName(name)).cert);
    EXPECT_EQ(certificateNotAfter(*cert), clock_.Now().Add(std::chrono::hours(24 * expect))) << days;
  }

  // The chain: the new certificate first, then the CA's text as stored.
  ASSERT_EQ(Sign(R"({"caUUID":")" + ca + R"(","name":"Chained","includeChain":true})").status, 200);
  const std::string chained = Open(*ByName("Chained")).cert;
  const std::string ca_pem = Open(*store_->getCertificate(ca)).cert;
  const std::size_t second = chained.find("-----BEGIN CERTIFICATE-----", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(chained.substr(second), ca_pem);
  EXPECT_THAT(X509Text(chained.substr(0, second)), HasSubstr("CN = Chained"));
}

TEST_F(CertificateRoutesTest, RefusedSignRequestsStoreNothing) {
  const std::string ca = MakeCA("Signer");
  const std::string leaf = MakeLeaf(ca, "Leaf");
  const std::string revoked = StoreCA("Revoked", clock_.Now().AddDate(1, 0, 0), /*revoked=*/true);
  const std::string expired = StoreCA("Expired", clock_.Now().Add(-std::chrono::hours(24)));
  tStoredCertificate keyless = *store_->getCertificate(ca);
  keyless.UUID = "00000000-0000-4000-8000-000000000001";
  keyless.Name = "Keyless";
  keyless.Key = "";
  ASSERT_TRUE(store_->setCertificate(keyless).ok());
  const std::size_t stored = store_->getCertificates().size();
  auto body = [](const std::string& uuid, const std::string& rest) {
    return R"({"caUUID":")" + uuid + R"(")" + rest + "}";
  };
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {body(" ", R"(,"name":"X")"), 400, "CA UUID is required"},
      {body(ca, ""), 400, "certificate name is required"},
      {body(ca, R"(,"name":"a/b")"), 400, std::string(kCertificateNameRule)},
      {body(ca, R"(,"name":"Leaf")"), 409, "certificate with this name already exists"},
      {body("0a6b0b8e-1111-4111-8111-000000000009", R"(,"name":"X")"), 404, "CA certificate not found"},
      {body(leaf, R"(,"name":"X")"), 400, "specified certificate is not a CA"},
      {body(revoked, R"(,"name":"X")"), 400, "CA certificate is revoked"},
      {body(expired, R"(,"name":"X")"), 400, "CA certificate is expired"},
      {body(keyless.UUID, R"(,"name":"X")"), 500, "failed to parse CA private key"},
      {body(ca, R"(,"name":"X","country":"Česko")"), 400, "country must be a two-letter ISO 3166 code"},
      {body(ca, R"(,"name":")" + std::string(65, 'x') + R"(")"), 400, "common name too long (max 64 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Sign(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
  EXPECT_EQ(store_->getCertificates().size(), stored);
}

// Revocation and CRL files --------------------------------------------------------------

TEST_F(CertificateRoutesTest, RevokingALeafRewritesItsCAsCRL) {
  SetCRLBase("https://h/crl");
  const std::string ca = MakeCA("Firemní CA");
  const std::string leaf = MakeLeaf(ca, "Leaf");
  const std::string kept = MakeLeaf(ca, "Kept");
  // Revoked and expired: left out of every CRL.
  const std::string old_ca_leaf = StoreCA("Expired leaf", clock_.Now().Add(-std::chrono::hours(1)), true);
  tStoredCertificate expired = *store_->getCertificate(old_ca_leaf);
  expired.IsCA = false;
  expired.IssuerUUID = ca;
  ASSERT_TRUE(store_->setCertificate(expired).ok());
  ASSERT_EQ(Notifications(6).size(), 6u);  // the CA's and the leaves'

  clock_.Advance(std::chrono::seconds(30));
  Reply r = Revoke(leaf);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"success","message":"Certificate revoked successfully","certificate":null})");
  EXPECT_EQ(Notifications(2), kChanged);
  auto record = store_->getCertificate(leaf);
  EXPECT_TRUE(record->Revoked);
  EXPECT_EQ(record->RevokedAt, clock_.Now());

  const std::string crl = dir_.Path("Firemn_CA.crl");
  EXPECT_EQ(testutil::FileMode(crl), 0644);
  const std::string text = CRLText("Firemn_CA.crl");
  const std::string serial = Hex(certificateSerialNumber(*parseCertificatePEM(Open(*record).cert)));
  EXPECT_THAT(text, HasSubstr("Serial Number: " + serial + "\n        Revocation Date: " +
                              OpenSSLTime(clock_.Now()) + "\n"));
  EXPECT_EQ(lib::Split(text, "Serial Number:").size(), 2u);  // one entry
  EXPECT_THAT(text, HasSubstr("X509v3 CRL Number: \n                " + std::to_string(clock_.Now().Unix()) + "\n"));
  EXPECT_THAT(text, HasSubstr("Last Update: " + OpenSSLTime(clock_.Now()) + "\n"));
  EXPECT_THAT(text, HasSubstr("Next Update: " + OpenSSLTime(clock_.Now().Add(std::chrono::hours(24 * 7))) + "\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: C = CZ, CN = Firemn\\C3\\AD CA CA\n"));
  EXPECT_THAT(log_.text(), HasSubstr("Updated CRL for CA Firemní CA: " + crl + " (1 revoked certificates)"));

  // openssl refuses the revoked certificate and takes the other.
  testutil::WriteFile(dir_.Path("ca.pem"), Open(*store_->getCertificate(ca)).cert);
  testutil::WriteFile(dir_.Path("leaf.pem"), Open(*record).cert);
  testutil::WriteFile(dir_.Path("kept.pem"), Open(*store_->getCertificate(kept)).cert);
  ASSERT_EQ(OpenSSL("crl -inform DER -in " + crl + " -out " + dir_.Path("crl.pem")).exitCode, 0);
  const std::string check = "verify -crl_check -CAfile " + dir_.Path("ca.pem") + " -CRLfile " + dir_.Path("crl.pem");
  auto refused = OpenSSL(check + " " + dir_.Path("leaf.pem"));
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_THAT(refused.output, HasSubstr("certificate revoked"));
  EXPECT_EQ(OpenSSL(check + " " + dir_.Path("kept.pem")).exitCode, 0);

  // Once only; an unknown record.
  EXPECT_EQ(Revoke(leaf).body, ErrorBody("certificate is already revoked"));
  EXPECT_EQ(Revoke(leaf).status, 400);
  Reply missing = Revoke("0a6b0b8e-1111-4111-8111-000000000009");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorBody("certificate not found"));

  // 30 days of validity with crlRegenDays 30.
  SetCRLBase("https://h/crl", 30);
  ASSERT_EQ(Revoke(kept).status, 200);
  EXPECT_THAT(CRLText("Firemn_CA.crl"),
              HasSubstr("Next Update: " + OpenSSLTime(clock_.Now().Add(std::chrono::hours(24 * 30))) + "\n"));
}

TEST_F(CertificateRoutesTest, RevokingACAWritesItsOwnCRLAndLeavesItsCertificates) {
  const std::string ca = MakeCA("Parent");
  const std::string a = MakeLeaf(ca, "A");
  const std::string b = MakeLeaf(ca, "B");
  ASSERT_EQ(Revoke(a).status, 200);
  ASSERT_EQ(Revoke(ca).status, 200);
  EXPECT_THAT(log_.text(), HasSubstr("API-RevokeCertificate revoking CA Parent which has 1 active child certificates"));
  EXPECT_FALSE(store_->getCertificate(b)->Revoked);
  EXPECT_THAT(CRLText("Parent.crl"), HasSubstr("Revocation Date:"));
  // A revoked CA signs nothing more.
  EXPECT_EQ(Sign(R"({"caUUID":")" + ca + R"(","name":"C"})").body, ErrorBody("CA certificate is revoked"));
}

TEST_F(CertificateRoutesTest, ARenamedCAKeepsTheFileItsCertificatesNameFresh) {
  SetCRLBase("https://h/crl/");
  const std::string ca = MakeCA("Old CA");
  const std::string first = MakeLeaf(ca, "First");
  ASSERT_TRUE(store_->renameCertificate(ca, "New CA").ok());
  const std::string second = MakeLeaf(ca, "Second");
  EXPECT_THAT(X509Text(Open(*store_->getCertificate(second)).cert), HasSubstr("URI:https://h/crl/New_CA.crl\n"));
  ASSERT_EQ(Revoke(first).status, 200);
  // Both files hold the same list.
  const std::string old_file = testutil::ReadFile(dir_.Path("Old_CA.crl"));
  EXPECT_FALSE(old_file.empty());
  EXPECT_EQ(old_file, testutil::ReadFile(dir_.Path("New_CA.crl")));
  EXPECT_THAT(CRLText("Old_CA.crl"), HasSubstr("Revocation Date:"));
}

TEST_F(CertificateRoutesTest, CRLDownloadsNeedNoLogin) {
  const std::string ca = MakeCA("Firemní CA");
  MakeCA("No file");
  ASSERT_EQ(Revoke(MakeLeaf(ca, "Leaf")).status, 200);
  const std::string file = testutil::ReadFile(dir_.Path("Firemn_CA.crl"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Path("Firemn_CA.crl").c_str(), &st), 0);

  Reply r = Exchange(port_, "GET", "/crl/Firemn_CA.crl", "", /*session=*/false);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file);
  EXPECT_EQ(r.headers["content-type"], "application/pkix-crl");
  EXPECT_EQ(r.headers["cache-control"], "public, max-age=3600");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"Firemn_CA.crl\"");
  EXPECT_EQ(r.headers["last-modified"], FormatHTTPDate(lib::Time::FromUnix(st.st_mtim.tv_sec)));

  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/crl/x.CRL", 400, "invalid file extension"},
      {"/crl/crl", 400, "invalid file extension"},
      {"/crl/a..b.crl", 400, "invalid filename"},
      {"/crl/a%2Fb.crl", 400, "invalid filename"},
      {"/crl/a%5Cb.crl", 400, "invalid filename"},
      {"/crl/system.db%00.crl", 400, "invalid filename"},  // never the database
      {"/crl/No_file.crl", 404, "CRL not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply bad = Exchange(port_, "GET", c.target, "", /*session=*/false);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_EQ(bad.body, ErrorBody(c.error));
  }
}

// The daily tasks -----------------------------------------------------------------------

TEST_F(CertificateRoutesTest, TheDailyRegenerationBuildsEveryCAThatIsNotRevoked) {
  EXPECT_TRUE(routes_->RegenerateAllCRLs(lib::Background()).ok());
  EXPECT_THAT(log_.text(), HasSubstr("[CRL] No CA certificates found, skipping CRL regeneration"));

  MakeCA("One");
  MakeCA("Two");
  StoreCA("Gone", clock_.Now().AddDate(1, 0, 0), /*revoked=*/true);
  tStoredCertificate broken = *ByName("Two");
  broken.UUID = "00000000-0000-4000-8000-000000000002";
  broken.Name = "Broken";
  broken.Key = encodeSecret("no key", nullptr);
  ASSERT_TRUE(store_->setCertificate(broken).ok());
  ASSERT_TRUE(routes_->RegenerateAllCRLs(lib::Background()).ok());
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("[CRL] Starting CRL regeneration for all CAs"));
  EXPECT_THAT(log, HasSubstr("[CRL] Found 3 CA certificates, regenerating CRLs..."));
  EXPECT_THAT(log, HasSubstr("[CRL] Failed to regenerate CRL for CA Broken: failed to parse CA private key: "));
  EXPECT_THAT(log, HasSubstr("[CRL] CRL regeneration completed: 2 regenerated, 1 failed"));
  EXPECT_THAT(CRLText("One.crl"), HasSubstr("No Revoked Certificates."));
  EXPECT_THAT(CRLText("Two.crl"), HasSubstr("No Revoked Certificates."));
  EXPECT_NE(::access(dir_.Path("Gone.crl").c_str(), F_OK), 0);

  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  lib::Status st = routes_->RegenerateAllCRLs(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_THAT(log_.text(), HasSubstr("[CRL] CRL regeneration cancelled"));
}

TEST_F(CertificateRoutesTest, TheCleanUpKeepsTheRevocationOfExpiredCertificates) {
  const std::string ca = MakeCA("Keeper");
  const std::string leaf = MakeLeaf(ca, "Leaf");
  ASSERT_EQ(Revoke(leaf).status, 200);
  const tStoredCertificate before = *store_->getCertificate(leaf);
  ASSERT_EQ(Notifications(6).size(), 6u);  // the CA, the leaf, the revocation
  clock_.Advance(std::chrono::hours(24 * 400));  // the leaf has expired

  ASSERT_TRUE(routes_->CleanupExpiredRevokedCertificates(lib::Background()).ok());
  EXPECT_EQ(*store_->getCertificate(leaf), before);
  EXPECT_THAT(log_.text(), HasSubstr("[CRL] Starting cleanup of expired revoked certificates"));
  EXPECT_THAT(log_.text(), HasSubstr("[CRL] Cleanup completed: 0 expired revoked certificates cleaned"));
  // Nothing was posted: a later change's notifications come first.
  MakeCA("After");
  EXPECT_EQ(Notifications(2), kChanged);
}

// Settings ------------------------------------------------------------------------------

TEST_F(CertificateRoutesTest, SettingsAreFixedStoredAndShown) {
  const std::string get = "/api/v1/certificate-settings";
  Reply fresh = Exchange(port_, "GET", get);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"status":"success","defaultKeyAlgorithm":"ecdsa-p256","defaultCAValidityYears":10,)"
                        R"("defaultCertValidityDays":365,"crlDistributionPoint":"","crlRegenDays":7})");

  Reply put = Exchange(port_, "PUT", get,
                       R"({"DefaultKeyAlgorithm":"ed25519","defaultCAValidityYears":0,"defaultCertValidityDays":-1,)"
                       R"("crlDistributionPoint":"https://h/crl/","crlRegenDays":400})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"message":"Settings saved"})");
  const std::string saved = R"({"status":"success","defaultKeyAlgorithm":"ed25519","defaultCAValidityYears":10,)"
                            R"("defaultCertValidityDays":365,"crlDistributionPoint":"https://h/crl/","crlRegenDays":7})";
  EXPECT_EQ(Exchange(port_, "GET", get).body, saved);
  EXPECT_THAT(testutil::ReadFile(dir_.Path("config.json")),
              HasSubstr(R"("certificateSettings": {
    "defaultKeyAlgorithm": "ed25519",
    "defaultCAValidityYears": 10,
    "defaultCertValidityDays": 365,
    "crlDistributionPoint": "https://h/crl/",
    "crlRegenDays": 7
  })"));

  const std::string file = testutil::ReadFile(dir_.Path("config.json"));
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"defaultKeyAlgorithm":"rsa-1024"})", "Invalid key algorithm"},
      {R"({"defaultKeyAlgorithm":"ECDSA-P256"})", "Invalid key algorithm"},
      {R"({"crlRegenDays":"7"})", "Invalid request body"},
      {R"(["x"])", "Invalid request body"},
      {"{", "Invalid request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Exchange(port_, "PUT", get, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
  EXPECT_EQ(testutil::ReadFile(dir_.Path("config.json")), file);
  EXPECT_EQ(Exchange(port_, "GET", get).body, saved);

  // A save that fails keeps the old settings.
  ASSERT_EQ(::unlink(dir_.Path("config.json").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.Path("config.json").c_str(), 0755), 0);
  Reply failed = Exchange(port_, "PUT", get, R"({"crlRegenDays":30})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorBody("failed to save settings"));
  EXPECT_EQ(Exchange(port_, "GET", get).body, saved);
  EXPECT_THAT(log_.text(), HasSubstr("Failed to save config: "));
}

// List, details and record administration ----------------------------------------------

// The decimal text of big-endian bytes.
std::string Decimal(std::string_view bytes) {
  std::vector<int> digits{0};  // least significant first
  for (unsigned char byte : bytes) {
    int carry = byte;
    for (int& d : digits) {
      const int v = d * 256 + carry;
      d = v % 10;
      carry = v / 10;
    }
    for (; carry > 0; carry /= 10) digits.push_back(carry % 10);
  }
  std::string out;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += char('0' + *it);
  return out;
}

// A parsed reply, read without fuss: a missing member reads as null.
struct J {
  json::Value v;
  J operator[](std::string_view key) const {
    const json::Value* f = v.is_object() ? v.Find(key) : nullptr;
    return J{f != nullptr ? *f : json::Value()};
  }
  J operator[](std::size_t i) const {
    return J{v.is_array() && i < v.as_array().size() ? v.as_array()[i] : json::Value()};
  }
  std::string as_string() const { return v.is_string() ? v.as_string() : "<" + std::string(v.type_name()) + ">"; }
  std::int64_t as_int64() const { return v.is_number() ? v.as_number().i : -1; }
  bool is_null() const { return v.is_null(); }
  bool contains(std::string_view key) const { return v.is_object() && v.Find(key) != nullptr; }
  std::vector<J> as_array() const {
    std::vector<J> out;
    if (v.is_array()) {
      for (const json::Value& e : v.as_array()) out.push_back(J{e});
    }
    return out;
  }
};

class CertificateListTest : public CertificateRoutesTest {
 protected:
  // The rows of the list (top level); the reply's text stays in list_body_.
  std::vector<J> List(const std::string& query = "") {
    Reply r = Exchange(port_, "GET", "/api/v1/certificate" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    list_body_ = r.body;
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    if (!v.ok()) return {};
    J reply{*v};
    EXPECT_EQ(reply["status"].as_string(), "success");
    return reply["certificates"].as_array();
  }
  static const J* Row(const std::vector<J>& rows, const std::string& name) {
    for (const J& row : rows) {
      if (row["name"].as_string() == name) return &row;
    }
    return nullptr;
  }
  static std::vector<std::string> Names(const std::vector<J>& rows) {
    std::vector<std::string> out;
    for (const J& row : rows) out.push_back(row["name"].as_string());
    return out;
  }
  static std::vector<std::string> Texts(const J& list) {
    std::vector<std::string> out;
    for (const J& t : list.as_array()) out.push_back(t.as_string());
    return out;
  }
  Reply Detail(const std::string& uuid) { return Exchange(port_, "GET", "/api/v1/certificate/" + uuid); }
  Reply Rename(const std::string& uuid, const std::string& name) {
    return Exchange(port_, "PUT", "/api/v1/certificate/" + uuid, R"({"newName":")" + name + R"("})");
  }
  Reply Delete(const std::string& uuid) { return Exchange(port_, "DELETE", "/api/v1/certificate/" + uuid); }
  Reply AutoRenew(const std::string& uuid, const std::string& body = "") {
    return Exchange(port_, body.empty() ? "GET" : "PUT", "/api/v1/certificate/" + uuid + "/auto-renew", body);
  }
  // PUT requests refused with an {"error"} body.
  struct Refusal {
    std::string uuid;
    std::string body;
    int status;
    std::string error;
  };
  void ExpectRefusals(const std::string& suffix, const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.body);
      Reply r = Exchange(port_, "PUT", "/api/v1/certificate/" + c.uuid + suffix, c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, ErrorBody(c.error));
    }
  }
  // A record stored as it is given.
  void Put(tStoredCertificate r) { ASSERT_TRUE(store_->setCertificate(r).ok()); }
  void Configure(const std::function<void(tConfig&)>& fn) {
    std::unique_lock lock(cfg_.lock);
    fn(cfg_);
  }
  static tConfigGroup Group(const std::string& name, const std::string& edoklady, bool enabled) {
    tConfigGroup g;
    g.name = name;
    g.datasourceCzEdoklady.certificate = edoklady;
    if (enabled) g.dataSourceEnabled = {"MRZ", "CZ_EDOKLADY"};
    return g;
  }
  std::vector<std::string> Drain() {
    // A change posted afterwards marks the end of what came before.
    MakeCA("Marker " + std::to_string(++markers_));
    std::vector<std::string> got = Notifications(2);
    while (got.size() < 2 || got[got.size() - 2] != kChanged[0]) {
      auto more = Notifications(1);
      got.insert(got.end(), more.begin(), more.end());
    }
    got.resize(got.size() - 2);
    return got;
  }
  const std::string kMissing = "0a6b0b8e-1111-4111-8111-000000000009";
  int markers_ = 0;
  std::string list_body_;
};

TEST_F(CertificateListTest, EveryReferenceOfTheConfigurationIsAUse) {
  const std::string ca = MakeCA("Firemní CA");
  const std::string edoklady = MakeLeaf(ca, "eDoklady");
  const std::string other = MakeLeaf(ca, "Other");
  Configure([&](tConfig& c) {
    c.groups = {Group("A", edoklady, true), Group("B", edoklady, true)};
    c.grpcServerCerts = {other, edoklady};
  });
  const std::vector<std::string> three = {"Skupina: A → eDoklady-CZ klientský certifikát",
                                          "Skupina: B → eDoklady-CZ klientský certifikát", "TLS server certifikát #2"};
  auto rows = List();
  ASSERT_TRUE(Row(rows, "eDoklady"));
  EXPECT_EQ((*Row(rows, "eDoklady"))["usageCount"].as_int64(), 3);
  EXPECT_EQ(Texts((*Row(rows, "eDoklady"))["usageDetails"]), three);
  EXPECT_EQ(Texts((*Row(rows, "Firemní CA"))["usageDetails"]), std::vector<std::string>{});
  Reply refused = Delete(edoklady);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"Certificate is in use","message":"Cannot delete certificate because it is )"
                          R"x(used in 3 places of the configuration (groups, TLS server, external CAs)"})x");

  // A group that does not enable the source and an external CA count too,
  // and so does every other place of a group and of an external CA.
  Configure([&](tConfig& c) {
    tConfigGroup g = Group("C", edoklady, false);
    g.dataOutputApiServer.certificateUuids = {other, other};
    g.dataOutputApiServer.clientCertCaUuid = other;
    g.datasourceMobileReader.clientCertCaUuid = other;
    c.groups.push_back(g);
    tConfigExternalCA e;
    e.name = "E";
    e.est = tConfigEST{};
    e.est->clientCertUuid = edoklady;
    e.est->caCertUuid = other;
    e.scep = tConfigSCEP{};
    e.scep->caCertUuid = other;
    c.externalCAs = {e};
  });
  std::vector<std::string> five = three;
  five.insert(five.begin() + 2, "Skupina: C → eDoklady-CZ klientský certifikát");
  five.push_back("Externí CA: E → EST klientský certifikát");
  rows = List();
  EXPECT_EQ(Texts((*Row(rows, "eDoklady"))["usageDetails"]), five);
  EXPECT_EQ((*Row(rows, "eDoklady"))["usageCount"].as_int64(), 5);
  EXPECT_EQ(Texts((*Row(rows, "Other"))["usageDetails"]),
            (std::vector<std::string>{"Skupina: C → API server certifikát", "Skupina: C → API server certifikát",
                                      "Skupina: C → API server CA klientských certifikátů",
                                      "Skupina: C → mobilní čtečka CA klientských certifikátů",
                                      "TLS server certifikát #1", "Externí CA: E → EST CA certifikát",
                                      "Externí CA: E → SCEP CA certifikát"}));
  EXPECT_EQ(getCertificateUsageDetails(cfg_, edoklady), five);
  EXPECT_THAT(Detail(edoklady).body, HasSubstr(R"("usageCount":5,)"));
  EXPECT_THAT(Delete(other).body, HasSubstr("used in 7 places"));

  // Once nothing names it, it goes.
  Configure([&](tConfig& c) {
    c.groups.clear();
    c.grpcServerCerts.clear();
    c.externalCAs.clear();
  });
  ASSERT_EQ(Notifications(6).size(), 6u);  // the three new records
  Reply deleted = Delete(edoklady);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"success","message":"Certificate deleted successfully","certificate":null})");
  EXPECT_EQ(Notifications(2), kChanged);
  EXPECT_FALSE(store_->getCertificate(edoklady));
  EXPECT_THAT(log_.text(), HasSubstr("API-DeleteCertificate deleted certificate: eDoklady (UUID: " + edoklady + ")"));
  EXPECT_EQ(Delete(edoklady).body, ErrorBody("certificate not found"));
  EXPECT_EQ(Delete(edoklady).status, 404);
}

TEST_F(CertificateListTest, TheListShowsEveryKindOfRecordAndFiltersClientCertificates) {
  const std::string ca = MakeCA("Firemní CA");
  const std::string server = MakeLeaf(ca, "Server");
  ASSERT_EQ(Sign(R"({"caUUID":")" + ca + R"(","name":"Client","certificateType":"client"})").status, 200);
  tStoredCertificate keyless = *ByName("Client");
  keyless.UUID = "00000000-0000-4000-8000-000000000001";
  keyless.Name = "Client without key";
  keyless.Key = "";
  Put(keyless);
  tStoredCertificate pending;
  pending.UUID = "00000000-0000-4000-8000-000000000002";
  pending.Name = "Pending";
  pending.Key = ByName("Client")->Key;
  Put(pending);
  tStoredCertificate garbled = pending;
  garbled.UUID = "00000000-0000-4000-8000-000000000003";
  garbled.Name = "Garbled";
  garbled.Cert = "not sealed";
  Put(garbled);
  tStoredCertificate unparsable = garbled;
  unparsable.UUID = "00000000-0000-4000-8000-000000000004";
  unparsable.Name = "Unparsable";
  unparsable.Cert = encodeSecret("no certificate", nullptr);
  Put(unparsable);

  auto rows = List();
  ASSERT_EQ(rows.size(), 7u);
  // Store order: by UUID; the four made here sort before any random one.
  EXPECT_EQ(rows[0]["name"].as_string(), "Client without key");
  EXPECT_EQ(rows[3]["name"].as_string(), "Unparsable");

  const J& p = *Row(rows, "Pending");
  EXPECT_EQ(p["certificateType"].as_string(), "csr");
  EXPECT_EQ(p["subject"].as_string(), "CSR (waiting for signing)");
  EXPECT_EQ(p["validFrom"].as_string(), "");
  EXPECT_EQ(p["validTo"].as_string(), "");
  EXPECT_TRUE(p["keyUsage"].is_null());
  EXPECT_EQ(p["error"].as_string(), "");
  EXPECT_EQ((*Row(rows, "Garbled"))["error"].as_string(), "failed to decode certificate");
  EXPECT_EQ((*Row(rows, "Garbled"))["certificateType"].as_string(), "cert-key");
  EXPECT_EQ((*Row(rows, "Unparsable"))["error"].as_string(), "failed to parse certificate");
  EXPECT_EQ((*Row(rows, "Unparsable"))["subject"].as_string(), "");
  EXPECT_THAT(log_.text(), HasSubstr("API-GetCertificates error decoding certificate Garbled: "));
  EXPECT_THAT(log_.text(), HasSubstr("API-GetCertificates error parsing certificate Unparsable: "));
  EXPECT_EQ((*Row(rows, "Client without key"))["certificateType"].as_string(), "cert-only");
  EXPECT_EQ((*Row(rows, "Firemní CA"))["certificateType"].as_string(), "ca");

  // One row whole.
  const std::string from = lib::FormatLayout(clock_.Now().Add(-std::chrono::hours(1)).UTC(), "2006-01-02 15:04:05");
  const std::string to = lib::FormatLayout(clock_.Now().Add(std::chrono::hours(24 * 365)).UTC(), "2006-01-02 15:04:05");
  EXPECT_THAT(list_body_, HasSubstr(R"({"uuid":")" + server + R"(","name":"Server","subject":"Server","issuer":"Firemní CA CA",)"
                  R"("validFrom":")" + from + R"(","validTo":")" + to + R"(","isExpired":false,)"
                  R"("keyUsage":["DigitalSignature","KeyEncipherment"],"extKeyUsage":["ServerAuth"],)"
                  R"("certificateType":"cert-key","usageCount":0,"usageDetails":[],"error":"","isCA":false,)"
                  R"("issuerUUID":")" + ca + R"(","keyAlgorithm":"ecdsa-p256"})"));
  EXPECT_THAT(list_body_,
              HasSubstr(R"("keyUsage":["DigitalSignature","CertSign"],"extKeyUsage":null,)"));

  // The client filter: a client certificate with its key and nothing else.
  auto clients = List("?filter=client-auth");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["name"].as_string(), "Client");
  EXPECT_EQ(List("?filter=other").size(), 7u);

  // An empty store.
  for (const J& row : rows) {
    ASSERT_TRUE(store_->deleteCertificate(row["uuid"].as_string()).ok());
  }
  Reply empty = Exchange(port_, "GET", "/api/v1/certificate");
  EXPECT_EQ(empty.body, R"({"status":"success","certificates":[]})");
}

TEST_F(CertificateListTest, TheHierarchyNestsCertificatesUnderTheirCAs) {
  const std::string ca = MakeCA("Parent");
  const std::string a = MakeLeaf(ca, "A");
  const std::string b = MakeLeaf(ca, "B");
  const std::string gone = MakeCA("Gone");
  const std::string orphan = MakeLeaf(gone, "Orphan");
  ASSERT_EQ(Delete(gone).status, 200);
  Configure([&](tConfig& c) { c.grpcServerCerts = {a, b, b, orphan}; });
  // Two records naming each other, and one under the second of them.
  tStoredCertificate x;
  x.UUID = "00000000-0000-4000-8000-000000000001";
  x.Name = "X";
  x.IssuerUUID = "00000000-0000-4000-8000-000000000002";
  Put(x);
  tStoredCertificate y = x;
  y.UUID = x.IssuerUUID;
  y.Name = "Y";
  y.IssuerUUID = x.UUID;
  Put(y);
  tStoredCertificate z = x;
  z.UUID = "00000000-0000-4000-8000-000000000000";
  z.Name = "Z";
  z.IssuerUUID = y.UUID;
  Put(z);

  auto flat = List();
  EXPECT_EQ(flat.size(), 7u);
  auto top = List("?hierarchical=true");
  EXPECT_THAT(Names(top), ::testing::UnorderedElementsAre("Parent", "Orphan", "X"));
  const J& parent = *Row(top, "Parent");
  EXPECT_EQ(Names(parent["children"].as_array()), (std::vector<std::string>{a < b ? "A" : "B", a < b ? "B" : "A"}));
  EXPECT_EQ(parent["usageCount"].as_int64(), 3);
  EXPECT_TRUE(parent["usageDetails"].as_array().empty());
  EXPECT_FALSE((*Row(top, "Orphan")).contains("children"));
  EXPECT_EQ((*Row(top, "Orphan"))["usageCount"].as_int64(), 1);
  const J& loop = *Row(top, "X");
  EXPECT_EQ(Names(loop["children"].as_array()), std::vector<std::string>{"Y"});
  EXPECT_EQ(Names(loop["children"][std::size_t{0}]["children"].as_array()), std::vector<std::string>{"Z"});
  EXPECT_EQ(List("?hierarchical=yes").size(), 7u);
}

TEST(CertificateHierarchyTest, EveryRowIsPlacedOnceAndLoopsEnd) {
  auto row = [](std::string uuid, std::string issuer, int uses = 0) {
    apiCertificateListItem r;
    r.UUID = r.Name = std::move(uuid);
    r.IssuerUUID = std::move(issuer);
    r.UsageCount = uses;
    return r;
  };
  struct Case {
    std::string name;
    std::vector<apiCertificateListItem> rows;
    std::string expect;  // name(children...) of the top rows
  } cases[] = {
      {"flat", {row("a", ""), row("b", "missing")}, "a b"},
      {"nested", {row("c", "b", 2), row("a", ""), row("b", "a", 1), row("d", "a", 4)}, "a=5(b(c) d)"},
      {"self", {row("a", "a", 1)}, "a"},
      {"loop reached from outside first", {row("h", "b"), row("a", "b"), row("b", "a")}, "a(b(h))"},
      {"two loops", {row("a", "b"), row("b", "a"), row("c", "d"), row("d", "c")}, "a(b) c(d)"},
  };
  std::function<std::string(const apiCertificateListItem&, bool)> show = [&](const apiCertificateListItem& r,
                                                                             bool top) {
    std::string out = r.Name;
    if (top && !r.Children.empty()) out += "=" + std::to_string(r.UsageCount);
    if (r.Children.empty()) return out;
    out += "(";
    for (std::size_t i = 0; i < r.Children.size(); ++i) out += (i ? " " : "") + show(r.Children[i], false);
    return out + ")";
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    for (const auto& r : buildCertificateHierarchy(std::move(c.rows))) got += (got.empty() ? "" : " ") + show(r, true);
    // Counts are shown only for the nested case.
    if (c.name != "nested") {
      std::string plain;
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == '=') {
          while (i + 1 < got.size() && std::isdigit(static_cast<unsigned char>(got[i + 1]))) ++i;
          continue;
        }
        plain += got[i];
      }
      got = plain;
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(CertificateListTest, DetailsReadTheCertificate) {
  const std::string ca = MakeCA("Firemní CA");
  const std::string leaf = MakeLeaf(ca, "Plain");
  Reply r = Detail(leaf);
  ASSERT_EQ(r.status, 200) << r.body;
  const tStoredCertificate record = *store_->getCertificate(leaf);
  const std::string serial = Decimal(certificateSerialNumber(*parseCertificatePEM(Open(record).cert)));
  const std::string from = lib::FormatLayout(clock_.Now().Add(-std::chrono::hours(1)).UTC(), "2006-01-02 15:04:05");
  const std::string to = lib::FormatLayout(clock_.Now().Add(std::chrono::hours(24 * 365)).UTC(), "2006-01-02 15:04:05");
  EXPECT_EQ(r.body, R"({"status":"success","certificate":{"uuid":")" + leaf +
                        R"(","name":"Plain","subject":"Plain","issuer":"Firemní CA CA","serialNumber":")" + serial +
                        R"(","validFrom":")" + from + R"(","validTo":")" + to +
                        R"(","isExpired":false,"signatureAlgorithm":"ECDSA-SHA256","dnsNames":null,)"
                        R"("ipAddresses":null,"keyUsage":["DigitalSignature","KeyEncipherment"],)"
                        R"("extKeyUsage":["ServerAuth"],"certificateType":"cert-key","usageCount":0,"error":"",)"
                        R"("isCA":false,"issuerUUID":")" + ca + R"(","keyAlgorithm":"ecdsa-p256"}})");

  ASSERT_EQ(Sign(R"({"caUUID":")" + ca +
                 R"(","name":"Named","dnsNames":["a.example","b.example"],"ipAddresses":["10.0.0.1","2001:db8::1"]})")
                .status,
            200);
  EXPECT_THAT(Detail(ByName("Named")->UUID).body,
              HasSubstr(R"("dnsNames":["a.example","b.example"],"ipAddresses":["10.0.0.1","2001:db8::1"],)"));

  // The signature algorithms of the key kinds; a CA as "cert-key", flagged.
  struct Case {
    std::string algorithm;
    std::string signature;
  } cases[] = {{"ecdsa-p384", "ECDSA-SHA384"}, {"rsa-2048", "SHA256-RSA"}, {"ed25519", "Ed25519"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    ASSERT_EQ(GenerateCA(R"({"name":")" + c.algorithm + R"(","keyAlgorithm":")" + c.algorithm + R"("})").status, 200);
    const std::string body = Detail(ByName(c.algorithm)->UUID).body;
    EXPECT_THAT(body, HasSubstr(R"("signatureAlgorithm":")" + c.signature + R"(")"));
    EXPECT_THAT(body, HasSubstr(R"("certificateType":"cert-key","usageCount":0,"error":"","isCA":true,)"
                                R"("keyAlgorithm":")" + c.algorithm + R"("})"));
  }
  EXPECT_EQ(signatureAlgorithmName(SignatureAlgorithm::kSHA384WithRSAPSS), "SHA384-RSAPSS");
  EXPECT_EQ(signatureAlgorithmName(SignatureAlgorithm::kMD2WithRSA), "1");
  EXPECT_EQ(signatureAlgorithmName(SignatureAlgorithm::kUnknown), "0");

  // A revoked record shows when.
  ASSERT_EQ(Revoke(leaf).status, 200);
  EXPECT_THAT(Detail(leaf).body,
              HasSubstr(R"("revoked":true,"revokedAt":")" + lib::FormatLayout(clock_.Now(), "2006-01-02 15:04:05") +
                        R"("})"));

  Reply missing = Detail(kMissing);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"status":"error","error":"certificate not found"})");
}

TEST_F(CertificateListTest, RenamingKeepsNamesAndCRLFilesApart) {
  SetCRLBase("https://h/crl");
  const std::string ca = MakeCA("Firemní CA");
  const std::string leaf = MakeLeaf(ca, "Leaf");
  MakeCA("Root CA");
  ASSERT_EQ(Notifications(6).size(), 6u);

  Reply same = Rename(leaf, " Leaf ");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body, R"({"status":"success","message":"Certificate renamed successfully","certificate":null})");
  EXPECT_EQ(Notifications(2), kChanged);

  ExpectRefusals("", {
      {leaf, R"({"newName":"Root CA"})", 409, "certificate with this name already exists"},
      {leaf, R"({"newName":"  "})", 400, "new certificate name is required"},
      {leaf, R"({})", 400, "new certificate name is required"},
      {leaf, R"({"newName":"a/b"})", 400, std::string(kCertificateNameRule)},
      {kMissing, R"({"newName":"X"})", 404, "certificate not found"},
      {ca, R"({"newName":"Root.CA"})", 409, "CRL file name already used by another CA"},
      {ca, R"({"newName":"..."})", 400, "CA name gives an empty CRL file name"},
  });
  EXPECT_EQ(Rename(leaf, "x\",").status, 400);  // a body that does not bind
  EXPECT_EQ(store_->getCertificate(ca)->Name, "Firemní CA");

  // A certificate writes no CRL: its name needs no file name.
  ASSERT_EQ(Rename(leaf, "...").status, 200);
  EXPECT_EQ(store_->getCertificate(leaf)->Name, "...");

  // A renamed CA keeps the file of the certificates it signed before.
  ASSERT_EQ(Rename(ca, "Hlavní CA").status, 200);
  EXPECT_THAT(log_.text(), HasSubstr("API-RenameCertificate renamed certificate from 'Firemní CA' to 'Hlavní CA' "
                                     "(UUID: " + ca + ")"));
  ASSERT_EQ(Revoke(leaf).status, 200);
  const std::string old_file = testutil::ReadFile(dir_.Path("Firemn_CA.crl"));
  EXPECT_FALSE(old_file.empty());
  EXPECT_EQ(old_file, testutil::ReadFile(dir_.Path("Hlavn_CA.crl")));
  EXPECT_THAT(CRLText("Hlavn_CA.crl"), HasSubstr("Revocation Date:"));
  // Its old name is its own file: it may take it back, another CA may not.
  const std::string other = MakeCA("Other CA");
  EXPECT_EQ(Rename(other, "Firemní.CA").body, ErrorBody("CRL file name already used by another CA"));
  EXPECT_EQ(Rename(ca, "Firemní CA").status, 200);
}

TEST_F(CertificateListTest, ThePrimaryCAStays) {
  const std::string primary = StoreCA("Primary", clock_.Now().AddDate(10, 0, 0));
  tStoredCertificate r = *store_->getCertificate(primary);
  r.IsPrimaryCA = true;
  Put(r);
  Reply refused = Delete(primary);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Cannot delete primary CA","message":"The primary Certificate Authority )"
                          R"(cannot be deleted. It is required for server operation."})");
  EXPECT_TRUE(store_->getCertificate(primary));
  List();
  EXPECT_THAT(list_body_, HasSubstr(R"("isCA":true,"isPrimaryCA":true})"));
}

TEST_F(CertificateListTest, TheAutoRenewSwitchStoresItsTwoValues) {
  const std::string ca = MakeCA("Firemní CA");
  const std::string leaf = MakeLeaf(ca, "Leaf");
  ASSERT_EQ(Notifications(4).size(), 4u);

  Reply fresh = AutoRenew(leaf);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"status":"success","autoRenew":false,"renewBeforeDays":0,"canAutoRenew":true,)"
                        R"("lastRenewalAt":"0001-01-01T00:00:00Z","renewalError":""})");

  const tStoredCertificate before = *store_->getCertificate(leaf);
  Reply on = AutoRenew(leaf, R"({"autoRenew":true,"renewBeforeDays":0})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, R"({"status":"success","message":"Auto-renewal settings updated","certificate":null})");
  tStoredCertificate after = *store_->getCertificate(leaf);
  EXPECT_TRUE(after.AutoRenew);
  EXPECT_EQ(after.RenewBeforeDays, 30);
  after.AutoRenew = false;
  after.RenewBeforeDays = 0;
  EXPECT_EQ(after, before);  // nothing else changed
  EXPECT_THAT(AutoRenew(leaf).body, HasSubstr(R"("autoRenew":true,"renewBeforeDays":30,)"));
  List();
  EXPECT_THAT(list_body_, HasSubstr(R"("autoRenew":true,"renewBeforeDays":30})"));
  EXPECT_THAT(log_.text(),
              HasSubstr("API-AutoRenew updated auto-renewal for certificate Leaf: enabled=true, renewBeforeDays=30"));

  ExpectRefusals("/auto-renew", {
      {leaf, R"({"autoRenew":true,"renewBeforeDays":366})", 400, "renewBeforeDays cannot exceed 365"},
      {ca, R"({"autoRenew":true,"renewBeforeDays":10})", 400,
       "auto-renewal can only be enabled for certificates signed by a local CA or from external CA"},
      {kMissing, R"({"autoRenew":false})", 404, "certificate not found"},
  });
  EXPECT_EQ(AutoRenew(kMissing).body, ErrorBody("certificate not found"));
  ASSERT_EQ(AutoRenew(ca, R"({"autoRenew":false,"renewBeforeDays":365})").status, 200);
  EXPECT_EQ(store_->getCertificate(ca)->RenewBeforeDays, 365);
  EXPECT_THAT(AutoRenew(ca).body, HasSubstr(R"("canAutoRenew":false,)"));
  ASSERT_EQ(AutoRenew(leaf, R"({"autoRenew":false,"renewBeforeDays":-4})").status, 200);
  EXPECT_FALSE(store_->getCertificate(leaf)->AutoRenew);

  // Three switches: one notification each, no badge.
  EXPECT_EQ(Drain(), std::vector<std::string>(3, R"({"type":"certificates_refresh"})"));
}

// Concurrent changes of one record ----------------------------------------------------

// Runs every job at once on its own thread, released together so that they
// meet inside the routes.
void RunTogether(const std::vector<std::function<void()>>& jobs) {
  std::latch start(static_cast<std::ptrdiff_t>(jobs.size()));
  std::vector<std::thread> threads;
  for (const auto& job : jobs) {
    threads.emplace_back([&start, job] {
      start.arrive_and_wait();
      job();
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(CertificateListTest, OfConcurrentRevocationsOfOneCertificateOneSucceeds) {
  const std::string ca = MakeCA("Revoking CA");
  std::vector<std::string> leaves;
  for (int i = 0; i < 8; ++i) leaves.push_back(MakeLeaf(ca, "Leaf " + std::to_string(i)));
  constexpr int kPerLeaf = 4;
  std::vector<Reply> replies(leaves.size() * kPerLeaf);
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    jobs.push_back([&, i] { replies[i] = Revoke(leaves[i / kPerLeaf]); });
  }
  RunTogether(jobs);
  for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
    SCOPED_TRACE(leaf);
    int revoked = 0;
    for (int k = 0; k < kPerLeaf; ++k) {
      const Reply& r = replies[leaf * kPerLeaf + k];
      if (r.status == 200) {
        ++revoked;
      } else {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, ErrorBody("certificate is already revoked"));
      }
    }
    EXPECT_EQ(revoked, 1);
    EXPECT_TRUE(store_->getCertificate(leaves[leaf])->Revoked);
  }
}

TEST_F(CertificateListTest, ConcurrentRenamesSwitchesAndRevocationsKeepEveryAcknowledgedChange) {
  const std::string ca = MakeCA("Busy CA");
  const std::string leaf = MakeLeaf(ca, "Busy");
  constexpr int kJobs = 100;
  std::vector<Reply> replies(kJobs);
  std::vector<std::function<void()>> jobs;
  // Job i: a rename to "Busy i", a switch to (i even, i + 1 days) or a revocation.
  auto kind = [](int i) { return i % 3; };
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back([&, i] {
      switch (kind(i)) {
        case 0:
          replies[i] = Rename(leaf, "Busy " + std::to_string(i));
          break;
        case 1:
          replies[i] = AutoRenew(leaf, lib::Sprintf(R"({"autoRenew":%s,"renewBeforeDays":%d})",
                                                   i % 2 == 0 ? "true" : "false", i + 1));
          break;
        default:
          replies[i] = Revoke(leaf);
      }
    });
  }
  RunTogether(jobs);

  std::set<std::string> names;
  std::set<std::pair<bool, std::int64_t>> switches;
  int revocations = 0;
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    const Reply& r = replies[i];
    if (kind(i) == 2 && r.status == 400) {
      EXPECT_EQ(r.body, ErrorBody("certificate is already revoked"));
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    if (kind(i) == 0) names.insert("Busy " + std::to_string(i));
    if (kind(i) == 1) switches.insert({i % 2 == 0, i + 1});
    if (kind(i) == 2) ++revocations;
  }
  EXPECT_EQ(revocations, 1);
  const tStoredCertificate after = *store_->getCertificate(leaf);
  EXPECT_TRUE(after.Revoked);
  EXPECT_TRUE(names.count(after.Name)) << after.Name;
  EXPECT_TRUE(switches.count({after.AutoRenew, after.RenewBeforeDays})) << after.RenewBeforeDays;
}

// Settings PUTs at once: each that is acknowledged is what the file and the
// live settings hold, and one whose save failed leaves no trace, whatever
// the others did meanwhile.
TEST_F(CertificateRoutesTest, ConcurrentSettingsSavesLoseNothingAndFailedOnesLeaveNothing) {
  const std::string get = "/api/v1/certificate-settings";
  constexpr int kJobs = 24;
  auto body = [](int i) { return lib::Sprintf(R"({"crlRegenDays":%d})", i + 1); };
  auto shown = [](int i) { return lib::Sprintf(R"("crlRegenDays":%d})", i + 1); };

  std::vector<Reply> replies(kJobs);
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back([&, i] { replies[i] = Exchange(port_, "PUT", get, body(i)); });
  RunTogether(jobs);
  for (const Reply& r : replies) ASSERT_EQ(r.status, 200) << r.body;
  const std::string live = Exchange(port_, "GET", get).body;
  int matches = 0;
  for (int i = 0; i < kJobs; ++i) {
    if (!lib::EndsWith(live, shown(i))) continue;
    ++matches;
    EXPECT_THAT(testutil::ReadFile(dir_.Path("config.json")),
                HasSubstr(lib::Sprintf(R"("crlRegenDays": %d)", i + 1)));
  }
  EXPECT_EQ(matches, 1) << live;

  // Every save fails: none of the values may stay behind, not even one that
  // a failing request put back after another had set its own.
  ASSERT_EQ(::unlink(dir_.Path("config.json").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.Path("config.json").c_str(), 0755), 0);
  std::vector<std::function<void()>> failing;
  for (int i = 0; i < kJobs; ++i) {
    failing.push_back([&, i] { replies[i] = Exchange(port_, "PUT", get, body(kJobs + i)); });
  }
  RunTogether(failing);
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, ErrorBody("failed to save settings"));
  }
  EXPECT_EQ(Exchange(port_, "GET", get).body, live);
}

}  // namespace
}  // namespace kestova::server

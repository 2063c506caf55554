// Self-signed certificates, signing requests and the two imports, through
// the real router over loopback on a real system database; what the routes
// make is read back with the openssl command line, and the files they
// import are made with it.
#include "server/certificates/routes/certificate_routes_fixture.h"

#include "lib/base64.h"

namespace kestova::server {
namespace {

constexpr int kFileLimit = 10485760;

// A reply's JSON, read by key; a missing key reads as null.
struct JV {
  json::Value v;
  JV operator[](std::string_view key) const {
    const json::Value* f = v.is_object() ? v.Find(key) : nullptr;
    return JV{f != nullptr ? *f : json::Value()};
  }
  std::string as_string() const { return v.is_string() ? v.as_string() : "<not a text>"; }
  bool is_null() const { return v.is_null(); }
  std::string dump() const {
    auto text = json::Serialize(v);
    return text.ok() ? *text : "<unwritable>";
  }
};

class CertificateImportTest : public CertificateRoutesTest {
 protected:
  Reply Generate(const std::string& body) { return Post("/api/v1/certificate/generate", body); }
  Reply GenerateCSR(const std::string& body) { return Post("/api/v1/certificate/generate-csr", body); }
  Reply Import(const std::string& body) { return Post("/api/v1/certificate", body); }
  // The file as the form field "certificate" (no file field when `field` is not it).
  Reply ImportSigned(const std::string& uuid, const std::string& content, const std::string& field = "certificate") {
    const std::string body = "--KstBoundary\r\nContent-Disposition: form-data; name=\"" + field +
                             "\"; filename=\"signed.crt\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                             "\r\n--KstBoundary--\r\n";
    return Exchange(port_, "PUT", "/api/v1/certificate/" + uuid + "/import-signed", body, true,
                    "multipart/form-data; boundary=KstBoundary");
  }

  std::vector<tStoredCertificate> All() const {
    auto all = store_->GetAllCertificates();
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<tStoredCertificate>{};
  }
  // openssl run in the test folder; its output.
  std::string Run(const std::string& args) {
    auto out = OpenSSL(args);
    EXPECT_EQ(out.exitCode, 0) << args << "\n" << out.output;
    return out.output;
  }
  std::string P(const std::string& file) const { return dir_.Path(file); }
  std::string Read(const std::string& file) const { return testutil::ReadFile(dir_.Path(file)); }
  std::string B64(const std::string& file) const { return lib::Base64Encode(Read(file)); }
  // A key and a certificate signed by it: <stem>.key (PKCS #8) and <stem>.crt.
  void SelfSigned(const std::string& stem, const std::string& key_spec, const std::string& cn) {
    Run("req -x509 -newkey " + key_spec + " -nodes -keyout " + P(stem + ".key") + " -out " + P(stem + ".crt") +
        " -subj /CN=" + cn + " -days 30");
  }
  static JV Parse(const std::string& body) {
    auto v = json::Parse(body);
    EXPECT_TRUE(v.ok()) << body;
    return JV{v.ok() ? *v : json::Value()};
  }
  std::string KeyText(const std::string& pem) {
    testutil::WriteFile(P("shown.key"), pem);
    return Run("pkey -in " + P("shown.key") + " -noout -text");
  }
};

// Self-signed ----------------------------------------------------------------------------

TEST_F(CertificateImportTest, ASelfSignedCertificateFromANameAlone) {
  Reply r = Generate(R"({"name":"  Web 1  ","commonName":"","organization":"","country":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Notifications(2), kChanged);
  JV v = Parse(r.body);
  EXPECT_EQ(v["status"].as_string(), "success");
  EXPECT_EQ(v["message"].as_string(), "Self-signed certificate generated successfully");
  const JV info = v["certificate"];
  // The new record, named in the reply so that the pages can open it.
  auto stored = ByName("Web 1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(lib::isValidUUID(stored->UUID));
  EXPECT_EQ(v["uuid"].as_string(), stored->UUID);
  EXPECT_EQ(info["uuid"].as_string(), stored->UUID);
  EXPECT_EQ(info["name"].as_string(), "Web 1");
  EXPECT_EQ(info["subject"].as_string(), "Self-Signed Certificate");
  EXPECT_EQ(info["issuer"].as_string(), "Self-Signed Certificate");
  EXPECT_EQ(info["signatureAlgorithm"].as_string(), "SHA256-RSA");
  EXPECT_EQ(info["keyUsage"].dump(), R"(["DigitalSignature","KeyEncipherment"])");
  EXPECT_EQ(info["extKeyUsage"].dump(), R"(["ServerAuth","ClientAuth"])");
  EXPECT_TRUE(info["dnsNames"].is_null());
  EXPECT_EQ(info["certificateType"].as_string(), "");

  auto rec = ByName("Web 1");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(lib::isValidUUID(rec->UUID));
  EXPECT_FALSE(rec->IsCA);
  EXPECT_EQ(rec->IssuerUUID, "");
  EXPECT_EQ(rec->KeyAlgorithm, "");
  const auto m = Open(*rec);
  EXPECT_EQ(m.key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_THAT(KeyText(m.key), HasSubstr("Private-Key: (2048 bit"));
  const std::string text = X509Text(m.cert);
  EXPECT_THAT(text, HasSubstr("Subject: C = CZ, O = Self-Signed, CN = Self-Signed Certificate\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: C = CZ, O = Self-Signed, CN = Self-Signed Certificate\n"));
  EXPECT_THAT(text, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:FALSE\n"));
  EXPECT_THAT(text, HasSubstr("Digital Signature, Key Encipherment\n"));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication, TLS Web Client Authentication\n"));
  // The certificate is signed by its own key.
  testutil::WriteFile(P("self.pem"), m.cert);
  EXPECT_THAT(Run("verify -CAfile " + P("self.pem") + " " + P("self.pem")), HasSubstr("OK"));
  auto cert = parseCertificatePEM(m.cert);
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(certificateNotBefore(*cert), clock_.Now().Add(-std::chrono::hours(1)));
  EXPECT_EQ(certificateNotAfter(*cert), clock_.Now().AddDate(0, 0, 365));
  EXPECT_THAT(log_.text(), HasSubstr("API-GenerateCertificate generated self-signed certificate: Web 1"));
}

TEST_F(CertificateImportTest, SelfSignedValidityCountryAndNames) {
  struct Case {
    std::string name;
    std::string extra;
    int days;
    std::string line;  // a line of openssl's text
  } cases[] = {
      {"D3650", R"(,"validDays":3650)", 3650, ""},
      {"D0", R"(,"validDays":0)", 365, ""},
      {"Dm1", R"(,"validDays":-1)", 365, ""},
      {"D3651", R"(,"validDays":3651)", 365, ""},
      {"D1", R"(,"validDays":1)", 1, ""},
      {"Cze", R"(,"country":" CZE ","organization":" Firma ","commonName":" web.example "})", 365,
       "Subject: C = CZ, O = Firma, CN = web.example\n"},
      {"Sk", R"(,"country":"SK"})", 365, "Subject: C = SK, O = Self-Signed"},
      {"Ips", R"(,"ipAddresses":[" 10.0.0.1 ",""],"dnsNames":[" a.example ",""]})", 365,
       "DNS:a.example, IP Address:10.0.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"name":")" + c.name + "\"" + c.extra;
    if (body.back() != '}') body += "}";
    Reply r = Generate(body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto rec = ByName(c.name);
    ASSERT_TRUE(rec);
    const auto m = Open(*rec);
    auto cert = parseCertificatePEM(m.cert);
    ASSERT_TRUE(cert.ok());
    EXPECT_EQ(certificateNotAfter(*cert), clock_.Now().AddDate(0, 0, c.days));
    if (!c.line.empty()) {
      EXPECT_THAT(X509Text(m.cert), HasSubstr(c.line));
    }
    if (c.name == "Ips") {
      JV v = Parse(r.body);
      EXPECT_EQ(v["certificate"]["ipAddresses"].dump(), R"(["10.0.0.1"])");
      EXPECT_EQ(v["certificate"]["dnsNames"].dump(), R"(["a.example"])");
    }
  }
}

// Signing requests ------------------------------------------------------------------------

TEST_F(CertificateImportTest, ASigningRequestWithTheCommonNameAlone) {
  Reply r = GenerateCSR(R"({"name":"Req","commonName":" portal.example "})");
  ASSERT_EQ(r.status, 200) << r.body;
  JV v = Parse(r.body);
  EXPECT_EQ(v["message"].as_string(), "CSR generated successfully");
  EXPECT_EQ(v["name"].as_string(), "Req");
  EXPECT_EQ(v["subject"]["commonName"].as_string(), "portal.example");
  for (const char* key : {"organization", "country", "province", "locality", "emailAddress"}) {
    EXPECT_EQ(v["subject"][key].as_string(), "") << key;
  }
  EXPECT_TRUE(v["dnsNames"].is_null());
  EXPECT_TRUE(v["ipAddresses"].is_null());
  auto pending = ByName("Req");
  ASSERT_TRUE(pending);
  EXPECT_EQ(v["uuid"].as_string(), pending->UUID);
  testutil::WriteFile(P("req.csr"), v["csr"].as_string());
  const std::string text = Run("req -in " + P("req.csr") + " -noout -text -verify");
  EXPECT_THAT(text, HasSubstr("Subject: CN = portal.example\n"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(text, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text, Not(HasSubstr("X509v3")));
  EXPECT_THAT(OpenSSL("req -in " + P("req.csr") + " -noout -verify").output, HasSubstr("verify OK"));

  auto rec = ByName("Req");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Cert, "");
  const auto key = decryptSecret(rec->Key);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  // The request is of the stored key.
  testutil::WriteFile(P("req.key"), *key);
  EXPECT_EQ(Run("req -in " + P("req.csr") + " -noout -pubkey"), Run("pkey -in " + P("req.key") + " -pubout"));

  Reply list = Exchange(port_, "GET", "/api/v1/certificate");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(R"x("name":"Req","subject":"CSR (waiting for signing)")x"));
  EXPECT_THAT(list.body, HasSubstr(R"("certificateType":"csr")"));
  // A signing request posts nothing: the first notifications are the next change's.
  ASSERT_EQ(Generate(R"({"name":"After"})").status, 200);
  EXPECT_EQ(Notifications(2), kChanged);
}

TEST_F(CertificateImportTest, ASigningRequestWithEverySubjectPart) {
  Reply r = GenerateCSR(
      R"({"name":"Full","commonName":"portal.example","organization":"Firma","country":"SVK","province":"Kraj",)"
      R"("locality":"Mesto","emailAddress":" admin@example.org ","dnsNames":["portal.example"," ",""],)"
      R"("ipAddresses":[" 10.0.0.1 ",""]})");
  ASSERT_EQ(r.status, 200) << r.body;
  JV v = Parse(r.body);
  EXPECT_EQ(v["ipAddresses"].dump(), R"(["10.0.0.1"])");
  EXPECT_EQ(v["dnsNames"].dump(), R"(["portal.example"])");
  EXPECT_EQ(v["subject"]["emailAddress"].as_string(), "admin@example.org");
  testutil::WriteFile(P("full.csr"), v["csr"].as_string());
  const std::string text = Run("req -in " + P("full.csr") + " -noout -text");
  EXPECT_THAT(text, HasSubstr("Subject: C = SK, ST = Kraj, L = Mesto, O = Firma, CN = portal.example\n"));
  EXPECT_THAT(text, HasSubstr("DNS:portal.example, IP Address:10.0.0.1, email:admin@example.org\n"));
  EXPECT_THAT(OpenSSL("req -in " + P("full.csr") + " -noout -verify").output, HasSubstr("verify OK"));
}

TEST_F(CertificateImportTest, RefusedGenerationsStoreNothing) {
  ASSERT_EQ(Generate(R"({"name":"Taken"})").status, 200);
  ASSERT_EQ(Notifications(2), kChanged);
  const auto before = All();
  const std::string long_name(101, 'x');
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"generate", R"({"name":"Taken"})", 409, "certificate with this name already exists"},
      {"generate-csr", R"({"name":" Taken ","commonName":"x"})", 409, "certificate with this name already exists"},
      {"generate", R"({"name":"a/b"})", 400, std::string(kCertificateNameRule)},
      {"generate-csr", R"({"name":"a/b","commonName":"x"})", 400, std::string(kCertificateNameRule)},
      {"generate", R"({"name":")" + long_name + R"("})", 400, std::string(kCertificateNameRule)},
      {"generate", R"({"name":"  "})", 400, "certificate name is required"},
      {"generate-csr", R"({"commonName":"x"})", 400, "certificate name is required"},
      {"generate-csr", R"({"name":"NoCN","commonName":"  "})", 400, "Common Name is required for CSR"},
      {"generate", R"({"name":"Land","country":"Czechia"})", 400, "country must be a two-letter ISO 3166 code"},
      {"generate-csr", R"({"name":"Land","commonName":"x","country":"XYZ"})", 400,
       "country must be a two-letter ISO 3166 code"},
      // A name asked for is never left out silently.
      {"generate", R"({"name":"Ip","ipAddresses":["10.0.0.1"," bogus "]})", 400, "invalid IP address: bogus"},
      {"generate", R"({"name":"Ip","ipAddresses":["fe80::1%eth0"]})", 400, "invalid IP address: fe80::1%eth0"},
      {"generate-csr", R"({"name":"Ip","commonName":"x","ipAddresses":["10.0.0.300"]})", 400,
       "invalid IP address: 10.0.0.300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Post("/api/v1/certificate/" + c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.error));
    EXPECT_EQ(All(), before);
  }
  EXPECT_TRUE(page_->Take().empty());
}

// Import ------------------------------------------------------------------------------------

TEST_F(CertificateImportTest, ImportedPEMData) {
  SelfSigned("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "ec.example");
  SelfSigned("rsa", "rsa:2048", "rsa.example");
  Run("pkey -in " + P("ec.key") + " -traditional -out " + P("ec_sec1.key"));
  Run("pkey -in " + P("rsa.key") + " -traditional -out " + P("rsa_pkcs1.key"));
  Run("pkcs8 -topk8 -in " + P("ec.key") + " -v2 aes-256-cbc -iter 2048 -passout pass:geheim -out " + P("ec_enc.key"));
  Run("pkcs8 -topk8 -in " + P("rsa.key") + " -scrypt -scrypt_N 1024 -scrypt_r 8 -scrypt_p 1 -passout pass:geheim -out " +
      P("rsa_scrypt.key"));
  Run("x509 -in " + P("rsa.crt") + " -outform DER -out " + P("rsa.der"));
  Run("rsa -in " + P("rsa.key") + " -traditional -outform DER -out " + P("rsa_pkcs1.der"));
  const std::string ec_pub = Run("pkey -in " + P("ec.key") + " -pubout");
  const std::string rsa_pub = Run("pkey -in " + P("rsa.key") + " -pubout");

  struct Case {
    std::string name;
    std::string data;      // certificate data (Base64 of it is sent)
    std::string key;       // the separate key, "" for none
    std::string password;
    std::string subject;   // the stored certificate's common name
    std::string pub;       // the stored key's public half, "" for no key
  } cases[] = {
      {"KeyFirst", Read("ec.key") + Read("ec.crt"), "", "", "ec.example", ec_pub},
      {"Chain", "intro\n" + Read("ec.crt") + Read("rsa.crt"), "", "", "ec.example", ""},
      {"Sec1", Read("ec.crt") + Read("ec_sec1.key"), "", "", "ec.example", ec_pub},
      {"Pkcs1", Read("rsa_pkcs1.key") + Read("rsa.crt"), "", "", "rsa.example", rsa_pub},
      {"EncNoPassword", Read("ec_enc.key") + Read("ec.crt"), "", "", "ec.example", ""},
      {"EncPassword", Read("ec_enc.key") + Read("ec.crt"), "", "geheim", "ec.example", ec_pub},
      {"ScryptSeparate", Read("rsa.crt"), Read("rsa_scrypt.key"), "geheim", "rsa.example", rsa_pub},
      {"Der", Read("rsa.der"), Read("rsa_pkcs1.der"), "", "rsa.example", rsa_pub},
      {"Pkcs1Separate", Read("rsa.crt"), Read("rsa_pkcs1.key"), "", "rsa.example", rsa_pub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"name":")" + c.name + R"(","format":"pem","certificateBase64":")" +
                       lib::Base64Encode(c.data) + "\"";
    if (!c.key.empty()) body += R"(,"keyBase64":")" + lib::Base64Encode(c.key) + "\"";
    if (!c.password.empty()) body += R"(,"password":")" + c.password + "\"";
    Reply r = Import(body + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    JV v = Parse(r.body);
    EXPECT_EQ(v["message"].as_string(), "Certificate uploaded and configured successfully");
    auto rec = ByName(c.name);
    ASSERT_TRUE(rec);
    EXPECT_EQ(v["certificate"]["uuid"].as_string(), rec->UUID);
    EXPECT_EQ(v["certificate"]["name"].as_string(), c.name);
    EXPECT_EQ(v["certificate"]["subject"].as_string(), c.subject);
    const auto m = Open(*rec);
    // One certificate block, read by openssl.
    EXPECT_EQ(lib::Split(m.cert, "BEGIN CERTIFICATE").size(), 2u);
    EXPECT_THAT(X509Text(m.cert), HasSubstr("Subject: CN = " + c.subject + "\n"));
    if (c.pub.empty()) {
      EXPECT_EQ(rec->Key, "");
    } else {
      EXPECT_EQ(m.key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
      testutil::WriteFile(P("stored.key"), m.key);
      EXPECT_EQ(Run("pkey -in " + P("stored.key") + " -pubout"), c.pub);
    }
  }
}

TEST_F(CertificateImportTest, ACertificateOfOurOwnCAKeepsItsIssuerAndItsRevocation) {
  const std::string ca = MakeCA("Own CA");
  const std::string kept = MakeLeaf(ca, "Kept");
  const std::string revoked = MakeLeaf(ca, "Gone");
  ASSERT_EQ(Revoke(revoked).status, 200);
  // Each leaf's PKCS #12, imported again under a new name.
  auto bundle = [&](const std::string& uuid, const std::string& stem) {
    const auto m = Open(*store_->getCertificate(uuid));
    testutil::WriteFile(P(stem + ".crt"), m.cert);
    testutil::WriteFile(P(stem + ".key"), m.key);
    Run("pkcs12 -export -in " + P(stem + ".crt") + " -inkey " + P(stem + ".key") + " -passout pass:pw -out " +
        P(stem + ".p12"));
    return Import(R"({"name":")" + stem + R"(","format":"pkcs12","password":"pw","certificateBase64":")" +
                  B64(stem + ".p12") + R"("})");
  };
  ASSERT_EQ(bundle(revoked, "GoneAgain").status, 200);
  auto gone = ByName("GoneAgain");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->IssuerUUID, ca);
  EXPECT_TRUE(gone->Revoked);
  EXPECT_EQ(gone->RevokedAt, store_->getCertificate(revoked)->RevokedAt);
  EXPECT_EQ(Revoke(gone->UUID).body, ErrorBody("certificate is already revoked"));

  ASSERT_EQ(bundle(kept, "KeptAgain").status, 200);
  auto again = ByName("KeptAgain");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->IssuerUUID, ca);
  EXPECT_FALSE(again->Revoked);
  // The link makes its revocation reach the CA's list.
  ASSERT_EQ(Revoke(again->UUID).status, 200);
  // Gone, GoneAgain and KeptAgain.
  EXPECT_THAT(log_.text(), HasSubstr("Updated CRL for CA Own CA: "));
  EXPECT_THAT(log_.text(), HasSubstr(" (3 revoked certificates)"));

  // A certificate of no CA of ours has no issuer link.
  SelfSigned("stranger", "rsa:2048", "stranger.example");
  ASSERT_EQ(Import(R"({"name":"Stranger","format":"pem","certificateBase64":")" + B64("stranger.crt") + R"("})")
                .status,
            200);
  EXPECT_EQ(ByName("Stranger")->IssuerUUID, "");
}

TEST_F(CertificateImportTest, ImportedPKCS12Bundles) {
  SelfSigned("leaf", "rsa:2048", "bundle.example");
  Run("pkcs12 -export -in " + P("leaf.crt") + " -inkey " + P("leaf.key") + " -passout pass:secret -out " +
      P("leaf.p12"));
  Reply r = Import(R"({"name":"Bundle","format":"pkcs12","password":"secret","certificateBase64":")" +
                   B64("leaf.p12") + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rec = ByName("Bundle");
  ASSERT_TRUE(rec);
  const auto m = Open(*rec);
  EXPECT_THAT(X509Text(m.cert), HasSubstr("Subject: CN = bundle.example\n"));
  EXPECT_EQ(m.key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  testutil::WriteFile(P("stored.key"), m.key);
  EXPECT_EQ(Run("pkey -in " + P("stored.key") + " -pubout"), Run("pkey -in " + P("leaf.key") + " -pubout"));
  EXPECT_EQ(Parse(r.body)["certificate"]["keyUsage"].dump(), "null");
}

TEST_F(CertificateImportTest, ASecondImportUnderOneNameReplacesTheRecord) {
  SelfSigned("one", "ec -pkeyopt ec_paramgen_curve:P-256", "one.example");
  SelfSigned("two", "ec -pkeyopt ec_paramgen_curve:P-256", "two.example");
  auto import = [&](const std::string& data) {
    return Import(R"({"name":"Shared","format":"pem","certificateBase64":")" + lib::Base64Encode(data) + R"("})");
  };
  ASSERT_EQ(import(Read("one.key") + Read("one.crt")).status, 200);
  auto first = ByName("Shared");
  ASSERT_TRUE(first);
  ASSERT_EQ(import(Read("two.key") + Read("two.crt")).status, 200);
  auto second = ByName("Shared");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->UUID, first->UUID);
  EXPECT_THAT(X509Text(Open(*second).cert), HasSubstr("CN = two.example"));
  EXPECT_NE(second->Key, "");
  ASSERT_EQ(import(Read("one.crt")).status, 200);
  auto third = ByName("Shared");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->UUID, first->UUID);
  EXPECT_EQ(third->Key, "");
  EXPECT_EQ(All().size(), 1u);
}

TEST_F(CertificateImportTest, RefusedImportsStoreNothing) {
  SelfSigned("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "ec.example");
  SelfSigned("rsa", "rsa:2048", "rsa.example");
  SelfSigned("other", "rsa:2048", "other.example");
  Run("pkcs8 -topk8 -in " + P("ec.key") + " -v2 aes-256-cbc -passout pass:geheim -out " + P("ec_enc.key"));
  Run("pkcs12 -export -in " + P("rsa.crt") + " -inkey " + P("rsa.key") + " -passout pass:secret -out " +
      P("rsa.p12"));
  const std::string ca = MakeCA("Local");
  ASSERT_EQ(Notifications(2), kChanged);
  const auto before = All();
  std::string czech;
  for (int i = 0; i < 51; ++i) czech += "č";
  auto pem = [&](const std::string& name, const std::string& data, const std::string& key = "") {
    std::string body = R"({"name":")" + name + R"(","format":"pem","certificateBase64":")" + lib::Base64Encode(data) +
                       "\"";
    if (!key.empty()) body += R"(,"keyBase64":")" + lib::Base64Encode(key) + "\"";
    return body + "}";
  };
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"encrypted separate key without password", pem("X", Read("ec.crt"), Read("ec_enc.key")), 400,
       ErrorBody("Failed to process PEM certificate")},
      {"wrong bundle password",
       R"({"name":"X","format":"pkcs12","password":"wrong","certificateBase64":")" + B64("rsa.p12") + R"("})", 400,
       ErrorBody("Failed to process PKCS12 certificate")},
      {"upper-case format", R"({"name":"X","format":"PEM","certificateBase64":")" + B64("ec.crt") + R"("})", 400,
       ErrorBody("unsupported format - use 'pkcs12' or 'pem'")},
      {"102 bytes", pem(czech, Read("ec.crt")), 400, ErrorBody("certificate name must be 1-100 characters")},
      {"slash", pem("a/b", Read("ec.crt")), 400, ErrorBody(std::string(kCertificateNameRule))},
      {"bad base64", R"({"name":"X","format":"pem","certificateBase64":"!!"})", 400,
       ErrorBody("Failed to process PEM certificate")},
      {"key block only", pem("X", Read("ec.key")), 400, ErrorBody("Failed to process PEM certificate")},
      {"another RSA key", pem("X", Read("rsa.crt") + Read("other.key")), 400,
       ErrorBody("certificate does not match private key")},
      {"another key type", pem("X", Read("rsa.crt"), Read("ec.key")), 400,
       ErrorBody("certificate does not match private key")},
      {"bad PKCS #8 key", pem("X", Read("ec.crt"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       400, ErrorBody("Failed to save certificate")},
      {"a CA's name", pem("Local", Read("ec.key") + Read("ec.crt")), 409,
       ErrorBody("certificate with this name already exists")},
      {"no certificate data", R"({"name":"X","format":"pem"})", 400,
       R"({"status":"error","error":"invalid request format"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Import(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(All(), before);
  }
  EXPECT_TRUE(page_->Take().empty());
  EXPECT_FALSE(ca.empty());
}

// Signed-certificate import -------------------------------------------------------------------

class ImportSignedTest : public CertificateImportTest {
 protected:
  void SetUp() override {
    CertificateImportTest::SetUp();
    SelfSigned("outside_ca", "rsa:2048", "OutsideCA");
  }
  // A pending request; its UUID, and its request in <name>.csr.
  std::string Pending(const std::string& name) {
    Reply r = GenerateCSR(R"({"name":")" + name + R"(","commonName":")" + name + R"(.example"})");
    EXPECT_EQ(r.status, 200) << r.body;
    testutil::WriteFile(P(name + ".csr"), Parse(r.body)["csr"].as_string());
    auto rec = ByName(name);
    return rec ? rec->UUID : "";
  }
  // The outside CA's certificate for the request <name>.csr, PEM.
  std::string SignedBy(const std::string& name) {
    Run("x509 -req -in " + P(name + ".csr") + " -CA " + P("outside_ca.crt") + " -CAkey " + P("outside_ca.key") +
        " -set_serial 7 -days 30 -out " + P(name + ".crt"));
    return Read(name + ".crt");
  }
};

TEST_F(ImportSignedTest, TheSignedCertificateJoinsItsKey) {
  const std::string uuid = Pending("Portal");
  std::string content = SignedBy("Portal");
  content += "# padding\n";
  content += std::string(kFileLimit - content.size(), 'p');
  ASSERT_EQ(content.size(), static_cast<std::size_t>(kFileLimit));
  Reply r = ImportSigned(uuid, content);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Notifications(2), kChanged);
  JV v = Parse(r.body);
  EXPECT_EQ(v["message"].as_string(), "Signed certificate imported successfully");
  EXPECT_EQ(v["certificate"]["uuid"].as_string(), uuid);
  EXPECT_EQ(v["certificate"]["name"].as_string(), "Portal");
  EXPECT_EQ(v["certificate"]["certificateType"].as_string(), "cert-key");
  EXPECT_EQ(v["certificate"]["subject"].as_string(), "Portal.example");
  EXPECT_EQ(v["certificate"]["issuer"].as_string(), "OutsideCA");
  auto rec = store_->getCertificate(uuid);
  ASSERT_TRUE(rec);
  const auto m = Open(*rec);
  EXPECT_EQ(m.cert, content);
  EXPECT_THAT(X509Text(m.cert), HasSubstr("Issuer: CN = OutsideCA\n"));
  EXPECT_EQ(m.key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_THAT(log_.text(), HasSubstr("API-ImportSigned imported signed certificate from file: signed.crt (Name: Portal, UUID: " + uuid));

  const auto after = All();
  Reply again = ImportSigned(uuid, SignedBy("Portal"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorBody("this certificate already contains certificate - cannot import"));
  EXPECT_EQ(All(), after);
}

TEST_F(ImportSignedTest, ADERCertificateIsStoredAsPEM) {
  const std::string uuid = Pending("Der");
  SignedBy("Der");
  Run("x509 -in " + P("Der.crt") + " -outform DER -out " + P("Der.der"));
  Reply r = ImportSigned(uuid, Read("Der.der"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto m = Open(*store_->getCertificate(uuid));
  EXPECT_EQ(m.cert, Read("Der.crt"));
}

TEST_F(ImportSignedTest, RefusedUploadsStoreNothing) {
  const std::string uuid = Pending("Waiting");
  SelfSigned("stranger", "rsa:2048", "stranger.example");
  SelfSigned("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "ec.example");
  std::string too_large = SignedBy("Waiting");
  too_large += std::string(kFileLimit + 1 - too_large.size(), 'p');
  ASSERT_EQ(Generate(R"({"name":"Complete"})").status, 200);
  ASSERT_EQ(Notifications(2), kChanged);
  const std::string complete = ByName("Complete")->UUID;
  const auto before = All();
  struct Case {
    std::string what;
    std::string uuid;
    std::string content;
    std::string field;
    int status;
    std::string error;
  } cases[] = {
      {"one byte too many", uuid, too_large, "certificate", 400, "file is too large (max 10 MB)"},
      {"another modulus", uuid, Read("stranger.crt"), "certificate", 400, "certificate does not match private key"},
      {"another key type", uuid, Read("ec.crt"), "certificate", 400, "private key type does not match certificate"},
      {"not a certificate", uuid, "hello", "certificate", 400, "failed to parse certificate"},
      {"empty file", uuid, "", "certificate", 400, "certificate file is empty"},
      {"no certificate field", uuid, Read("stranger.crt"), "file", 400, "certificate file is required"},
      {"a complete record", complete, Read("stranger.crt"), "certificate", 409,
       "this certificate already contains certificate - cannot import"},
      {"unknown record", "0c9d7a44-2b1e-4f63-9a55-1d2e3f405060", "", "certificate", 404, "CSR not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = ImportSigned(c.uuid, c.content, c.field);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.error));
    EXPECT_EQ(All(), before);
  }
  // The record is found missing before the upload is read: a body that is
  // no form at all gets the same answer.
  Reply r = Exchange(port_, "PUT", "/api/v1/certificate/0c9d7a44-2b1e-4f63-9a55-1d2e3f405060/import-signed",
                     "not a form", true, "multipart/form-data; boundary=KstBoundary");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, ErrorBody("CSR not found"));
  EXPECT_TRUE(page_->Take().empty());
  // A refused file is the sender's mistake: a warning, never an error.
  for (const char* line : {"API-ImportSigned error parsing DER certificate: ", "API-ImportSigned error reading certificate file: "}) {
    EXPECT_TRUE(testutil::LoggedAt(log_.text(), "WARN", line)) << line << "\n" << log_.text();
    EXPECT_FALSE(testutil::LoggedAt(log_.text(), "ERROR", line)) << line;
  }
}

}  // namespace
}  // namespace kestova::server

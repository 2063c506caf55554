// The extension of stored certificates over the real router: spans, caps,
// what is copied and stored, the listener's reload, and the refusals, each
// read back with the openssl command line.
#include "server/certificates/routes/certificate_routes_fixture.h"

#include "server/certificates/ca/key_import.h"

namespace kestova::server {
namespace {

// The helpers build records with exact dates and put them straight into the store. This allows
// states such as an expired CA, and it sends no change notification, so one seen later comes from
// a request.
class CertificateExtendTest : public CertificateRoutesTest {
 protected:
  Reply Extend(const std::string& uuid) { return Post("/api/v1/certificate/" + uuid + "/extend", ""); }
  std::string Save(const std::string& file, const std::string& data) {
    testutil::WriteFile(dir_.Path(file), data);
    return dir_.Path(file);
  }
  // The whole reply body, compared character by character. The message is inserted without JSON
  // escaping, so it must contain no quotes or backslashes.
  std::string Success(const std::string& message) {
    return R"({"status":"success","message":")" + message + R"(","certificate":null})";
  }
  // Parses the leading certificate of a stored record, which for a chained leaf is the leaf
  // itself. A parse error marks the test as failed but lets it run on with an empty certificate.
  X509Certificate First(const std::string& uuid) {
    auto c = parseCertificatePEM(Open(*store_->getCertificate(uuid)).cert);
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : X509Certificate();
  }
  // Keeps the key and PEM in the clear beside the UUID, so that a test can sign leaves with this
  // CA and compare its PEM with what the store later holds.
  struct Made {
    std::string uuid;
    X509Certificate cert;
    PrivateKey key;
    std::string pem;
  };
  // A CA stored without the routes, valid from `from` to `to`.
  Made HandCA(const std::string& name, lib::Time from, lib::Time to, int path_len) {
    Made m;
    auto k = generateKeyPair("ecdsa-p256");
    m.key = std::move(*k);
    CertificateTemplate t;
    t.serialNumber = *generateSerialNumber();
    t.subject = {.country = "CZ", .commonName = name};
    t.notBefore = from;
    t.notAfter = to;
    t.isCA = true;
    // -1 leaves the path length constraint out; 0 writes one of zero.
    t.maxPathLen = path_len;
    t.keyUsage = kKeyUsageCertSign | kKeyUsageCRLSign;
    t.subjectKeyID = true;
    auto c = createCertificate(t, m.key, nullptr, m.key);
    m.cert = std::move(*c);
    m.pem = *encodeCertificatePEM(m.cert);
    tStoredCertificate view;
    view.UUID = *lib::generateUUID();
    view.Name = name;
    view.IsCA = true;
    EXPECT_TRUE(view.updateSelectedCertificate(m.pem, *encodePrivateKeyToPEM(m.key), nullptr).ok());
    EXPECT_TRUE(store_->setCertificate(view).ok());
    m.uuid = view.UUID;
    return m;
  }
  // An end-entity certificate of 365 days under `ca`, stored without its chain.
  std::string HandLeaf(const Made& ca, const std::string& name, const std::string& crl = "") {
    auto k = generateKeyPair("ecdsa-p256");
    PrivateKey key = std::move(*k);
    CertificateTemplate t;
    t.serialNumber = *generateSerialNumber();
    t.subject = {.country = "CZ", .organization = "Kestova", .commonName = name};
    t.notBefore = clock_.Now().Add(-std::chrono::hours(1));
    // Counted from the start, not from now, so the span is exactly 8760 hours, or 365 days.
    t.notAfter = t.notBefore.Add(std::chrono::hours(24 * 365));
    t.keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
    t.extKeyUsage = {ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth};
    t.dnsNames = {name, "www." + name};
    t.ipAddresses = {"10.1.2.3"};
    t.emailAddresses = {"admin@" + name};
    t.uris = {"https://" + name + "/id"};
    // Empty by default, for a leaf that needs no distribution point.
    t.crlDistributionPoint = crl;
    auto cert = createCertificate(t, key, &ca.cert, ca.key);
    EXPECT_TRUE(cert.ok());
    tStoredCertificate view;
    view.UUID = *lib::generateUUID();
    view.Name = name;
    // The extension finds the signing CA through this UUID alone.
    view.IssuerUUID = ca.uuid;
    // Only the leaf's own PEM is given, so a second block found later must have been added by the
    // extension.
    EXPECT_TRUE(view.updateSelectedCertificate(*encodeCertificatePEM(*cert), *encodePrivateKeyToPEM(key), nullptr).ok());
    EXPECT_TRUE(store_->setCertificate(view).ok());
    return view.UUID;
  }
  // The text of openssl's listing between "X509v3 extensions" and the signature.
  std::string Extensions(const std::string& pem) {
    const std::string text = X509Text(pem);
    const std::size_t from = text.find("X509v3 extensions:");
    // openssl prints "Signature Algorithm" once before the extensions as well, so the search has
    // to start at their heading. If that heading is missing, the result is empty.
    const std::size_t to = text.find("Signature Algorithm", from);
    return from == std::string::npos ? "" : text.substr(from, to - from);
  }
};

TEST_F(CertificateExtendTest, EndEntityKeepsItsKeyNamesAndUsages) {
  const lib::Time t0 = clock_.Now();
  // Five years leave ample room for a 365 day leaf, so the cap plays no part here.
  const Made ca = HandCA("Local", t0.Add(-std::chrono::hours(1)), t0.AddDate(5, 0, 0), 0);
  // The leaf starts with a distribution point that differs from the base set next, which shows
  // whether the old one is copied or a new one written.
  const std::string leaf = HandLeaf(ca, "web.example", "http://old.example/crl/Old.crl");
  SetCRLBase("http://crl.example/crl/");
  const tStoredCertificate before = *store_->getCertificate(leaf);
  const auto old = Open(before);
  const std::string old_ext = Extensions(old.cert);

  Reply r = Extend(leaf);
  ASSERT_EQ(r.status, 200) << r.body;
  // 365 days are worded as one year.
  EXPECT_EQ(r.body, Success("Certificate extended for 1 rok"));
  EXPECT_EQ(Notifications(2), kChanged);
  EXPECT_EQ(reloads_.load(), 0);
  const tStoredCertificate after = *store_->getCertificate(leaf);
  const auto now = Open(after);
  EXPECT_EQ(now.key, old.key);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.IssuerUUID, before.IssuerUUID);
  // The new block, a line feed and the issuer's certificate.
  const std::vector<PEMBlock> blocks = pemBlocks(now.cert);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(lib::EndsWith(now.cert, "-----END CERTIFICATE-----\n\n" + ca.pem));
  const X509Certificate cert = First(leaf);
  EXPECT_NE(certificateSerialNumber(cert), certificateSerialNumber(*parseCertificatePEM(old.cert)));
  // The dates are compared to the second, which works because the handler reads the same test
  // clock and nothing has advanced it.
  EXPECT_EQ(certificateNotBefore(cert).Unix(), t0.Add(-std::chrono::hours(1)).Unix());
  EXPECT_EQ(certificateNotAfter(cert).Unix(), t0.Add(std::chrono::hours(24 * 365)).Unix());
  // Subject, usages and names as before; the distribution point of today.
  const std::string ext = Extensions(now.cert);
  for (const std::string& want :
       {std::string("Digital Signature, Key Encipherment"), std::string("TLS Web Server Authentication, TLS Web Client Authentication"),
        std::string("DNS:web.example, DNS:www.web.example, email:admin@web.example, IP Address:10.1.2.3, URI:https://web.example/id"),
        std::string("CA:FALSE"), std::string("URI:http://crl.example/crl/Local.crl")}) {
    EXPECT_THAT(ext, HasSubstr(want));
  }
  // The old point must be replaced, not kept beside the new one.
  EXPECT_THAT(ext, Not(HasSubstr("old.example")));
  EXPECT_THAT(X509Text(now.cert), HasSubstr("Subject: C = CZ, O = Kestova, CN = web.example\n"));
  // The CA's PEM is the only trust anchor given, so success shows that the new leaf's signature
  // and issuer name fit it.
  auto verify = OpenSSL("verify -CAfile " + Save("ca.pem", ca.pem) + " " + Save("leaf.pem", now.cert));
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  // The key text was compared above; this checks that the new certificate really carries that
  // key's public half.
  EXPECT_TRUE(certificateMatchesKey(cert, *parsePrivateKeyPEM(old.key)));
  EXPECT_THAT(log_.text(), HasSubstr("API-ExtendCert extended certificate: web.example (UUID: " + leaf + ") for 1 rok"));

  // Without a base the point is left out.
  SetCRLBase("");
  // This second extension also starts from a record that already holds two blocks, so it relies on
  // the leaf being parsed from the first.
  ASSERT_EQ(Extend(leaf).status, 200);
  EXPECT_THAT(Extensions(Open(*store_->getCertificate(leaf)).cert), Not(HasSubstr("CRL Distribution")));
}

TEST_F(CertificateExtendTest, CappedAtTheIssuersEnd) {
  const lib::Time t0 = clock_.Now();
  // The CA has 30 days left while the leaf's span is 365, so the issuer's end is the earlier of
  // the two and must win.
  const Made ca = HandCA("Short", t0.AddDate(-1, 0, 0), t0.Add(std::chrono::hours(24 * 30)), 0);
  const std::string leaf = HandLeaf(ca, "short.example");
  Reply r = Extend(leaf);
  ASSERT_EQ(r.status, 200) << r.body;
  // The message names the requested span of one year, although the certificate ends after 30 days.
  EXPECT_EQ(r.body, Success("Certificate extended for 1 rok"));
  EXPECT_EQ(certificateNotAfter(First(leaf)).Unix(), certificateNotAfter(ca.cert).Unix());
  EXPECT_TRUE(lib::EndsWith(Open(*store_->getCertificate(leaf)).cert, "\n\n" + ca.pem));
}

TEST_F(CertificateExtendTest, CAIssuedAgainBySelf) {
  const std::string ca = MakeCA("Kestova Local");
  // Creating through the routes notifies too. Each notification is taken here, so that the one
  // checked after the extension belongs to the extension.
  ASSERT_EQ(Notifications(2), kChanged);
  const std::string leaf = MakeLeaf(ca, "signed-before");
  ASSERT_EQ(Notifications(2), kChanged);
  const auto old = Open(*store_->getCertificate(ca));
  const X509Certificate old_cert = First(ca);
  const std::string leaf_pem = Open(*store_->getCertificate(leaf)).cert;

  // Moving the clock separates the new dates from the old ones and shows that the span counts from
  // the moment of the request.
  clock_.Advance(std::chrono::hours(24 * 3));
  Reply r = Extend(ca);
  ASSERT_EQ(r.status, 200) << r.body;
  // Ten calendar years hold two or three leap days, depending on where they start, so the span is
  // 3652 or 3653 days. Against years of 365 days that leaves 2 or 3 days over.
  EXPECT_TRUE(r.body == Success("CA certificate extended for 10 let a 2 dny") ||
              r.body == Success("CA certificate extended for 10 let a 3 dny"))
      << r.body;
  EXPECT_EQ(Notifications(2), kChanged);
  const auto now = Open(*store_->getCertificate(ca));
  EXPECT_EQ(now.key, old.key);
  // A CA is stored alone, without the second block that a leaf gets.
  ASSERT_EQ(pemBlocks(now.cert).size(), 1u);
  const X509Certificate cert = First(ca);
  EXPECT_NE(certificateSerialNumber(cert), certificateSerialNumber(old_cert));
  // Leaves signed earlier may refer to their issuer by this identifier, so it must survive the new
  // issue.
  EXPECT_EQ(certificateSubjectKeyID(cert), certificateSubjectKeyID(old_cert));
  EXPECT_EQ(certificateSubjectDER(cert), certificateSubjectDER(old_cert));
  EXPECT_EQ(certificatePathLength(cert), 0);
  const std::int64_t days = (certificateNotAfter(cert).Unix() - clock_.Now().Unix()) / 86400;
  EXPECT_TRUE(days == 3652 || days == 3653) << days;
  const std::string ext = Extensions(now.cert);
  EXPECT_THAT(ext, HasSubstr("CA:TRUE, pathlen:0"));
  EXPECT_THAT(ext, HasSubstr("Digital Signature, Certificate Sign, CRL Sign"));
  // The CA path copies the key usage extension but neither names nor extended usages.
  EXPECT_THAT(ext, Not(HasSubstr("Alternative Name")));
  EXPECT_THAT(ext, Not(HasSubstr("Extended Key Usage")));
  // What it signed before still verifies under the new certificate.
  auto verify = OpenSSL("verify -attime " + std::to_string(clock_.Now().Unix()) + " -CAfile " + Save("ca.pem", now.cert) +
                        " " + Save("leaf.pem", leaf_pem));
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_EQ(reloads_.load(), 0);
  EXPECT_THAT(log_.text(), HasSubstr("API-ExtendCA extended CA certificate: Kestova Local (UUID: " + ca + ") for 10 let"));

  // A CA without a path length constraint stays without.
  const lib::Time t0 = clock_.Now();
  const Made free_ca = HandCA("Free", t0.Add(-std::chrono::hours(1)), t0.AddDate(2, 0, 0), -1);
  ASSERT_EQ(Extend(free_ca.uuid).status, 200);
  EXPECT_EQ(certificatePathLength(First(free_ca.uuid)), -1);
  // The line feed right after CA:TRUE proves that no pathlen follows it.
  EXPECT_THAT(Extensions(Open(*store_->getCertificate(free_ca.uuid)).cert), HasSubstr("CA:TRUE\n"));
}

TEST_F(CertificateExtendTest, ListenerCertificateSchedulesReload) {
  const std::string ca = MakeCA("Local");
  const std::string leaf = MakeLeaf(ca, "Kestova Server");
  {
    // Request handlers read this list under a shared lock, so the test takes the exclusive one to
    // change it.
    std::unique_lock lock(cfg_.lock);
    // The CA is listed as well, to show that the list is consulted only when an end-entity
    // certificate is extended.
    cfg_.grpcServerCerts = {leaf, ca};
  }
  ASSERT_EQ(Extend(ca).status, 200);
  EXPECT_EQ(reloads_.load(), 0);
  ASSERT_EQ(Extend(leaf).status, 200);
  // Exactly one reload: the leaf's extension asks for it and the CA's before it did not.
  EXPECT_EQ(reloads_.load(), 1);
  EXPECT_THAT(log_.text(), HasSubstr("API-ExtendCert certificate is used as TLS server cert, scheduling reload..."));
}

TEST_F(CertificateExtendTest, RefusalsLeaveTheRecord) {
  const lib::Time t0 = clock_.Now();
  const Made ca = HandCA("Local", t0.Add(-std::chrono::hours(1)), t0.AddDate(5, 0, 0), 0);
  // Ended two hours before the test's present, so its expiry does not hang on a boundary.
  const Made expired = HandCA("Gone", t0.AddDate(-2, 0, 0), t0.Add(-std::chrono::hours(2)), 0);
  const Made revoked_ca = HandCA("Revoked CA", t0.Add(-std::chrono::hours(1)), t0.AddDate(5, 0, 0), 0);
  // This leaf is itself still within its dates, so the refusal can only come from its issuer.
  const std::string under_expired = HandLeaf(expired, "late.example");
  const std::string under_revoked = HandLeaf(revoked_ca, "rev.example");
  const std::string revoked_leaf = HandLeaf(ca, "revoked.example");
  const std::string orphan = HandLeaf(ca, "orphan.example");
  const std::string not_ca_issuer = HandLeaf(ca, "odd.example");
  const std::string ee_issuer = HandLeaf(ca, "ee.example");
  // Reads a record, changes it and writes it back. The assertion inside leaves only the lambda on
  // failure, not the whole test.
  auto edit = [&](const std::string& uuid, const std::function<void(tStoredCertificate&)>& f) {
    tStoredCertificate c = *store_->getCertificate(uuid);
    f(c);
    ASSERT_TRUE(store_->setCertificate(c).ok());
  };
  edit(revoked_ca.uuid, [](tStoredCertificate& c) { c.Revoked = true; });
  edit(revoked_leaf, [](tStoredCertificate& c) { c.Revoked = true; });
  edit(orphan, [](tStoredCertificate& c) { c.IssuerUUID = *lib::generateUUID(); });
  // The UUID leads to an existing record that is not a CA, unlike the orphan's, which leads to
  // none.
  edit(not_ca_issuer, [&](tStoredCertificate& c) { c.IssuerUUID = ee_issuer; });
  // It has both certificate and key but no issuer UUID, so it passes the key check and is refused
  // on the end-entity path.
  const GeneratedPEM self = *generateSelfSignedCertificate({.subject = {.commonName = "self"}, .now = t0});
  tStoredCertificate self_view;
  self_view.UUID = *lib::generateUUID();
  self_view.Name = "self";
  ASSERT_TRUE(self_view.updateSelectedCertificate(self.pem, self.keyPEM, nullptr).ok());
  ASSERT_TRUE(store_->setCertificate(self_view).ok());
  tStoredCertificate pending;
  pending.UUID = *lib::generateUUID();
  pending.Name = "pending";
  // Only the key is filled in. The missing certificate leads to the same answer as a missing key.
  pending.Key = *encryptSecret(self.keyPEM);
  ASSERT_TRUE(store_->setCertificate(pending).ok());
  tStoredCertificate no_key;
  no_key.UUID = *lib::generateUUID();
  no_key.Name = "nokey";
  ASSERT_TRUE(no_key.updateSelectedCertificate(self.pem, "", nullptr).ok());
  ASSERT_TRUE(store_->setCertificate(no_key).ok());

  // Taken once all the records are in place, so any later difference would come from the refused
  // requests.
  const auto before = store_->getCertificates();
  struct Case {
    std::string uuid;
    int status;
    std::string error;
  } cases[] = {
      {*lib::generateUUID(), 404, "certificate not found"},
      {self_view.UUID, 400, "certificate was not signed by a local CA, cannot extend"},
      {pending.UUID, 400, "certificate does not have private key, cannot extend"},
      {no_key.UUID, 400, "certificate does not have private key, cannot extend"},
      {revoked_leaf, 400, "certificate is revoked"},
      {revoked_ca.uuid, 400, "certificate is revoked"},
      {under_revoked, 400, "issuer CA is revoked"},
      {under_expired, 400, "issuer CA is expired"},
      {orphan, 400, "issuer CA not found"},
      {not_ca_issuer, 400, "issuer is not a CA"},
  };
  // Each request must fail on its own condition. The revoked CA is refused by the check on the
  // record itself, while the leaf under it is refused by the check on its issuer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Reply r = Extend(c.uuid);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
  // Compares the whole store, so a refusal that altered some other record would show as well.
  EXPECT_EQ(store_->getCertificates(), before);
  // Neither the hand-made records nor the refused requests may have announced a change.
  EXPECT_TRUE(page_->Take().empty());
}

}  // namespace
}  // namespace kestova::server

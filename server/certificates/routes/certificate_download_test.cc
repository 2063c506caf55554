// The download of stored certificates over the real router: every content
// and format read back with the openssl and unzip command lines, the
// encrypted key opened again by hand, and the refusals.
#include "server/certificates/routes/certificate_routes_fixture.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "lib/base64.h"
#include "server/certificates/ca/export.h"
#include "server/certificates/ca/key_import.h"

namespace kestova::server {
namespace {

using kestova::testing::RunCommand;

// The length of the PBKDF2 salt of a PBES2 algorithm, -1 for another one.
int PBES2SaltLength(const X509_ALGOR* alg) {
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) return -1;
  auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  if (pbe2 == nullptr) return -1;
  int len = -1;
  if (OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
    auto* kdf = static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    if (kdf != nullptr && kdf->salt->type == V_ASN1_OCTET_STRING) len = kdf->salt->value.octet_string->length;
    PBKDF2PARAM_free(kdf);
  }
  PBE2PARAM_free(pbe2);
  return len;
}

// The PBKDF2 salt lengths of the encrypted certificate content and of the
// shrouded key bags, in the bundle's order, then the MAC's salt length.
std::vector<int> PKCS12SaltLengths(const std::string& der) {
  std::vector<int> out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (p12 == nullptr) return out;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; safes != nullptr && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    if (PKCS7_type_is_encrypted(p7)) {
      out.push_back(PBES2SaltLength(p7->d.encrypted->enc_data->algorithm));
    } else if (PKCS7_type_is_data(p7)) {
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
      for (int j = 0; bags != nullptr && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        out.push_back(PBES2SaltLength(alg));
      }
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  const ASN1_OCTET_STRING* salt = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, &salt, nullptr, p12);
  out.push_back(salt != nullptr ? salt->length : -1);
  PKCS12_free(p12);
  return out;
}

// The DER inside an encrypted-key body, opened with the password.
std::optional<std::string> OpenEncryptedKey(const std::string& body, const std::string& password) {
  if (body.size() < 53 + 16) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  unsigned char key[32];
  if (argon2id_hash_raw(3, 65536, 4, password.data(), password.size(), b, 32, key, sizeof key) != ARGON2_OK) {
    return std::nullopt;
  }
  const std::size_t n = body.size() - 53 - 16;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, b + 32) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, b + 53,
                                    static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 53 + n)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

class CertificateDownloadTest : public CertificateRoutesTest {
 protected:
  Reply Download(const std::string& uuid, const std::string& query = "", const std::string& header_password = "") {
    const std::string extra = header_password.empty() ? "" : "X-Key-Password: " + header_password + "\r\n";
    return Exchange(port_, "GET", "/api/v1/certificate/" + uuid + "/download" + (query.empty() ? "" : "?" + query),
                    "", true, "application/json", extra);
  }
  // A record stored without the routes.
  std::string Store(const std::string& name, const std::string& cert_pem, const std::string& key_pem) {
    tStoredCertificate view;
    view.UUID = *lib::generateUUID();
    view.Name = name;
    if (cert_pem.empty()) {
      view.Key = *encryptSecret(key_pem);
    } else {
      EXPECT_TRUE(view.updateSelectedCertificate(cert_pem, key_pem, nullptr).ok());
    }
    EXPECT_TRUE(store_->setCertificate(view).ok());
    return view.UUID;
  }
  // A self-signed RSA certificate with names, its key as PKCS #1.
  GeneratedPEM SelfSigned(const std::string& cn) {
    SelfSignedRequest r;
    r.subject = {.country = "CZ", .organization = "Kestova", .commonName = cn};
    r.dnsNames = {cn, "alt.example"};
    r.ipAddresses = {"10.0.0.7"};
    r.now = clock_.Now();
    auto g = generateSelfSignedCertificate(r);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : GeneratedPEM{};
  }
  std::string Save(const std::string& file, const std::string& data) {
    testutil::WriteFile(dir_.Path(file), data);
    return dir_.Path(file);
  }
  static std::string Key(const tStoredCertificate::Material& m) { return m.key; }
};

TEST_F(CertificateDownloadTest, CertificateAloneAsPEMAndDER) {
  const std::string ca = MakeCA("Local");
  const std::string leaf = MakeLeaf(ca, "web");
  const auto stored = Open(*store_->getCertificate(leaf));

  Reply pem = Download(leaf);
  ASSERT_EQ(pem.status, 200) << pem.body;
  EXPECT_EQ(pem.body, stored.cert);
  EXPECT_EQ(pem.headers["content-type"], "application/x-pem-file");
  EXPECT_THAT(pem.headers["content-disposition"], HasSubstr("web.pem"));
  EXPECT_THAT(log_.text(),
              HasSubstr("API-DownloadCert downloaded certificate web (UUID: " + leaf + ", content=cert-only, format=pem)"));

  Reply der = Download(leaf, "content=cert-only&format=der");
  ASSERT_EQ(der.status, 200) << der.body;
  EXPECT_EQ(der.headers["content-type"], "application/x-x509-ca-cert");
  EXPECT_THAT(der.headers["content-disposition"], HasSubstr("web.der"));
  auto out = OpenSSL("x509 -inform DER -in " + Save("web.der", der.body) + " -noout -subject -serial");
  ASSERT_EQ(out.exitCode, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("CN = web"));
  auto first = parseCertificatePEM(stored.cert);
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(out.output, HasSubstr("serial=" + Hex(certificateSerialNumber(*first))));
}

TEST_F(CertificateDownloadTest, Refusals) {
  const std::string ca = MakeCA("Local");
  const std::string leaf = MakeLeaf(ca, "web");
  const GeneratedPEM g = SelfSigned("nokey.example");
  const std::string no_key = Store("nokey", g.pem, "");
  const std::string pending = Store("pending", "", g.keyPEM);
  const std::string missing = *lib::generateUUID();
  const auto before = store_->getCertificates();
  struct Case {
    std::string uuid;
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {leaf, "content=Cert-Only", 400, "invalid value for content parameter"},
      {leaf, "content=bundle", 400, "invalid value for content parameter"},
      {missing, "content=Cert-Only", 404, "certificate not found"},
      {leaf, "format=DER", 400, "unsupported format for certificate"},
      {leaf, "format=pkcs12", 400, "unsupported format for certificate"},
      {leaf, "content=cert-key&format=zip", 400, "unsupported format for certificate with key"},
      {leaf, "content=cert-key&format=pkcs12", 400, "password is required for PKCS12 format"},
      {leaf, "content=cert-key&format=pkcs12&password=", 400, "password is required for PKCS12 format"},
      {no_key, "content=cert-key&format=pem-bundle", 400, "certificate does not contain private key"},
      {no_key, "content=cert-key&format=zip", 400, "certificate does not contain private key"},
      {no_key, "content=csr", 400, "certificate does not contain private key for CSR"},
      {pending, "", 500, "failed to parse certificate"},
      {pending, "content=csr", 500, "failed to parse certificate"},
      {pending, "content=nonsense", 500, "failed to parse certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Download(c.uuid, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.error));
  }
  EXPECT_EQ(store_->getCertificates(), before);
}

TEST_F(CertificateDownloadTest, PKCS12ForEveryStoredKeyType) {
  const std::string ca = MakeCA("Local");
  const std::string ec = MakeLeaf(ca, "ec");
  const GeneratedPEM g = SelfSigned("rsa.example");
  const std::string rsa = Store("rsa", g.pem, g.keyPEM);
  const std::string pkcs8 = Store("pkcs8", g.pem, *encodePrivateKeyToPKCS8PEM(*parsePrivateKeyPEM(g.keyPEM)));
  struct Case {
    std::string uuid;
    std::string name;
    std::string type;
  } cases[] = {{ec, "ec", "EC PRIVATE KEY"}, {rsa, "rsa", "RSA PRIVATE KEY"}, {pkcs8, "pkcs8", "PRIVATE KEY"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = Open(*store_->getCertificate(c.uuid));
    ASSERT_EQ(pemBlocks(stored.key).at(0).type, c.type);
    // The header carries the password; the query one is ignored beside it.
    Reply r = Download(c.uuid, "content=cert-key&format=pkcs12&password=wrong", "bundle-pw");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/x-pkcs12");
    EXPECT_THAT(r.headers["content-disposition"], HasSubstr(c.name + ".p12"));
    const std::string file = Save(c.name + ".p12", r.body);
    auto info = OpenSSL("pkcs12 -info -in " + file + " -passin pass:bundle-pw -nodes");
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_THAT(info.output, HasSubstr("MAC: sha256, Iteration 2048"));
    EXPECT_THAT(info.output, HasSubstr("MAC length: 32, salt length: 16"));
    EXPECT_THAT(info.output, HasSubstr("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"));
    EXPECT_THAT(info.output,
                HasSubstr("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"));
    EXPECT_EQ(PKCS12SaltLengths(r.body), (std::vector<int>{16, 16, 16}));
    // One certificate, no CA certificates, and the stored key.
    auto certs = OpenSSL("pkcs12 -in " + file + " -passin pass:bundle-pw -nokeys -cacerts");
    EXPECT_THAT(certs.output, Not(HasSubstr("BEGIN CERTIFICATE")));
    auto key = OpenSSL("pkcs12 -in " + file + " -passin pass:bundle-pw -nocerts -nodes");
    ASSERT_EQ(key.exitCode, 0) << key.output;
    auto got = parsePrivateKeyPEM(key.output.substr(key.output.find("-----BEGIN")));
    ASSERT_TRUE(got.ok()) << key.output;
    EXPECT_TRUE(certificateMatchesKey(*parseCertificatePEM(stored.cert), *got));
    auto wrong = OpenSSL("pkcs12 -info -in " + file + " -passin pass:wrong -nodes");
    EXPECT_NE(wrong.exitCode, 0);
  }
  // The query alone serves as well.
  Reply q = Download(rsa, "content=cert-key&format=pkcs12&password=q-pw");
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(OpenSSL("pkcs12 -info -in " + Save("q.p12", q.body) + " -passin pass:q-pw -nodes").exitCode, 0);
}

TEST_F(CertificateDownloadTest, PEMBundlePlainAndWithEncryptedKey) {
  const std::string ca = MakeCA("Local");
  const std::string leaf = MakeLeaf(ca, "web");
  const auto stored = Open(*store_->getCertificate(leaf));

  Reply plain = Download(leaf, "content=cert-key&format=pem-bundle");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, stored.cert + stored.key);
  EXPECT_EQ(plain.headers["content-type"], "application/x-pem-file");
  EXPECT_THAT(plain.headers["content-disposition"], HasSubstr("web-bundle.pem"));

  const std::string key_der = pemBlocks(stored.key).at(0).der;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    Reply r = Download(leaf, "content=cert-key&format=pem-bundle", "s3cret pw");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body.substr(0, stored.cert.size()), stored.cert);
    const std::string key = r.body.substr(stored.cert.size());
    const std::string head =
        "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-GCM-ARGON2ID\n\n";
    ASSERT_EQ(key.substr(0, head.size()), head);
    ASSERT_TRUE(lib::EndsWith(key, "-----END EC PRIVATE KEY-----\n"));
    // Lines of 64 characters, the last one at most that long.
    std::vector<std::string> lines = lib::Split(key.substr(head.size()), "\n");
    ASSERT_GE(lines.size(), 3u);
    lines.resize(lines.size() - 2);  // the END line and the empty rest
    std::string b64;
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (j + 1 < lines.size()) { EXPECT_EQ(lines[j].size(), 64u) << j; }
      EXPECT_LE(lines[j].size(), 64u);
      b64 += lines[j];
    }
    const std::vector<PEMBlock> blocks = pemBlocks(key);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].type, "EC PRIVATE KEY");
    auto body = lib::Base64Decode(b64);
    ASSERT_TRUE(body.ok());
    ASSERT_EQ(body->size(), 53 + key_der.size() + 16);
    EXPECT_EQ(Hex(body->substr(44, 9)), "000000030001000004");
    EXPECT_EQ(OpenEncryptedKey(*body, "s3cret pw"), key_der);
    EXPECT_EQ(OpenEncryptedKey(*body, "other"), std::nullopt);
    bodies.push_back(*body);
  }
  EXPECT_NE(bodies[0].substr(0, 44), bodies[1].substr(0, 44));
  EXPECT_NE(bodies[0].substr(53), bodies[1].substr(53));
}

TEST_F(CertificateDownloadTest, TheImportRefusesAnEncryptedKey) {
  const std::string ca = MakeCA("Local");
  const std::string ec = MakeLeaf(ca, "ec");
  const GeneratedPEM g = SelfSigned("p8.example");
  const std::string p8 = Store("p8", g.pem, *encodePrivateKeyToPKCS8PEM(*parsePrivateKeyPEM(g.keyPEM)));
  struct Case {
    std::string uuid;
    std::string reply;
  } cases[] = {{ec, "Failed to process PEM certificate"}, {p8, "Failed to save certificate"}};
  for (const Case& c : cases) {
    const auto stored = Open(*store_->getCertificate(c.uuid));
    Reply r = Download(c.uuid, "content=cert-key&format=pem-bundle&password=pw");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string key = r.body.substr(stored.cert.size());
    Reply imp = Post("/api/v1/certificate", R"({"name":"again","format":"pem","certificateBase64":")" +
                                                lib::Base64Encode(stored.cert) + R"(","keyBase64":")" +
                                                lib::Base64Encode(key) + R"(","password":"pw"})");
    EXPECT_EQ(imp.status, 400);
    EXPECT_EQ(imp.body, ErrorBody(c.reply));
    EXPECT_FALSE(ByName("again"));
  }
}

TEST_F(CertificateDownloadTest, ArchivesOfCertificateAndKey) {
  const std::string ca = MakeCA("Local");
  const std::string leaf = MakeLeaf(ca, "web");
  const auto stored = Open(*store_->getCertificate(leaf));
  struct Case {
    std::string format;
    std::string password;
    std::string first;
  } cases[] = {{"pem-separate", "", "web.crt"},
               {"der-separate", "", "web.der"},
               {"pem-separate", "pw", "web.crt"},
               {"der-separate", "pw", "web.der"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.password);
    Reply r = Download(leaf, "content=cert-key&format=" + c.format + (c.password.empty() ? "" : "&password=" + c.password));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/zip");
    EXPECT_THAT(r.headers["content-disposition"], HasSubstr("web.zip"));
    const std::string zip = Save("web.zip", r.body);
    auto list = RunCommand({"unzip", "-l", zip});
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const std::size_t first = list.output.find(c.first), second = list.output.find("web.key");
    ASSERT_NE(first, std::string::npos) << list.output;
    ASSERT_NE(second, std::string::npos) << list.output;
    EXPECT_LT(first, second);
    auto verbose = RunCommand({"unzip", "-v", zip});
    EXPECT_EQ(lib::Split(verbose.output, "Defl:N").size(), 3u) << verbose.output;
    auto member = [&](const std::string& name) { return RunCommand({"unzip", "-p", zip, name}).output; };
    const std::string cert = member(c.first);
    if (c.format == "der-separate") {
      auto out = OpenSSL("x509 -inform DER -in " + Save("m.der", cert) + " -noout -subject");
      ASSERT_EQ(out.exitCode, 0) << out.output;
      EXPECT_THAT(out.output, HasSubstr("CN = web"));
    } else {
      EXPECT_EQ(cert, stored.cert);
    }
    const std::string key = member("web.key");
    if (c.password.empty()) {
      EXPECT_EQ(key, stored.key);
    } else {
      EXPECT_THAT(key, HasSubstr("DEK-Info: AES-256-GCM-ARGON2ID"));
      auto blocks = pemBlocks(key);
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(OpenEncryptedKey(blocks[0].der, c.password), pemBlocks(stored.key).at(0).der);
    }
  }
}

TEST_F(CertificateDownloadTest, SigningRequestFromCertificateAndKey) {
  const GeneratedPEM g = SelfSigned("rsa.example");
  const std::string rsa = Store("rsa", g.pem, g.keyPEM);
  const std::string ca = MakeCA("Local");
  const std::string ec = MakeLeaf(ca, "ec");
  const std::string ed = [&] {
    auto key = generateKeyPair("ed25519");
    CertificateTemplate t;
    t.serialNumber = *generateSerialNumber();
    t.subject = {.country = "CZ", .organization = "Kestova", .commonName = "ed.example"};
    t.notBefore = clock_.Now().Add(-std::chrono::hours(1));
    t.notAfter = clock_.Now().AddDate(1, 0, 0);
    t.dnsNames = {"ed.example"};
    auto cert = createCertificate(t, *key, nullptr, *key);
    return Store("ed", *encodeCertificatePEM(*cert), *encodePrivateKeyToPEM(*key));
  }();
  struct Case {
    std::string uuid;
    std::string name;
    std::string subject;
    std::string names;
    std::string signature;
  } cases[] = {
      {rsa, "rsa", "C = CZ, O = Kestova, CN = rsa.example", "DNS:rsa.example, DNS:alt.example, IP Address:10.0.0.7",
       "sha256WithRSAEncryption"},
      {ec, "ec", "C = CZ, CN = ec", "", "ecdsa-with-SHA256"},
      {ed, "ed", "C = CZ, O = Kestova, CN = ed.example", "DNS:ed.example", "ED25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store_->getCertificates();
    Reply r = Download(c.uuid, "content=csr&format=anything");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/x-pem-file");
    EXPECT_THAT(r.headers["content-disposition"], HasSubstr(c.name + ".csr"));
    EXPECT_TRUE(lib::StartsWith(r.body, "-----BEGIN CERTIFICATE REQUEST-----\n"));
    auto out = OpenSSL("req -in " + Save(c.name + ".csr", r.body) + " -verify -noout -text");
    ASSERT_EQ(out.exitCode, 0) << out.output;
    EXPECT_THAT(out.output, HasSubstr("verify OK"));
    EXPECT_THAT(out.output, HasSubstr("Subject: " + c.subject + "\n"));
    EXPECT_THAT(out.output, HasSubstr("Signature Algorithm: " + c.signature));
    if (c.names.empty()) {
      EXPECT_THAT(out.output, Not(HasSubstr("Subject Alternative Name")));
    } else {
      EXPECT_THAT(out.output, HasSubstr(c.names));
    }
    auto pub = OpenSSL("req -in " + dir_.Path(c.name + ".csr") + " -noout -pubkey");
    auto cert_pub = OpenSSL("x509 -in " + Save("c.pem", Open(*store_->getCertificate(c.uuid)).cert) + " -noout -pubkey");
    EXPECT_EQ(pub.output, cert_pub.output);
    EXPECT_EQ(store_->getCertificates(), before);
  }
}

// Key encryptions for download counted as they run: each waits for the
// test's word before it derives its key, so that every download has come
// to the routes while the first ones still run.
class KeyEncryptionBoundTest : public CertificateDownloadTest {
 protected:
  void Customize(CertificateRoutesOptions& o) override {
    o.keyEncryptionSlots = slots_;
    o.keyEncryptionWait = wait_;
    o.encryptKey = [this](std::string_view der, std::string_view type,
                          std::string_view password) -> lib::Result<std::string> {
      {
        std::unique_lock g(mu_);
        ++running_;
        most_ = std::max(most_, running_);
        cv_.wait(g, [&] { return go_; });
      }
      auto pem = encryptPEMKeyArgon2(der, type, password);
      std::lock_guard g(mu_);
      --running_;
      return pem;
    };
  }
  void Go() {
    std::lock_guard g(mu_);
    go_ = true;
    cv_.notify_all();
  }
  int running() {
    std::lock_guard g(mu_);
    return running_;
  }
  int most() {
    std::lock_guard g(mu_);
    return most_;
  }
  ~KeyEncryptionBoundTest() override { Go(); }

  std::shared_ptr<lib::Slots> slots_ = std::make_shared<lib::Slots>(2);
  lib::Duration wait_ = std::chrono::seconds(60);
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;  // guarded by mu_
  int running_ = 0;  // guarded by mu_
  int most_ = 0;     // guarded by mu_
};

TEST_F(KeyEncryptionBoundTest, EightDownloadsAtOnceEncryptAtMostTwoAtATime) {
  const GeneratedPEM g = SelfSigned("eight.example");
  const std::string uuid = Store("Eight", g.pem, g.keyPEM);
  constexpr int kDownloads = 8;
  std::vector<Reply> replies(kDownloads);
  std::vector<std::thread> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    downloads.emplace_back([&, i] { replies[i] = Download(uuid, "content=cert-key&format=pem-bundle", "Heslo-8"); });
  }
  // Every download is either encrypting or waiting its turn; without a
  // bound more than two would be encrypting.
  EXPECT_TRUE(WaitUntil([&] { return running() > 2 || (running() == 2 && slots_->waiting() == kDownloads - 2); }))
      << "running " << running() << ", waiting " << slots_->waiting();
  Go();
  for (auto& t : downloads) t.join();
  EXPECT_EQ(most(), 2);
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, HasSubstr("DEK-Info: AES-256-GCM-ARGON2ID"));
  }
  EXPECT_EQ(slots_->taken(), 0u);
}

// The same with a short wait for a place.
class KeyEncryptionBusyTest : public KeyEncryptionBoundTest {
 protected:
  KeyEncryptionBusyTest() { wait_ = std::chrono::milliseconds(50); }
};

TEST_F(KeyEncryptionBusyTest, ADownloadThatFindsNoPlaceInTimeIsAnswered503) {
  const GeneratedPEM g = SelfSigned("busy.example");
  const std::string uuid = Store("Busy", g.pem, g.keyPEM);
  // Both places are held while one download waits.
  auto a = slots_->Take(std::chrono::seconds(0));
  auto b = slots_->Take(std::chrono::seconds(0));
  ASSERT_TRUE(a && b);
  Reply r = Download(uuid, "content=cert-key&format=pem-bundle", "Heslo-8");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, ErrorBody("server is busy encrypting keys, try again later"));
  EXPECT_THAT(log_.text(), HasSubstr("API-DownloadCert key encryption busy: 2 running, none free after 50ms"));
  // A place given back serves the next download; a download without a
  // password needs none.
  EXPECT_EQ(Download(uuid, "content=cert-key&format=pem-bundle").status, 200);
  a.reset();
  Go();
  EXPECT_EQ(Download(uuid, "content=cert-key&format=pem-bundle", "Heslo-8").status, 200);
}

}  // namespace
}  // namespace kestova::server

/*
 * Checks the key import against keys that the openssl command line writes into a temporary folder.
 * SetUp makes a fresh P-256 key for each test, and the tests derive their encrypted variants from
 * it. Opened keys are compared by the public key openssl computes from them, as the PEM text may
 * differ for the same key.
 */
#include "server/certificates/ca/key_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/certificates/ca/ca.h"
#include "server/certificates/ca/testing/openssl_cli.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using testing_ca::OpenSSL;

class KeyImportTest : public ::testing::Test {
 protected:
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. A failed
  // command is therefore reported with its output, and the test goes on.
  std::string Run(const std::string& args) {
    auto out = OpenSSL(args);
    EXPECT_EQ(out.exitCode, 0) << args << "\n" << out.output;
    return out.output;
  }
  std::string P(const std::string& f) const { return dir_.Path(f); }
  std::string Read(const std::string& f) const { return testutil::ReadFile(dir_.Path(f)); }
  void SetUp() override { Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + P("ec.key")); }
  testutil::TempDir dir_;
};

TEST_F(KeyImportTest, APKCS8BlockKeepsItsTextAndHeaders) {
  const std::string text = "before\n" + Read("ec.key") + "after\n";
  auto kept = validateAndDecryptKey(text, "", nullptr);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(*kept, text);

  // The body is no DER at all: it shows that a "PRIVATE KEY" block is only encoded again, never
  // parsed.
  PEMBlock block{"PRIVATE KEY", "Comment: kept\n", "not parsed"};
  auto again = normalizePrivateKeyToPKCS8(block);
  ASSERT_TRUE(again);
  std::vector<PEMBlock> read = pemBlocks(*again);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].headers, "Comment: kept\n");
  EXPECT_EQ(read[0].der, "not parsed");
  // The first is refused because its body does not parse, the second for its type alone.
  EXPECT_FALSE(normalizePrivateKeyToPKCS8(PEMBlock{"RSA PRIVATE KEY", "", "garbage"}));
  EXPECT_FALSE(normalizePrivateKeyToPKCS8(PEMBlock{"PUBLIC KEY", "", "x"}));
}

TEST_F(KeyImportTest, EncryptedKeysOpenWithTheirPasswordOnly) {
  Run("pkcs8 -topk8 -in " + P("ec.key") + " -v2 aes-128-cbc -iter 1000 -passout pass:pw -out " + P("enc.key"));
  const std::string pub = Run("pkey -in " + P("ec.key") + " -pubout");
  auto opened = validateAndDecryptKey(Read("enc.key"), "pw", nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  testutil::WriteFile(P("opened.key"), *opened);
  EXPECT_EQ(Run("pkey -in " + P("opened.key") + " -pubout"), pub);
  // With an empty password the block is never decrypted; with "wrong" the failure comes from the
  // decryption itself.
  EXPECT_FALSE(validateAndDecryptKey(Read("enc.key"), "", nullptr).ok());
  EXPECT_FALSE(validateAndDecryptKey(Read("enc.key"), "wrong", nullptr).ok());
}

TEST_F(KeyImportTest, AKeyAskingForTooManyIterationsIsRefusedBeforeAnyRuns) {
  // One more than kMaxKeyIterations. The password is the right one, so the limit is the only
  // reason left to refuse the key.
  Run("pkcs8 -topk8 -in " + P("ec.key") + " -v2 aes-128-cbc -iter 1000001 -passout pass:pw -out " + P("slow.key"));
  auto opened = validateAndDecryptKey(Read("slow.key"), "pw", nullptr);
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error().message(), HasSubstr("too many iterations: 1000001"));
}

TEST_F(KeyImportTest, DataWithoutACertificate) {
  auto none = parsePEMOrDERCertificateAndKey(Read("ec.key"), "", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "unexpected end of data");
  // Neither input holds a PEM block, so both calls take the DER branch and fail there.
  EXPECT_FALSE(parsePEMOrDERCertificateAndKey("", "", nullptr).ok());
  EXPECT_FALSE(validateAndDecryptKey("garbage", "", nullptr).ok());
}

}  // namespace
}  // namespace kestova::server

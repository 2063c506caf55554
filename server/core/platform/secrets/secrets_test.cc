#include "server/core/platform/secrets/secrets.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/format.h"
#include "logging/logger.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kMaterial[] = "kestova-test-installation-key-material";
constexpr char kPem[] = "-----BEGIN PRIVATE KEY-----\nMC4CAQ==\n-----END PRIVATE KEY-----\n";

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetInstallationKeyMaterial(kMaterial); }
  void TearDown() override { SetInstallationKeyMaterial(kMaterial); }
};

std::string Sealed(std::string_view plaintext) {
  auto s = encryptSecret(plaintext);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : std::string();
}

TEST_F(SecretsTest, KeyIsTheDigestOfTheMaterial) {
  SetInstallationKeyMaterial("abc");
  EncryptionKey key = deriveEncryptionKey();
  std::string hex;
  for (std::uint8_t b : key) hex += lib::Sprintf("%02x", b);
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A value sealed by an independent AES-GCM implementation (nonce 00..0b,
// key SHA-256 of the material, no additional data) opens: the stored layout
// is nonce, ciphertext, tag.
TEST_F(SecretsTest, OpensKnownSealedValue) {
  const std::string known =
      "AAECAwQFBgcICQoLv1FevzY4Nr9NqBjRgzYfBoZzsX9F31DaAj36GETDdV92djNPj+IthQDaM74LAk5DhxJH3ijwc9/"
      "f287SpEtY2fI68Ck+okzYnYCOB3VHAg==";
  auto opened = decryptSecret(known);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, kPem);
}

TEST_F(SecretsTest, SealingTwiceGivesDifferentTextsThatBothOpen) {
  const std::string a = Sealed(kPem);
  const std::string b = Sealed(kPem);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("\r\n "), std::string::npos);
  for (const std::string& s : {a, b}) {
    auto raw = lib::Base64Decode(s);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->size(), 28 + std::string(kPem).size());
    auto opened = decryptSecret(s);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, kPem);
  }
  // Binary plaintext survives as well.
  const std::string binary("\0\x01\xff\x80 secret", 10);
  auto opened = decryptSecret(Sealed(binary));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, binary);
}

TEST_F(SecretsTest, EmptyStandsForAbsent) {
  EXPECT_EQ(Sealed(""), "");
  EXPECT_EQ(encodeSecret("", nullptr), "");
  for (const char* text : {"", " ", " \t\r\n  "}) {
    auto opened = decryptSecret(text);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, "");
  }
}

TEST_F(SecretsTest, WrappedOrIndentedTextOpens) {
  const std::string s = Sealed(kPem);
  std::string wrapped = "\n    ";
  for (std::size_t i = 0; i < s.size(); i += 16) wrapped += s.substr(i, 16) + "\r\n\t  ";
  auto opened = decryptSecret(wrapped);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, kPem);
}

TEST_F(SecretsTest, ShortAndDamagedTexts) {
  struct Case {
    std::size_t decoded_size;
    const char* want_prefix;
  };
  const Case cases[] = {
      {1, "ciphertext too short"},  {11, "ciphertext too short"}, {12, "failed to decrypt: "},
      {20, "failed to decrypt: "},  {27, "failed to decrypt: "},  {28, "failed to decrypt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoded_size);
    auto opened = decryptSecret(lib::Base64Encode(std::string(c.decoded_size, 'x')));
    ASSERT_FALSE(opened.ok());
    EXPECT_THAT(opened.error().message(), StartsWith(c.want_prefix));
    if (c.decoded_size >= 12) {
      ASSERT_NE(opened.error().cause(), nullptr);
      EXPECT_GT(opened.error().message().size(), std::string("failed to decrypt: ").size());
    }
  }

  // One changed byte anywhere (nonce, ciphertext, tag) fails authentication.
  const std::string s = Sealed(kPem);
  auto raw = lib::Base64Decode(s);
  ASSERT_TRUE(raw.ok());
  for (std::size_t pos : {std::size_t{0}, std::size_t{12}, raw->size() - 1}) {
    std::string changed = *raw;
    changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
    auto opened = decryptSecret(lib::Base64Encode(changed));
    ASSERT_FALSE(opened.ok()) << pos;
    EXPECT_THAT(opened.error().message(), StartsWith("failed to decrypt: ")) << pos;
  }

  // A character that breaks the encoding, and missing padding.
  std::string broken = s;
  broken[5] = '!';
  auto bad = decryptSecret(broken);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to decode base64: illegal base64 data at input byte 5");
  auto unpadded = decryptSecret(lib::Base64Encode(std::string(13, 'x'), lib::Base64Alphabet::kStandard, false));
  ASSERT_FALSE(unpadded.ok());
  EXPECT_THAT(unpadded.error().message(), StartsWith("failed to decode base64: "));
}

TEST_F(SecretsTest, AnotherKeyMaterialCannotOpen) {
  const std::string s = Sealed(kPem);
  SetInstallationKeyMaterial("another installation");
  auto opened = decryptSecret(s);
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error().message(), StartsWith("failed to decrypt: "));
  SetInstallationKeyMaterial(kMaterial);
  auto again = decryptSecret(s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, kPem);
}

TEST_F(SecretsTest, WithoutKeyMaterialNothingIsSealed) {
  auto log = testutil::CapturedLogger::New(logging::kInfo);

  const std::string s = Sealed(kPem);
  ClearInstallationKeyMaterial();
  EXPECT_FALSE(HasInstallationKeyMaterial());
  EXPECT_EQ(encodeSecret(kPem, log.logger.get()), "");
  EXPECT_THAT(log.text(),
              HasSubstr("Failed to encrypt secret: failed to create cipher: installation key material not loaded"));
  auto opened = decryptSecret(s);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "failed to create cipher: installation key material not loaded");
}

TEST_F(SecretsTest, KeyWithoutMaterialEndsTheProcess) {
  ClearInstallationKeyMaterial();
  EXPECT_DEATH((void)deriveEncryptionKey(), "before the installation key material was loaded");
}

TEST_F(SecretsTest, EncodeSecretSeals) {
  const std::string stored = encodeSecret(kPem, nullptr);
  auto opened = decryptSecret(stored);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, kPem);
}

}  // namespace
}  // namespace kestova::server

/*
 * Exercises the signing of ACME requests and the reading of ACME replies against real keys and
 * literal JSON, with no server involved. The signing tests build a JWS, take its members out with
 * Field, undo the base64url with Decode and, for ECDSA, check the signature independently with
 * OpenSSL through VerifyES. The reply tests feed broken and complete bodies to the parsers and
 * compare error texts, so rewording a message in the parsers breaks them. Each test makes its own
 * keys and shares no state with the others.
 */
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/json.h"
#include "server/certificates/acme/protocol.h"
#include "server/certificates/ca/ca.h"

namespace kestova::server::acme {
namespace {

using ::testing::HasSubstr;

// Text that does not parse and a key that is absent both give an empty string, so callers need no
// error handling of their own.
std::string Field(const std::string& jws, const char* key) {
  auto v = json::Parse(jws);
  return v.ok() && v->Find(key) ? v->Find(key)->as_string() : "";
}
// JWS members use the URL alphabet without padding. The marker returned on failure contains
// characters that no expected value here has, so a decoding error shows up as a failed match.
std::string Decode(const std::string& b64) {
  auto r = lib::Base64Decode(b64, lib::Base64Alphabet::kURL, false);
  return r.ok() ? *r : "<bad>";
}

// The signature must verify as r||s of the curve's width, as JWS wants.
bool VerifyES(const PrivateKey& key, const std::string& input, const std::string& sig, int width, const EVP_MD* md) {
  // This check must come first: the two reads below take exactly width bytes each, 64 in all for
  // P-256 and 96 for P-384.
  if (sig.size() != static_cast<std::size_t>(2 * width)) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  // ECDSA_SIG_set0 hands both numbers to es, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(es, BN_bin2bn(p, width, nullptr), BN_bin2bn(p + width, width, nullptr));
  // EVP_DigestVerify expects an ECDSA signature in DER, so r and s are re-encoded. With a null
  // pointer, i2d allocates the buffer, which is why it is freed with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, der, len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(JWSTest, ECDSASignaturesAreFixedLengthRAndS) {
  struct Case {
    const char* alg_name;
    const char* want_alg;
    int width;
    const EVP_MD* md;
  };
  // The width is the byte length of one number: 256 / 8 = 32 and 384 / 8 = 48.
  for (const Case& c : {Case{"ecdsa-p256", "ES256", 32, EVP_sha256()}, Case{"ecdsa-p384", "ES384", 48, EVP_sha384()}}) {
    auto key = generateKeyPair(c.alg_name);
    ASSERT_TRUE(key.ok());
    // Many signatures, so that short r or s values (a DER length below the
    // width) turn up too.
    for (int i = 0; i < 40; ++i) {
      auto jws = SignJWS(*key, "{\"a\":1}", {.URL = "https://ca/x", .Nonce = "n1", .KeyID = "https://ca/acct/1"});
      ASSERT_TRUE(jws.ok()) << jws.error().message();
      std::string prot = Decode(Field(*jws, "protected"));
      EXPECT_THAT(prot, HasSubstr(std::string("\"alg\":\"") + c.want_alg + "\""));
      EXPECT_THAT(prot, HasSubstr("\"kid\":\"https://ca/acct/1\""));
      EXPECT_THAT(prot, HasSubstr("\"nonce\":\"n1\""));
      // A JWS signature covers the encoded members joined by a dot, not the decoded JSON.
      std::string input = Field(*jws, "protected") + "." + Field(*jws, "payload");
      ASSERT_TRUE(VerifyES(*key, input, Decode(Field(*jws, "signature")), c.width, c.md)) << c.alg_name;
    }
  }
}

TEST(JWSTest, RSAKeysSignRS256AndPostAsGetHasAnEmptyPayload) {
  auto key = generateKeyPair("rsa-2048");
  ASSERT_TRUE(key.ok());
  auto jws = SignJWS(*key, "", {.URL = "https://ca/x", .Nonce = "n"});
  ASSERT_TRUE(jws.ok());
  EXPECT_EQ(Field(*jws, "payload"), "");
  std::string prot = Decode(Field(*jws, "protected"));
  EXPECT_THAT(prot, HasSubstr("\"alg\":\"RS256\""));
  EXPECT_THAT(prot, HasSubstr("\"jwk\":{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":"));
  // Generating an Ed25519 key succeeds; the refusal comes from the choice of JWS algorithm.
  auto ed = generateKeyPair("ed25519");
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(JWSAlgorithm(*ed).error().message(), "unsupported account key type");
}

TEST(JWSTest, ExternalAccountBindingTakesPaddedAndUnpaddedKeys) {
  auto key = generateKeyPair("ecdsa-p256");
  ASSERT_TRUE(key.ok());
  // The two calls differ only in the trailing "==" of the same key text.
  auto a = ExternalAccountBinding(*key, "kid-1", "c2VjcmV0LWtleQ", "https://ca/new-acct");
  auto b = ExternalAccountBinding(*key, "kid-1", "c2VjcmV0LWtleQ==", "https://ca/new-acct");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);  // HMAC is deterministic
  EXPECT_EQ(Decode(Field(*a, "payload")), *PublicJWK(*key));
  EXPECT_THAT(Decode(Field(*a, "protected")), HasSubstr("\"alg\":\"HS256\""));
  EXPECT_FALSE(ExternalAccountBinding(*key, "kid-1", "not base64!", "u").ok());
}

TEST(RepliesTest, ReadersNameWhatIsMissing) {
  struct Case {
    std::string body;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", "invalid answer: not an object"},
           {"{", "invalid answer"},
           {R"({"status":"pending","authorizations":[]})", "missing finalize in answer"},
           {R"({"status":1,"finalize":"f","authorizations":[]})", "status in answer is not a string"},
           {R"({"status":"pending","finalize":"f","authorizations":[1]})", "not a list of strings"},
       }) {
    auto o = ParseOrder(c.body);
    // Stops here when a body parses, since error() is read on the next line.
    ASSERT_FALSE(o.ok()) << c.body;
    EXPECT_THAT(o.error().message(), HasSubstr(c.want)) << c.body;
  }
  EXPECT_EQ(ParseDirectory(R"({"newNonce":"n","newAccount":"a"})").error().message(), "missing newOrder in answer");
  auto d = ParseDirectory(R"({"newNonce":"n","newAccount":"a","newOrder":"o","meta":{"externalAccountRequired":true}})");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->ExternalAccountRequired);
  Problem p = ParseProblem(R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"old"})");
  EXPECT_EQ(p.Type, kBadNonce);
  EXPECT_EQ(p.Detail, "old");
  EXPECT_EQ(ParseProblem("not json").Type, "");
  auto split = SplitChain("-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(split.ok());
  // The first certificate of the chain is the leaf, the rest are issuers, and each part keeps its
  // final newline.
  EXPECT_EQ(split->Leaf, "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(split->Issuers, "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(SplitChain("-----BEGIN CERTIFICATE-----\nA").ok());
}

}  // namespace
}  // namespace kestova::server::acme

/*
 * Checks the small helpers against real system state: the process's descriptor limit, PKCS #12
 * files built with OpenSSL on the spot, and dump files in a temporary data folder. The PFX tests
 * run through a chain of builders: MakeParts makes the key and certificates, MakePFX packs them
 * into bytes, two further functions rewrite an iteration count inside those bytes, and
 * decodePKCS12 reads the result. The dump-file tests depend on the process-wide data folder,
 * logger and debug mode, which their fixture sets up anew for each test.
 */
#include "server/core/lifecycle/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <set>
#include <string>

#include "lib/paths.h"
#include "x509/test_certs.h"
#include "server/core/platform/config/config.h"
#include "server/core/lifecycle/globals.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lowers the soft limit itself, so the result does not depend on the shell that started the test.
// The hard limit is left as it was, which is why the limit can be raised again without privileges.
TEST(OpenFileLimitTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // With an unlimited hard limit the helper answers with a kernel figure instead of rlim_max, and
  // with one of 256 or less there would be nothing to raise, so neither case can be compared
  // below.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 256) GTEST_SKIP() << "hard limit " << before.rlim_max;
  rlimit low = before;
  low.rlim_cur = 256;  // as a default soft limit would leave it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto got = RaiseOpenFileLimit();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // A second call finds nothing to raise.
  EXPECT_EQ(RaiseOpenFileLimit().value(), before.rlim_max);
}

// Each refused text breaks one rule: no dashes, a last group of 11 or of 13 digits, a "g" among
// the digits, an underscore as separator, and no text at all.
TEST(UUIDTest, ValidUUIDAcceptsEitherCaseOnly8_4_4_4_12) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab", true},
      {"3F2C1E0A-9B8D-4C7E-A6F5-0123456789AB", true},
      {"3f2c1e0a9b8d4c7ea6f50123456789ab", false},
      {"3f2c1e0a-9b8d-4c7e-a6f5-0123456789a", false},
      {"3f2c1e0a-9b8d-4c7e-a6f5-0123456789abc", false},
      {"3f2c1e0g-9b8d-4c7e-a6f5-0123456789ab", false},
      {"3f2c1e0a_9b8d-4c7e-a6f5-0123456789ab", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUUID(c.text), c.valid) << c.text;
}

TEST(UUIDTest, GenerateGivesDistinctVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = generateUUID();
    // Must hold before the fixed positions below are read; it also catches the "" of a failed
    // random source.
    ASSERT_EQ(id.size(), 36u);
    // Position 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
    EXPECT_EQ(id[14], '4') << id;
    // Position 19 opens the fourth group. Its two top bits are fixed to 10, which leaves 8, 9, a
    // or b as the digit.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(MatchesPattern(ValidationPattern::kLowerCaseUUID, id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The cases sit on the edges of the patterns: 40 and 41 letters for group names, 60 and 61 for
// translation keys. "line\n" makes sure that the end anchor does not accept a final newline, and
// "ok\xff" that bytes which are not valid UTF-8 are refused.
TEST(ValidationPatternTest, MatchesWholeTextsCountedInCharacters) {
  const std::string forty_letters(40, 'a');
  std::string forty_czech;
  for (int i = 0; i < 40; ++i) forty_czech += "ž";  // 80 bytes, 40 characters
  struct Case {
    ValidationPattern pattern;
    std::string text;
    bool match;
  } cases[] = {
      {ValidationPattern::kCrashReportDeviceID, "WS-0042_a", true},
      {ValidationPattern::kCrashReportDeviceID, "WS 0042", false},
      {ValidationPattern::kCrashReportDeviceID, "../x", false},
      {ValidationPattern::kCrashReportDeviceID, "", false},
      {ValidationPattern::kGroupName, "Pobočka Brno (hlavní), 2.patro", true},
      {ValidationPattern::kGroupName, "Žluťoučký kůň", true},
      {ValidationPattern::kGroupName, forty_letters, true},
      {ValidationPattern::kGroupName, forty_letters + "a", false},
      {ValidationPattern::kGroupName, forty_czech, true},
      {ValidationPattern::kGroupName, "a/b", false},
      {ValidationPattern::kGroupName, "tab\there", false},
      {ValidationPattern::kGroupName, "line\n", false},
      {ValidationPattern::kGroupName, "", false},
      {ValidationPattern::kDatasetName, "Dataset 1", true},
      {ValidationPattern::kDatasetName, "x;y", false},
      {ValidationPattern::kTranslationKey, "tab\there ž", true},
      {ValidationPattern::kTranslationKey, std::string(60, 'k'), true},
      {ValidationPattern::kTranslationKey, std::string(61, 'k'), false},
      {ValidationPattern::kTranslationKey, "a:b", false},
      {ValidationPattern::kLowerCaseUUID, "3f2c1e0a-9b8d-4c7e-a6f5-0123456789ab", true},
      {ValidationPattern::kLowerCaseUUID, "3F2C1E0A-9B8D-4C7E-A6F5-0123456789AB", false},
      {ValidationPattern::kGroupName, std::string("ok\xff", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPattern(c.pattern, c.text), c.match) << PatternText(c.pattern) << " / " << c.text;
  }
  EXPECT_EQ(PatternText(ValidationPattern::kGroupName), PatternText(ValidationPattern::kDatasetName));
  EXPECT_EQ(PatternText(ValidationPattern::kGroupName), "^[a-zA-Z0-9\\p{L} _\\-.,()]{1,40}$");
}

// The counted letter classes stay on RE2's fast path: a match that ran out
// of DFA memory would log "DFA out of memory" to standard error each time.
TEST(ValidationPatternTest, LongLetterTextsMatchWithoutFallingBack) {
  std::string sixty_czech;
  for (int i = 0; i < 60; ++i) sixty_czech += "č";
  // Declared before the capture, whose file lies in this folder: locals are destroyed in reverse
  // order, so the capture ends first.
  testutil::TempDir dir;
  testutil::StderrCapture err(dir.Path("stderr"));
  EXPECT_TRUE(MatchesPattern(ValidationPattern::kTranslationKey, sixty_czech));
  EXPECT_FALSE(MatchesPattern(ValidationPattern::kTranslationKey, sixty_czech + "č"));
  // substr counts bytes: 80 of them are 40 two-byte letters, exactly the limit for group names.
  EXPECT_TRUE(MatchesPattern(ValidationPattern::kGroupName, sixty_czech.substr(0, 80)));
  EXPECT_EQ(err.Take(), "");
}

// PKCS #12 ----------------------------------------------------------------------------

struct PFXParts {
  PrivateKey key;
  X509Certificate leaf;
  X509Certificate ca;
};

// The leaf belongs to p.key, the key that goes into the PFX. The CA certificate did not issue the
// leaf and is only there as an extra chain entry that the decoder has to drop; its own key is
// discarded at once.
PFXParts MakeParts() {
  PFXParts p;
  p.key = testcerts::NewKey(testcerts::KeyType::kEC);
  testcerts::CertOptions leaf;
  leaf.common_name = "leaf.example";
  p.leaf = testcerts::SelfSigned(p.key, leaf);
  testcerts::CertOptions ca;
  ca.common_name = "Example CA";
  ca.basic_constraints = "critical,CA:TRUE";
  p.ca = testcerts::SelfSigned(testcerts::NewKey(testcerts::KeyType::kEC), ca);
  return p;
}

// Takes ownership of p12 and frees it, so the caller must not touch it afterwards. Given a null
// der, i2d_PKCS12 allocates the buffer itself, which is why it is released with OPENSSL_free.
std::string Encode(PKCS12* p12) {
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  PKCS12_free(p12);
  return out;
}

// A PFX with the key, the leaf and a CA certificate in the chain, made with
// the current default algorithms, or with the certificate bag under 40-bit
// RC2 as older tools wrote it (made in a library context of its own, so the
// decoder under test does not see the legacy provider loaded here).
std::string MakePFX(const PFXParts& p, const char* password, bool legacy) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The push takes no reference of its own: the stack only borrows the certificate, so it is
  // released below with sk_X509_free, which leaves the elements alone, and not with
  // sk_X509_pop_free.
  sk_X509_push(chain, p.ca.get());
  PKCS12* p12 = nullptr;
  if (!legacy) {
    // The zeros leave the algorithms, the iteration counts and the key usage to OpenSSL's
    // defaults.
    p12 = PKCS12_create(password, "test", p.key.get(), p.leaf.get(), chain, 0, 0, 0, 0, 0);
  } else {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* def = OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER* leg = OSSL_PROVIDER_load(ctx, "legacy");
    // RC2 comes from the legacy provider and the other algorithms from the default one, so both
    // are needed. When either fails to load, p12 stays null and the result is "", which the RC2
    // test takes as a reason to skip.
    if (def != nullptr && leg != nullptr) {
      p12 = PKCS12_create_ex(password, "test", p.key.get(), p.leaf.get(), chain,
                             NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, 0, 0, 0,
                             ctx, nullptr);
    }
    // Encodes and frees p12 while its library context still exists; the providers and the context
    // go afterwards.
    std::string out = p12 != nullptr ? Encode(p12) : std::string();
    if (leg != nullptr) OSSL_PROVIDER_unload(leg);
    if (def != nullptr) OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(ctx);
    sk_X509_free(chain);
    return out;
  }
  sk_X509_free(chain);
  return p12 != nullptr ? Encode(p12) : std::string();
}

// Gives "" when the subject has no common name, because the buffer starts zeroed; names over 255
// bytes are cut.
std::string CommonName(const X509Certificate& cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(DecodePKCS12Test, GivesTheKeyAndTheLeafWithoutTheChain) {
  const PFXParts parts = MakeParts();
  const std::string pfx = MakePFX(parts, "geheim", /*legacy=*/false);
  ASSERT_FALSE(pfx.empty());
  auto decoded = decodePKCS12(pfx, "geheim");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(CommonName(decoded->certificate), "leaf.example");
  // The first check ties the returned key to the returned certificate, the second to the key that
  // was packed.
  EXPECT_EQ(X509_check_private_key(decoded->certificate.get(), decoded->key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(decoded->key.get(), parts.key.get()), 1);
}

TEST(DecodePKCS12Test, OpensFilesOfOlderToolsWithRC2) {
  const PFXParts parts = MakeParts();
  const std::string pfx = MakePFX(parts, "geheim", /*legacy=*/true);
  if (pfx.empty()) GTEST_SKIP() << "the OpenSSL legacy provider is not installed";
  auto decoded = decodePKCS12(pfx, "geheim");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(CommonName(decoded->certificate), "leaf.example");
}

TEST(DecodePKCS12Test, WrongPasswordAndGarbageFailWithTheContext) {
  const std::string pfx = MakePFX(MakeParts(), "geheim", /*legacy=*/false);
  // An intact file with the wrong password, bytes that are no PKCS #12 structure, and empty input
  // fail at different points, yet all must carry the same prefix followed by a cause.
  for (const auto& [data, password] : {std::pair<std::string, std::string>{pfx, "wrong"},
                                       {std::string("not a pfx file"), "geheim"},
                                       {std::string(), ""}}) {
    auto decoded = decodePKCS12(data, password);
    ASSERT_FALSE(decoded.ok());
    EXPECT_THAT(decoded.error().message(), StartsWith("failed to decode PKCS12/PFX: "));
    EXPECT_GT(decoded.error().message().size(), std::string("failed to decode PKCS12/PFX: ").size());
  }
}

// A PFX whose MAC, or whose encrypted certificates, ask for 2^31 - 1
// password iterations: minutes of hashing, refused before any of it runs.
// (The MAC no longer matches once the count changes; the count is checked first.)
std::string WithMACIterations(const std::string& pfx, long iter) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pfx.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
  const ASN1_INTEGER* mac_iter = nullptr;
  // The returned pointer refers to the integer inside p12, so setting it changes the structure
  // that Encode writes out. This needs a MAC with an explicit count, since a count of 1 is left
  // out of the encoding.
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, p12);
  ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(mac_iter), iter);
  return Encode(p12);
}

// Works only on files whose certificates are encrypted with PBES2 and PBKDF2, as the default
// algorithms of MakePFX give; the callers therefore pass no legacy file.
std::string WithCertificateIterations(const std::string& pfx, long iter) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pfx.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    // Only the certificates lie in an encrypted part. The key sits in a plain data part, encrypted
    // within its own bag, so its count stays unchanged.
    if (OBJ_obj2nid(p7->type) != NID_pkcs7_encrypted) continue;
    X509_ALGOR* alg = p7->d.encrypted->enc_data->algorithm;
    // The count lies two encoded layers deep: the algorithm's parameter holds the PBES2
    // parameters, whose key function in turn holds the PBKDF2 parameters. Both are unpacked into
    // copies.
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    auto* kdf = static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    ASN1_INTEGER_set(kdf->iter, iter);
    // Packed from the inside out, because the outer encoding includes the bytes of the inner one.
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter);
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
  }
  // The unpacked parts are a copy, so without this step Encode would write the old count.
  PKCS12_pack_authsafes(p12, safes);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return Encode(p12);
}

TEST(DecodePKCS12Test, RefusesFilesAskingForTooManyIterations) {
  const std::string pfx = MakePFX(MakeParts(), "geheim", /*legacy=*/false);
  ASSERT_FALSE(pfx.empty());
  // Comparing the whole message shows that the count was the reason for refusal, and not the MAC,
  // which no longer matches in either file.
  for (const std::string& data : {WithMACIterations(pfx, 2147483647), WithCertificateIterations(pfx, 2147483647)}) {
    auto decoded = decodePKCS12(data, "geheim");
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), "failed to decode PKCS12/PFX: too many iterations: 2147483647");
  }
  // The counts that tools write still open.
  auto decoded = decodePKCS12(WithCertificateIterations(pfx, 2048), "geheim");
  // The MAC covers the repacked bytes and is not made anew. It still matches because 2048 is the
  // count OpenSSL's defaults had already written, so unpacking and packing give the same bytes;
  // another count, however small, would fail here.
  EXPECT_TRUE(decoded.ok()) << decoded.error().message();
}

// Debug dump files ----------------------------------------------------------------------

class DebugFilesTest : public ::testing::Test {
 protected:
  // Data folder and logger are process-wide, so they are pointed at this test's own folder and
  // writer. out_ keeps the writer reachable after the logger has been handed over.
  void SetUp() override {
    SetDataDir(dir_.path());
    auto captured = testutil::CapturedLogger::New();
    out_ = captured.out;
    SetAppLogger(std::shared_ptr<logging::Logger>(std::move(captured.logger)));
  }
  // Without this, debug mode would carry over into the next test; the first check of
  // WrittenOnlyInDebugModeWithMode0644 relies on it being off.
  void TearDown() override { SetDebugMode(false); }

  std::string log() const { return out_->text(); }

  testutil::TempDir dir_;
  std::shared_ptr<testutil::CaptureWriter> out_;
};

TEST_F(DebugFilesTest, WrittenOnlyInDebugModeWithMode0644) {
  writeDebugFile("debug-mrz.json", "outside");
  EXPECT_EQ(testutil::FileMode(dir_.Path("debug-mrz.json")), -1);

  SetDebugMode(true);
  json::Value v;
  v.Set("lines", json::Value::Array{});
  writeDebugJSON("debug-mrz.json", v);
  EXPECT_EQ(testutil::FileMode(dir_.Path("debug-mrz.json")), 0644);
  // Pins the exact bytes: two spaces of indentation, an empty array on one line and no newline at
  // the end.
  EXPECT_EQ(testutil::ReadFile(dir_.Path("debug-mrz.json")), "{\n  \"lines\": []\n}");
  EXPECT_THAT(log(), HasSubstr("Debug: Data saved to " + dir_.Path("debug-mrz.json")));

  // The new text has 8 bytes against the 17 of the JSON before it, so a write that did not
  // truncate would leave a visible tail.
  writeDebugFile("debug-mrz.json", "replaced");
  EXPECT_EQ(testutil::ReadFile(dir_.Path("debug-mrz.json")), "replaced");
}

TEST_F(DebugFilesTest, RefusesNamesThatLeaveTheDataFolder) {
  SetDebugMode(true);
  writeDebugFile("../escaped.json", "x");
  // Looks in the parent of the data folder, where the name would lead if it were simply joined.
  EXPECT_EQ(testutil::FileMode(lib::JoinPath({dir_.path(), "..", "escaped.json"})), -1);
  EXPECT_THAT(log(), HasSubstr("Failed to write debug file ../escaped.json: "));
}

TEST_F(DebugFilesTest, CleanupRemovesTheSixDumpsOutsideDebugModeOnly) {
  for (std::string_view name : kDebugFiles) testutil::WriteFile(dir_.Path(std::string(name)), "x");
  // A neighbour that is not in kDebugFiles; it has to survive the cleanup.
  testutil::WriteFile(dir_.Path("config.json"), "{}");

  SetDebugMode(true);
  cleanupDebugFiles();
  for (std::string_view name : kDebugFiles) EXPECT_NE(testutil::FileMode(dir_.Path(std::string(name))), -1);

  SetDebugMode(false);
  cleanupDebugFiles();
  for (std::string_view name : kDebugFiles) EXPECT_EQ(testutil::FileMode(dir_.Path(std::string(name))), -1);
  EXPECT_NE(testutil::FileMode(dir_.Path("config.json")), -1);
  // This name is the last in kDebugFiles, so the removal is logged down to the end of the list.
  EXPECT_THAT(log(), HasSubstr("Removed debug file: debug-smartid.json"));
}

}  // namespace
}  // namespace kestova::server

// The support login id, the derived password (checked against Python's
// hashlib), the id's lifecycle, the generate route and the support secret.
#include "server/core/admin/supportlogin/supportlogin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "lib/context.h"
#include "lib/format.h"
#include "lib/json.h"
#include "server/core/http/router/router_test_util.h"
#include "server/core/platform/secrets/installation_settings.h"
#include "server/core/admin/supportlogin/secret.h"
#include "server/core/admin/supportlogin/supportlogin_test_util.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// In the tests' fixed zone (set by their main, so not at static initialisation).
lib::Time Now0() { return lib::Time::DateLocal(2025, 3, 14, 9, 26, 53, 589793238); }

// A repeatable secret whose 32 bytes all differ, so that a swapped or dropped byte would show. The
// sum wraps at 256: seed 200 gives 200, 207, ... 249, then 0 at index 8.
SupportSecret SecretOf(std::uint8_t seed) {
  SupportSecret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return s;
}

// A random source with a known outcome: it repeats the four bytes for as long as the caller asks,
// so an id can be predicted.
RandomSource Bytes(std::array<std::uint8_t, 4> b) {
  return [b](std::uint8_t* out, std::size_t n) -> lib::Status {
    for (std::size_t i = 0; i < n; ++i) out[i] = b[i % 4];
    return {};
  };
}

// The rows cover both sides of the modulus and the byte order. Read least significant byte first,
// the last row would be 1094848256 and print as 094-848-256.
TEST(SupportLoginIDTest, FourRandomBytesModuloOneBillion) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    const char* id;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, "000-000-000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "294-967-295"},
      {{0x3B, 0x9A, 0xC9, 0xFF}, "999-999-999"},  // 999,999,999
      {{0x3B, 0x9A, 0xCA, 0x00}, "000-000-000"},  // 1,000,000,000
      {{0x00, 0x0F, 0x42, 0x41}, "001-000-001"},  // big-endian order
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSupportLoginID(c.bytes), c.id);
    auto id = generateSupportLoginID(Bytes(c.bytes));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, c.id);
  }
  // The source's error has to come through unchanged, with no id made from the untouched buffer.
  auto failed = generateSupportLoginID([](std::uint8_t*, std::size_t) -> lib::Status { return lib::Error("no entropy"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(SupportPasswordTest, EncodingAndDerivationMatchAnIndependentComputation) {
  EXPECT_EQ(encodeSupportPassword(std::string(8, '\0')), "111111111111");
  EXPECT_EQ(encodeSupportPassword(""), "111111111111");  // padded to eight zero bytes
  // Padding goes after the given bytes, so the 1 stays the most significant byte and v starts at
  // 2^56, not at 1.
  EXPECT_EQ(encodeSupportPassword(std::string("\x01", 1)), encodeSupportPassword(std::string("\x01\0\0\0\0\0\0\0", 8)));

  // The ids with leading zeros show that the text is hashed as it stands, dashes included, and not
  // the number behind it.
  for (const auto& [id, seed] : {std::pair<std::string, int>{"042-917-305", 1}, {"294-967-295", 200},
                                 {"000-000-000", 77}}) {
    const SupportSecret secret = SecretOf(static_cast<std::uint8_t>(seed));
    auto ours = DeriveSupportPassword(id, secret);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours->size(), 12u);
    // The helper returns "" when python3 cannot be run, so on such a machine this fails instead of
    // passing unnoticed.
    EXPECT_EQ(*ours, testing_util::PythonSupportPassword(id, secret)) << id;
  }
  // The secret matters.
  EXPECT_NE(*DeriveSupportPassword("042-917-305", SecretOf(1)), *DeriveSupportPassword("042-917-305", SecretOf(2)));
}

// Runs SupportLogin on a fake clock with a captured log. The object and Password() use the same
// secret_, so a test can compute the password that the object expects for an id.
class SupportLoginTest : public ::testing::Test {
 protected:
  std::unique_ptr<SupportLogin> Make(lib::Duration validity = std::chrono::hours(1), RandomSource random = {}) {
    SupportLoginOptions o;
    // The options hold plain pointers to the fixture's clock and logger; the fixture outlives the
    // objects that a test body creates.
    o.clock = &clock_;
    o.logger = log_.logger.get();
    o.validity = [validity] { return validity; };
    // Left empty by default, which makes the constructor fall back to SystemRandom(), so ids then
    // differ from run to run.
    o.random = std::move(random);
    return std::make_unique<SupportLogin>(secret_, std::move(o));
  }
  std::string Password(const std::string& id) { return *DeriveSupportPassword(id, secret_); }

  lib::FakeClock clock_{Now0()};
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  SupportSecret secret_ = SecretOf(9);
};

TEST_F(SupportLoginTest, OnlyTheCurrentUnexpiredIdLogsIn) {
  auto support = Make();
  EXPECT_FALSE(support->verifySupportLoginByDerivedPassword("111111111111"));  // no id yet

  auto first = support->Issue();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->ExpiresAt, Now0().Add(std::chrono::hours(1)));
  const std::string pw = Password(first->ID);
  EXPECT_EQ(support->verifySupportLoginByDerivedPassword(pw), first->ID);
  EXPECT_EQ(support->verifySupportLoginByDerivedPassword(pw), first->ID);  // not used up
  // Swaps the case of each letter: passwords are compared exactly, and no case folding helps a
  // mistyped one.
  std::string other_case = pw;
  for (char& c : other_case) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  EXPECT_FALSE(support->verifySupportLoginByDerivedPassword(other_case));
  EXPECT_FALSE(support->verifySupportLoginByDerivedPassword(pw + "x"));

  clock_.Advance(std::chrono::minutes(10));
  auto second = support->Issue();
  ASSERT_TRUE(second.ok());
  EXPECT_THAT(log_.text(), HasSubstr(lib::Sprintf("Previous Support Login ID invalidated: %s (was valid until: %s)",
                                                   first->ID, lib::FormatRFC3339(first->ExpiresAt))));
  // Both ids are really random. Should the two draws coincide, the old password would rightly
  // still work, so the check is made only when they differ.
  if (second->ID != first->ID) {
    EXPECT_FALSE(support->verifySupportLoginByDerivedPassword(pw));
  }
  EXPECT_EQ(support->verifySupportLoginByDerivedPassword(Password(second->ID)), second->ID);

  // Expired: refused at once, dropped by the next clean-up.
  clock_.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  // The second id was issued 10 minutes in and expires at 1 h 10 min; the clock now stands one
  // second later. At exactly the expiry time it would still be accepted.
  EXPECT_FALSE(support->verifySupportLoginByDerivedPassword(Password(second->ID)));
  // Current() does not look at the expiry, so the entry stays visible until the clean-up drops it.
  ASSERT_TRUE(support->Current().has_value());
  support->cleanupExpiredSupportLogins();
  EXPECT_FALSE(support->Current().has_value());
  EXPECT_THAT(log_.text(), HasSubstr(lib::Sprintf("Support Login ID expired: %s (created: %s)", second->ID,
                                                   lib::FormatRFC3339(second->CreatedAt))));
}

TEST_F(SupportLoginTest, AFailingRandomSourceKeepsTheCurrentId) {
  bool fail = false;
  // Takes the flag by reference, so that setting it later makes the source of the existing object
  // fail. Until then the id is 0x11111111 = 286331153, that is 286-331-153.
  auto support = Make(std::chrono::hours(1), [&fail](std::uint8_t* out, std::size_t n) -> lib::Status {
    if (fail) return lib::Error("random source failed");
    for (std::size_t i = 0; i < n; ++i) out[i] = 0x11;
    return {};
  });
  auto first = support->Issue();
  ASSERT_TRUE(first.ok());
  fail = true;
  EXPECT_FALSE(support->Issue().ok());
  // Issue returns before it touches current_, so the first id must still log in.
  EXPECT_EQ(support->verifySupportLoginByDerivedPassword(Password(first->ID)), first->ID);
}

TEST_F(SupportLoginTest, TheCleanUpLoopRunsOnItsPeriodUntilItsContextEnds) {
  auto support = Make();
  ASSERT_TRUE(support->Issue().ok());
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  std::vector<std::thread> threads;
  // Runs each task on a real thread and keeps it for joining; the number of threads then tells how
  // often the loop was started.
  auto go = [&threads](std::function<void()> task) { threads.emplace_back(std::move(task)); };
  support->initSupportLoginSystem(std::chrono::minutes(5), ctx, go);
  support->initSupportLoginSystem(std::chrono::minutes(5), ctx, go);  // started once
  ASSERT_EQ(threads.size(), 1u);
  // The loop computes its first deadline from the clock. Were the clock advanced before the loop
  // sleeps, that deadline could lie after the new time and nothing would wake it.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One period more than the hour of validity: a pass at exactly 60 minutes would keep the entry,
  // because the expiry test is strict.
  clock_.Advance(std::chrono::minutes(65));
  // The clean-up happens on the other thread, so its effect is polled for and not expected at
  // once.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !support->Current().has_value(); })) << "the expired entry stays";
  // Comes before the joins, which would otherwise wait forever for a loop asleep on a clock that
  // no longer moves. The joins in turn must finish before support is destroyed, since the loop
  // uses it.
  cancel();
  for (auto& t : threads) t.join();
}

TEST_F(SupportLoginTest, TheGenerateRouteRepliesWithTheEntry) {
  // Fixed bytes and the fake clock make the whole reply predictable: 4294967295 modulo 10^9 gives
  // the id, and 09:26:53 plus 4 hours gives 13:26:53.
  auto support = std::shared_ptr<SupportLogin>(Make(std::chrono::hours(4), Bytes({0xFF, 0xFF, 0xFF, 0xFF})));
  testing::FileLogs logs;
  HTTPRouter router(logs.env());
  ASSERT_TRUE(router.Handle("POST", "/api/support/generate-login-id", {apiSupportLoginGeneratePOST(support)}).ok());
  const testing::Reply r = testing::Serve(router, "POST", "/api/support/generate-login-id");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","data":{"createdAt":"2025-03-14T09:26:53+01:00",)"
                    R"("expiresAt":"2025-03-14T13:26:53+01:00","supportLoginId":"294-967-295","validityHours":4}})");
  EXPECT_THAT(log_.text(), HasSubstr("Generated Support Login ID: 294-967-295 (expires: 2025-03-14T13:26:53+01:00)"));

  auto failing = std::shared_ptr<SupportLogin>(
      Make(std::chrono::hours(1), [](std::uint8_t*, std::size_t) -> lib::Status { return lib::Error("no entropy"); }));
  HTTPRouter broken(logs.env());
  ASSERT_TRUE(broken.Handle("POST", "/api/support/generate-login-id", {apiSupportLoginGeneratePOST(failing)}).ok());
  const testing::Reply f = testing::Serve(broken, "POST", "/api/support/generate-login-id");
  EXPECT_EQ(f.status, 500);
  // The client gets only a general message; the cause, "no entropy", is looked for in the
  // application log below.
  EXPECT_EQ(f.body, R"({"status":"error","error":"Internal server error"})");
  EXPECT_THAT(logs.appText(), HasSubstr("Failed to generate Support Login ID: no entropy"));
}

// Works on a real installation.json in a temporary directory. Each Load() reads the same directory
// again, which stands for a restart of the server.
class SupportSecretTest : public ::testing::Test {
 protected:
  InstallationSettings Load() {
    auto s = InstallationSettings::LoadOrCreate(dir_.path(), false);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  // Reads the file itself and not the settings object, so the tests see what was really saved.
  std::string File() const { return testutil::ReadFile(dir_.Path("installation.json")); }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
};

TEST_F(SupportSecretTest, TheEnvironmentsSecretIsUsedAndNeverWrittenBack) {
  InstallationSettings settings = Load();
  // Taken after Load(), so that whatever loading does to the file is not mistaken for a write by
  // ProvisionSupportSecret.
  const std::string before = File();
  const SupportSecret want = SecretOf(42);
  std::string upper = testing_util::SecretHex(want);
  // Upper-case digits must give the same bytes as the lower-case ones that ToHex writes.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = ProvisionSupportSecret(settings, upper, log_.logger.get());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->value, want);
  EXPECT_TRUE(got->fromEnvironment);
  EXPECT_EQ(File(), before);
  EXPECT_THAT(log_.text(), Not(HasSubstr("unavailable")));
}

TEST_F(SupportSecretTest, AnyOtherEnvironmentValueIsAStartUpError) {
  InstallationSettings settings = Load();
  const std::string good = testing_util::SecretHex(SecretOf(3));
  // In order: set but empty, 63 digits, 65 digits, then 64 characters that start with a non-digit
  // or with a space, and 32 digits. The two of the right length get past the size test and are
  // refused by HexDigit.
  for (const std::string& bad : {std::string(), good.substr(1), good + "0", "g" + good.substr(1), " " + good.substr(1),
                                 good.substr(0, 32)}) {
    auto got = ProvisionSupportSecret(settings, bad, log_.logger.get());
    ASSERT_FALSE(got.ok()) << bad;
    // Comparing the whole message also proves that the refused value is not quoted in it.
    EXPECT_EQ(got.error().message(), "KESTOVA_SUPPORT_SECRET must be exactly 64 hexadecimal digits");
  }
  // A refused value must not lead to a secret of the installation's own being made instead.
  EXPECT_THAT(File(), Not(HasSubstr("supportSecret")));
}

TEST_F(SupportSecretTest, WithoutTheEnvironmentTheInstallationKeepsOneOfItsOwn) {
  InstallationSettings settings = Load();
  auto first = ProvisionSupportSecret(settings, std::nullopt, log_.logger.get());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->fromEnvironment);
  EXPECT_NE(first->value, SupportSecret{});
  EXPECT_THAT(log_.text(), HasSubstr("Support login is unavailable until a support secret is provisioned "
                                     "(KESTOVA_SUPPORT_SECRET)"));
  // The warning may name the variable but must not reveal the secret just made.
  EXPECT_THAT(log_.text(), Not(HasSubstr(testing_util::SecretHex(first->value))));
  EXPECT_EQ(testutil::FileMode(dir_.Path("installation.json")), 0600);

  // Made once: a later start reads it back.
  InstallationSettings again = Load();
  auto second = ProvisionSupportSecret(again, std::nullopt, log_.logger.get());
  ASSERT_TRUE(second.ok());
  // Equality shows that the first call saved its secret: a second random draw would differ.
  EXPECT_EQ(second->value, first->value);

  // A damaged stored value is refused rather than replaced.
  auto doc = json::Parse(File());
  ASSERT_TRUE(doc.ok());
  // Four digits are valid hexadecimal but fail the length test. Only this setting is changed, and
  // the rest of the document is written back as parsed.
  doc->Set("supportSecret", json::Value("0123"));
  testutil::WriteFile(dir_.Path("installation.json"), *json::Serialize(*doc));
  InstallationSettings damaged = Load();
  auto refused = ProvisionSupportSecret(damaged, std::nullopt, log_.logger.get());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "installation setting supportSecret is not 64 hexadecimal digits");
}

}  // namespace
}  // namespace kestova::server

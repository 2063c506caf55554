// The package before any SetLogger: calls work, nationalities stay as they
// came, and nothing is written anywhere.
#include "server/identity/edoklady/server_transaction.h"
#include "server/identity/edoklady/testing/fixture.h"

namespace kestova::server::edoklady {
namespace {

// Does not use the EDokladyTest fixture. The logger and the converter are process-wide and the
// converter cannot be unbuilt, so this test needs a process in which nothing has called SetLogger.
class NoLoggerTest : public ::testing::Test {};

TEST_F(NoLoggerTest, ThePackageWorksAndLogsNothing) {
  testutil::TempDir dir;
  const testing::Issued ca = testing::Issue("eDoklady Test CA", testing::Role::kCA, nullptr);
  const testing::Issued srv = testing::Issue("127.0.0.1", testing::Role::kServer, &ca);
  const auto signer = testing::SignerOf(testing::Issue("counter-client", testing::Role::kClient, &ca), ca);
  testing::FakeEDoklady api({.CertPEM = srv.certPEM, .KeyPEM = srv.keyPEM, .ClientCAPEM = ca.certPEM});
  api.AddCounter("KST-PC042");
  // The client takes its proxy from the environment; this keeps loopback traffic direct.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  SetSettings({.Endpoint = api.Endpoint(), .RootsPEM = ca.certPEM});

  // Starts after the set-up, so that only output from the calls below counts.
  testutil::StderrCapture err(dir.Path("stderr"));
  TVirtualService counter;
  counter.Name = "KST-PC042";
  const lib::Status st = counter.Get(lib::Background(), signer.signer);
  // One byte over the limit of 40, to take a failing path without a logger as well.
  auto made = CreateVirtualService(lib::Background(), std::string(41, 'x'), signer.signer);
  const std::string nationality = normalizeNationality("Česká republika");
  const std::string written = err.Take();

  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(counter.ID, "vs-0001");
  EXPECT_FALSE(made.ok());
  EXPECT_EQ(nationality, "Česká republika");  // no converter yet
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace kestova::server::edoklady

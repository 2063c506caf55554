// The transaction processor as the program wires it: the address step runs
// in post-processing, and until the providers exist each one the group
// switches on fails to build and the step stores the not-found result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/time.h"
#include "server/core/lifecycle/server.h"
#include "server/core/lifecycle/subsystems.h"
#include "server/core/platform/config/config.h"
#include "server/program/wire_devicelink.h"
#include "server/transactions/log_lines_test_util.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;

TEST(WiredTransactions, AddressStepWithoutProviders) {
  testutil::TempDir dir;
  tConfig cfg;
  cfg.FillNumericDefaults();
  cfg.timeouts.databaseOpenSeconds = 1;
  tConfigGroup g;
  g.uuid = "6f1c2b7e-0000-4000-8000-000000000003";
  g.addressValidation.enabled = g.addressValidation.nominatim = true;
  cfg.groups.push_back(g);
  Subsystems wired;
  WireDeviceLink(wired);
  auto only = std::make_shared<Subsystems>();
  only->transactions = wired.transactions;
  lib::FakeClock clock(lib::Time::DateLocal(2026, 3, 14, 10, 20, 30));
  auto srv = NewServer(dir.path(), cfg, nullptr, only, ServerOptions{false, &clock});
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  ASSERT_TRUE((*srv)->Processor);

  auto tx = std::make_shared<document::Transaction>();
  tx->Document = document::NewDocument("ID", "123456789");
  tx->Document.PersonalData.Address.Street = "Dlouhá";
  tx->Document.PersonalData.Address.City = "Praha";
  tx->TransactionInfo.ID = "t1";
  tx->TransactionInfo.Status = "PROCESSING";
  tx->TransactionInfo.DataSourceType = "MRZ";
  tx->TransactionInfo.GroupUUID = g.uuid;
  (*srv)->Transactions->Set("t1", tx);
  (*srv)->Processor->performPostProcessing(tx, cfg.groups[0]);

  document::Transaction t = (*srv)->Transactions->Snapshot(tx);
  EXPECT_THAT(testing_util::LogTexts(t.TransactionInfo.Log, "ADDRESS_VALIDATION"),
              ElementsAre("Starting address validation",
                          "NOMINATIM: initialization failed: NOMINATIM is not available yet",
                          "Completed: address not found | Duration: 0ms"));
  ASSERT_TRUE(t.Document.ValidationResults && t.Document.ValidationResults->AddressValidation);
  EXPECT_EQ(t.Document.ValidationResults->AddressValidation->ValidationResult.ServiceName, "NONE");
  EXPECT_EQ(t.Document.ValidationResults->TrustScore.Score, 80);
}

}  // namespace
}  // namespace kestova::server

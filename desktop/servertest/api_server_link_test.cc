// The loopback API's REST start against the real device link: the request
// names the MRZ source with a dataset that is no id, and the server starts a
// transaction on that source's default dataset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/api_server.h"
#include "desktop/grpc.h"
#include "desktop/testing/fixture.h"
#include "lib/format.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/process.h"
#include "testutil/wait.h"

namespace kestova::desktop {
namespace {

using kestova::testing::DeviceLinkHarness;

// Posts one transaction start with curl to the loopback API server, which passes it through this
// process's link to the harness's device link. The result is then read from
// app_.startedTransaction, which the link fills in. The link's stream has to be open before the
// post, because the server's start comes back on it.
constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kDataset = "0b7d6a1c-0000-4000-8000-0000000000aa";
constexpr const char* kSpecimen = "0b7d6a1c-0000-4000-8000-0000000000ab";

std::string Config() {
  // The default dataset stands second in the list on purpose: a server that took the first enabled
  // one would answer with kSpecimen, and the check of DatasetUUID would fail.
  return lib::Sprintf(R"({"groups": [{"uuid": "%s", "name": "Default", "dataSourceEnabled": ["MRZ"],
    "datasourceMrz": {"desko": true, "defaultDataSet": "%s",
      "datasets": [{"uuid": "%s", "name": "Specimen", "enabled": true},
                   {"uuid": "%s", "name": "MRZ", "enabled": true}]}}]})",
                      kGroup, kDataset, kSpecimen, kDataset);
}

class APIServerLinkTest : public testing::DesktopFixture {};

TEST_F(APIServerLinkTest, ARestStartUsesTheSourcesDefaultDataset) {
  DeviceLinkHarness h({.configJSON = Config()});
  SetIDs("DESK-1", "DESK-1");
  app_.config.Replace(WithServer(lib::Sprintf("http://127.0.0.1:%d", h.port())));
  Link& link = NewLink();
  ASSERT_TRUE(link.grpcInit().ok()) << log_.text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.streamOpen(); })) << log_.text();

  APIServer api(app_, APIServerDeps::ForApp(app_));
  clientconfig::JSONAPIServerConfig cfg;
  cfg.Enabled = true;
  cfg.Port = testing::FreePort();
  api.apiServerHandler(cfg);
  ASSERT_TRUE(api.running()) << log_.text();

  // "x" is neither a uuid nor a name in Config(), so it cannot select a dataset by accident.
  // --noproxy keeps a proxy set in the environment out of the loopback call.
  testutil::Process curl({"curl", "-sS", "--noproxy", "*", "-X", "POST",
                          lib::Sprintf("http://127.0.0.1:%d/api/v1/transaction?datasource=MRZ&dataset=x&trigger_id=T-1",
                                       cfg.Port)},
                         {}, tmp_.Path("curl"));
  ASSERT_EQ(curl.Wait(), 0) << curl.err();
  EXPECT_EQ(curl.out(), "{\"status\":\"started\",\"message\":\"Transaction started\"}\n");
  // The HTTP reply may be there before the start has come over the stream, so the id is waited for
  // before the dataset and status are read.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !app_.startedTransaction.Get().TransactionID.empty(); }))
      << log_.text();
  EXPECT_EQ(app_.startedTransaction.Get().DatasetUUID, kDataset);
  EXPECT_EQ(app_.startedTransaction.Get().Status, "WAITING_FOR_MRZ");
}

}  // namespace
}  // namespace kestova::desktop

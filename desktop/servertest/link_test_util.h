// What the desktop's tests against the devicelink harness share: the one
// group whose MRZ source is on, the link of this process joined to the
// harness, and the GetConfig by which a driver joins.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "desktop/grpc.h"
#include "desktop/testing/fixture.h"
#include "lib/format.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/wait.h"

namespace kestova::desktop::testing {

inline constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
inline constexpr const char* kDataset = "0b7d6a1c-0000-4000-8000-0000000000aa";

// One group whose MRZ source is on, with its one dataset.
inline std::string MRZGroupConfig() {
  return lib::Sprintf(R"({"groups": [{"uuid": "%s", "name": "Default", "dataSourceEnabled": ["MRZ"],
    "datasourceMrz": {"desko": true, "defaultDataSet": "%s",
      "datasets": [{"uuid": "%s", "name": "MRZ", "enabled": true}]}}]})",
                      kGroup, kDataset, kDataset);
}

// A driver's GetConfig on the harness, by which the driver joins.
inline ::testing::AssertionResult DriverFetchesConfig(kestova::testing::Client& driver) {
  grpc::ClientContext ctx;
  driver.Apply(ctx);
  ::DesktopConfigResponse reply;
  const grpc::Status st = driver.driver().GetConfig(&ctx, ::Empty(), &reply);
  if (st.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "GetConfig: " << st.error_message();
}

// The fixture's program whose link in this process is joined to a harness.
class HarnessFixture : public DesktopFixture {
 protected:
  // The link on `h`, its Events stream open.
  Link& Connect(const kestova::testing::DeviceLinkHarness& h) {
    app_.config.Replace(WithServer(lib::Sprintf("http://127.0.0.1:%d", h.port())));
    Link& link = NewLink();
    EXPECT_TRUE(link.grpcInit().ok()) << log_.text();
    EXPECT_TRUE(testutil::WaitUntil([&] { return link.streamOpen(); })) << log_.text();
    return link;
  }
};

}  // namespace kestova::desktop::testing

// The desktop's link started before its server: a fake Desktop server that
// comes up on the port the link already dials. Kept out of the TSan run: the
// server's services are built on the test's thread while the link is
// already dialling, and their first use by gRPC's threads is ordered inside
// libgrpc, where TSan cannot see it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/grpc.h"
#include "desktop/testing/fake_server.h"
#include "desktop/testing/fixture.h"
#include "lib/format.h"

namespace kestova::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeDesktopServer;

class DesktopLinkTest : public testing::DesktopFixture {
 protected:
  DesktopLinkTest() { SetIDs("WS-1", "WS-1"); }
};

TEST_F(DesktopLinkTest, AServerThatComesLateIsAskedForTheConfigurationOnce) {
  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  app_.config.Replace(WithServer(lib::Sprintf("http://127.0.0.1:%d", port)));
  Link& link = NewLink();
  ASSERT_TRUE(link.grpcInit().ok());
  EXPECT_THAT(log_.text(), HasSubstr("Failed to get config after connection"));
  FakeDesktopServer server(FakeDesktopServer::Options::OnPort(port));
  server.SetConfig(R"({"groupName": "Late"})");
  ASSERT_TRUE(AdvanceUntil([&] { return link.streamOpen(); }, 1s));
  ASSERT_TRUE(testutil::WaitUntil([&] { return app_.groupConfig.Get().GroupName == "Late"; })) << log_.text();
  EXPECT_EQ(server.getConfigs(), 1);
  EXPECT_EQ(server.halfCloses(), 0);
  EXPECT_TRUE(link.streamOpen());
}

}  // namespace
}  // namespace kestova::desktop

// The identity-service clients as the server program wires them: the start
// hands them the application logger, and the router set-up points them at
// the installation's endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/context.h"
#include "server/core/http/router/routes.h"
#include "server/core/lifecycle/program_fixture.h"
#include "server/identity/mobywatel/client.h"
#include "server/identity/mojeid/client.h"
#include "server/program/wire_identity.h"

namespace kestova::server {
namespace {

using testing_util::Contains;

class WiredIdentityTest : public testing_util::ProgramTest {
 protected:
  // The clients keep logger and endpoints outside the program object, so they are reset after each
  // test. Otherwise the next test could start with a logger whose program is gone.
  ~WiredIdentityTest() override {
    mojeid::SetLogger(nullptr);
    mobywatel::SetLogger(nullptr);
    mojeid::SetSettings({});
    mobywatel::SetDefaultBaseURL("");
  }

  // Only the identity slot and the fixture's scheduler are filled. The configuration and clock are
  // borrowed from the fixture, which outlives the program each test holds locally.
  std::unique_ptr<program> NewIdentityProgram(std::string mojeid_endpoint, std::string mobywatel_endpoint) {
    auto components = std::make_shared<Subsystems>();
    WireIdentity(*components);
    components->scheduler = scheduler_;
    ProgramOptions o;
    o.DataDir = dir_.path();
    o.Config = &cfg_;
    o.Components = std::move(components);
    o.Clock = &clock_;
    o.InitialPasswordHash = "$2a$10$0123456789012345678901uJxkXqv1Yk0X8pJf5q9bq4m5u3C3Hh2";
    o.MojeIDProviderEndpoint = std::move(mojeid_endpoint);
    o.MobywatelEndpoint = std::move(mobywatel_endpoint);
    // Records the exit code instead of ending the test process.
    o.Exit = [this](int code) { exit_code_ = code; };
    return std::make_unique<program>(std::move(o));
  }
};

TEST_F(WiredIdentityTest, TheStartGivesBothClientsTheApplicationLogger) {
  WriteConfig(R"({"initialized": true, "logLevel": "debug"})");
  auto prog = NewIdentityProgram("", "");
  ASSERT_TRUE(prog->Start().ok());
  // The client lines expected below need the logger, so the test stops here if it was not set.
  ASSERT_TRUE(AppLogHas("mojeID module logger set"));
  EXPECT_FALSE(Contains(appLog(), "mojeID module is not available yet"));
  (void)mojeid::TestConnection(lib::Background(), "", "");
  (void)mobywatel::NewClient("k");
  // Lines with attributes: their message comes first.
  const auto logged = [&](const std::string& start) {
    // Polls the log, as a line may show up there only after the client call has returned.
    return static_cast<bool>(testutil::WaitUntil([&] {
      for (const std::string& line : appLog()) {
        // With position 0, rfind tries only the start of the line, so text after the message does
        // not matter, but a match further in does not count.
        if (line.rfind(start, 0) == 0) return true;
      }
      return false;
    }));
  };
  EXPECT_TRUE(logged("TestConnection started"));
  EXPECT_TRUE(logged("Creating new Mobywatel client"));
  ASSERT_TRUE(prog->Stop().ok());
}

TEST_F(WiredIdentityTest, TheRouterSetUpTakesTheInstallationsEndpoints) {
  WriteConfig(R"({"initialized": true, "logLevel": "debug"})");
  auto prog = NewIdentityProgram("https://mojeid.test", "https://broker.test");
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("mojeID module logger set"));  // the Server is built
  ASSERT_NE(prog->server(), nullptr);
  HandlerRegistry handlers;
  // Called directly because this program has no HTTP component whose router set-up would do it.
  IdentityHandlers(handlers, *prog->server());
  EXPECT_EQ(mojeid::CurrentSettings().Endpoint, "https://mojeid.test");
  EXPECT_EQ(mobywatel::NewClient("k").BaseURL, "https://broker.test");
  ASSERT_TRUE(prog->Stop().ok());
}

}  // namespace
}  // namespace kestova::server

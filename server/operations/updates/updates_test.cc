// The update-feed check through the real router and serve loop against a
// feed fake over HTTPS, trusted through the test's own root.
#include "server/operations/updates/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "lib/format.h"
#include "lib/time.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"
#include "x509/test_certs.h"

namespace kestova::server::updates {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kFailed[] = R"({"status":"error","channel":"release","message":"Failed to fetch update information"})";

// Runs a logged-in administrator server and a TLS feed fake in one process. SetUp makes the fake
// once per test; Serve may be called repeatedly and rebuilds the server around a new
// configuration, while the fake's recorded requests and the captured log carry over.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Path("data");
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    auto key = testcerts::NewKey(testcerts::KeyType::kEC);
    testcerts::CertOptions co;
    co.common_name = "feed";
    // The feed is addressed by IP, so the certificate has to name that address. Being self-signed,
    // it also serves as the root handed to the code under test in Serve.
    co.subject_alt_name = "IP:127.0.0.1";
    cert_ = testcerts::CertificatePEM(testcerts::SelfSigned(key, co));
    fake_ = std::make_unique<testutil::HTTPFake>(testutil::HTTPFakeTLS{.CertPEM = cert_, .KeyPEM = testcerts::PKCS8PEM(key)});
  }

  // Serves the check with `config_json` and the feed at `endpoint` (the
  // fake's when "-").
  void Serve(const std::string& config_json, std::string endpoint = "-") {
    // The old server goes first: its handlers hold a bare pointer to the Updates object, which in
    // turn points to the configuration replaced below.
    admin_.reset();
    testutil::WriteFile(data_ + "/config.json", config_json);
    cfg_ = std::make_unique<tConfig>();
    cfg_->env = kestova::testing::TestConfigEnvironment(data_, &clock_, logs_.logger.get());
    ASSERT_TRUE(cfg_->Load().ok());
    Options o;
    o.config = cfg_.get();
    o.endpoint = endpoint == "-" ? fake_->URL("") : endpoint;
    o.rootsPEM = cert_;
    o.logger = logs_.logger.get();
    updates_ = std::make_shared<Updates>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, updates_->Handlers());
    admin_ = std::make_unique<kestova::testing::LoggedInTestServer>(handlers, kestova::testing::FreePort(), &clock_);
    ASSERT_TRUE(admin_->served.status().ok()) << admin_->served.status().message();
  }

  kestova::testing::RoutedReply Check() { return admin_->served.Send("GET", "/api/v1/updates/check"); }

  testutil::TempDir dir_;
  std::string data_, cert_;
  testutil::CapturedLogger logs_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 6, 2, 8, 30, 0)};
  std::unique_ptr<testutil::HTTPFake> fake_;
  std::unique_ptr<tConfig> cfg_;
  std::shared_ptr<Updates> updates_;
  // Declared last and therefore destroyed first, while the handler object, configuration, logger
  // and clock that the server uses still exist.
  std::unique_ptr<kestova::testing::LoggedInTestServer> admin_;
};

TEST_F(UpdatesTest, WithoutAValidChannelNoRequestLeaves) {
  struct Case {
    std::string config, body;
  };
  // A missing and an empty channel both mean disabled. Other text, including a known name in
  // different case, is an error that repeats the text as configured.
  const Case cases[] = {
      {"{}", R"({"status":"disabled","channel":"","message":"Automatic updates are disabled"})"},
      {R"({"updateChannel":""})", R"({"status":"disabled","channel":"","message":"Automatic updates are disabled"})"},
      {R"({"updateChannel":"Release"})",
       R"({"status":"error","channel":"Release","message":"Invalid update channel: Release"})"},
      {R"({"updateChannel":"RC"})", R"({"status":"error","channel":"RC","message":"Invalid update channel: RC"})"},
      {R"({"updateChannel":"nightly"})",
       R"({"status":"error","channel":"nightly","message":"Invalid update channel: nightly"})"},
  };
  for (const Case& c : cases) {
    Serve(c.config);
    auto r = Check();
    EXPECT_EQ(r.status, 200) << c.config;
    EXPECT_EQ(r.body, c.body);
  }
  // The fake lives through all the cases above, so this one check covers them together.
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(UpdatesTest, EachChannelFetchesItsFileAndPassesTheObjectOn) {
  // The reply is compared with its keys in sorted order ("files", "notes", "version"), not in the
  // feed's order. The numbers, null and nested list show that the content passes through
  // unchanged.
  const std::string feed = R"({"version":"2.1.0","notes":{"cs":"Opravy","list":[1,2.5,"x",null,true]},"files":[]})";
  fake_->Answer("/download/Kestova/latest.json", {.Body = feed});
  fake_->Answer("/download/Kestova/rc/latest.json", {.Body = R"({"version":"2.2.0-rc1"})"});
  fake_->Answer("/download/Kestova/beta/latest.json", {.Body = "{}"});
  Serve(R"({"updateChannel":"release"})");
  auto r = Check();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"enabled","channel":"release","data":{"files":[],"notes":{"cs":"Opravy",)"
                    R"("list":[1,2.5,"x",null,true]},"version":"2.1.0"}})");
  Serve(R"({"updateChannel":"rc"})");
  EXPECT_EQ(Check().body, R"({"status":"enabled","channel":"rc","data":{"version":"2.2.0-rc1"}})");
  Serve(R"({"updateChannel":"beta"})");
  // The feed's "{}" counts as no data, so the member is left out instead of being sent as an empty
  // object.
  EXPECT_EQ(Check().body, R"({"status":"enabled","channel":"beta"})");
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Target, "/download/Kestova/rc/latest.json");
  EXPECT_EQ(requests[0].Method, "GET");
}

TEST_F(UpdatesTest, FailedFetchesGiveOneMessageAndLogTheirCause) {
  struct Case {
    testutil::FakeAnswer answer;
    std::string cause;
  };
  // The 404 carries a valid object to show that the status is judged before the body. The next two
  // bodies are valid JSON but no objects, and the last does not parse at all; these three share
  // one error prefix.
  const Case cases[] = {
      {{.Status = 404, .Body = "{}"}, "unexpected status code: 404"},
      {{.Body = "[1,2]"}, "failed to parse JSON"},
      {{.Body = "\"text\""}, "failed to parse JSON"},
      {{.Body = "{broken"}, "failed to parse JSON"},
  };
  Serve(R"({"updateChannel":"release"})");
  for (const Case& c : cases) {
    fake_->Answer("/download/Kestova/latest.json", c.answer);
    auto r = Check();
    EXPECT_EQ(r.status, 200) << c.cause;
    EXPECT_EQ(r.body, kFailed) << c.cause;
    EXPECT_THAT(logs_.text(), HasSubstr(c.cause));
  }
  // A null body is accepted, unlike an array or a string, and leads to an enabled reply without
  // data.
  fake_->Answer("/download/Kestova/latest.json", {.Body = "null"});
  EXPECT_EQ(Check().body, R"({"status":"enabled","channel":"release"})");
  EXPECT_THAT(logs_.text(), HasSubstr("Failed to fetch update information"));
  EXPECT_THAT(logs_.text(), HasSubstr("url=" + fake_->URL("/download/Kestova/latest.json")));
}

TEST_F(UpdatesTest, SilencePastTheTimeOutFails) {
  fake_->Answer("/download/Kestova/latest.json", {.Silent = true});
  // One second replaces the ten-second default, so the test ends soon although the fake never
  // answers.
  Serve(R"({"updateChannel":"release","timeouts":{"updateCheckSeconds":1}})");
  auto r = Check();
  // Released only after the reply has come, so the failure can only stem from the time-out and not
  // from a connection let go early.
  fake_->ReleaseStalls();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kFailed);
  EXPECT_THAT(logs_.text(), HasSubstr("HTTP request failed"));
}

TEST_F(UpdatesTest, AnEndpointMustBeConfiguredAndUseHTTPS) {
  struct Case {
    std::string endpoint, cause;
  };
  const Case cases[] = {
      {"", "update feed endpoint is not configured"},
      {"http://127.0.0.1:1", "update feed endpoint must be an https address"},
      {"https://", "update feed endpoint must be an https address"},
  };
  for (const Case& c : cases) {
    Serve(R"({"updateChannel":"release"})", c.endpoint);
    EXPECT_EQ(Check().body, kFailed) << c.endpoint;
    EXPECT_THAT(logs_.text(), HasSubstr(c.cause));
  }
  // A feed whose certificate is not trusted fails too.
  auto fetched = fetchLatestJSON(fake_->URL("/download/Kestova/latest.json"), {.timeout = std::chrono::seconds(10)});
  // No roots were passed, so the system's apply and the self-signed certificate is refused during
  // the handshake. The fake therefore records no request, nor did the endpoint cases above send
  // one.
  EXPECT_FALSE(fetched.ok());
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

}  // namespace
}  // namespace kestova::server::updates

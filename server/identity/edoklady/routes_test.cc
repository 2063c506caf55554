// The virtual service routes behind the real router and serve loop, asked
// over loopback, with a real config.json and system database and the fake
// eDoklady API behind them.
#include "server/identity/edoklady/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "lib/json.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/identity/edoklady/testing/fixture.h"
#include "server/identity/edoklady/testing/stored_certificates.h"

namespace kestova::server::edoklady {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCertUUID[] = "0a6b0b8e-3333-4333-8333-000000000001";
constexpr char kBadKeyUUID[] = "0a6b0b8e-3333-4333-8333-000000000002";
constexpr char kUnknownUUID[] = "0a6b0b8e-3333-4333-8333-0000000000ff";
// In UUID form, because the delete route answers 400 to an id of another shape before it looks at
// anything else the tests set up.
constexpr char kCounterUUID[] = "5d41402a-bc4b-4a76-b971-9d911017c592";
// The spaces are percent-encoded, as a request target cannot hold raw ones; the decoded segment
// has to equal kSpecimenCertificate.
constexpr char kSpecimenPath[] = "/backend/edoklady-cz/virtualservices/Pellion%20-%20SPECIMEN";

// Starts a full server for each test: two stored certificates, a loaded configuration and the two
// routes behind a router. Tests act on it through Send and then compare the reply, the requests
// that reached the fake API and the text of routeLog_.
class VirtualServiceRoutesTest : public testing::EDokladyTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.status().ok()) << certs_.status().message();
    // The client certificate comes first and its issuer after it, the order in which TLS expects a
    // chain.
    ASSERT_TRUE(certs_.Put(kCertUUID, client_.certPEM + ca_.certPEM, client_.keyPEM).ok());
    // Material that cannot be opened.
    ASSERT_TRUE(certs_.Put(kBadKeyUUID, client_.certPEM, client_.keyPEM, /*sealed=*/false).ok());
    // Must succeed before the server starts, as the routes read cfg_ through the pointer set
    // below. They see later changes too, which WithoutGroupsBothRoutesRefuse relies on.
    Configure();
    VirtualServiceRoutesOptions o;
    o.config = &cfg_;
    o.store = certs_.store();
    o.logger = routeLog_.logger.get();
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, VirtualServiceHandlers(std::move(o)));
    RouterOptions ro;
    ro.archivePath = dir_.Path("admin.tgz");
    // A session check that does nothing, so requests without a login reach the handlers.
    ro.checkSession = [](Request&, Response&) {};
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, port_);
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }
  // Stops the server while the configuration, the store and the logger its handlers point to still
  // exist.
  void TearDown() override { served_.reset(); }

  void Configure() {
    // The file has to be written before Load reads it. It names one group, since the routes refuse
    // to work without one.
    testutil::WriteFile(dir_.Path("config.json"), R"({"grpcServerPort": 51201, "groups": [
      {"uuid": "6f1e2d3c-cccc-4ccc-8ccc-000000000001", "name": "Default", "serverUrl": "http://srv-1:51201"}]})");
    cfg_.env = kestova::testing::TestConfigEnvironment(dir_.path());
    ASSERT_TRUE(cfg_.Load().ok());
  }

  // A record put straight into the bucket under the specimen's name.
  void StoreSpecimen() {
    // The record holds only a uuid and a name, no certificate or key, so a 200 for the specimen
    // shows that its answer needs neither.
    ASSERT_TRUE(certs_.database()
                    .Update([](CertificateBucket* b) {
                      // A missing bucket becomes an error that the assertion reports, instead of a
                      // null dereference in the Put below.
                      if (b == nullptr) return lib::Status(lib::Error("bucket certificates does not exist"));
                      return b->Put(kSpecimenCertificate, R"({"uuid":"Pellion - SPECIMEN","name":"Specimen"})");
                    })
                    .ok());
  }

  // Adds the common API prefix, so paths in the tests start at "/backend".
  kestova::testing::RoutedReply Send(const std::string& method, const std::string& path) {
    return served_->Send(method, "/api/v1" + path);
  }
  static std::string List(const std::string& cert) { return "/backend/edoklady-cz/virtualservices/" + cert; }
  static std::string One(const std::string& cert, const std::string& id) { return List(cert) + "/" + id; }

  // The declaration order counts: certs_ is built from dir_.path(), so dir_ must come before it.
  // served_ stands last and would be destroyed first.
  testutil::TempDir dir_;
  testutil::CapturedLogger routeLog_ = testutil::CapturedLogger::New();
  testing::StoredCertificates certs_{dir_.path()};
  tConfig cfg_;
  int port_ = kestova::testing::FreePort();
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

TEST_F(VirtualServiceRoutesTest, ListsTheCountersOfTheCertificateInTheAPIsOrder) {
  // KST-PC002 is added before KST-PC001, so an answer sorted by name would fail the comparison
  // below.
  const std::string a = api_.AddCounter("KST-PC002");
  const std::string b = api_.AddCounter("KST-PC001");
  auto r = Send("GET", List(kCertUUID));
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as a whole string, which also fixes the key order and the absence of spaces.
  EXPECT_EQ(r.body, R"([{"virtualServiceId":")" + a +
                        R"(","virtualServiceName":"KST-PC002","qrCode":"EDOKLADY:QR:KST-PC002:000001","qrCodeValidTo":"2030-01-02T03:04:05Z"},)"
                        R"({"virtualServiceId":")" + b +
                        R"(","virtualServiceName":"KST-PC001","qrCode":"EDOKLADY:QR:KST-PC001:000002","qrCodeValidTo":"2030-01-02T03:04:05Z"}])");
  // Shows that the stored client certificate was the one presented to the API.
  EXPECT_EQ(api_.Requests().front().PeerCommonName, "counter-client");
  // Each counter is logged without its QR data.
  const std::string log = routeLog_.text();
  EXPECT_THAT(log, HasSubstr("GRPC-ListVirtualServices"));
  EXPECT_THAT(log, HasSubstr("KST-PC002"));
  // "EDOKLADY:QR:KST-PC002:000001" has 12 + 9 + 1 + 6 = 28 characters; the log gives this length
  // in place of the code.
  EXPECT_THAT(log, HasSubstr("qrCodeLength=28"));
  EXPECT_THAT(log, Not(HasSubstr("EDOKLADY:QR")));
}

TEST_F(VirtualServiceRoutesTest, ListsEveryPageAndAnEmptyListAsBrackets) {
  auto empty = Send("GET", List(kCertUUID));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]");
  // Five more than one page holds, so a listing that stopped after the first page would come up
  // short.
  for (int i = 0; i < kCounterPageSize + 5; ++i) api_.AddCounter(lib::Sprintf("KST-%03d", i));
  auto r = Send("GET", List(kCertUUID));
  ASSERT_EQ(r.status, 200);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_array().size(), static_cast<std::size_t>(kCounterPageSize + 5));
}

TEST_F(VirtualServiceRoutesTest, TheSpecimenIsAnsweredLocallyOnlyWhenStored) {
  // With no record stored, the specimen's name gets the same 404 as an unknown certificate.
  auto missing = Send("GET", kSpecimenPath);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"certificate not found"})");

  StoreSpecimen();
  const std::string want = R"([{"virtualServiceId":"Pellion - SPECIMEN","virtualServiceName":"Pellion - SPECIMEN",)"
                           R"("qrCode":"Pellion - SPECIMEN","qrCodeValidTo":")" +
                           SpecimenValidityText() + R"("}])";
  // Asked twice against one expected text, so the validity must not move between calls.
  for (int i = 0; i < 2; ++i) {
    auto r = Send("GET", kSpecimenPath);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
  }
  // No counter with this id was ever added; the specimen's delete reports success all the same.
  auto deleted = Send("DELETE", std::string(kSpecimenPath) + "/" + kCounterUUID);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"status":"success"})");
  // Covers the lists and the delete together: none of them reached the API.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(VirtualServiceRoutesTest, ListingRefusals) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {List(kUnknownUUID), 404, R"({"error":"certificate not found"})"},
      {List(kBadKeyUUID), 500, R"({"error":"Failed to configure certificate"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Send("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Checked before the API is scripted below: both refusals happen ahead of any call.
  EXPECT_TRUE(api_.Requests().empty());
  // The log names the certificate id, which the reply leaves out.
  EXPECT_THAT(routeLog_.text(), HasSubstr("API-VirtualServices error: certificate '" + std::string(kUnknownUUID) +
                                          "' not found"));

  // From here the certificate is good and the API itself fails, which gives a third text with
  // status 500.
  api_.Script("GET", "/integration/virtualServiceCounters", {.Status = 500, .Body = "{}"});
  auto failed = Send("GET", List(kCertUUID));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Failed to list virtual services"})");
  EXPECT_THAT(routeLog_.text(), Not(HasSubstr("unexpected response code: 500\"}")));
}

TEST_F(VirtualServiceRoutesTest, WithoutGroupsBothRoutesRefuse) {
  {
    // A load always leaves one group; a configuration may still hold none.
    std::unique_lock lock(cfg_.lock);
    // The block ends the lock before the first request; a route taking cfg_.lock would otherwise
    // wait for this thread forever.
    cfg_.groups.clear();
  }
  // The certificate is a usable one, so the missing group alone explains the refusal.
  auto list = Send("GET", List(kCertUUID));
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body, R"({"error":"no groups configured"})");
  auto del = Send("DELETE", One(kCertUUID, kCounterUUID));
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.body, R"({"error":"no groups configured"})");
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(VirtualServiceRoutesTest, DeletesACounterAndCountsOneAlreadyGoneAsDone) {
  const std::string path = std::string("/integration/virtualServiceCounters/") + kCounterUUID;
  api_.Script("DELETE", path, {.Status = 200});
  auto r = Send("DELETE", One(kCertUUID, kCounterUUID));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"success"})");
  // One call is enough for a delete; the counter is not listed or looked up first.
  ASSERT_EQ(api_.Requests().size(), 1u);
  EXPECT_EQ(api_.Requests()[0].Method, "DELETE");
  EXPECT_EQ(api_.Requests()[0].Target, path);

  api_.Unscript();  // the fake knows no such counter: 404
  // The API's 404 is turned into success, so a client may repeat a delete whose reply it lost.
  auto gone = Send("DELETE", One(kCertUUID, kCounterUUID));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"status":"success"})");
}

TEST_F(VirtualServiceRoutesTest, DeletionRefusals) {
  // Scripted for the whole table, though only the last row gets as far as the API.
  api_.Script("DELETE", std::string("/integration/virtualServiceCounters/") + kCounterUUID,
              {.Status = 500, .Body = "{}"});
  // The rows fail at successive stages: the form of the id, the certificate, then the API call.
  // The first has a body of its own, with a "status" beside the "error".
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {One(kCertUUID, "vs-0001"), 400, R"({"status":"error","error":"invalid format id"})"},
      {One(kBadKeyUUID, kCounterUUID), 500, R"({"error":"Failed to configure certificate"})"},
      {One(kCertUUID, kCounterUUID), 500, R"({"error":"Failed to delete virtual service"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Send("DELETE", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Three requests but one call, so the first two rows were refused locally.
  EXPECT_EQ(api_.Requests().size(), 1u);
}

}  // namespace
}  // namespace kestova::server::edoklady

// The pages' bound services and data routes against the devicelink harness
// on loopback: ids, start info, configuration, window closes, and every
// "/whttp" route with its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/config.h"
#include "desktop/grpc.h"
#include "desktop/services.h"
#include "desktop/shell.h"
#include "desktop/servertest/link_test_util.h"
#include "desktop/testing/fixture.h"
#include "lib/format.h"
#include "lib/json.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/wait.h"

namespace kestova::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using kestova::testing::DeviceLinkHarness;
using testing::kDataset;
using testing::kGroup;
using testing::MRZGroupConfig;

// Exercises what a page can call, without a page: bound methods are looked up by their numeric id
// and given JSON argument text, and route requests go straight to the handler. Answers are mostly
// compared as the exact text the page would receive. Both paths work on the fixture's app_, so a
// change to its configuration, shell or link shows in the next call. Some tests run with no link
// at all to reach the error answers; the others connect to the harness first.
std::string Header(const webview::HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

class ServicesTest : public testing::HarnessFixture {
 protected:
  ServicesTest() : methods_(bindServices(api_, main_)), whttp_(WHTTPService(app_)) {}

  // Takes the arguments as one JSON array, as the page's runtime would pass them, and fails with
  // "unknown method" when no method is bound under the id.
  lib::Result<std::string> Call(std::string_view service, std::string_view method, const std::string& args = "[]") {
    auto it = methods_.find(bindingID(service, method));
    if (it == methods_.end()) return lib::Error("unknown method");
    return it->second(args);
  }
  // The path is given without the "/whttp" prefix, and the query goes through undecoded, so the
  // handler's own decoding is under test.
  webview::HttpResponse Get(const std::string& path, const std::string& query = "", const std::string& method = "GET") {
    return whttp_({.method = method, .path = path, .query = query});
  }

  // The order of these members matters: they are initialised as declared, and methods_ is built
  // from api_ and main_, which must exist before it and outlive it.
  API api_{app_};
  MainService main_{app_};
  std::map<std::uint32_t, webview::Method> methods_;
  webview::HttpHandler whttp_;
};

TEST_F(ServicesTest, EveryMethodIsBoundUnderTheHashOfItsQualifiedName) {
  // Pages call by these numbers, so they are written out here: renaming a method or changing the
  // hash breaks the callers and must fail this test.
  const std::pair<const char*, std::uint32_t> kIds[] = {
      {"MainService.GetConfig", 1662067674u},
      {"MainService.CloseWindowTransactionOnEsc", 405225106u},
      {"MainService.CloseWindowTransaction", 73884528u},
      {"MainService.CloseWindowPrintQRCZ", 3389779345u},
      {"MainService.GetSystemTheme", 601232530u},
      {"MainService.GetSystemColors", 2977732305u},
      {"MainService.FrontendReady", 164136659u},
      {"API.StartOnlineTransaction", 3351141521u},
      {"API.StartedTransactionInitialInfo", 4225049161u},
      {"API.CompleteTransaction", 8632881u},
      {"API.ExportData", 4200284686u},
      {"API.GetCurrentCzEdokladyQRValidTo", 2351044791u},
      {"API.RegenerateCzEdokladyQR", 2027264763u},
      {"API.GetSystemLocale", 1363023375u},
      {"API.GetServerStatus", 1132078465u},
      {"API.GetBindingTypes", 3569501954u},
      {"API.SetContext", 256827771u},
  };
  // Together with the lookup of each name below, equal sizes mean that a newly bound method fails
  // the test until it is listed here.
  EXPECT_EQ(methods_.size(), std::size(kIds));
  for (const auto& [name, id] : kIds) {
    const std::string n(name);
    const auto dot = n.find('.');
    // For "MainService.GetConfig" the dot is at 11, giving "MainService" and "GetConfig"; the text
    // that is hashed is "main.MainService.GetConfig".
    EXPECT_EQ(bindingID(n.substr(0, dot), n.substr(dot + 1)), id) << name;
    EXPECT_EQ(fnv1a32("main." + n), id) << name;
    EXPECT_TRUE(methods_.count(id)) << name;
  }
}

TEST_F(ServicesTest, GetConfigReadsTheFileAgainAndAMissingFileGivesTheEmptyRecord) {
  // Values that differ from the empty record, so that the checks below can tell whether the
  // missing file also replaced the configuration held in memory.
  app_.config.Replace(WithServer("http://old:1", true));
  auto got = Call("MainService", "GetConfig");
  ASSERT_TRUE(got.ok());
  // The address and the certificate flag are written even when empty, while logLevel is left out
  // until it has a value, as the next file shows.
  EXPECT_EQ(*got, R"({"serverUrl":"","validateCert":false})");
  EXPECT_EQ(app_.config.Get().ServerURL, "");
  EXPECT_FALSE(app_.config.Get().ValidateCert);

  testutil::WriteFile(configPath(app_), R"({"serverUrl": "https://srv:8443", "validateCert": true, "logLevel": "debug"})");
  EXPECT_EQ(*Call("MainService", "GetConfig"), R"({"serverUrl":"https://srv:8443","validateCert":true,"logLevel":"debug"})");

  // What was decoded of a broken file is returned, and the fault logged.
  testutil::WriteFile(configPath(app_), R"({"serverUrl": "https://half:1", "validateCert": "yes"})");
  // "yes" is not a boolean, so decoding fails at validateCert, yet the call succeeds and the
  // address read before it is kept.
  auto broken = Call("MainService", "GetConfig");
  ASSERT_TRUE(broken.ok());
  EXPECT_THAT(*broken, HasSubstr(R"("serverUrl":"https://half:1")"));
  EXPECT_THAT(log_.text(), HasSubstr("getConfig: failed to decode config"));
}

TEST_F(ServicesTest, EscapeClosesTheTransactionWindowOnlyWhenTheGroupAllowsIt) {
  struct Case {
    bool allowed, window;
    // The closings this case adds. The shell's counter is not reset between cases, so total runs
    // 1, 1, 1 and the direct close after the loop makes it 2.
    int closes;
  } cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 0}};
  int total = 0;
  for (const Case& c : cases) {
    app_.groupConfig.Update([&](clientconfig::JSONConfig& g) { g.CloseTransactionOnEsc = c.allowed; });
    shell_.SetWindow(c.window);
    ASSERT_TRUE(Call("MainService", "CloseWindowTransactionOnEsc").ok());
    total += c.closes;
    EXPECT_EQ(shell_.transactionCloses(), total) << c.allowed << c.window;
  }
  // The last case left the shell without a window; the direct close needs one to count.
  shell_.SetWindow(true);
  ASSERT_TRUE(Call("MainService", "CloseWindowTransaction").ok());
  EXPECT_EQ(shell_.transactionCloses(), total + 1);
  ASSERT_TRUE(Call("MainService", "CloseWindowPrintQRCZ").ok());
  EXPECT_EQ(shell_.printCloses(), 1);
  // Without a shell nothing is closed and nothing fails.
  app_.shell = nullptr;
  EXPECT_TRUE(Call("MainService", "CloseWindowTransactionOnEsc").ok());
  EXPECT_TRUE(Call("MainService", "CloseWindowPrintQRCZ").ok());
}

TEST_F(ServicesTest, ThemeLocaleStatusAndErrorsReachThePageAsJSON) {
  // The mode depends on the machine the test runs on, so the expectation is taken from IsDarkMode
  // instead of being fixed.
  EXPECT_EQ(*Call("MainService", "GetSystemTheme"), IsDarkMode() ? "\"dark\"" : "\"light\"");
  auto colors = json::Parse(*Call("MainService", "GetSystemColors"));
  ASSERT_TRUE(colors.ok());
  EXPECT_EQ(colors->Find("accentColor")->as_string(), "#0078D4");
  SetEnv("LC_ALL", "cs_CZ.UTF-8");
  // The encoding is cut off and the underscore becomes a hyphen: "cs_CZ.UTF-8" gives "cs-CZ".
  EXPECT_EQ(*Call("API", "GetSystemLocale"), "\"cs-CZ\"");
  SetEnv("LC_ALL", std::nullopt);
  EXPECT_EQ(*Call("API", "GetSystemLocale"), "\"en-US\"");

  SetIDs("DESK-9", "DESK-9");
  app_.config.Replace(WithServer("http://127.0.0.1:1"));
  // No link has been made, so the state is unconnected whatever the address; id and address are
  // still reported.
  EXPECT_EQ(*Call("API", "GetServerStatus"), R"({"clientId":"DESK-9","connected":false,"serverUrl":"http://127.0.0.1:1"})");
  EXPECT_EQ(*Call("API", "GetBindingTypes"), "[null,null]");
  ASSERT_TRUE(Call("API", "SetContext", R"([{"a":1}])").ok());
  // What is kept is the first argument's JSON text, without the array around it.
  EXPECT_EQ(api_.context(), R"({"a":1})");

  // Errors carry their text; a call with wrong arguments is refused.
  auto start = Call("API", "StartOnlineTransaction", R"(["x"])");
  ASSERT_FALSE(start.ok());
  // The argument is well formed, so the call gets as far as the absent client, and that error's
  // text must reach the page unchanged.
  EXPECT_EQ(start.error().message(), "gRPC Desktop client is not initialized");
  EXPECT_FALSE(Call("API", "StartOnlineTransaction", "[]").ok());
  EXPECT_FALSE(Call("API", "StartOnlineTransaction", "[1]").ok());
  EXPECT_FALSE(Call("API", "GetCurrentCzEdokladyQRValidTo").ok());
  ASSERT_TRUE(Call("API", "ExportData").ok());
  EXPECT_EQ(exports(), 1);
}

TEST_F(ServicesTest, TheStartInfoFollowsTheServersStart) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  Connect(h);
  auto before = json::Parse(*Call("API", "StartedTransactionInitialInfo"));
  ASSERT_TRUE(before.ok());
  // Before a start the object already has its full set of keys, with empty strings, so a page can
  // read the fields without checking that they exist.
  ASSERT_EQ(before->as_object().size(), 8u);
  for (const auto& [k, v] : before->as_object()) EXPECT_EQ(v.as_string(), "") << k;

  ASSERT_TRUE(Call("API", "StartOnlineTransaction", lib::Sprintf(R"(["%s"])", kDataset)).ok()) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("API: StartOnlineTransaction called from frontend"));
  // The start info comes with the server's "TRANSACTION-START" on the stream,
  // which may arrive after the call has returned.
  lib::Result<json::Value> after = lib::Error("not read");
  EXPECT_TRUE(testutil::WaitUntil([&] {
    // Each round keeps its parse in `after`, so the checks below look at the same reading that
    // ended the wait.
    after = json::Parse(*Call("API", "StartedTransactionInitialInfo"));
    return after.ok() && after->Find("status") != nullptr && after->Find("status")->as_string() == "WAITING_FOR_MRZ";
  }));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Find("status")->as_string(), "WAITING_FOR_MRZ");
  EXPECT_EQ(after->Find("datasetUuid")->as_string(), kDataset);
  // The picture belongs to the status and travels inside the JSON as a data URL, so the page needs
  // no second request for it.
  EXPECT_EQ(after->Find("image")->as_string(), pngDataURL(startPicturePNG("WAITING_FOR_MRZ")));
  EXPECT_EQ(*Call("API", "GetServerStatus"),
            lib::Sprintf(R"({"clientId":"DESK-1","connected":true,"serverUrl":"http://127.0.0.1:%d"})", h.port()));

  // Completing before the read is refused by the server, with its text.
  auto complete = Call("API", "CompleteTransaction");
  ASSERT_FALSE(complete.ok());
  EXPECT_THAT(log_.text(), HasSubstr("API: CompleteTransaction failed"));
}

TEST_F(ServicesTest, RoutesAreExactAndAnswerErrorsAsPlainText) {
  // No client and no server address.
  auto r = Get("/datasources");
  EXPECT_EQ(r.status, 500);
  // The address is checked before the client: both are absent here and the address is reported.
  // Once it is set below, the same route reports the client.
  EXPECT_EQ(r.body, "Server URL is not configured\n");
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  app_.config.Replace(WithServer("http://127.0.0.1:1"));
  EXPECT_EQ(Get("/datasources").body, "Desktop client is not initialized\n");

  // A trailing slash, another case, the bare root and a longer path must each miss, since routes
  // are neither cleaned up nor matched by prefix.
  for (const std::string path : {"/datasources/", "/Datasources", "/", "/transaction-scan/x"}) {
    auto nf = Get(path);
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_EQ(nf.body, "404 page not found\n") << path;
  }
  // The value is case-sensitive. In the last query %66 decodes to "f", but the stray % at the end
  // is a broken escape, so it does not pass as "front". There is no client here, so the side must
  // be checked before the client is.
  for (const std::string q : {"side=FRONT", "", "side=", "side", "x=front", "side=%66ront%"}) {
    auto bad = Get("/transaction-scan", q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.body, "Invalid side parameter: must be 'front' or 'back'\n") << q;
  }
  auto noLink = Get("/transaction-confirm");
  EXPECT_EQ(noLink.status, 500);
  EXPECT_EQ(noLink.body, "Failed to fetch confirmation data: Desktop client is not initialized\n");
}

TEST_F(ServicesTest, RoutesAgainstTheServer) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  Link& link = Connect(h);

  // POST on purpose: the route answers it as it does GET.
  auto ds = Get("/datasources", "", "POST");
  ASSERT_EQ(ds.status, 200) << ds.body << log_.text();
  EXPECT_EQ(Header(ds, "Content-Type"), "application/json");
  auto list = link.grpcGetDataSources();
  ASSERT_TRUE(list.ok());
  // The expected body is the link's own list put through the same JSON writer, so the route may
  // neither reorder nor reshape it. The parse below then checks the content itself.
  std::string want;
  json::Writer w(want);
  w.BeginArray();
  for (const Datasource& d : *list) lib::WriteJSON(d, w);
  w.EndArray();
  EXPECT_EQ(ds.body, want);
  auto parsed = json::Parse(ds.body);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->as_array().size(), 1u);
  EXPECT_EQ(parsed->as_array()[0].Find("id")->as_string(), "MRZ");

  // No transaction with a scan: the server's text follows.
  ASSERT_TRUE(link.grpcStartOnlineTransaction(kDataset, "", "").ok());
  auto scan = Get("/transaction-scan", "side=front");
  EXPECT_EQ(scan.status, 500);
  // The route's own prefix comes first, then the link's "server error: ", then the server's text,
  // which is left open here.
  EXPECT_THAT(scan.body, ::testing::StartsWith("Failed to fetch scan: server error: "));
  EXPECT_EQ(scan.body.back(), '\n');

  // The QR print report: the group has no eDoklady data source, so the
  // server refuses the call and the page gets the server's reason.
  for (const std::string method : {"GET", "POST"}) {
    auto report = Get("/qr-cz-print-report", "", method);
    EXPECT_EQ(report.status, 500) << method;
    EXPECT_EQ(report.body, "Failed to fetch report: server error: CZ eDoklady data source is not enabled\n");
    EXPECT_EQ(Header(report, "X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ServicesTest, AConfirmationWithoutPicturesHasAnEmptyPictureObject) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  app_.hostname = [] { return std::optional<std::string>("pc-road"); };
  Link& link = Connect(h);
  kestova::testing::Client driver = h.Driver("DRV-1", "PC-ROAD");
  // The driver has to have joined before it sends, or its read would have no desktop to go to.
  ASSERT_TRUE(testing::DriverFetchesConfig(driver));
  ASSERT_TRUE(link.grpcStartOnlineTransaction(kDataset, "", "").ok()) << log_.text();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !shell_.views().empty(); })) << log_.text();
  ASSERT_TRUE(driver.SendMRZ().ok());
  // The second view follows the server's handling of the read; asking for the confirmation earlier
  // could find no data yet.
  ASSERT_TRUE(testutil::WaitUntil([&] { return shell_.views().size() == 2; })) << log_.text();

  auto r = Get("/transaction-confirm");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->Find("previewImages"), nullptr);
  EXPECT_TRUE(v->Find("previewImages")->is_object());
  // Checked in the raw text as well, so that neither null nor a missing key can stand in for the
  // empty object.
  EXPECT_THAT(r.body, HasSubstr(R"("previewImages":{})"));
  EXPECT_EQ(v->Find("data")->Find("personalData")->Find("surname")->as_string(), "ERIKSSON");
  EXPECT_THAT(log_.text(), HasSubstr("WHTTPService: Received transaction confirm"));

  // The server's answer when a side has no scan; the first "side" counts.
  for (const auto& [query, side] : std::vector<std::pair<std::string, std::string>>{
           {"side=back", "back"}, {"side=front&side=x", "front"}, {"x=1&side=b%61ck&side=front", "back"}}) {
    // In the last query %61 decodes to "a", so "b%61ck" is "back" and wins over the later "front".
    // In the second, the invalid "x" after "front" is ignored instead of causing a 400.
    auto scan = Get("/transaction-scan", query);
    EXPECT_EQ(scan.status, 500) << query;
    EXPECT_EQ(scan.body, "Failed to fetch scan: server error: Scan data not available for " + side + " side\n") << query;
  }
}

}  // namespace
}  // namespace kestova::desktop

// The eDoklady side of the Desktop service: counter names, the attribute
// request, the QR picture (read back with zbarimg), the three QR calls and
// the eDoklady start, on the device-link harness against the loopback fake
// of the eDoklady API, with the engine's eDoklady flow installed.
#include "server/devicelink/edoklady_qr.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "images/images.h"
#include "server/catalogues/templates/template_store.h"
#include "server/certificates/signers/signer.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/services.h"
#include "server/devicelink/testing/harness.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/testing/certs.h"
#include "server/identity/edoklady/testing/fake_edoklady.h"
#include "server/identity/edoklady/virtual_service.h"
#include "server/identity/flows/edoklady_flow.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using testing::Client;
using testing::DeviceLinkHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace edoklady::testing;

constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kDataset = "0b7d6a1c-0000-4000-8000-0000000000e1";
constexpr const char* kSpecimen = "0b7d6a1c-0000-4000-8000-0000000000e2";
constexpr const char* kCert = "0a6b0b8e-1111-4111-8111-000000000001";
constexpr const char* kTemplate = "tpl-print";

// ---- names, attributes and the picture -----------------------------------

TEST(VirtualServiceNameTest, FillsFortyBytesWithoutSplittingACharacter) {
  // Full digest of the composite id used below; the expected names take from it the digits that
  // fill them to 40 bytes.
  const std::string hash = "b7e9e16ed1eaacb04679c1173b0982f87ab5dc3f05c87ce1aacfdf3443955830";  // SHA-256("A1B2")
  std::string cz16;
  // Each č takes two bytes in UTF-8, so this gives 32 bytes, one more than the host name may fill.
  for (int i = 0; i < 16; ++i) cz16 += "č";
  // Fifteen whole letters. A cut at byte 31 would split the sixteenth, so the expected host part
  // ends at 30 and the hash gains the freed byte: 30 + 1 + 9 = 40.
  std::string cz15 = cz16.substr(0, 30);
  // The cases stand on both sides of the limits of 31 and 40 bytes. With a prefix of 39 bytes one
  // hash digit still fits; with "KST-" and a host name of 40 letters, 27 letters and the dash
  // leave room for 8 digits.
  struct Case {
    const char* name;
    std::string prefix, host, want;
  } cases[] = {
      {"host and hash", "", "PC1", "PC1-" + hash.substr(0, 36)},
      {"prefix of 40 bytes or more", std::string(45, 'P'), "PC1", std::string(40, 'P')},
      {"prefix of 31 to 39 bytes", std::string(31, 'K'), "PC1", std::string(31, 'K') + hash.substr(0, 9)},
      {"prefix of 39 bytes", std::string(39, 'K'), "PC1", std::string(39, 'K') + hash.substr(0, 1)},
      {"no host name", "KST-", "", "KST-" + hash.substr(0, 36)},
      {"long host cut before the dash", "KST-", std::string(40, 'H'), "KST-" + std::string(27, 'H') + "-" +
                                                                            hash.substr(0, 8)},
      {"host cut at a character boundary", "", cz16, cz15 + "-" + hash.substr(0, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = buildVirtualServiceName(c.prefix, "A1B2", c.host);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 40u);
  }
  // Written out in full, so that a mistake in the slicing of the expected values above cannot hide
  // one in the function.
  EXPECT_EQ(buildVirtualServiceName("", "A1B2", "PC1"), "PC1-b7e9e16ed1eaacb04679c1173b0982f87ab5");
  EXPECT_EQ(buildVirtualServiceName("", "A1B2", cz16), cz15 + "-b7e9e16ed");
  // A session and the plain desktop of the same machine differ.
  EXPECT_NE(buildVirtualServiceName("", "A1B2/CLIENT", "PC1"), buildVirtualServiceName("", "A1B2", "PC1"));
}

TEST(EDokladyAttributesTest, LevelsChooseWhatIsAskedAndRetained) {
  EXPECT_EQ(czEdokladyAttributeMap().size(), 23u);
  EXPECT_THAT(buildEDokladyAttributes(nullptr), IsEmpty());
  tCZDataset ds;
  EXPECT_THAT(buildEDokladyAttributes(&ds), IsEmpty());
  // Covers each kind of level: 2 is asked and retained, 1 is asked, 0 and -1 are dropped, and 3 is
  // asked without being retained, because retention needs exactly 2. The order of the fields here
  // plays no part in the result.
  ds.fields = {{"ageOver65", 2}, {"familyName", 1}, {"portrait", 2}, {"sex", 0}, {"title", -1}, {"mrzLine1", 2},
               {"birthDate", 3}};
  std::vector<std::string> got;
  // A trailing plus marks an attribute to retain and a minus one that is asked for only, so one
  // string list checks name, order and flag together.
  for (const auto& a : buildEDokladyAttributes(&ds)) got.push_back(a.Name + (a.IntentToRetain ? "+" : "-"));
  // In the table's order; a field the table does not know is never asked.
  EXPECT_THAT(got, ElementsAre("portrait+", "family_name-", "birth_date-", "age_over_65+"));
}

// What zbarimg reads in a PNG.
std::string Zbar(const std::string& png) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("qr.png"), png);
  testutil::Process p({"zbarimg", "--quiet", "--raw", dir.Path("qr.png")}, {}, dir.Path("zbar"));
  // Failures come back as text instead of ending the test here, so the caller's comparison with
  // the payload fails and prints the reason.
  if (!p.ok()) return "zbarimg did not start";
  const int rc = p.Wait();
  if (rc != 0) return lib::Sprintf("zbarimg exit %d: %s", rc, p.err());
  // zbarimg ends its output with a newline, which is not part of the payload.
  return std::string(lib::TrimSpace(p.out()));
}

TEST(QRCodeDataURLTest, ThePictureDecodesToThePayload) {
  const std::string payload = "https://edoklady.example/counter?id=vs-0001&qr=EDOKLADY:QR:KST-PC1:000042";
  auto url = generateQRCodeDataURL(payload);
  ASSERT_TRUE(url.ok()) << url.error().message();
  ASSERT_THAT(*url, StartsWith("data:image/png;base64,"));
  auto png = lib::Base64Decode(url->substr(std::string_view("data:image/png;base64,").size()));
  ASSERT_TRUE(png.ok());
  std::string format;
  auto img = decodeImage(lib::Bytes(png->begin(), png->end()), &format);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(format, "png");
  EXPECT_EQ((*img)->width(), 256);
  EXPECT_EQ((*img)->height(), 256);
  EXPECT_EQ((*img)->pixel(0, 0)[0], 255) << "the quiet zone is white";
  // An independent reader checks scaling, border and module order at once, which the size and
  // pixel tests above cannot.
  EXPECT_EQ(Zbar(std::string(png->begin(), png->end())), payload);

  // At level M the largest code holds 2331 bytes, so 8000 make the encoder return null and take
  // the error path.
  auto tooLong = generateQRCodeDataURL(std::string(8000, 'x'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_THAT(tooLong.error().message(), StartsWith("failed to create QR code: "));
}

TEST(CounterIdentityTest, RecordAndContextNameTheSameCounter) {
  // The session case carries the weight: the record holds "TS1" as its host name, but both forms
  // must answer "CLIENT7", and the composite id rebuilt from "A1B2" and "CLIENT7" must equal the
  // stored key "A1B2/CLIENT7".
  struct Case {
    const char* name;
    tDeviceDatabaseClient record;
    deviceContext context;
  } cases[] = {
      {"desktop", {.DeviceID = "A1B2", .HardwareID = "A1B2", .Type = "DESKTOP", .Hostname = "PC1"},
       {.DeviceID = "A1B2", .HardwareID = "A1B2", .DeviceHostname = "PC1", .DeviceType = "DESKTOP"}},
      {"terminal-server session",
       {.DeviceID = "A1B2/CLIENT7", .HardwareID = "A1B2", .Type = "TERMINAL_SERVER", .Hostname = "TS1",
        .ClientHostname = "CLIENT7"},
       {.DeviceID = "A1B2/CLIENT7", .HardwareID = "A1B2", .DeviceHostname = "CLIENT7",
        .DeviceType = "TERMINAL_SERVER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CounterIdentity a = CounterIdentityOf(c.record), b = CounterIdentityOf(c.context);
    EXPECT_EQ(a.CompositeID, b.CompositeID);
    EXPECT_EQ(a.Hostname, b.Hostname);
  }
}

// ---- the calls on the harness --------------------------------------------

std::string Config(const std::string& edoklady) {
  // The argument is a raw piece of JSON set before "datasets", so it has to end in a comma or be
  // empty. The levels 2, 1 and 0 in the first dataset cover retained, asked and hidden fields; the
  // second is the specimen. A processor tick of one second keeps the waits of the tests short.
  return lib::Sprintf(R"({"saveTransactions": false, "groups": [{"uuid": "%s", "name": "Default",
    "dataSourceEnabled": ["CZ_EDOKLADY"],
    "peripherals": {"showQrOnEInk": true},
    "intervals": {"transactionProcessorTickSeconds": 1},
    "datasourceCzEdoklady": {"certificate": "%s", "virtualServicePrefix": "KST-", %s
      "datasets": [{"uuid": "%s", "name": "Občanka", "enabled": true,
                    "fields": {"familyName": 2, "givenName": 1, "documentNumber": 0}},
                   {"uuid": "%s", "name": "Vzor", "enabled": true, "isVirtualSpecimen": true}]}}]})",
                      kGroup, kCert, edoklady, kDataset, kSpecimen);
}

json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}
// Absent keys, values of another type and JSON that is no object read as empty, so a comparison
// fails without a crash.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.is_object() ? v.Find(key) : nullptr;
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}
std::string Type(const std::string& event) { return Str(Parse(event), "Message"); }

// Ties one fake API and one device-link harness to the eDoklady client, whose settings, counter
// cache and logger are shared by the whole process. The constructor sets this state anew and the
// destructor clears the settings, the cache and the key material, so two of these fixtures must
// not be alive at once in one process.
class EDokladyDesktopTest : public ::testing::Test {
 protected:
  explicit EDokladyDesktopTest(std::string edoklady = R"("qrPrintTemplateId": "tpl-print",)")
      : ca_(Issue("eDoklady Test CA", Role::kCA, nullptr)),
        server_(Issue("127.0.0.1", Role::kServer, &ca_)),
        client_(Issue("counter-client", Role::kClient, &ca_)),
        api_({.CertPEM = server_.certPEM, .KeyPEM = server_.keyPEM, .ClientCAPEM = ca_.certPEM}),
        h_({.configJSON = Config(edoklady)}) {
    // Requests to the loopback fake must not be sent through a proxy set in the environment.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // The client keeps its first logger for country names: one that lives
    // as long as the process.
    static auto* processLog = new std::shared_ptr<logging::Logger>(testutil::CapturedLogger::New().logger);
    edoklady::SetLogger(*processLog);
    // The client has to trust the test CA, which issued the fake's server certificate.
    edoklady::SetSettings({.Endpoint = api_.Endpoint(), .RootsPEM = ca_.certPEM});
    edoklady::ForgetVirtualServices();
    // Comes before the encryptSecret calls below, which seal the stored certificate and key.
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    tStoredCertificate r;
    r.UUID = kCert;
    r.Name = "eDoklady client";
    // The client certificate comes first and its issuer after it, the usual order of a PEM chain.
    r.Cert = *encryptSecret(client_.certPEM + ca_.certPEM);
    r.Key = *encryptSecret(client_.keyPEM);
    EXPECT_TRUE(h_.certificates().setCertificate(r).ok());
    tTemplate t;
    t.ID = kTemplate;
    t.Name = "QR";
    t.Content = R"(<p>{{.Hostname}}|{{.DeviceID}}|{{.VirtualServiceName}}</p><img src="{{.QRCodeDataURL}}">)";
    EXPECT_TRUE(TemplateSave(h_.db(), t).ok());

    // Plain pointers into the harness, copied into the flow that the harness's processor runs. The
    // destructor stops the processor before any member goes, so the flow does not use them too
    // late.
    CertificateStore* certs = &h_.certificates();
    tConfig* cfg = &h_.config();
    flows::EDokladyFlowDeps e;
    e.SignerForGroup = [certs, cfg](const tConfigGroup& g) {
      return CertificateSigners(*certs, *cfg, nullptr).createSignerForGroup(&g);
    };
    EXPECT_TRUE(h_.processor()
                    .SetFlow("CZ_EDOKLADY",
                             [e](TransactionProcessor& p, const TransactionPtr& tx) {
                               flows::processEDokladyTransaction(p, tx, e);
                             })
                    .ok());
  }
  ~EDokladyDesktopTest() override {
    // Stopped first, so that no running flow meets cleared settings or a missing key.
    h_.processor().Stop();
    edoklady::SetSettings({});
    edoklady::ForgetVirtualServices();
    ClearInstallationKeyMaterial();
  }

  // Each call helper builds a new client context, because gRPC allows a context to serve one call
  // only. The status is returned, as this call and the next report their failures in it.
  grpc::Status Start(Client& c, const std::string& dataset, ::StartOnlineTransactionResponse* res) {
    grpc::ClientContext ctx;
    c.Apply(ctx);
    ::StartOnlineTransactionRequest req;
    req.set_datasetuuid(dataset);
    return c.desktop().StartOnlineTransaction(&ctx, req, res);
  }
  grpc::Status Current(Client& c, ::GetCurrentCzEdokladyQRResponse* res) {
    grpc::ClientContext ctx;
    c.Apply(ctx);
    return c.desktop().GetCurrentCzEdokladyQR(&ctx, ::Empty(), res);
  }
  ::RegenerateCzEdokladyQRResponse Regenerate(Client& c) {
    grpc::ClientContext ctx;
    c.Apply(ctx);
    ::RegenerateCzEdokladyQRResponse res;
    // A refusal also arrives with an OK status, so anything else is a failure of the call itself;
    // callers look at the success field.
    EXPECT_TRUE(c.desktop().RegenerateCzEdokladyQR(&ctx, ::Empty(), &res).ok());
    return res;
  }
  ::GetCzEdokladyQRPrintReportResponse Report(Client& c) {
    grpc::ClientContext ctx;
    c.Apply(ctx);
    ::GetCzEdokladyQRPrintReportResponse res;
    EXPECT_TRUE(c.desktop().GetCzEdokladyQRPrintReport(&ctx, ::Empty(), &res).ok());
    return res;
  }
  std::size_t CountersMade() {
    std::size_t n = 0;
    // Counts posts that make a counter. A post for a new QR code shares the start of the path and
    // is told apart by "generateQrCode" in the target.
    for (const auto& r : api_.Requests())
      if (r.Method == "POST" && r.Target.rfind("/integration/virtualServiceCounters", 0) == 0 &&
          r.Target.find("generateQrCode") == std::string::npos)
        ++n;
    return n;
  }

  // Order matters: the CA issues both certificates, the fake starts with them, and the harness
  // comes last and so is destroyed first.
  Issued ca_, server_, client_;
  FakeEDoklady api_;
  DeviceLinkHarness h_;
};

class EDokladyNoTemplateTest : public EDokladyDesktopTest {
 protected:
  EDokladyNoTemplateTest() : EDokladyDesktopTest("") {}
};

TEST_F(EDokladyNoTemplateTest, AGroupWithoutPrintTemplateRefusesAllThreeCalls) {
  Client desktop = h_.Desktop("A1B2", "PC1");
  ::GetCurrentCzEdokladyQRResponse cur;
  grpc::Status st = Current(desktop, &cur);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "no print template selected for QR code");
  auto regen = Regenerate(desktop);
  EXPECT_FALSE(regen.success());
  EXPECT_EQ(regen.error(), "no print template selected for QR code");
  auto report = Report(desktop);
  EXPECT_FALSE(report.success());
  EXPECT_EQ(report.error(), "no print template selected for QR code");
  // The refusal comes before the client is used, so the fake has seen no request, not even a
  // lookup.
  EXPECT_THAT(api_.Requests(), IsEmpty());
}

TEST_F(EDokladyDesktopTest, StartMakesTheCounterOnceAndTheQRCallsFindIt) {
  // The second round runs against the same fake, which still holds the first round's counter. It
  // must not be found, as the session's name has another host part and hash.
  for (const std::string type : {"DESKTOP", "TERMINAL_SERVER"}) {
    SCOPED_TRACE(type);
    edoklady::ForgetVirtualServices();
    const std::string id = type == "DESKTOP" ? "A1B2" : "A1B2/CLIENT7";
    Client desktop = h_.Desktop(id, type == "DESKTOP" ? "PC1" : "TS1", type);
    ::GetCurrentCzEdokladyQRResponse cur;
    // No counter exists for this name yet, and neither asking nor renewing makes one.
    grpc::Status none = Current(desktop, &cur);
    EXPECT_EQ(none.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(none.error_message(), "Virtual counter not found");
    EXPECT_EQ(Regenerate(desktop).error(), "virtual counter not found");

    // Opened before the start, so that no event of the transaction is missed; the first one is the
    // heartbeat.
    auto events = desktop.OpenEvents();
    ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
    const std::size_t before = CountersMade();
    ::StartOnlineTransactionResponse res;
    grpc::Status st = Start(desktop, kDataset, &res);
    ASSERT_TRUE(st.ok()) << st.error_message() << h_.AppLog();
    json::Value start = Parse(res.transactionjson());
    EXPECT_EQ(Str(start, "status"), "started");
    EXPECT_EQ(Str(start, "message"), "Transaction started - scan QR code in eDoklady app");
    EXPECT_EQ(Type(events->NextEvent()), "TRANSACTION-START");
    EXPECT_EQ(Str(Parse(events->NextEvent()), "StatusMessage"), "Zahajování transakce eDoklady...");
    EXPECT_EQ(Str(Parse(events->NextEvent()), "StatusMessage"), "Čekání na naskenování QR kódu...");
    EXPECT_EQ(CountersMade(), before + 1);

    ASSERT_TRUE(Current(desktop, &cur).ok()) << h_.AppLog();
    EXPECT_EQ(cur.qrcode(), Str(start, "qrCode"));
    EXPECT_EQ(cur.virtualservicename().size(), 40u);
    EXPECT_THAT(cur.virtualservicename(), StartsWith("KST-"));

    // The next start, with the cache emptied, finds the counter by name.
    edoklady::ForgetVirtualServices();
    ASSERT_TRUE(Start(desktop, kDataset, &res).ok());
    // A count that stays the same shows that the counter was looked up and not made again.
    EXPECT_EQ(CountersMade(), before + 1);
    auto regen = Regenerate(desktop);
    ASSERT_TRUE(regen.success()) << regen.error();
    EXPECT_NE(regen.qrcode(), cur.qrcode());
    ASSERT_TRUE(Current(desktop, &cur).ok());
    EXPECT_EQ(cur.qrcode(), regen.qrcode());
  }
  EXPECT_EQ(api_.CounterNames().size(), 2u) << "one counter per desktop and session";
  // What the presentation asked: level 2 retained, level 1 not, level 0 not at all.
  auto bodies = api_.PresentationRequests();
  ASSERT_FALSE(bodies.empty());
  // "familyName" has level 2, "givenName" level 1 and "documentNumber" level 0, so the list must
  // close after two entries.
  EXPECT_THAT(bodies[0], HasSubstr(R"("attributes":[{"name":"family_name","intentToRetain":true},)"
                                   R"({"name":"given_name","intentToRetain":false}]})"));
}

TEST_F(EDokladyDesktopTest, ThePrintReportEscapesWhatTheWorkstationNamed) {
  // The host name holds characters with a meaning in HTML; the page shows it in upper case, hence
  // the B in the checks.
  Client desktop = h_.Desktop("A1B2", "<b>&'");
  ::StartOnlineTransactionResponse res;
  // The report looks a counter up but makes none, so a start has to come first.
  ASSERT_TRUE(Start(desktop, kDataset, &res).ok()) << h_.AppLog();
  auto report = Report(desktop);
  ASSERT_TRUE(report.success()) << report.error();
  EXPECT_THAT(report.htmlcontent(), HasSubstr("<p>&lt;B&gt;&amp;&#39;|A1B2|KST-"));
  EXPECT_THAT(report.htmlcontent(), HasSubstr(R"(<img src="data:image/png;base64,)"));
  // Looks at the whole page, since the host name is also part of the counter name and must be
  // escaped there too.
  EXPECT_THAT(report.htmlcontent(), Not(HasSubstr("<B>")));
}

TEST_F(EDokladyDesktopTest, AFailedPresentationRequestStoresNothing) {
  Client desktop = h_.Desktop("A1B2", "PC1");
  auto events = desktop.OpenEvents();
  ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
  api_.Script("POST", "/integration/presentation/server/requestPresentation", {.Status = 500, .Body = "{}"});
  ::StartOnlineTransactionResponse res;
  grpc::Status st = Start(desktop, kDataset, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Error creating transaction");
  EXPECT_EQ(Type(events->NextEvent()), "TRANSACTION-START");
  EXPECT_EQ(Str(Parse(events->NextEvent()), "StatusMessage"), "Zahajování transakce eDoklady...");
  EXPECT_EQ(Str(Parse(events->NextEvent()), "StatusMessage"), "Chyba při vytváření transakce eDoklady");
  // A failed start must leave no transaction behind for the processor to pick up.
  EXPECT_EQ(h_.store().Count(), 0);
}

TEST_F(EDokladyDesktopTest, ASpecimenNeedsNoCounterButADeviceRecord) {
  Client desktop = h_.Desktop("A1B2", "PC1");
  auto driver = h_.Driver("A1B2", "PC1");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");
  ::StartOnlineTransactionResponse res;
  ASSERT_TRUE(Start(desktop, kSpecimen, &res).ok()) << h_.AppLog();
  json::Value start = Parse(res.transactionjson());
  EXPECT_THAT(Str(start, "transactionId"), StartsWith("SPECIMEN-"));
  EXPECT_EQ(Str(start, "message"), "Specimen transaction started - will be automatically completed by processor");
  EXPECT_THAT(api_.Requests(), IsEmpty());

  // A caller whose record is gone (the call chain registers every caller,
  // so the handler is called directly).
  CallerIdentity ghost;
  ghost.Sent = {.DeviceID = "GHOST", .Class = "DESKTOP", .Hostname = "PC9", .DeviceType = "DESKTOP"};
  ghost.Device.DeviceID = "GHOST";
  ghost.Device.GroupUUID = kGroup;
  ghost.Device.Group = *h_.config().getGroupByUUID(kGroup);
  ghost.Device.DeviceHostname = "PC9";
  ghost.Device.DeviceType = "DESKTOP";
  ::StartOnlineTransactionRequest req;
  req.set_datasetuuid(kSpecimen);
  grpc::Status st = h_.desktopService().StartOnlineTransaction(ghost, nullptr, &req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Error loading device");
  // A real start now: the first QR code the driver is shown is its counter's,
  // so the specimen showed none.
  ASSERT_TRUE(Start(desktop, kDataset, &res).ok()) << h_.AppLog();
  // Skips other events until the first QR code. An empty event ends the loop, and the check after
  // it then fails.
  std::string ev;
  do {
    ev = driverEvents->NextEvent();
  } while (!ev.empty() && Type(ev) != "QR-SHOW");
  EXPECT_THAT(ev, HasSubstr("EDOKLADY:QR:KST-"));
}

TEST_F(EDokladyDesktopTest, AnExpiredTransactionStaysForTheDesktopToFetch) {
  Client desktop = h_.Desktop("A1B2", "PC1");
  auto events = desktop.OpenEvents();
  ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
  // Idle since before transactionMaxIdleTime (15 minutes): the first tick
  // expires it.
  auto tx = std::make_shared<document::Transaction>();
  document::TransactionInfo& i = tx->TransactionInfo;
  i.ID = "idle-1";
  i.Status = "WAITING";
  i.DataSourceType = "CZ_EDOKLADY";
  i.DeviceID = "A1B2";
  i.DeviceHostname = "PC1";
  i.GroupUUID = kGroup;
  i.DatasetUUID = kDataset;
  // 16 minutes ago lies one minute beyond the limit of 15.
  i.LastUsage = lib::SystemClock().Now().Add(-std::chrono::minutes(16));
  i.CreatedAt = i.LastUsage;
  tx->Document.EnsureRawData();
  (*tx->Document.RawData)["edoklady_backend_id"] = "tx-gone";
  // Put in the store first, so that the confirmation call further down can find it.
  h_.store().Set(i.ID, tx);
  h_.processor().ProcessTransaction(tx);
  std::string ev;
  do {
    ev = events->NextEvent();
  } while (!ev.empty() && Type(ev) != "TRANSACTION-CONFIRM");
  ASSERT_EQ(Type(ev), "TRANSACTION-CONFIRM") << h_.AppLog();
  grpc::ClientContext ctx;
  desktop.Apply(ctx);
  ::DocumentConfirmResponse confirm;
  ASSERT_TRUE(desktop.desktop().GetTransactionConfirm(&ctx, ::Empty(), &confirm).ok());
  EXPECT_EQ(confirm.error(), "");
  EXPECT_THAT(confirm.confirmdatajson(), HasSubstr("Transaction expired"));
  // The transaction carries a backend id, yet no request was made, which shows that the expiry was
  // decided without asking the API.
  EXPECT_THAT(api_.Requests(), IsEmpty());
}

TEST_F(EDokladyDesktopTest, EndToEndFromStartToExport) {
  Client desktop = h_.Desktop("A1B2", "PC1");
  auto events = desktop.OpenEvents();
  ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
  ::StartOnlineTransactionResponse res;
  ASSERT_TRUE(Start(desktop, kDataset, &res).ok()) << h_.AppLog();
  const std::string txID = Str(Parse(res.transactionjson()), "transactionId");
  TransactionPtr tx = h_.store().Get(txID);
  ASSERT_NE(tx, nullptr);
  std::string backend;
  // The fake knows the transaction by its own id, which the start left in the raw data. It is read
  // inside the store's callback, as the processor may be working on the same transaction.
  h_.store().Read(tx, [&](const document::Transaction& t) { backend = t.Document.RawData->at("edoklady_backend_id"); });
  // The answer holds the document number although its level is 0, so that the check further down
  // shows it being hidden.
  api_.SetTransaction(backend, "RESPONSE_RECEIVED",
                      ResultJSON({{CredentialJSON("family_name", "NOVÁKOVÁ"), CredentialJSON("given_name", "JANA"),
                                   CredentialJSON("document_number", "998877665")}}));
  std::string ev;
  do {
    // The processor ticks once a second and has to fetch the result itself, so the wait is
    // generous.
    ev = events->NextEvent(std::chrono::seconds(20));
  } while (!ev.empty() && Type(ev) != "TRANSACTION-CONFIRM");
  ASSERT_EQ(Type(ev), "TRANSACTION-CONFIRM") << h_.AppLog();

  grpc::ClientContext cctx;
  desktop.Apply(cctx);
  ::DocumentConfirmResponse confirm;
  ASSERT_TRUE(desktop.desktop().GetTransactionConfirm(&cctx, ::Empty(), &confirm).ok());
  EXPECT_EQ(confirm.error(), "");
  EXPECT_THAT(confirm.confirmdatajson(), HasSubstr("NOVÁKOVÁ"));
  EXPECT_THAT(confirm.confirmdatajson(), Not(HasSubstr("998877665"))) << "level 0 is hidden";

  grpc::ClientContext dctx;
  desktop.Apply(dctx);
  ::Empty empty;
  ASSERT_TRUE(desktop.desktop().CompleteTransaction(&dctx, ::Empty(), &empty).ok());
  do {
    ev = events->NextEvent(std::chrono::seconds(10));
  } while (!ev.empty() && Type(ev) != "TRANSACTION-EXPORT");
  EXPECT_EQ(Type(ev), "TRANSACTION-EXPORT");
}

}  // namespace
}  // namespace kestova::server

// The driver's full-page scan call against the wired device link: real
// gRPC clients over loopback, a real system database file, the engine's
// full-page flow and the event streams, with the sample scan of the
// engine's testdata/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/devicelink/testing/harness.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "testutil/tree.h"

namespace kestova::server {
namespace {

using testing::Client;
using testing::DeviceLinkHarness;
using testing::DeviceLinkHarnessOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// The group and dataset ids tie the tests to the configuration: Config() writes them into the
// JSON, Put() stamps them on transactions made by hand, and Start() sends a dataset id to choose
// the source. Starting with kMRZDataset gives an MRZ transaction, with kScannerDataset a full-page
// one.
constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kMRZDataset = "0b7d6a1c-0000-4000-8000-0000000000aa";
constexpr const char* kScannerDataset = "0b7d6a1c-0000-4000-8000-0000000000f1";

// The arguments fill the five %s by position: the group, the MRZ default, the MRZ dataset, the
// scanner default, the scanner dataset. A placeholder added to the JSON needs its argument at the
// same place in this list.
std::string Config(bool defaultScannerDataset = true) {
  return lib::Sprintf(R"({"saveTransactions": true, "groups": [{"uuid": "%s", "name": "Default",
    "dataSourceEnabled": ["MRZ", "FULLPAGE_SCANNER"],
    "datasourceMrz": {"quendra": true, "defaultDataSet": "%s", "datasets": [
      {"uuid": "%s", "name": "Pas", "enabled": true}]},
    "datasourceFullpageScanner": {"provider": "acuant", "acuantEnabled": true, "defaultDataSet": "%s",
      "acuant": {"host": "127.0.0.1", "httpPort": 10300, "wsPort": 10301, "autoTrigger": true},
      "datasets": [{"uuid": "%s", "name": "Sken", "enabled": true}]}}]})",
                      kGroup, kMRZDataset, kMRZDataset, defaultScannerDataset ? kScannerDataset : "",
                      kScannerDataset);
}

// The prepare hook fills the directory it is handed with three face files. They hold plain text
// and not image data, so a test must not depend on decoding them.
DeviceLinkHarnessOptions Options(std::string config = Config()) {
  DeviceLinkHarnessOptions o;
  o.configJSON = std::move(config);
  o.prepare = [](const std::string& dir) {
    std::filesystem::create_directories(dir + "/faces");
    for (const char* f : {"M.png", "F.png", "X.png"}) testutil::WriteFile(dir + "/faces/" + f, "placeholder");
  };
  return o;
}

std::string Sample() { return testutil::ReadFile(testutil::SourcePath(KESTOVA_FULLPAGE_TESTDATA "/fullpage_scan.json")); }

// Uses EXPECT and not ASSERT because gtest's ASSERT macros work only in functions that return
// void. Bad JSON therefore marks the test as failed and carries on with a default value.
json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "<none>";
}
// Text that is not JSON adds a failure through Parse(), which is why the event loops below check
// for an empty event before they ask for its type.
std::string Type(const std::string& event) { return Str(Parse(event), "Message"); }

// Returns the status and leaves the judgement to the caller. The id is written only when the call
// succeeded; after a failure the caller's string is unchanged.
grpc::Status Start(Client& c, const std::string& dataset, std::string* id = nullptr) {
  // A gRPC client context serves a single call, so every call in these tests makes its own and has
  // the client apply itself to it.
  grpc::ClientContext ctx;
  c.Apply(ctx);
  ::StartOnlineTransactionRequest req;
  req.set_datasetuuid(dataset);
  ::StartOnlineTransactionResponse res;
  grpc::Status st = c.desktop().StartOnlineTransaction(&ctx, req, &res);
  if (id != nullptr && st.ok()) *id = Str(Parse(res.transactionjson()), "transactionId");
  return st;
}

// Returns the status unchecked, because several tests expect the server to refuse the data.
grpc::Status Send(Client& driver, const ::FullpageScannerDataRequest& req) {
  grpc::ClientContext ctx;
  driver.Apply(ctx);
  ::Empty res;
  return driver.driver().SendFullpageScannerData(&ctx, req, &res);
}

::FullpageScannerDataRequest Result(const std::string& id, std::string data = Sample()) {
  ::FullpageScannerDataRequest req;
  // An empty id stands for a scan the scanner triggered by itself. The server then has to find the
  // desktop's waiting scanner transaction or make a new one, as the AutoTriggered tests show.
  req.set_transactionid(id);
  req.set_provider("ACUANT_ASSUREID");
  req.set_documentdatajson(std::move(data));
  // The number comes back in two forms: as the text "1" in the raw data under
  // fullpage_scanner_auth_result, and as authResult=1 in the log lines.
  req.set_authenticationresult(1);
  req.set_classificationresult(R"({"Type": "Passport", "IssuingCountry": "CZE"})");
  return req;
}
::FullpageScannerDataRequest ErrorReport(const std::string& id, const std::string& error) {
  ::FullpageScannerDataRequest req;
  req.set_transactionid(id);
  // The error text alone makes this a report: no provider, document data or images go with it.
  req.set_error(error);
  return req;
}

// An unknown id fails the test but still returns an empty transaction, so callers that may have no
// transaction look in the store first.
document::Transaction Snap(DeviceLinkHarness& h, const std::string& id) {
  TransactionPtr tx = h.store().Get(id);
  EXPECT_NE(tx, nullptr) << id;
  return tx != nullptr ? h.store().Snapshot(tx) : document::Transaction{};
}
// Unlike Snap(), a missing transaction is no failure here but reads as "<gone>", so this can be
// polled while the server is still working.
std::string StatusOf(DeviceLinkHarness& h, const std::string& id) {
  TransactionPtr tx = h.store().Get(id);
  return tx == nullptr ? "<gone>" : h.store().Snapshot(tx).TransactionInfo.Status;
}
// Gives up after 20 seconds and returns false. Wait for a status that lasts, such as CONFIRM,
// which stands until the operator acts; one that is soon replaced can be missed.
bool WaitForStatus(DeviceLinkHarness& h, const std::string& id, std::string_view status) {
  return static_cast<bool>(testutil::WaitUntil([&] { return StatusOf(h, id) == status; }, std::chrono::seconds(20)));
}

// Puts a full-page transaction of desktop `device` into the live store.
void Put(DeviceLinkHarness& h, const std::string& id, const std::string& device, std::string_view status) {
  // Writing straight to the store skips the start call, so a test can have a transaction in any
  // status, even one owned by a desktop that never asked for it.
  auto tx = std::make_shared<document::Transaction>();
  document::TransactionInfo& info = tx->TransactionInfo;
  info.ID = id;
  info.DeviceID = device;
  info.DeviceHostname = device;
  info.DeviceType = "DESKTOP";
  info.GroupUUID = kGroup;
  info.DatasetUUID = kScannerDataset;
  info.DataSourceType = "FULLPAGE_SCANNER";
  info.Status = std::string(status);
  info.CreatedAt = info.LastUsage = lib::SystemClock().Now();
  tx->Document.EnsureRawData();
  h.store().Set(id, tx);
}

// The road of a scan: the desktop starts, the driver scans, the operator
// sees the result with both scans.
TEST(DriverFullpageTest, ScanRoadFromStartToConfirmation) {
  DeviceLinkHarness h(Options());
  Client desktop = h.Desktop("PC1", "PC1");
  Client driver = h.Driver("PC1", "PC1");
  // The desktop's record is there before the driver registers, so the
  // driver is paired at once and not by the background pairing later.
  auto desktopEvents = desktop.OpenEvents();
  // The heartbeat shows that the server is serving the stream, so the transaction below is not
  // started before the desktop is listening.
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");

  std::string id;
  ASSERT_TRUE(Start(desktop, kScannerDataset, &id).ok());
  json::Value command = Parse(driverEvents->NextEvent());
  // Pins the size of the command: a member added to it or lost from it fails here, even if the
  // members checked by name are still right.
  EXPECT_EQ(command.as_object().size(), 7u);
  EXPECT_EQ(Str(command, "Message"), "START-FULLPAGE-SCANNER");
  EXPECT_EQ(Str(command, "TransactionID"), id);
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-START");
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-MESSAGE");  // waiting for the scan

  ::FullpageScannerDataRequest req = Result(Str(command, "TransactionID"));
  (*req.mutable_images())["preview"] = "abc";
  grpc::Status st = Send(driver, req);
  ASSERT_TRUE(st.ok()) << st.error_message();
  json::Value progress = Parse(desktopEvents->NextEvent());
  EXPECT_EQ(Str(progress, "Message"), "TRANSACTION-MESSAGE");
  EXPECT_EQ(Str(progress, "StatusMessage"), "Zpracování dat z celostránkového skeneru...");
  // The engine works through the whole scan between the progress message and this event, hence the
  // longer limit.
  EXPECT_EQ(Type(desktopEvents->NextEvent(std::chrono::seconds(20))), "TRANSACTION-CONFIRM");
  // The event and the stored status are checked separately, so the test does not rely on which of
  // the two comes first.
  ASSERT_TRUE(WaitForStatus(h, id, kStatusConfirm));

  document::Transaction t = Snap(h, id);
  EXPECT_EQ(t.Document.PersonalData.Surname, "Nováková");
  EXPECT_EQ(t.Document.DocumentDetails.DocumentType, "PASSPORT");
  const auto& raw = *t.Document.RawData;
  EXPECT_EQ(raw.at("fullpage_scanner_auth_result"), "1");
  // An image sent with the call is stored under its own name behind a fixed prefix: "preview"
  // becomes fullpage_scanner_image_preview.
  EXPECT_EQ(raw.at("fullpage_scanner_image_preview"), "abc");
  EXPECT_EQ(raw.count("provider"), 0u) << "only a new transaction stores the provider";
  EXPECT_EQ(raw.count("captured_at"), 0u);
  EXPECT_EQ(raw.count("mrz_lines"), 0u) << "no MRZ lines were sent";
  const std::string log = lib::Join(t.TransactionInfo.Log, "\n");
  EXPECT_THAT(log, HasSubstr(" | FULLPAGE_SCANNER_DATA_RECEIVED | Fullpage scanner data received from driver "
                             "(provider: ACUANT_ASSUREID, authResult: 1)"));
  // The count covers the images map of the call, here just "preview". The front and back scans
  // found further down come from the document data and are not counted.
  EXPECT_TRUE(h.WaitForLog("stored fullpage scanner data for transaction " + id + " (authResult=1, images=1)"));

  grpc::ClientContext cctx;
  desktop.Apply(cctx);
  ::DocumentConfirmResponse confirm;
  ASSERT_TRUE(desktop.desktop().GetTransactionConfirm(&cctx, ::Empty(), &confirm).ok());
  json::Value view = Parse(confirm.confirmdatajson());
  ASSERT_NE(view.Find("scanFrontAvailable"), nullptr);
  EXPECT_TRUE(view.Find("scanFrontAvailable")->as_bool());
  EXPECT_TRUE(view.Find("scanBackAvailable")->as_bool());

  grpc::ClientContext sctx;
  desktop.Apply(sctx);
  ::ScanRequest sreq;
  sreq.set_side("front");
  ::ScanResponse scan;
  ASSERT_TRUE(desktop.desktop().GetTransactionScan(&sctx, sreq, &scan).ok());
  // Compares the whole file, so the scan must reach the desktop byte for byte, without being
  // encoded again.
  EXPECT_EQ(scan.imagedata(), testutil::ReadFile(testutil::SourcePath(KESTOVA_FULLPAGE_TESTDATA "/fullpage_front.jpg")));
}

// A result that names a transaction must pass two checks, that it belongs to the driver's desktop
// and that it waits for a scan, before anything of it is stored.
TEST(DriverFullpageTest, ResultsWithAnIdAreCheckedFirst) {
  DeviceLinkHarness h(Options());
  Client desktop = h.Desktop("PC1", "PC1");
  Client other = h.Desktop("PC2", "PC2");
  ASSERT_TRUE(Start(desktop, kMRZDataset).ok());  // registers PC1 before its driver
  ASSERT_TRUE(Start(other, kMRZDataset).ok());
  Client driver = h.Driver("PC1", "PC1");
  Put(h, "t-confirm", "PC1", kStatusConfirm);
  Put(h, "t-other", "PC2", kStatusWaitingForFullpageScanner);

  const struct {
    const char* id;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"t-confirm", grpc::StatusCode::FAILED_PRECONDITION, "Transaction is not waiting for fullpage scanner data"},
      {"no-such", grpc::StatusCode::NOT_FOUND, "Transaction not found"},
      // Another desktop's transaction is none of this driver's business.
      {"t-other", grpc::StatusCode::NOT_FOUND, "Transaction not found"},
  };
  for (const auto& c : cases) {
    // Snap() would fail the test for "no-such", so the store is asked first, here and after the
    // call.
    const document::Transaction before = h.store().Get(c.id) ? Snap(h, c.id) : document::Transaction{};
    grpc::Status st = Send(driver, Result(c.id));
    EXPECT_EQ(st.error_code(), c.code) << c.id;
    EXPECT_EQ(st.error_message(), c.message) << c.id;
    if (h.store().Get(c.id)) {
      document::Transaction after = Snap(h, c.id);
      // A refused result must leave no trace: status, raw data and the transaction's own log are
      // the same as before the call.
      EXPECT_EQ(after.TransactionInfo.Status, before.TransactionInfo.Status) << c.id;
      EXPECT_EQ(after.Document.RawData, before.Document.RawData) << c.id;
      EXPECT_EQ(after.TransactionInfo.Log, before.TransactionInfo.Log) << c.id;
    }
  }
  EXPECT_TRUE(h.WaitForLog("SendFullpageScannerData: transaction t-confirm is not waiting for fullpage scanner "
                           "(status=CONFIRM)"));

  // A driver whose id names a terminal-server session is not that
  // session's driver: only a parent link makes it one.
  Put(h, "t-session", "PC1/THIN", kStatusWaitingForFullpageScanner);
  Client pretender = h.Driver("PC1/THIN", "THIN");
  EXPECT_FALSE(Send(pretender, Result("t-session")).ok());
  EXPECT_EQ(StatusOf(h, "t-session"), "WAITING_FOR_FULLPAGE_SCANNER");
}

// With no scanner transaction waiting, a scan without an id cancels the desktop's MRZ transaction
// and makes a new one from the configured default scanner dataset.
TEST(DriverFullpageTest, AutoTriggeredScanReplacesAWaitingMRZTransaction) {
  DeviceLinkHarness h(Options());
  Client desktop = h.Desktop("PC1", "PC1");
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  std::string mrz;
  ASSERT_TRUE(Start(desktop, kMRZDataset, &mrz).ok());
  Client driver = h.Driver("PC1", "PC1");

  ::FullpageScannerDataRequest req = Result("");
  (*req.mutable_images())["white_front"] = "AAAA";
  (*req.mutable_images())["uv_back"] = "BBBB";
  req.add_mrzdata("P<CZENOVAKOVA<<JANA");
  req.add_mrzdata("99001234<0CZE8503120F3105209<<<<<<<<<<<<<<02");
  ASSERT_TRUE(Send(driver, req).ok());

  // Read without waiting, so the old transaction must already be canceled when the driver gets its
  // answer.
  document::Transaction old = Snap(h, mrz);
  EXPECT_EQ(old.TransactionInfo.Status, "CANCELED");
  EXPECT_EQ(old.TransactionInfo.Error, "New fullpage scanner scan initiated (auto-trigger)");

  // The new transaction, announced as waiting for the scan.
  json::Value start;
  // Passes over other messages and the start of the MRZ transaction, which is still in the stream.
  // The bound of ten keeps a missing start from looping on; `start` is then no object and the
  // check below stops the test.
  for (int i = 0; i < 10; ++i) {
    std::string ev = desktopEvents->NextEvent(std::chrono::seconds(20));
    ASSERT_FALSE(ev.empty());
    json::Value v = Parse(ev);
    if (Str(v, "Message") != "TRANSACTION-START") continue;
    if (Str(*v.Find("initialData"), "transactionId") == mrz) continue;
    start = *v.Find("initialData");
    break;
  }
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(Str(start, "status"), "WAITING_FOR_FULLPAGE_SCANNER");
  EXPECT_EQ(Str(start, "message"), "Waiting for document scan...");
  EXPECT_EQ(Str(start, "dataSourceId"), "FULLPAGE_SCANNER");
  EXPECT_EQ(Str(start, "datasetUuid"), kScannerDataset);
  const std::string id = Str(start, "transactionId");
  ASSERT_TRUE(WaitForStatus(h, id, kStatusConfirm));
  document::Transaction t = Snap(h, id);
  EXPECT_EQ(t.TransactionInfo.DeviceID, "PC1");
  EXPECT_EQ(t.TransactionInfo.GroupUUID, kGroup);
  EXPECT_EQ(t.TransactionInfo.DatasetUUID, kScannerDataset);
  EXPECT_EQ(t.TransactionInfo.DataSourceType, "FULLPAGE_SCANNER");
  EXPECT_EQ(Str(start, "createdAt"), lib::FormatRFC3339(*t.TransactionInfo.CreatedAt));
  const auto& raw = *t.Document.RawData;
  EXPECT_EQ(raw.at("provider"), "ACUANT_ASSUREID");
  // Capture time and creation time must be the same instant, down to the formatted text.
  EXPECT_EQ(raw.at("captured_at"), lib::FormatRFC3339(*t.TransactionInfo.CreatedAt));
  // The two MRZ lines are joined by one line break, in the order they were added.
  EXPECT_EQ(raw.at("mrz_lines"), "P<CZENOVAKOVA<<JANA\n99001234<0CZE8503120F3105209<<<<<<<<<<<<<<02");
  EXPECT_EQ(raw.at("fullpage_scanner_image_uv_back"), "BBBB") << "an image of the call that the scan has not";
  // Both images of the call count, white_front and uv_back.
  EXPECT_TRUE(h.WaitForLog("(authResult=1, images=2)"));
  EXPECT_TRUE(h.WaitForLog("canceled 1 previous transaction(s) for desktop PC1"));
}

TEST(DriverFullpageTest, AutoTriggeredScanGoesIntoTheWaitingScannerTransaction) {
  DeviceLinkHarness h(Options());
  Client desktop = h.Desktop("PC1", "PC1");
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  std::string id;
  ASSERT_TRUE(Start(desktop, kScannerDataset, &id).ok());
  // Takes the one expected start out of the stream, so that the loop below can treat any further
  // start as an error.
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-START");
  Client driver = h.Driver("PC1", "PC1");

  ASSERT_TRUE(Send(driver, Result("")).ok());
  // Everything after the merge: progress, then the confirmation; no start.
  for (;;) {
    std::string ev = desktopEvents->NextEvent(std::chrono::seconds(20));
    ASSERT_FALSE(ev.empty());
    EXPECT_NE(Type(ev), "TRANSACTION-START");
    if (Type(ev) == "TRANSACTION-CONFIRM") break;
  }
  ASSERT_TRUE(WaitForStatus(h, id, kStatusConfirm));
  const document::Transaction t = Snap(h, id);
  const auto& raw = *t.Document.RawData;
  // The raw data tells the three ways apart. A result with an id stores neither captured_at nor
  // provider, one merged into a waiting transaction stores captured_at alone, and one that makes a
  // new transaction stores both.
  EXPECT_EQ(raw.count("captured_at"), 1u);
  EXPECT_EQ(raw.count("provider"), 0u);
  // One transaction in the store proves the merge: the scan made no second one beside it.
  EXPECT_EQ(h.store().Count(), 1);
  EXPECT_THAT(h.AppLog(), Not(HasSubstr("previous transaction(s)")));
}

TEST(DriverFullpageTest, AutoTriggeredScanOfADriverWithoutDesktop) {
  DeviceLinkHarness h(Options());
  Client driver = h.Driver("LONELY", "LONELY");
  grpc::Status st = Send(driver, Result(""));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The driver gets a general message; the cause, a missing parent desktop, goes to the log alone.
  EXPECT_EQ(st.error_message(), "Failed to create fullpage scanner transaction");
  EXPECT_TRUE(h.WaitForLog("SendFullpageScannerData: failed to create transaction: driver device LONELY:DRIVER has "
                           "no parent desktop assigned"));
  // The failed attempt must not leave a half-made transaction behind.
  EXPECT_EQ(h.store().Count(), 0);
}

TEST(DriverFullpageTest, ErrorReports) {
  DeviceLinkHarness h(Options());
  Client desktop = h.Desktop("PC1", "PC1");
  Client other = h.Desktop("PC2", "PC2");
  ASSERT_TRUE(Start(other, kMRZDataset).ok());
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  std::string id;
  ASSERT_TRUE(Start(desktop, kScannerDataset, &id).ok());
  Client driver = h.Driver("PC1", "PC1");
  Put(h, "t-done", "PC1", kStatusCompleted);
  Put(h, "t-other", "PC2", kStatusWaitingForFullpageScanner);

  // Without an id, or for someone else's or an unknown transaction: logged only.
  for (const char* target : {"", "t-other", "no-such"}) {
    // Reports are acknowledged even when they match nothing, whereas a result for the same ids is
    // refused with NOT_FOUND.
    grpc::Status st = Send(driver, ErrorReport(target, "Scanner cover open"));
    EXPECT_TRUE(st.ok()) << target << ": " << st.error_message();
  }
  EXPECT_EQ(StatusOf(h, "t-other"), "WAITING_FOR_FULLPAGE_SCANNER");
  // The report without an id must not be applied to the desktop's waiting transaction. A scan
  // without an id would go into it, an error does not.
  EXPECT_EQ(StatusOf(h, id), "WAITING_FOR_FULLPAGE_SCANNER");
  EXPECT_TRUE(h.WaitForLog("SendFullpageScannerData: driver reported error: Scanner cover open"));

  // The driver's own completed transaction keeps its outcome.
  ASSERT_TRUE(Send(driver, ErrorReport("t-done", "Scanner cover open")).ok());
  EXPECT_EQ(StatusOf(h, "t-done"), "COMPLETED");

  // Its waiting one fails, and the desktop is told.
  ASSERT_TRUE(Send(driver, ErrorReport(id, "Scanner cover open")).ok());
  // No wait is needed: the transaction has to be FAILED by the time the call returns.
  document::Transaction t = Snap(h, id);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "FULLPAGE_SCANNER_ERROR");
  EXPECT_EQ(t.TransactionInfo.Error, "Scanner cover open");
  for (;;) {
    std::string ev = desktopEvents->NextEvent(std::chrono::seconds(20));
    ASSERT_FALSE(ev.empty());
    // The desktop is told of a failure with the same event as of a finished scan, so the event's
    // type does not give the outcome; the status does.
    if (Type(ev) == "TRANSACTION-CONFIRM") break;
  }
}

}  // namespace
}  // namespace kestova::server

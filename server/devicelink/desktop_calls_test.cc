// The Desktop service's calls against the wired device link: real gRPC
// clients over loopback, a real system database file, the engine's MRZ
// flow, the driver queue and the event streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "server/catalogues/templates/template_store.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/config/config.h"
#include "images/images.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/devicelink/icons/data_source_icons.h"
#include "server/devicelink/output_render.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/services.h"
#include "server/devicelink/testing/harness.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"
#include "server/transactions/store.h"
#include "server/transactions/stored.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using testing::Client;
using testing::DeviceLinkHarness;
using testing::DeviceLinkHarnessOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
// The group's default MRZ dataset and the one Put() writes into its transactions, so the field
// levels configured for it (documentNumber 0, familyName 1) decide what confirmations and exports
// show in most tests here.
constexpr const char* kMRZDataset = "0b7d6a1c-0000-4000-8000-0000000000aa";
constexpr const char* kDisabledMRZ = "0b7d6a1c-0000-4000-8000-0000000000ab";
constexpr const char* kScannerDataset = "0b7d6a1c-0000-4000-8000-0000000000f1";
// Config() lists this dataset as disabled. StartChecksTheDatasetAfterCancellingWhatRuns depends on
// that: the start still finds it and fails later, on the TLS signer, instead of answering that
// there is no such dataset.
constexpr const char* kEdokladyDataset = "0b7d6a1c-0000-4000-8000-0000000000e1";
constexpr const char* kShared = "0b7d6a1c-0000-4000-8000-0000000000cc";  // eDoklady and MRZ

// A group of MRZ, full-page and eDoklady datasets; `extra` adds members to
// the group object.
std::string Config(const std::string& extra = "", bool save = true) {
  // The arguments fill the placeholders strictly in order, and kMRZDataset is passed twice: once
  // as the default and once as the dataset itself. The last %s sits directly behind the eDoklady
  // object, inside the group, so a non-empty `extra` must begin with a comma. The first %s is
  // unquoted and needs a bare JSON true or false.
  return lib::Sprintf(R"({"saveTransactions": %s, "groups": [{"uuid": "%s", "name": "Default",
    "dataSourceEnabled": ["MRZ", "FULLPAGE_SCANNER", "CZ_EDOKLADY"],
    "peripherals": {"showQrOnEInk": true},
    "datasourceMrz": {"quendra": true, "defaultDataSet": "%s", "datasets": [
      {"uuid": "%s", "name": "Pas", "enabled": true, "fields": {"documentNumber": 0, "familyName": 1}},
      {"uuid": "%s", "name": "Vypnutý", "enabled": false},
      {"uuid": "%s", "name": "Sdílený MRZ", "enabled": true}]},
    "datasourceFullpageScanner": {"provider": "acuant",
      "acuant": {"host": "127.0.0.1", "httpPort": 10300, "wsPort": 10301, "autoTrigger": true},
      "datasets": [{"uuid": "%s", "name": "Sken", "enabled": true}]},
    "datasourceCzEdoklady": {"datasets": [{"uuid": "%s", "name": "Občanka", "enabled": false},
      {"uuid": "%s", "name": "Sdílený", "enabled": true}]}%s}]})",
                      save ? "true" : "false", kGroup, kMRZDataset, kMRZDataset, kDisabledMRZ, kShared, kScannerDataset,
                      kEdokladyDataset, kShared, extra);
}

// A picture with some structure, so that encoders have work to do.
ImagePtr Picture(int w, int h) {
  auto img = std::make_shared<Image>(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img->pixel(x, y);
      // The casts wrap at 256, which gives repeating ramps instead of flat colour: x = 36 gives
      // 252, and x = 37 gives 259, stored as 3. The fourth byte stays at 255 for every pixel.
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>((x + y) / 2);
      p[3] = 255;
    }
  }
  return img;
}
lib::Bytes PNG(int w, int h) { return *encodeImageToFormat(*Picture(w, h), "png", 0); }
lib::Bytes JPEG(int w, int h) { return *encodeImageToJPEG(*Picture(w, h), 95); }
std::string B64(const lib::Bytes& b) {
  return lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
lib::Bytes BytesOf(const std::string& s) { return lib::Bytes(s.begin(), s.end()); }

// What a test needs to know about an encoded picture. The defaulted equality lets EXPECT_EQ
// compare size and format in one step, and the stream operator below makes a mismatch readable,
// for instance as "300x400 png".
struct Shape {
  int width = 0, height = 0;
  std::string format;
  bool operator==(const Shape&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.width << "x" << s.height << " " << s.format;
}
Shape ShapeOf(const std::string& bytes) {
  Shape s;
  auto img = decodeImage(BytesOf(bytes), &s.format);
  // Bytes that do not decode give a 0 x 0 shape with the decoder's message in the format field, so
  // a failed comparison prints the reason instead of just wrong numbers.
  if (!img.ok()) return {0, 0, img.error().message()};
  s.width = (*img)->width();
  s.height = (*img)->height();
  return s;
}

// A parse error marks the test as failed but does not stop it; the caller goes on with a default
// value. Tests that dereference a Find() result rely on the text being the expected object.
json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}
// Names come out in the object's own iteration order, so ElementsAre on the result checks the
// order of the members as well as the set. A value that is not an object gives an empty list.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "<none>";
}
std::string Type(const std::string& event) { return Str(Parse(event), "Message"); }

// The categories of transaction log lines ("<time> | <category> | <text>").
std::vector<std::string> Categories(const json::Value& tx) {
  std::vector<std::string> out;
  const json::Value* log = tx.Find("log");
  if (log == nullptr) return out;
  for (const json::Value& line : log->as_array()) {
    // For example "08:00 | CREATE | MRZ transaction created" splits into three parts and yields
    // CREATE. A line without the separator yields "?", so it still shows up in the list instead of
    // vanishing.
    std::vector<std::string> parts = lib::Split(line.as_string(), " | ");
    out.push_back(parts.size() >= 2 ? parts[1] : "?");
  }
  return out;
}

// The desktop's calls.
grpc::Status Start(Client& c, const std::string& dataset, ::StartOnlineTransactionResponse* res,
                   const std::string& customID = "", const std::string& customTime = "") {
  // A gRPC client context serves a single call, so each helper builds a fresh one and has the
  // client apply itself to it before calling. The status is returned unchecked because several
  // tests expect the start to be refused.
  grpc::ClientContext ctx;
  c.Apply(ctx);
  ::StartOnlineTransactionRequest req;
  req.set_datasetuuid(dataset);
  req.set_customtransactionid(customID);
  req.set_customtransactiontimestamp(customTime);
  return c.desktop().StartOnlineTransaction(&ctx, req, res);
}
::DocumentConfirmResponse Confirm(Client& c) {
  grpc::ClientContext ctx;
  c.Apply(ctx);
  ::DocumentConfirmResponse res;
  // Refusals of this call travel in the response's error field under an OK status, so a status
  // that is not OK is a test failure here and callers look at error(). Export and Scan follow the
  // same pattern.
  grpc::Status st = c.desktop().GetTransactionConfirm(&ctx, ::Empty(), &res);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return res;
}
::DocumentExportResponse Export(Client& c) {
  grpc::ClientContext ctx;
  c.Apply(ctx);
  ::DocumentExportResponse res;
  grpc::Status st = c.desktop().GetTransactionExport(&ctx, ::Empty(), &res);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return res;
}
::ScanResponse Scan(Client& c, const std::string& side) {
  grpc::ClientContext ctx;
  c.Apply(ctx);
  ::ScanRequest req;
  req.set_side(side);
  ::ScanResponse res;
  grpc::Status st = c.desktop().GetTransactionScan(&ctx, req, &res);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return res;
}
// The response is Empty and has no error field, so a refusal can show only in the gRPC status.
// That is why this helper and Cancel hand the status back instead of checking it.
grpc::Status Complete(Client& c) {
  grpc::ClientContext ctx;
  c.Apply(ctx);
  ::Empty res;
  return c.desktop().CompleteTransaction(&ctx, ::Empty(), &res);
}
grpc::Status Cancel(Client& c) {
  grpc::ClientContext ctx;
  c.Apply(ctx);
  ::Empty res;
  return c.desktop().CancelTransaction(&ctx, ::Empty(), &res);
}

std::string StatusOf(DeviceLinkHarness& h, const std::string& id) {
  TransactionPtr tx = h.store().Get(id);
  // The status is read from a snapshot and not through the shared pointer, because server threads
  // may be changing the live transaction at the same time. An id the store does not know gives
  // "<gone>".
  return tx == nullptr ? "<gone>" : h.store().Snapshot(tx).TransactionInfo.Status;
}

// The stored copy of a transaction in the system database.
document::Transaction Stored(DeviceLinkHarness& h, const std::string& id) {
  document::Transaction t;
  // Reads the saved record and not the live store, so a test can tell that a change was persisted
  // as well as made in memory. A missing or unreadable record fails the test and returns whatever
  // was filled in, by default an empty transaction.
  auto rec = TransactionGet(h.db(), id);
  EXPECT_TRUE(rec.ok()) << (rec.ok() ? "" : rec.error().message());
  if (rec.ok()) {
    EXPECT_TRUE(lib::FromJSON(rec->DocumentJSON, t).ok());
  }
  return t;
}

// Puts a transaction of the desktop PC1 into the live store, created
// `age` ago.
TransactionPtr Put(DeviceLinkHarness& h, const std::string& id, std::string_view status, lib::Duration age,
                   const std::function<void(document::Transaction&)>& fill = {}) {
  auto tx = std::make_shared<document::Transaction>();
  document::TransactionInfo& info = tx->TransactionInfo;
  const lib::Time now = lib::SystemClock().Now();
  info.ID = id;
  info.DeviceID = "PC1";
  info.DeviceHostname = "PC1";
  info.DeviceType = "DESKTOP";
  info.GroupUUID = kGroup;
  info.DatasetUUID = kMRZDataset;
  info.DataSourceType = "MRZ";
  info.Status = std::string(status);
  // Creation and last use both lie `age` in the past. The calls that look for the newest
  // transaction of a desktop therefore see these records in the order of their ages, whatever
  // order the test inserts them in.
  info.CreatedAt = now.Add(-age);
  info.LastUsage = now.Add(-age);
  // The caller's changes are made before the record enters the store, while no other thread can
  // reach it. Later changes to the same transaction have to go through the store's Mutate().
  if (fill) fill(*tx);
  h.store().Set(id, tx);
  return tx;
}

// Stores an output template under `id` in the harness's system database.
void StoreTemplate(DeviceLinkHarness& h, const std::string& id, const std::string& content) {
  tTemplate t{.ID = id, .Name = id, .Format = "txt", .Content = content};
  // A fatal assertion inside a helper leaves only the helper, so the calling test would run on and
  // fail again where the template is used. Saving under an id that already exists replaces the
  // content; the passport test uses this to break its template midway.
  ASSERT_TRUE(saveTemplate(h.db(), t, lib::SystemClock()).ok());
}

DeviceLinkHarnessOptions Options(std::string config) {
  DeviceLinkHarnessOptions o;
  o.configJSON = std::move(config);
  return o;
}

// The road of a passport read: the desktop starts, the driver reads, the
// operator checks and completes, the desktop exports.
TEST(DesktopCallsTest, MRZRoadFromStartToExport) {
  // Exactly twice the 300 x 400 that the preview is expected to have. The same bytes thus prove
  // both sides: the confirmation sends a reduced picture, while the export must return this one
  // unchanged.
  const lib::Bytes face = PNG(600, 800);
  DeviceLinkHarnessOptions o = Options(Config(R"(, "dataOutputFile": {"enabled": true, "path": "C:\\export\\out.xml",
      "templateId": "tpl-file", "writeMode": "overwrite", "photoPath": "C:\\export\\photo.png", "photoFormat": "png"})"));
  // The hook places the picture in a faces directory below the directory it is given, and it must
  // be set before the harness is built from these options. It holds `face` by reference, so `face`
  // has to outlive every use of the options.
  o.prepare = [&face](const std::string& dir) {
    std::filesystem::create_directories(dir + "/faces");
    testutil::WriteFile(dir + "/faces/F.png", std::string(face.begin(), face.end()));
  };
  DeviceLinkHarness h(o);
  // Printing the length of the surname shows whether the field was blanked without putting the
  // name into the output: ERIKSSON would give 8, a withheld field gives 0.
  StoreTemplate(h, "tpl-file", "{{.TransactionInfo.ID}} {{.Document.PersonalData.Surname | len}}");
  Client desktop = h.Desktop("PC1", "PC1");
  Client driver = h.Driver("PC1", "PC1");
  // The desktop's record is there before the driver registers, so the
  // driver is paired at once and not by the background pairing later.
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");

  ::StartOnlineTransactionResponse started;
  // The custom id and time are the caller's own labels. The time is deliberately not a valid one,
  // because the snapshot below must hold it letter for letter: the server neither parses nor
  // rejects it.
  grpc::Status st = Start(desktop, kMRZDataset, &started, "POS-17", "not a time");
  ASSERT_TRUE(st.ok()) << st.error_message();
  json::Value answer = Parse(started.transactionjson());
  EXPECT_THAT(Keys(answer),
              ElementsAre("transactionId", "dataSourceId", "datasetUuid", "status", "createdAt", "message"));
  EXPECT_EQ(Str(answer, "status"), "WAITING_FOR_MRZ");
  EXPECT_EQ(Str(answer, "message"), "Waiting for MRZ scan...");
  EXPECT_EQ(Str(answer, "dataSourceId"), "MRZ");
  EXPECT_EQ(Str(answer, "datasetUuid"), kMRZDataset);
  const std::string id = Str(answer, "transactionId");
  EXPECT_TRUE(lib::isValidUUID(id)) << id;

  json::Value startEvent = Parse(desktopEvents->NextEvent());
  EXPECT_EQ(Str(startEvent, "Message"), "TRANSACTION-START");
  // The event carries the same object as the call's answer, member for member, so a desktop can
  // build its view from either one, whichever arrives first.
  EXPECT_EQ(*startEvent.Find("initialData"), answer);
  std::string waiting = desktopEvents->NextEvent();
  EXPECT_EQ(Type(waiting), "TRANSACTION-MESSAGE");
  EXPECT_EQ(Str(Parse(waiting), "StatusMessage"), "Čekání na načtení dokladu...");
  {
    document::Transaction t = h.store().Snapshot(h.store().Get(id));
    EXPECT_EQ(t.TransactionInfo.Status, "WAITING_FOR_MRZ");
    EXPECT_EQ(t.TransactionInfo.CustomTransactionID, "POS-17");
    EXPECT_EQ(t.TransactionInfo.CustomTransactionTimestamp, "not a time");
    EXPECT_EQ(t.TransactionInfo.DeviceID, "PC1");
    EXPECT_EQ(t.TransactionInfo.GroupUUID, kGroup);
    EXPECT_EQ(t.Document.DocumentDetails.DocumentType, "ID");
    // Present but empty is a state of its own: the map exists before the driver has delivered
    // anything. The assertion is fatal because the next line dereferences the optional.
    ASSERT_TRUE(t.Document.RawData.has_value());
    EXPECT_THAT(*t.Document.RawData, IsEmpty());
    ASSERT_EQ(t.TransactionInfo.Log.size(), 1u);
    EXPECT_THAT(t.TransactionInfo.Log[0], HasSubstr(" | CREATE | MRZ transaction created (waiting for driver data)"));
  }

  // The driver's read fills the waiting transaction.
  ASSERT_TRUE(driver.SendMRZ().ok());
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-MESSAGE");
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-CONFIRM");
  h.processor().Wait();  // the flow's own save
  EXPECT_EQ(StatusOf(h, id), "CONFIRM");

  ::DocumentConfirmResponse confirm = Confirm(desktop);
  EXPECT_EQ(confirm.error(), "");
  json::Value view = Parse(confirm.confirmdatajson());
  // The list is exact, so it also shows what is left out: this read brought no scans, and the
  // scanFrontAvailable and scanBackAvailable members that the preview test finds are absent here.
  EXPECT_THAT(Keys(view), ElementsAre("transaction", "personalData", "documentDetails", "postProcessing"));
  EXPECT_EQ(Str(*view.Find("transaction"), "id"), id);
  EXPECT_EQ(Str(*view.Find("transaction"), "status"), "CONFIRM");
  EXPECT_EQ(Str(*view.Find("personalData"), "surname"), "ERIKSSON");         // level 1: shown
  EXPECT_EQ(view.Find("documentDetails")->Find("documentNumber"), nullptr);  // level 0: hidden
  EXPECT_EQ(Str(*view.Find("documentDetails"), "documentType"), "PASSPORT");
  // Only the desktop's categories of the log.
  std::vector<std::string> categories = Categories(*view.Find("transaction"));
  EXPECT_THAT(categories, ::testing::Contains("CREATE"));
  // The parsing step is written to the transaction's log under its own category, but the
  // operator's view must not list it. The check for CREATE above makes sure the filtered log is
  // not simply empty.
  for (const std::string& c : categories) EXPECT_NE(c, "MRZ_PARSE");
  // Neither the raw read nor the pictures travel in the text.
  EXPECT_THAT(confirm.confirmdatajson(), Not(HasSubstr("L898902C3")));
  EXPECT_THAT(confirm.confirmdatajson(), Not(HasSubstr("portrait")));
  EXPECT_THAT(confirm.confirmdatajson(), Not(HasSubstr("rawData")));
  // The engine's placeholder for F, reduced into 300 x 400 and still PNG.
  ASSERT_EQ(confirm.previewimages().size(), 1u);
  EXPECT_EQ(ShapeOf(confirm.previewimages().at("portrait")), (Shape{300, 400, "png"}));

  ASSERT_TRUE(Complete(desktop).ok());
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-EXPORT");
  // Completion reaches both sides: the desktop is told that an export is ready, and the driver is
  // told to clear the QR code it may be showing.
  json::Value clear = Parse(driverEvents->NextEvent());
  EXPECT_EQ(Str(clear, "Message"), "QR-CLEAR");
  EXPECT_EQ(StatusOf(h, id), "COMPLETED");
  // The saved record keeps the full surname. Field levels blank values in the copies made for
  // viewing and export, not in the transaction itself, so a later export can still be rendered
  // from complete data.
  document::Transaction stored = Stored(h, id);
  EXPECT_EQ(stored.TransactionInfo.Status, "COMPLETED");
  EXPECT_EQ(stored.Document.PersonalData.Surname, "ERIKSSON");

  ::DocumentExportResponse exported = Export(desktop);
  EXPECT_EQ(exported.error(), "");
  json::Value record = Parse(exported.exportdatajson());
  EXPECT_THAT(Keys(record), ElementsAre("transaction", "output"));
  EXPECT_EQ(Str(*record.Find("transaction"), "status"), "COMPLETED");
  EXPECT_THAT(Categories(*record.Find("transaction")), ::testing::Contains("COMPLETE"));
  const json::Value& output = *record.Find("output");
  // Just the file output is configured, yet the settings of both API outputs are still present as
  // members. A client can read them without testing for their existence first.
  EXPECT_THAT(Keys(output), ElementsAre("file", "fileConfig", "apiServerConfig", "apiClientConfig"));
  // The group's template over the filtered copy: familyName (level 1) is empty there.
  EXPECT_EQ(Str(output, "file"), lib::Base64Encode(id + " 0"));
  EXPECT_EQ(*output.Find("apiServerConfig"), Parse("{}"));
  EXPECT_EQ(*output.Find("fileConfig"), Parse(R"({"enabled":true,"path":"C:\\export\\out.xml","writeMode":"overwrite",)"
                                              R"("photoPath":"C:\\export\\photo.png","photoFormat":"png"})"));
  // Level 1 means the surname may be seen while confirming but may not leave through an export.
  // The same field was therefore readable in the confirmation above and must be missing from the
  // whole export text.
  EXPECT_THAT(exported.exportdatajson(), Not(HasSubstr("ERIKSSON")));
  // The portrait is exported because the file output is enabled and has a photoPath. It appears in
  // no field level of the dataset, and an unlisted field is not held back. No signaturePath is
  // set, so there is no second file.
  ASSERT_EQ(exported.exportfiles().size(), 1u);
  EXPECT_EQ(BytesOf(exported.exportfiles().at("portrait")), face);

  // The transaction is done: nothing more to confirm, and no scan to show.
  grpc::Status again = Complete(desktop);
  // Completion searches for a transaction in CONFIRM, and the first call moved this one to
  // COMPLETED. Repeating the call is therefore refused and cannot complete the same transaction
  // twice.
  EXPECT_EQ(again.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(again.error_message(), "Žádná transakce k potvrzení nebyla nalezena");
  // The side is compared exactly, so a capital letter is already a wrong parameter. The next call
  // passes that check and also finds the completed transaction; it fails just because no picture
  // of that side was ever stored.
  EXPECT_EQ(Scan(desktop, "Front").error(), "Invalid side parameter: must be 'front' or 'back'");
  EXPECT_EQ(Scan(desktop, "front").error(), "Scan data not available for front side");
  // A second export renders afresh and changes nothing but the last use.
  ::DocumentExportResponse second = Export(desktop);
  EXPECT_EQ(Str(*Parse(second.exportdatajson()).Find("transaction"), "status"), "COMPLETED");
  EXPECT_EQ(second.exportfiles().at("portrait"), exported.exportfiles().at("portrait"));

  // A template that no longer parses (the import stores it unchecked) fails the export.
  StoreTemplate(h, "tpl-file", "{{.TransactionInfo.ID");
  ::DocumentExportResponse broken = Export(desktop);
  EXPECT_THAT(broken.error(), ::testing::StartsWith("Template error: file template error: template syntax error: "
                                                    "template: output:1: "));
  // A failed template leaves the data empty as a whole, so the desktop never receives a record
  // with one output silently missing.
  EXPECT_EQ(broken.exportdatajson(), "");
}

TEST(DesktopCallsTest, CallsWithoutASuitableTransaction) {
  DeviceLinkHarness h(Options(Config()));
  Client desktop = h.Desktop("PC1", "PC1");
  EXPECT_EQ(Confirm(desktop).error(), "Žádná transakce k potvrzení nebyla nalezena");
  EXPECT_EQ(Export(desktop).error(), "No completed transaction found for this device");
  EXPECT_EQ(Scan(desktop, "back").error(), "Žádná transakce se skenem nebyla nalezena");
  EXPECT_EQ(Complete(desktop).error_code(), grpc::StatusCode::NOT_FOUND);
  // Cancelling with nothing open is a success, unlike completing, which answers NOT_FOUND. A
  // desktop can send a cancel without knowing whether a transaction exists.
  EXPECT_TRUE(Cancel(desktop).ok());
  EXPECT_TRUE(
      h.WaitForLog("GRPC-Desktop-CancelTransaction: no transaction found for device PC1 (hostname: PC1), "
                   "nothing to cancel"));

  // A failed transaction is shown for confirmation, but it has no scan.
  Put(h, "t-failed", kStatusFailed, std::chrono::seconds(1), [](document::Transaction& t) {
    t.TransactionInfo.Error = "Parse failed";
    // The picture is there on purpose: with a front scan stored, the refusal below can come only
    // from the FAILED status and not from a missing image.
    t.Document.ScanFront = PNG(10, 10);
  });
  ::DocumentConfirmResponse failed = Confirm(desktop);
  EXPECT_EQ(Str(*Parse(failed.confirmdatajson()).Find("transaction"), "status"), "FAILED");
  EXPECT_EQ(Scan(desktop, "front").error(), "Žádná transakce se skenem nebyla nalezena");
  // Another desktop, or another session of the same host, sees none of it.
  Client other = h.Desktop("PC2", "PC1");
  EXPECT_EQ(Confirm(other).error(), "Žádná transakce k potvrzení nebyla nalezena");

  // Without a resolved caller (no call chain) every call refuses; the side
  // is checked first.
  grpcDesktop& svc = h.desktopService();
  // An identity that was never filled in, passed straight to the service methods. Calls made
  // through a client would have their caller resolved on the way, so this branch has to be reached
  // without one.
  const CallerIdentity none;
  ::Empty empty;
  ::DocumentConfirmResponse c;
  ASSERT_TRUE(svc.GetTransactionConfirm(none, nullptr, &empty, &c).ok());
  EXPECT_EQ(c.error(), "Device context not found");
  ::DocumentExportResponse e;
  ASSERT_TRUE(svc.GetTransactionExport(none, nullptr, &empty, &e).ok());
  EXPECT_EQ(e.error(), "Device context not found");
  ::ScanRequest front, upper;
  front.set_side("front");
  upper.set_side("BACK");
  ::ScanResponse s;
  ASSERT_TRUE(svc.GetTransactionScan(none, nullptr, &front, &s).ok());
  EXPECT_EQ(s.error(), "Device context not found");
  // The caller is still unresolved, yet the answer names the side. This fixes the order of the two
  // checks; with "front" the same call got as far as the missing device context.
  ASSERT_TRUE(svc.GetTransactionScan(none, nullptr, &upper, &s).ok());
  EXPECT_EQ(s.error(), "Invalid side parameter: must be 'front' or 'back'");
  // Both methods have the same signature, so a braced list of member pointers can drive them
  // through one body. Their Empty response cannot carry a message, and the missing caller becomes
  // an INTERNAL status instead of an error text.
  for (auto call : {&grpcDesktop::CompleteTransaction, &grpcDesktop::CancelTransaction}) {
    grpc::Status st = (svc.*call)(none, nullptr, &empty, &empty);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Device context not found");
  }
}

TEST(DesktopCallsTest, CancelAndCompleteLookAtTheRightTransaction) {
  DeviceLinkHarness h(Options(Config()));
  Client desktop = h.Desktop("PC1", "PC1");
  // The ages set the two lookups against each other. The newest transaction overall is the
  // completed one, one minute old; the newest in CONFIRM is the older one, at five minutes. Cancel
  // uses the first rule and Complete the second.
  Put(h, "t-old-confirm", kStatusConfirm, std::chrono::minutes(5));
  Put(h, "t-new-completed", kStatusCompleted, std::chrono::minutes(1));

  // The newest one is final: the cancel changes nothing.
  ASSERT_TRUE(Cancel(desktop).ok());
  EXPECT_TRUE(
      h.WaitForLog("GRPC-Desktop-CancelTransaction: transaction t-new-completed already in final state "
                   "COMPLETED, nothing to cancel"));
  EXPECT_EQ(StatusOf(h, "t-old-confirm"), "CONFIRM");
  // The completion takes the newest one waiting for confirmation.
  ASSERT_TRUE(Complete(desktop).ok());
  EXPECT_EQ(StatusOf(h, "t-old-confirm"), "COMPLETED");
  document::Transaction done = h.store().Snapshot(h.store().Get("t-old-confirm"));
  // Both fields take the same instant. With two separate clock readings they could differ by a
  // moment and this equality would fail now and then.
  EXPECT_EQ(done.TransactionInfo.CompletedAt, done.TransactionInfo.LastUsage);
  // Join() puts a newline only between entries, so the newline at the end of the expected text
  // means that at least one more log line follows the COMPLETE entry.
  EXPECT_THAT(lib::Join(done.TransactionInfo.Log, "\n"),
              HasSubstr(" | COMPLETE | Transaction completed by client PC1 (hostname: PC1)\n"));
  EXPECT_EQ(Stored(h, "t-old-confirm").TransactionInfo.Status, "COMPLETED");
}

// A cancel ends the open transaction, tells the driver and frees the
// desktop's queue of reads at once (the queue's own poll is a minute here).
TEST(DesktopCallsTest, CancelEndsTheOpenTransactionAndFreesTheQueue) {
  DeviceLinkHarnessOptions o = Options(Config(R"(, "exportCancelledTransactions": true)"));
  // The read sent at the end is waited for at most 20 seconds. With a poll of 60 seconds, its
  // event can arrive in time only if the cancel itself released the queue.
  o.queuePoll = std::chrono::minutes(1);
  DeviceLinkHarness h(o);
  Client desktop = h.Desktop("PC1", "PC1");
  Client driver = h.Driver("PC1", "PC1");
  // The desktop's record is there before the driver registers, so the
  // driver is paired at once and not by the background pairing later.
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");

  // No start was called by the desktop, so this read finds nothing waiting and opens a transaction
  // of its own. Its id is therefore taken from the TRANSACTION-START event and not from an answer.
  const grpc::Status sent = driver.SendMRZ();
  ASSERT_TRUE(sent.ok()) << sent.error_message();
  json::Value start = Parse(desktopEvents->NextEvent());
  ASSERT_EQ(Str(start, "Message"), "TRANSACTION-START");
  const std::string id = Str(*start.Find("initialData"), "transactionId");
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-MESSAGE");
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-CONFIRM");
  // Lets the flow's background work finish before the cancel, so that a late save of the CONFIRM
  // state cannot mix with the state checked below.
  h.processor().Wait();

  ASSERT_TRUE(Cancel(desktop).ok());
  document::Transaction t = h.store().Snapshot(h.store().Get(id));
  EXPECT_EQ(t.TransactionInfo.Status, "CANCELED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "CANCELED");
  EXPECT_EQ(t.TransactionInfo.Error, "Transaction was canceled by client");
  EXPECT_EQ(t.TransactionInfo.CompletedAt, t.TransactionInfo.LastUsage);
  json::Value cancel = Parse(driverEvents->NextEvent());
  EXPECT_EQ(Str(cancel, "Message"), "TRANSACTION-CANCEL");
  EXPECT_EQ(Str(cancel, "TransactionID"), id);
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-EXPORT");  // the group exports cancelled ones
  // The notification entry is logged by work that may still be running when the cancel returns. A
  // snapshot is a copy and does not follow later changes, so after the wait the transaction has to
  // be read again before its log is searched.
  h.processor().Wait();
  t = h.store().Snapshot(h.store().Get(id));
  std::string log = lib::Join(t.TransactionInfo.Log, "\n");
  EXPECT_THAT(log, HasSubstr(" | CANCEL | Transaction canceled by client PC1 (hostname: PC1)"));
  EXPECT_THAT(log, HasSubstr(" | NOTIFY | Sent TRANSACTION-CANCEL to driver"));
  EXPECT_EQ(Stored(h, id).TransactionInfo.Status, "CANCELED");
  // The export of a cancelled transaction is there to fetch.
  EXPECT_EQ(Str(*Parse(Export(desktop).exportdatajson()).Find("transaction"), "errorCode"), "CANCELED");

  // The next read is taken at once, not after the queue's poll.
  ASSERT_TRUE(driver.SendMRZ().ok());
  // The wait is longer than usual to allow for a slow machine, but stays well under the one-minute
  // poll. Raising it to a minute or more would let the test pass without the queue having been
  // freed.
  EXPECT_EQ(Type(desktopEvents->NextEvent(std::chrono::seconds(20))), "TRANSACTION-START");
}

TEST(DesktopCallsTest, PreviewsAndScansAreReducedForTheDesktop) {
  DeviceLinkHarness h(Options(Config()));
  Client desktop = h.Desktop("PC1", "PC1");
  // Within the scan limits, so it must come back untouched and still as PNG. The front scan below
  // is one pixel too wide and takes the other path, through resizing and JPEG.
  const lib::Bytes smallBack = PNG(1000, 700);
  Put(h, "t-scan", kStatusConfirm, std::chrono::seconds(1), [&](document::Transaction& t) {
    // The preview has to fit into 300 x 400 with its proportions kept. The width is the tighter
    // side: 300/1000 is 0.3 against 400/800 at 0.5, so the result is 300 x 240. A JPEG source
    // stays a JPEG.
    t.Document.BiometricData.PortraitPhoto = "data:image/jpeg;base64," + B64(JPEG(1000, 800));
    t.Document.BiometricData.Signature = "data:image/png;base64,AAAA";  // does not decode
    t.Document.ScanFront = PNG(1201, 100);
    t.Document.ScanBack = smallBack;
  });
  ::DocumentConfirmResponse confirm = Confirm(desktop);
  json::Value view = Parse(confirm.confirmdatajson());
  // The confirmation only says that scans exist; the pictures themselves are fetched one side at a
  // time with GetTransactionScan, which keeps this answer small.
  EXPECT_EQ(view.Find("scanFrontAvailable")->as_bool(), true);
  EXPECT_EQ(view.Find("scanBackAvailable")->as_bool(), true);
  ASSERT_EQ(confirm.previewimages().size(), 1u);  // the broken signature is left out
  EXPECT_EQ(ShapeOf(confirm.previewimages().at("portrait")), (Shape{300, 240, "jpeg"}));

  ::ScanResponse front = Scan(desktop, "front");
  EXPECT_EQ(front.error(), "");
  // One pixel over the width of 1200 is enough to trigger the resize. The height becomes 100 *
  // 1200 / 1201 = 99.9 and is cut to 99, not rounded to 100, and the PNG comes back as JPEG.
  EXPECT_EQ(ShapeOf(front.imagedata()), (Shape{1200, 99, "jpeg"}));
  ::ScanResponse back = Scan(desktop, "back");
  EXPECT_EQ(BytesOf(back.imagedata()), smallBack);  // fits: byte for byte
  EXPECT_TRUE(h.WaitForLog("GetTransactionScan: returning back scan for transaction t-scan (deviceID=PC1, size=" +
                           std::to_string(smallBack.size()) + " bytes)"));

  // Two bytes that match no picture format. The side is still stored, so the call gets past the
  // availability check and fails in the decoder, whose message appears in both the answer and the
  // log.
  h.store().Mutate(h.store().Get("t-scan"), [](document::Transaction& t) { t.Document.ScanBack = {'x', 'y'}; });
  EXPECT_EQ(Scan(desktop, "back").error(), "Failed to resize scan image: unknown image format");
  EXPECT_TRUE(h.WaitForLog("GetTransactionScan: failed to resize scan: unknown image format"));
}

TEST(DesktopCallsTest, StartChecksTheDatasetAfterCancellingWhatRuns) {
  DeviceLinkHarness h(Options(Config()));
  Client desktop = h.Desktop("PC1", "PC1");
  ::StartOnlineTransactionResponse res;
  // This transaction is left waiting on purpose. Its status after each refused start below tells
  // how far that start got: a malformed id leaves it alone, a well-formed but unknown one has
  // already cancelled it.
  ASSERT_TRUE(Start(desktop, kMRZDataset, &res).ok());
  const std::string first = Str(Parse(res.transactionjson()), "transactionId");

  // Not a uuid: refused before anything changes.
  grpc::Status st = Start(desktop, "not-a-uuid", &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Invalid DatasetUUID format");
  EXPECT_EQ(StatusOf(h, first), "WAITING_FOR_MRZ");

  // An upper-case uuid passes the format check but matches no dataset; the
  // running transaction has been cancelled all the same.
  std::string upper = kMRZDataset;
  // std::toupper is defined only for values that fit an unsigned char, hence the inner cast.
  // Digits and hyphens pass through unchanged, so the result differs from the configured id in its
  // letters alone.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  st = Start(desktop, upper, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Dataset not found");
  document::Transaction canceled = h.store().Snapshot(h.store().Get(first));
  EXPECT_EQ(canceled.TransactionInfo.Status, "CANCELED");
  // The reason differs from the one a desktop's own cancel leaves ("Transaction was canceled by
  // client"), so the record shows which of the two ended it.
  EXPECT_EQ(canceled.TransactionInfo.Error, "New transaction initiated");
  EXPECT_EQ(Stored(h, first).TransactionInfo.Status, "CANCELED");
  EXPECT_TRUE(
      h.WaitForLog("StartOnlineTransaction: canceled 1 previous active transaction(s) for device PC1 "
                   "(hostname: PC1)"));
  EXPECT_TRUE(h.WaitForLog("GRPC-Desktop-StartOnlineTransaction: dataset " + upper + " not found for device PC1"));

  struct Case {
    const char* name;
    std::string dataset;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"disabled MRZ dataset", kDisabledMRZ, grpc::StatusCode::NOT_FOUND, "Dataset not found"},
      {"unknown dataset", "0b7d6a1c-0000-4000-8000-000000000999", grpc::StatusCode::NOT_FOUND, "Dataset not found"},
      // The identity services find disabled datasets too, and come first:
      // these reach the eDoklady start, which needs the group's client
      // certificate.
      {"disabled eDoklady dataset", kEdokladyDataset, grpc::StatusCode::INTERNAL, "Error getting TLS signer"},
      {"uuid of eDoklady and MRZ", kShared, grpc::StatusCode::INTERNAL, "Error getting TLS signer"},
  };
  // The error code shows which path each id took: NOT_FOUND means that no source had a usable
  // dataset, INTERNAL that one was found and its start then failed. SCOPED_TRACE adds the case
  // name to any failure in the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status got = Start(desktop, c.dataset, &res);
    EXPECT_EQ(got.error_code(), c.code);
    EXPECT_EQ(got.error_message(), c.message);
  }

  // A source the group does not enable is not searched.
  {
    // The server is running and reads the same configuration from its own threads, so the test
    // changes it only while holding the exclusive lock. The block releases the lock before the
    // next call, which needs the configuration itself.
    std::unique_lock lock(h.config().lock);
    h.config().groups[0].dataSourceEnabled = {"MRZ"};
  }
  ::StartOnlineTransactionResponse shared;
  // The same id that led to the eDoklady start a moment ago now starts an MRZ transaction. With
  // eDoklady no longer enabled its datasets are skipped, and the search reaches the MRZ one.
  ASSERT_TRUE(Start(desktop, kShared, &shared).ok());
  EXPECT_EQ(Str(Parse(shared.transactionjson()), "dataSourceId"), "MRZ");
  // The scanner dataset is itself still enabled, but its source is not in the group's list any
  // more, and the source decides first.
  st = Start(desktop, kScannerDataset, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(DesktopCallsTest, FullPageStartCommandsTheDriversScanner) {
  DeviceLinkHarness h(Options(Config()));
  Client desktop = h.Desktop("PC1", "PC1");
  Client driver = h.Driver("PC1", "PC1");
  // The desktop's record is there before the driver registers, so the
  // driver is paired at once and not by the background pairing later.
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");

  ::StartOnlineTransactionResponse res;
  ASSERT_TRUE(Start(desktop, kScannerDataset, &res).ok());
  json::Value answer = Parse(res.transactionjson());
  EXPECT_EQ(Str(answer, "status"), "WAITING_FOR_FULLPAGE_SCANNER");
  EXPECT_EQ(Str(answer, "message"), "Waiting for document scan...");
  const std::string id = Str(answer, "transactionId");
  document::Transaction t = h.store().Snapshot(h.store().Get(id));
  EXPECT_EQ(t.TransactionInfo.Status, "WAITING_FOR_FULLPAGE_SCANNER");
  EXPECT_EQ(t.TransactionInfo.DataSourceType, "FULLPAGE_SCANNER");
  // The transaction records which scanner was chosen as plain strings, with the ports in decimal.
  // The command sent to the driver below carries the same ports as JSON numbers, together with the
  // autoTrigger setting that is not recorded here.
  EXPECT_EQ(*t.Document.RawData, (std::map<std::string, std::string>{{"fullpage_scanner_provider", "acuant"},
                                                                     {"fullpage_scanner_host", "127.0.0.1"},
                                                                     {"fullpage_scanner_http_port", "10300"},
                                                                     {"fullpage_scanner_ws_port", "10301"}}));
  EXPECT_THAT(t.TransactionInfo.Log.at(0),
              HasSubstr(" | CREATE | Fullpage scanner transaction created (provider: acuant)"));

  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-START");
  EXPECT_EQ(Str(Parse(desktopEvents->NextEvent()), "StatusMessage"), "Čekání na sken dokladu...");
  // Compared as raw text and not parsed, which fixes the order of the keys and the JSON types as
  // well. The transaction id in the command lets the driver's result be matched to the waiting
  // transaction.
  EXPECT_EQ(driverEvents->NextEvent(),
            R"({"FullpageScannerAutoTrigger":true,"FullpageScannerHost":"127.0.0.1","FullpageScannerHttpPort":10300,)"
            R"("FullpageScannerProvider":"acuant","FullpageScannerWsPort":10301,"Message":"START-FULLPAGE-SCANNER",)"
            R"("TransactionID":")" +
                id + R"("})");
}

// GetConfig and GetDataSources as the server answers them, with the
// certificates of the system database.
TEST(DesktopCallsTest, ConfigurationAndDataSourcesOfTheGroup) {
  // The key material must be in place before encryptSecret() is called below, and it must still be
  // the same when the server decrypts the certificate for its answer. It lives outside the
  // harness, so the test clears it at the end.
  SetInstallationKeyMaterial("desktop-calls-test-key-material");
  DeviceLinkHarness h(Options(Config(R"(, "dataOutputApiServer": {"enabled": true, "port": 8089,
      "requireAuth": true, "authUsername": "pokladna", "authPassword": "tajne",
      "certificateUuids": ["c0000000-0000-4000-8000-000000000001"]})")));
  tStoredCertificate cert;
  // Has to match the entry in certificateUuids above; the group refers to its certificates by
  // uuid, and this is the link between the two.
  cert.UUID = "c0000000-0000-4000-8000-000000000001";
  cert.Name = "loopback";
  // The store holds the certificate and its key encrypted, while the desktop must receive them
  // readable. Finding "CERT PEM" and "KEY PEM" in the answer shows that the server decrypts them
  // on the way out.
  cert.Cert = *encryptSecret("CERT PEM");
  cert.Key = *encryptSecret("KEY PEM");
  ASSERT_TRUE(h.certificates().setCertificate(cert).ok());
  Client desktop = h.Desktop("PC1", "PC1");

  ::DesktopConfigResponse cfg;
  {
    grpc::ClientContext ctx;
    desktop.Apply(ctx);
    ASSERT_TRUE(desktop.desktop().GetConfig(&ctx, ::Empty(), &cfg).ok());
  }
  EXPECT_FALSE(cfg.unregistered());
  json::Value api = *Parse(cfg.configjson()).Find("apiServer");
  EXPECT_EQ(Str(api, "authPassword"), "tajne");
  EXPECT_EQ(*api.Find("certificates"), Parse(R"([{"pem":"CERT PEM","key":"KEY PEM"}])"));

  // With the API server off, no secret leaves the server.
  {
    std::unique_lock lock(h.config().lock);
    // The password and the certificate ids stay configured; only the switch changes. An empty
    // password in the next answer therefore comes from the switch and not from missing settings.
    h.config().groups[0].dataOutputApiServer.enabled = false;
    h.config().groups[0].dataSourceEnabled = {"MRZ", "CZ_EDOKLADY"};
  }
  {
    grpc::ClientContext ctx;
    desktop.Apply(ctx);
    ASSERT_TRUE(desktop.desktop().GetConfig(&ctx, ::Empty(), &cfg).ok());
  }
  api = *Parse(cfg.configjson()).Find("apiServer");
  EXPECT_EQ(Str(api, "authPassword"), "");
  // The member is still there, with the value null, instead of being dropped. Find() would return
  // a null pointer for a missing member, so this line also depends on the key being sent.
  EXPECT_TRUE(api.Find("certificates")->is_null());

  ::DataSourcesResponse sources;
  {
    grpc::ClientContext ctx;
    desktop.Apply(ctx);
    ASSERT_TRUE(desktop.desktop().GetDataSources(&ctx, ::Empty(), &sources).ok());
  }
  json::Value list = Parse(sources.datasourcesjson());
  // The scanner source was removed from the enabled list above, and the other two remain. Their
  // order in the answer is the order of that list.
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(Str(list.as_array()[0], "id"), "MRZ");
  EXPECT_EQ(Str(list.as_array()[0], "iconPng"), FindDataSourceIcon("MRZ")->base64);
  EXPECT_EQ(Str(list.as_array()[1], "id"), "CZ_EDOKLADY");
  ClearInstallationKeyMaterial();
}

TEST(OutputRenderTest, SettingsAndFilesFollowTheGroupAndTheDataset) {
  DeviceLinkHarness h(Options(Config()));
  ASSERT_TRUE(
      h.devices().registerDevice("PC1", "PC1", "DESKTOP", "Kestova-Desktop", "1.0.0", "127.0.0.1:1", kGroup).ok());
  const lib::Bytes portrait = JPEG(40, 50);
  const lib::Bytes signature = PNG(80, 20);
  TransactionPtr tx = Put(h, "t-out", kStatusCompleted, std::chrono::seconds(1), [&](document::Transaction& t) {
    t.Document.BiometricData.PortraitPhoto = "data:image/jpeg;base64," + B64(portrait);
    // The portrait is stored as a data URL and the signature as bare base64. Both forms must
    // decode to the original bytes, which the files() helper checks below.
    t.Document.BiometricData.Signature = B64(signature);  // no data-URL prefix
  });
  const OutputRenderDeps deps{&h.config(), &h.devices(), &h.store(), nullptr, &h.db()};
  // Empty templates render to nothing. The settings checked further down can then name templates
  // that exist, without any rendered content getting into the expected JSON.
  for (const char* id : {"tpl-f", "tpl-c", "tpl-s"}) StoreTemplate(h, id, "");
  auto edit = [&](const std::function<void(tConfigGroup&)>& fn) {
    std::unique_lock lock(h.config().lock);
    fn(h.config().groups[0]);
  };
  // Renders the outputs and returns just the names of the files, so each step can state which ones
  // it expects. Whenever a file is present its bytes are compared with the original as well, so a
  // picture that was re-encoded or reduced would fail here.
  auto files = [&]() -> std::set<std::string> {
    auto out = applyOutputTemplates(deps, "PC1", tx);
    EXPECT_TRUE(out.ok());
    std::set<std::string> names;
    if (!out.ok()) return names;
    for (const auto& [name, bytes] : out->Files) names.insert(name);
    if (out->Files.count("portrait")) {
      EXPECT_EQ(out->Files.at("portrait"), portrait);
    }
    if (out->Files.count("signature")) {
      EXPECT_EQ(out->Files.at("signature"), signature);
    }
    return names;
  };

  // Paths set but the file output off: no files.
  edit([](tConfigGroup& g) {
    g.dataOutputFile.photoPath = "C:\\p.jpg";
    g.dataOutputFile.signaturePath = "C:\\s.png";
  });
  EXPECT_THAT(files(), IsEmpty());
  edit([](tConfigGroup& g) { g.dataOutputFile.enabled = true; });
  EXPECT_EQ(files(), (std::set<std::string>{"portrait", "signature"}));
  // Levels of 1 keep a field back from the outputs; 2 lets it through.
  edit([](tConfigGroup& g) { g.datasourceMrz.datasets[0].fields = {{"portrait", 1}, {"signatureUsualMark", 2}}; });
  // The portrait is held back at level 1 although its path is set. The signature is governed by
  // the field name signatureUsualMark, which is at level 2 here and so passes.
  EXPECT_EQ(files(), (std::set<std::string>{"signature"}));
  edit([](tConfigGroup& g) {
    g.datasourceMrz.datasets[0].fields = {{"portrait", 2}};
    g.dataOutputFile.signaturePath.clear();
  });
  // Two conditions are needed for a file: a level that lets the field through and a path to write
  // it to. The signature has no level any more, which alone would let it pass, but its path was
  // cleared.
  EXPECT_EQ(files(), (std::set<std::string>{"portrait"}));
  // A portrait that does not decode gives no file and no error.
  h.store().Mutate(tx, [](document::Transaction& t) { t.Document.BiometricData.PortraitPhoto = "data:,!!"; });
  EXPECT_THAT(files(), IsEmpty());

  edit([](tConfigGroup& g) {
    // Filled by position: enabled, path, template, write mode, photo path and format, signature
    // path and format, command. The four empty strings are the picture settings, and they must be
    // missing from the JSON below instead of appearing as empty values.
    g.dataOutputFile = {true, "C:\\out.txt", "tpl-f", "append", "", "", "", "", "notepad"};
    g.dataOutputApiClient = {true, "https://crm.example/hook", "POST", "tpl-c", "X-A: 1", 30, true, 3, 5, true};
    g.dataOutputApiServer.enabled = true;
    g.dataOutputApiServer.responseTemplateId = "tpl-s";
  });
  auto out = applyOutputTemplates(deps, "PC1", tx);
  ASSERT_TRUE(out.ok());
  // Besides the exact keys, this shows what is not sent: template ids stay on the server, the API
  // server's settings are an empty object even when it is enabled, and outputs that rendered to
  // nothing have no member at all.
  EXPECT_EQ(
      *lib::ToJSON(out->Output),
      R"({"fileConfig":{"enabled":true,"path":"C:\\out.txt","writeMode":"append","postWriteCommand":"notepad"},)"
      R"("apiServerConfig":{},"apiClientConfig":{"enabled":true,"url":"https://crm.example/hook","method":"POST",)"
      R"("headers":"X-A: 1","timeout":30,"retryOnFailure":true,"retryCount":3,"retryDelay":5,)"
      R"("validateServerCert":true}})");

  // Every setting the desktop uses travels under its own key.
  edit([](tConfigGroup& g) {
    g.dataOutputFile = {true, "C:\\o.xml", "tpl-f", "overwrite", "C:\\p.jpg", "jpg", "C:\\s.png", "png", "cmd"};
  });
  out = applyOutputTemplates(deps, "PC1", tx);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*lib::ToJSON(out->Output.FileConfig),
            R"({"enabled":true,"path":"C:\\o.xml","writeMode":"overwrite","photoPath":"C:\\p.jpg","photoFormat":"jpg",)"
            R"("signaturePath":"C:\\s.png","signatureFormat":"png","postWriteCommand":"cmd"})");

  // The transaction still belongs to PC1 and is valid, but the group and its settings are found
  // through the calling device. PC9 was never registered, so rendering stops before any template
  // is looked at.
  auto gone = applyOutputTemplates(deps, "PC9", tx);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "failed to resolve device context: Device is not authorized");
}

// The three outputs through the stored templates over the filtered copy.
TEST(OutputRenderTest, TemplatesRenderOverTheFilteredCopy) {
  DeviceLinkHarness h(Options(Config()));
  ASSERT_TRUE(
      h.devices().registerDevice("PC1", "PC1", "DESKTOP", "Kestova-Desktop", "1.0.0", "127.0.0.1:1", kGroup).ok());
  const OutputRenderDeps deps{&h.config(), &h.devices(), &h.store(), nullptr, &h.db()};
  auto edit = [&](const std::function<void(tConfigGroup&)>& fn) {
    std::unique_lock lock(h.config().lock);
    fn(h.config().groups[0]);
  };
  TransactionPtr tx = Put(h, "t-tpl", kStatusCompleted, std::chrono::seconds(1), [](document::Transaction& t) {
    // A mix of session secrets and one ordinary value. The raw template below asks for each of
    // them by name, to show which ones survive in the copy that templates can see.
    t.Document.RawData = std::map<std::string, std::string>{{"access_token", "secret-token"},
                                                            {"smartid_session_secret", "s3"},
                                                            {"smartid_rp_challenge", "ch"},
                                                            {"mrz", "P<CZE"}};
  });
  StoreTemplate(h, "tpl-id", "{{.TransactionInfo.ID}}");
  // The first placeholder names a key that does not exist and must render as nothing. Withheld
  // keys have to look the same, so the expected result is four empty pairs of brackets followed by
  // [P<CZE].
  StoreTemplate(h, "tpl-raw",
                "[{{.Document.RawData.nosuchkey}}][{{.Document.RawData.access_token}}]"
                "[{{.Document.RawData.smartid_session_secret}}][{{.Document.RawData.smartid_rp_challenge}}]"
                "[{{.Document.RawData.mrz}}]");
  // The `with` block prints nothing when there are no validation results. The stored transaction
  // has none, so any text in this output proves that defaults were filled into the copy before
  // rendering.
  StoreTemplate(h, "tpl-vr",
                "{{with .Document.ValidationResults}}{{.TrustScore.Score}} {{.TrustScore.InitialScore}} {{.OverallStatus}} "
                "{{.CanAutoProcess}} {{.DataSourceType}} {{len .OnlineChecks}}{{end}}");
  // Valid syntax that fails when run, because a number has no length. This gives an execution
  // error, as opposed to the syntax error of the unclosed template in the passport test.
  StoreTemplate(h, "tpl-exec", "{{len 3}}");
  auto decoded = [](const std::string& b64) {
    auto raw = lib::Base64Decode(b64);
    return raw.ok() ? *raw : std::string("<not base64>");
  };

  edit([](tConfigGroup& g) {
    g.dataOutputFile.enabled = true;
    g.dataOutputFile.templateId = "tpl-id";
    g.dataOutputApiClient.enabled = true;
    g.dataOutputApiClient.templateId = "tpl-raw";
    g.dataOutputApiServer.enabled = true;
    g.dataOutputApiServer.responseTemplateId = "tpl-vr";
  });
  auto out = applyOutputTemplates(deps, "PC1", tx);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->Output.File, lib::Base64Encode("t-tpl"));
  EXPECT_EQ(decoded(out->Output.APIClient), "[][][][][P<CZE]");
  // Read in the template's order: score 80, initial score 80, overall status PASS, automatic
  // processing allowed, source MRZ, and no online checks.
  EXPECT_EQ(decoded(out->Output.APIServer), "80 80 PASS true MRZ 0");
  EXPECT_EQ(*lib::ToJSON(out->Output.APIServerConfig), "{}");

  // The defaults by data source; the live record keeps no results.
  struct Case {
    const char* source;
    const char* seen;
  };
  // The defaults follow the data source: the scanner gets 70 and may not be processed
  // automatically, eDoklady gets 100, MRZ gets 80. MRZ comes last, so the transaction leaves the
  // loop with the source it started with.
  for (const Case& c : {Case{"FULLPAGE_SCANNER", "70 70 PASS false FULLPAGE_SCANNER 0"},
                        Case{"CZ_EDOKLADY", "100 100 PASS true CZ_EDOKLADY 0"}, Case{"MRZ", "80 80 PASS true MRZ 0"}}) {
    h.store().Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.DataSourceType = c.source; });
    out = applyOutputTemplates(deps, "PC1", tx);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(decoded(out->Output.APIServer), c.seen);
  }
  // The defaults checked above must exist only in the rendered copy. If they were written back, an
  // export would make the live transaction look as if it had really been validated.
  h.store().Read(tx, [](const document::Transaction& t) { EXPECT_EQ(t.Document.ValidationResults, nullptr); });

  // With the file output off, "file" stays empty however the rest renders.
  edit([](tConfigGroup& g) {
    g.dataOutputFile.enabled = false;
    g.dataOutputFile.photoPath = "C:\\p.jpg";
  });
  out = applyOutputTemplates(deps, "PC1", tx);
  ASSERT_TRUE(out.ok());
  // The template id from the first step is still set, so the switch alone suppresses the
  // rendering. The empty string means that the output is off, not that a template produced
  // nothing.
  EXPECT_EQ(out->Output.File, "");
  EXPECT_TRUE(out->Files.empty());

  // The first failure ends the export, in the order file, API client, API server.
  struct Failure {
    std::function<void(tConfigGroup&)> set;
    std::string error;
  };
  // The cases build on each other and must run in this order. The first breaks the file and client
  // templates together, and the file error wins. The second repairs only the file, so the client's
  // leftover failure shows. The third switches the client off, so its broken template is skipped
  // and the server's is reached.
  const Failure failures[] = {
      {[](tConfigGroup& g) {
         g.dataOutputFile.enabled = true;
         g.dataOutputFile.templateId = "gone";
         g.dataOutputApiClient.templateId = "tpl-exec";
       },
       "file template error: template 'gone' not found: template gone not found"},
      {[](tConfigGroup& g) { g.dataOutputFile.templateId = "tpl-id"; },
       "API client template error: template execution error: template: output:1:"},
      {[](tConfigGroup& g) {
         g.dataOutputApiClient.enabled = false;
         g.dataOutputApiServer.responseTemplateId = "tpl-exec";
       },
       "API server template error: template execution error: template: output:1:"},
  };
  for (const Failure& f : failures) {
    edit(f.set);
    out = applyOutputTemplates(deps, "PC1", tx);
    ASSERT_FALSE(out.ok()) << f.error;
    EXPECT_THAT(out.error().message(), ::testing::StartsWith(f.error));
  }

  // The database is missing here, as it can be while the server is still starting. The call has to
  // answer with an error instead of following the null pointer, even though the template id is a
  // known one.
  const OutputRenderDeps early{&h.config(), &h.devices(), &h.store(), nullptr, nullptr};
  auto none = applyTemplate(early, "tpl-id", tx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "server not fully initialized");
}

TEST(TransactionCleanupTest, RemovesIdleFinishedTransactionsAtEveryTick) {
  lib::FakeClock clock(lib::Time::DateUTC(2025, 6, 1, 8, 0, 0));
  tConfig cfg;
  // With this set to zero the loop must fall back to its default interval, because a wait of no
  // length would keep it spinning. The log line checked at the end shows the interval that was
  // really used.
  cfg.intervals.transactionCleanupMinutes = 0;  // counts as 5 minutes
  cfg.transactionMaxIdleTime = 15;
  TransactionStore store(clock);
  // Every transaction is an hour old by creation, and they differ only in last use and status.
  // Whatever the cleanup removes is therefore chosen by idle time and not by age.
  auto add = [&](const std::string& id, std::string_view status, lib::Duration idle) {
    auto tx = std::make_shared<document::Transaction>();
    tx->TransactionInfo.ID = id;
    tx->TransactionInfo.Status = std::string(status);
    tx->TransactionInfo.CreatedAt = clock.Now().Add(-std::chrono::hours(1));
    tx->TransactionInfo.LastUsage = clock.Now().Add(-idle);
    store.Set(id, tx);
  };
  // Seen at the first run, five minutes on: 10, 16 and 65 minutes idle.
  add("fetched-10-minutes-ago", kStatusCanceled, std::chrono::minutes(5));
  // Eleven minutes now and sixteen at the first run, just over the limit of fifteen. The cancelled
  // one reaches ten and stays; the open one reaches sixty-five and stays too, because it is not
  // finished.
  add("idle-16-minutes", kStatusCompleted, std::chrono::minutes(11));
  add("open", kStatusConfirm, std::chrono::minutes(60));
  auto log = testutil::CapturedLogger::New();
  DeviceLinkDeps deps;
  deps.Config = &cfg;
  deps.Store = &store;
  deps.Logger = log.logger.get();
  deps.Clock = &clock;
  // The dependencies are plain pointers to locals of this test, so the loop's thread must be
  // joined before any of them goes out of scope.
  grpcDesktop desktop(nullptr, deps);

  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // The init capture gives the thread its own copy of the context, so it shares no variable with
  // the test. Cancelling still reaches it, because copies of a context refer to the same
  // cancellation.
  std::thread loop([&desktop, ctx = ctx] { desktop.startTransactionCleanup(ctx); });
  // The loop has to be asleep on the fake clock before time moves. If the clock advanced first,
  // the sleep would begin at the later time and the run expected below would not come.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(store.Count(), 3);
  // Exactly one interval, which lets the sleeping loop run once. The wait that follows ends as
  // soon as the count changes; its result is ignored because the checks after it name the
  // transaction that went wrong.
  clock.Advance(std::chrono::minutes(5));
  (void)testutil::WaitUntil([&] { return store.Count() != 3; });
  EXPECT_NE(store.Get("fetched-10-minutes-ago"), nullptr);
  EXPECT_EQ(store.Get("idle-16-minutes"), nullptr);
  EXPECT_NE(store.Get("open"), nullptr);
  // Once the loop sleeps again, its pass is over and its summary has been logged. Reading the log
  // before that could miss the line, since the transaction disappears from the store first.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_THAT(log.text(), HasSubstr("Cleaned up 1 inactive transactions (15 minutes without access)"));
  cancel();
  // The closing message is written by the loop's thread on its way out, so the log is searched for
  // it only after the join.
  loop.join();
  EXPECT_THAT(log.text(), HasSubstr("Started periodic transaction cleanup (every 5m0s)"));
  EXPECT_THAT(log.text(), HasSubstr("Stopping transaction cleanup"));
}

}  // namespace
}  // namespace kestova::server

// The full-page scanner from end to end: the built Kestova-Server on a free
// loopback port, the built driver against it (as root in a mount namespace
// of its own) with the fake scanner service of driver/testing, and a desktop
// that is a plain grpc++ client of the server.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/acuant.h"
#include "driver/servertest/server_test_util.h"
#include "driver/testing/driver_process.h"
#include "driver/testing/fake_acuant.h"
#include "images/images.h"
#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "proto/Kestova-Server.grpc.pb.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "testutil/tree.h"

namespace kestova::driver {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::FakeAcuant;
using testing::FakeAcuantReply;
using testing::WaitForText;

// The ceiling for Desktop::WaitFor and WaitForRequest. Both return as soon as their condition
// holds, so a long limit costs time only when a run fails.
constexpr auto kLimit = std::chrono::seconds(60);
// The workstation's id from its "id.txt", which the desktop and the driver share.
constexpr char kWorkstationID[] = "E2E-PC";
// The path in front of a session id in the fake's request lines. Requests() takes the 36
// characters after it as the id.
constexpr char kSession[] = "/sentinel/v1/session/";
// Start() writes this uuid into the group's settings twice, as the one dataset and as the default
// one, and the tests start their transactions with it.
constexpr char kScanDataset[] = "0b7d6a1c-0000-4000-8000-0000000000cc";

// The host name that the driver reports, which pairs it with the desktop.
std::string DriverHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and one byte longer than the longest host name, so the name is
  // terminated even at full length. A failed call or an empty name becomes "UNKNOWN".
  if (::gethostname(buf, sizeof buf) != 0 || buf[0] == '\0') return "UNKNOWN";
  return lib::AsciiUpper(buf);
}

// A small white JPEG: it fits the server's preview, so the desktop gets it
// back unchanged.
std::string WhiteJPEG() {
  server::Image img(24, 16);
  for (std::size_t i = 0; i < img.size_bytes(); ++i) img.data()[i] = 0xFF;
  auto jpeg = server::encodeImageToJPEG(img, 90);
  // A failed encoding comes back as an empty string, so each test asserts that the picture is not
  // empty before it hands it to the fake.
  return jpeg.ok() ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// The scanner's document record as the server reads it: two fields and
// that picture as the white front side.
std::string DocumentWithFront(const std::string& front) {
  // The raw string pieces join into one JSON text with the picture as Base64 between them. The
  // surname has letters outside ASCII, and OneShotTest looks for the same bytes in the
  // confirmation, so a change of encoding on the way would show.
  return R"({"Document":{"Fields":{"Field-Array":[)"
         R"({"DocumentField":{"Name":"Surname","Value":"NOVÁKOVÁ"}},)"
         R"({"DocumentField":{"Name":"Given Name","Value":"JANA"}}]},)"
         R"("Images":{"Image-Array":[{"DocumentImage":{"Name":"White","Side":0,"Bitmap":{"image byte array":")" +
         lib::Base64Encode(front) + R"("}}}]}}})";
}

// What the server itself tells the desktop of a full-page transaction.
const std::vector<std::string> kServerTexts = {"Čekání na sken dokladu...",
                                               "Zpracování dat z celostránkového skeneru..."};

// One Events message of the desktop's stream.
struct DesktopEvent {
  std::string Message;        // "TRANSACTION-START", ...
  std::string StatusMessage;  // of "TRANSACTION-MESSAGE"
  std::string TransactionID;  // of "TRANSACTION-START"
  // Taken from the same "initialData" object as TransactionID. Both stay empty when a message has
  // no such object.
  std::string DataSourceID;
};

// Three settings together turn off the check of the server's certificate: the chain, the host name
// of each call, and the verifier that would otherwise run after the handshake. The channel
// connects only when the first call needs it.
std::shared_ptr<grpc::Channel> UnverifiedTLSChannel(int port) {
  grpc::experimental::TlsChannelCredentialsOptions opts;
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::experimental::TlsCredentials(opts));
}

// The operator's program as the server sees it: its identity on every call
// and one Events stream whose messages a reader thread collects.
class Desktop {
 public:
  // The stub is built from channel_, so channel_ has to stay declared before stub_: members are
  // initialized in the order of their declaration.
  explicit Desktop(int port) : channel_(UnverifiedTLSChannel(port)), stub_(::Desktop::NewStub(channel_)) {}
  ~Desktop() {
    if (stream_ != nullptr) {
      // The reader thread blocks in Read(). Cancelling the call makes Read() return false, so the
      // loop ends and join() can return. Without the join, destroying the running std::thread
      // would terminate the test program. stream_ is null if OpenEvents() was never called, and
      // then there is no thread.
      streamCtx_.TryCancel();
      reader_.join();
    }
  }

  // A ClientContext serves a single call, so each method makes its own and passes it through here
  // before the call starts. The device id is the one that Start() writes into the driver's id.txt,
  // and the host name comes from DriverHostname().
  void Identify(grpc::ClientContext& ctx) const {
    ctx.AddMetadata("x-device-id", kWorkstationID);
    ctx.AddMetadata("x-class", "DESKTOP");
    ctx.AddMetadata("x-hostname", DriverHostname());
    ctx.AddMetadata("x-device-type", "DESKTOP");
    ctx.AddMetadata("x-app-name", "Kestova-Desktop");
    ctx.AddMetadata("x-app-version", "1.0.0");
    // A call that hangs fails after 20 seconds instead of blocking the test. OpenEvents() replaces
    // this limit for the stream.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }

  // The first call registers the desktop, so that the driver pairs with it.
  grpc::Status Register() {
    grpc::ClientContext ctx;
    Identify(ctx);
    ::Empty empty;
    ::DesktopConfigResponse cfg;
    // Only the status matters here; the configuration in the response is dropped.
    return stub_->GetConfig(&ctx, empty, &cfg);
  }

  void OpenEvents() {
    Identify(streamCtx_);
    // The stream has to last for the whole test, so the 20 seconds set by Identify() are lifted.
    // This must come before Events(), which starts the call with the context as it then is.
    streamCtx_.set_deadline(std::chrono::system_clock::time_point::max());
    stream_ = stub_->Events(&streamCtx_);
    // The thread starts last, when stream_ is already set. From then on it is the only reader and
    // the only writer of the stream, so no two reads or two writes overlap.
    reader_ = std::thread([this] {
      ::Event ev;
      while (stream_->Read(&ev)) {
        DesktopEvent e;
        // A message that is not valid JSON is still recorded, with all its fields empty. A field
        // that is absent or not a string also reads as empty.
        if (auto v = json::Parse(ev.message()); v.ok()) {
          auto text = [](const json::Value* f) { return f != nullptr && f->is_string() ? f->as_string() : ""; };
          e.Message = text(v->Find("Message"));
          e.StatusMessage = text(v->Find("StatusMessage"));
          if (const json::Value* init = v->Find("initialData"); init != nullptr && init->is_object()) {
            e.TransactionID = text(init->Find("transactionId"));
            e.DataSourceID = text(init->Find("dataSourceId"));
          }
        }
        // The heartbeat is answered and then recorded like any other message, which is what lets
        // Start() wait for the first one.
        if (e.Message == "HEARTBEAT") {
          // Answered on the same stream, as the desktop program does.
          ::Event answer;
          answer.set_timestamp(ev.timestamp());
          answer.set_message(R"({"Message":"HEARTBEAT"})");
          stream_->Write(answer);
        }
        // The lock is taken only after the network work of this round, so Count(), Events() and
        // WaitFor() are not held up by a slow Read() or Write().
        std::lock_guard g(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
      }
    });
  }

  // Waits until `count` messages of this type have come; false after the limit.
  bool WaitFor(const std::string& type, int count = 1) {
    // The count covers all messages since the stream was opened, not just those after this call.
    // To wait for a further one, pass the number already seen plus one, as the auto-trigger test
    // does with its confirmations.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] {
      return std::count_if(events_.begin(), events_.end(), [&](const DesktopEvent& e) { return e.Message == type; }) >=
             count;
    });
  }
  int Count(const std::string& type) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const DesktopEvent& e : events_) n += e.Message == type ? 1 : 0;
    return n;
  }
  // Returns a copy, so the caller can walk through the list without the lock while the reader
  // keeps appending.
  std::vector<DesktopEvent> Events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // The "TRANSACTION-MESSAGE" texts that came before the first message of
  // type `until`.
  std::vector<std::string> StatusTextsBefore(const std::string& until) const {
    // If no message of type `until` has come, the result holds all the status texts so far.
    // Callers therefore wait for that type first.
    std::vector<std::string> out;
    for (const DesktopEvent& e : Events()) {
      if (e.Message == until) break;
      if (e.Message == "TRANSACTION-MESSAGE") out.push_back(e.StatusMessage);
    }
    return out;
  }

  lib::Result<std::string> StartTransaction(const std::string& dataset) {
    grpc::ClientContext ctx;
    Identify(ctx);
    ::StartOnlineTransactionRequest req;
    req.set_datasetuuid(dataset);
    ::StartOnlineTransactionResponse res;
    grpc::Status st = stub_->StartOnlineTransaction(&ctx, req, &res);
    if (!st.ok()) return lib::Errorf("start: %s", st.error_message());
    auto v = json::Parse(res.transactionjson());
    // A reply that is not JSON or has no id counts as a failure too, and the error carries the
    // whole reply for the test's output.
    if (!v.ok() || v->Find("transactionId") == nullptr) return lib::Errorf("start: no id in %s", res.transactionjson());
    return v->Find("transactionId")->as_string();
  }

  ::DocumentConfirmResponse Confirm() {
    grpc::ClientContext ctx;
    Identify(ctx);
    ::Empty empty;
    ::DocumentConfirmResponse res;
    grpc::Status st = stub_->GetTransactionConfirm(&ctx, empty, &res);
    // A failed call is folded into the response's own error field, so the caller has one place to
    // check for both kinds of failure. Scan() does the same.
    if (!st.ok()) res.set_error("call failed: " + st.error_message());
    return res;
  }

  ::ScanResponse Scan(const std::string& side) {
    grpc::ClientContext ctx;
    Identify(ctx);
    ::ScanRequest req;
    req.set_side(side);
    ::ScanResponse res;
    grpc::Status st = stub_->GetTransactionScan(&ctx, req, &res);
    if (!st.ok()) res.set_error("call failed: " + st.error_message());
    return res;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::Desktop::Stub> stub_;
  // Members are destroyed in reverse order, so the context, declared before stream_, outlives the
  // stream that uses it.
  grpc::ClientContext streamCtx_;
  std::unique_ptr<grpc::ClientReaderWriter<::Event, ::Event>> stream_;
  // Mutable so that the const methods Count() and Events() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DesktopEvent> events_;  // guarded by mu_
  std::thread reader_;
};

// The group's scanner settings of one run.
struct ScannerGroup {
  // Start() copies this into the scanner's "provider" setting. One case of OneShotTest passes "X"
  // to see how an unsupported provider is reported.
  std::string Provider = "ACUANT_ASSUREID";
  bool AutoTrigger = false;
};

// A server whose default group scans with the fake service, its desktop
// registered and streaming, and the driver paired with that desktop.
class FullpageEndToEndTest : public ::testing::Test {
 protected:
  std::string data() const { return dir_.Path("data"); }
  std::string appLog() const { return data() + "/logs/application.log"; }
  // The driver has the test's "opt" folder bound as /opt in its mount namespace, so the test reads
  // the driver's log under the temporary folder.
  std::string driverLog() const { return dir_.Path("opt") + "/Kestova-Desktop/logs/driver.log"; }
  std::vector<std::string> Env() const {
    return {"KSSERVICE_DATA_DIR=" + data(), "KESTOVA_INITIAL_ADMIN_PASSWORD=correct-horse-battery"};
  }

  // For ASSERT_NO_FATAL_FAILURE.
  void Start(const ScannerGroup& g) {
    ASSERT_FALSE(testing::UnshareWords().empty()) << "unshare cannot give the driver a mount namespace with /opt bound";
    {
      // This first run is there to create the data folder with its config.json. It has to be over
      // before the file is edited and the second server starts on the same folder, hence the
      // signal and the wait for a clean exit.
      testutil::Process first({testutil::BuildPath(KESTOVA_SERVER_BINARY)}, Env(), dir_.Path("setup"));
      ASSERT_TRUE(WaitForText(appLog(), "All server components started successfully")) << first.out();
      first.Signal(SIGTERM);
      ASSERT_EQ(first.Wait(), 0);
    }
    auto config = json::Parse(testutil::ReadFile(data() + "/config.json"));
    ASSERT_TRUE(config.ok());
    // The one port goes to three places: the server's configuration, the desktop's channel and the
    // driver's serverUrl.
    port_ = testing::FreePort();
    config->Set("grpcServerPort", port_);
    config->Set("grpcServerAddress", json::Value::Array{"127.0.0.1"});
    ASSERT_NE(config->Find("groups"), nullptr);
    ASSERT_EQ(config->Find("groups")->as_array().size(), 1u);
    // A reference into `config`, as is `scanner` below: setting values through them changes the
    // document that is written back at the end.
    json::Value& group = config->Find("groups")->as_array().at(0);
    group.Set("dataSourceEnabled", json::Value::Array{"FULLPAGE_SCANNER"});
    json::Value* scanner = group.Find("datasourceFullpageScanner");
    ASSERT_NE(scanner, nullptr);
    json::Value dataset;
    dataset.Set("uuid", kScanDataset);
    dataset.Set("name", "Sken dokladu");
    dataset.Set("enabled", true);
    dataset.Set("isDefault", true);
    scanner->Set("datasets", json::Value::Array{dataset});
    scanner->Set("defaultDataSet", kScanDataset);
    dataset_ = kScanDataset;
    scanner->Set("acuantEnabled", true);
    scanner->Set("provider", g.Provider);
    json::Value acuant;
    acuant.Set("host", "127.0.0.1");
    // The fake is a member of the fixture, so it already exists and its ports are known here. For
    // the same reason the tests can register its answers before they call Start().
    acuant.Set("httpPort", fake_.httpPort());
    acuant.Set("wsPort", fake_.wsPort());
    acuant.Set("autoTrigger", g.AutoTrigger);
    scanner->Set("acuant", acuant);
    std::string text;
    json::Writer w(text, /*indent=*/true);
    w.Write(*config);
    testutil::WriteFile(data() + "/config.json", text);

    server_ = std::make_unique<testutil::Process>(std::vector<std::string>{testutil::BuildPath(KESTOVA_SERVER_BINARY)}, Env(),
                                                  dir_.Path("server"));
    // Both runs write to the same application log, and the first has already left this line there.
    // Waiting for two occurrences means waiting for the second server; with one, the wait would
    // return at once.
    ASSERT_TRUE(WaitForText(appLog(), "All server components started successfully", 2)) << server_->out();
    ASSERT_TRUE(WaitForText(appLog(), lib::Sprintf("on 127.0.0.1:%d", port_)));

    desktop_ = std::make_unique<Desktop>(port_);
    // The desktop registers and opens its stream before the driver is started, so it is already
    // known to the server when the driver connects and is paired.
    grpc::Status registered = desktop_->Register();
    ASSERT_TRUE(registered.ok()) << registered.error_message();
    desktop_->OpenEvents();
    // The first heartbeat shows that the server is really sending on this stream.
    ASSERT_TRUE(desktop_->WaitFor("HEARTBEAT"));

    const std::string opt = dir_.Path("opt");
    ::mkdir(opt.c_str(), 0755);
    ::mkdir((opt + "/Kestova-Desktop").c_str(), 0755);
    testutil::WriteFile(opt + "/Kestova-Desktop/config.json",
                        lib::Sprintf("{\n  \"serverUrl\": \"https://127.0.0.1:%d\",\n  \"validateCert\": false\n}\n", port_));
    // The same id as the desktop's "x-device-id".
    testutil::WriteFile(opt + "/Kestova-Desktop/id.txt", kWorkstationID);
    // NO_PROXY keeps a proxy set in the environment from taking the driver's calls to the loopback
    // services.
    driver_ = std::make_unique<testing::DriverProcess>(opt, std::vector<std::string>{"-debug"}, dir_.Path("driver"),
                                                       std::vector<std::string>{"NO_PROXY=127.0.0.1,localhost"});
    // The tests start transactions or push scanner events as soon as Start() returns, so the
    // driver's own stream has to be up by then.
    ASSERT_TRUE(WaitForText(driverLog(), "Events stream connected successfully")) << driver_->err();
  }

  void TearDown() override {
    // The driver goes first, while the server and the fake still answer it, then the desktop's
    // stream, then the server. The null checks cover a Start() that stopped early and the test
    // that has already ended the driver itself.
    if (driver_ != nullptr) {
      driver_->Signal(SIGTERM);
      EXPECT_EQ(driver_->Wait(), 0) << driver_->err();
    }
    desktop_.reset();
    if (server_ != nullptr) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0);
    }
  }

  // The fake's requests with the session ids as "G", "H", ... in the order
  // of their first use.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines = fake_.Requests();
    std::vector<std::string> guids;
    for (const std::string& l : lines) {
      const auto at = l.find(kSession);
      // Lines without a complete id are left as they are. The prefix has 21 characters, so in a
      // DELETE line, where it begins at position 7, the line needs at least 7 + 21 + 36 = 64
      // characters.
      if (at == std::string::npos || l.size() < at + std::string(kSession).size() + 36) continue;
      std::string guid = l.substr(at + std::string(kSession).size(), 36);
      // Each id is kept once, at the place of its first use, and that place decides its letter.
      if (std::find(guids.begin(), guids.end(), guid) == guids.end()) guids.push_back(std::move(guid));
    }
    for (std::string& l : lines) {
      for (std::size_t i = 0; i < guids.size(); ++i) {
        const auto pos = l.find(guids[i]);
        // The first id becomes "G" and the second "H", so "DELETE /sentinel/v1/session/" with the
        // second id ends in "/H". The expected lists can then be fixed texts although the ids
        // differ from run to run.
        if (pos != std::string::npos) l.replace(pos, guids[i].size(), std::string(1, static_cast<char>('G' + i)));
      }
    }
    return lines;
  }
  ::testing::AssertionResult WaitForRequest(const std::string& line, int times = 1) const {
    // Whole lines are compared after the ids have been replaced, and all requests since the fake
    // started count. The list in the message is fetched after the wait has ended, because <<
    // evaluates its left side first, so it shows the state at the failure.
    return testutil::WaitUntil(
               [&] {
                 int n = 0;
                 for (const std::string& l : Requests()) n += l == line ? 1 : 0;
                 return n >= times;
               },
               kLimit)
           << " waiting for " << times << " x " << line << " in " << ::testing::PrintToString(Requests());
  }

  testutil::TempDir dir_;
  // Declared before the processes and therefore destroyed after them: the fake and the temporary
  // folder outlast the server and the driver that use them.
  FakeAcuant fake_;
  int port_ = 0;
  std::string dataset_;
  std::unique_ptr<testutil::Process> server_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<testing::DriverProcess> driver_;
};

// One transaction that the desktop starts for the full-page scanner: what
// the fake is told to answer, and what the fake and the desktop then see.
struct OneShotCase {
  std::string Name;
  std::string Provider;
  // The test derives the method from the suffix: PUT for one that begins with "/settings", POST
  // for the others.
  std::vector<std::pair<std::string, std::string>> EventsAfter;  // request suffix, event names below
  std::vector<std::string> WantRequests;                          // "G" for the session id
  std::vector<std::string> WantStatusTexts;                       // the driver's, in order
  std::string WantError;                                          // empty: the scan reaches the desktop
};

// The events keep the order of the names, so "flip,removed" gives the flip event and then the
// removed event. A name that is not listed here adds nothing and raises no error, so check the
// spelling in new cases.
std::vector<std::pair<std::int64_t, std::string>> EventsNamed(const std::string& names) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const std::string& n : lib::Split(names, ",")) {
    if (n == "inserted") out.emplace_back(kEventDocumentInserted, "");
    if (n == "complete") out.emplace_back(kEventDocumentComplete, "");
    if (n == "flip") out.emplace_back(kEventDocumentFlip, "");
    if (n == "removed") out.emplace_back(kEventDocumentRemoved, "");
  }
  return out;
}

// In "Flip" the first trigger is answered by flip and removed, and the driver then switches
// auto-trigger on for the back side. That is why only one trigger request is expected although two
// sides are scanned. With provider "X" the driver gives up before it contacts the service, so the
// expected list of requests is empty.
const std::vector<OneShotCase> kOneShotCases = {
    {.Name = "FrontOnly",
     .Provider = "ACUANT_ASSUREID",
     .EventsAfter = {{"/settings/auto-trigger/false", "inserted"}, {"/document/trigger?unknown=false", "complete"}},
     .WantRequests = {"POST /sentinel/v1/session/G", "PUT /sentinel/v1/session/G/settings/auto-trigger/false",
                      "POST /sentinel/v1/session/G/document/trigger?unknown=false",
                      "GET /sentinel/v1/session/G/document", "DELETE /sentinel/v1/session/G"},
     .WantStatusTexts = {"Vložte doklad do skeneru", "Probíhá snímání dokladu..."}},
    {.Name = "Flip",
     .Provider = "ACUANT_ASSUREID",
     .EventsAfter = {{"/settings/auto-trigger/false", "inserted"},
                     {"/document/trigger?unknown=false", "flip,removed"},
                     {"/settings/auto-trigger/true", "inserted,complete"}},
     .WantRequests = {"POST /sentinel/v1/session/G", "PUT /sentinel/v1/session/G/settings/auto-trigger/false",
                      "POST /sentinel/v1/session/G/document/trigger?unknown=false",
                      "PUT /sentinel/v1/session/G/settings/auto-trigger/true",
                      "GET /sentinel/v1/session/G/document", "DELETE /sentinel/v1/session/G"},
     .WantStatusTexts = {"Vložte doklad do skeneru", "Probíhá snímání dokladu...", "Vyjměte doklad ze skeneru",
                         "Vložte doklad druhou stranou", "Probíhá snímání zadní strany..."}},
    {.Name = "UnsupportedProvider",
     .Provider = "X",
     .WantRequests = {},
     .WantStatusTexts = {"Chyba: Nepodporovaný typ skeneru"},
     .WantError = "unsupported fullpage scanner provider: X"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const OneShotCase& c, std::ostream* os) { *os << c.Name; }

// Adding the parameter interface here leaves the base fixture free of parameters, so the TEST_F
// tests below can use it directly.
class OneShotTest : public FullpageEndToEndTest, public ::testing::WithParamInterface<OneShotCase> {};

TEST_P(OneShotTest, TheDesktopsTransactionGetsTheScanOrTheScannersError) {
  const OneShotCase& c = GetParam();
  const std::string front = WhiteJPEG();
  ASSERT_FALSE(front.empty());
  fake_.On("GET", "/document", {.Body = DocumentWithFront(front)});
  for (const auto& [suffix, names] : c.EventsAfter) {
    // rfind() with position 0 matches only at the start, so this is a "starts with" test.
    fake_.On(suffix.rfind("/settings", 0) == 0 ? "PUT" : "POST", suffix, {.Events = EventsNamed(names)});
  }
  ASSERT_NO_FATAL_FAILURE(Start({.Provider = c.Provider}));

  auto id = desktop_->StartTransaction(dataset_);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // A failed transaction is announced with the same message as a successful one; only the status
  // read further down tells them apart.
  ASSERT_TRUE(desktop_->WaitFor("TRANSACTION-CONFIRM")) << testutil::ReadFile(driverLog());
  // The driver's texts reach the desktop in order, all before the confirmation.
  std::vector<std::string> texts = desktop_->StatusTextsBefore("TRANSACTION-CONFIRM");
  // The server's own two texts are taken out, and what remains must equal the driver's texts
  // exactly, in number and order.
  std::erase_if(texts, [](const std::string& t) {
    return std::find(kServerTexts.begin(), kServerTexts.end(), t) != kServerTexts.end();
  });
  EXPECT_THAT(texts, ElementsAreArray(c.WantStatusTexts));

  ::DocumentConfirmResponse confirm = desktop_->Confirm();
  ASSERT_EQ(confirm.error(), "");
  auto view = json::Parse(confirm.confirmdatajson());
  ASSERT_TRUE(view.ok()) << confirm.confirmdatajson();
  const json::Value* tx = view->Find("transaction");
  ASSERT_NE(tx, nullptr) << confirm.confirmdatajson();
  EXPECT_EQ(tx->Find("id")->as_string(), *id);
  if (c.WantError.empty()) {
    EXPECT_EQ(tx->Find("status")->as_string(), "CONFIRM") << confirm.confirmdatajson();
    // The record passed the driver unread.
    EXPECT_THAT(confirm.confirmdatajson(), HasSubstr("\"surname\":\"NOVÁKOVÁ\""));
    ::ScanResponse scan = desktop_->Scan("front");
    EXPECT_EQ(scan.error(), "");
    EXPECT_EQ(scan.imagedata(), front) << "the white front side, byte for byte";
    // The desktop can have its scan before the driver has deleted the session, so the test waits
    // for that request. It is the last one expected, which makes the full comparison at the end
    // meaningful.
    ASSERT_TRUE(WaitForRequest("DELETE /sentinel/v1/session/G"));
    EXPECT_TRUE(fake_.Sessions().empty());
  } else {
    EXPECT_EQ(tx->Find("status")->as_string(), "FAILED") << confirm.confirmdatajson();
    ASSERT_NE(tx->Find("errorCode"), nullptr) << confirm.confirmdatajson();
    EXPECT_EQ(tx->Find("errorCode")->as_string(), "FULLPAGE_SCANNER_ERROR");
    // The driver's error text has to arrive at the desktop word for word.
    EXPECT_EQ(tx->Find("error")->as_string(), c.WantError);
  }
  EXPECT_EQ(Requests(), c.WantRequests);
}

// The case's name becomes the last part of the test's name, so it must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Scans, OneShotTest, ::testing::ValuesIn(kOneShotCases),
                         [](const ::testing::TestParamInfo<OneShotCase>& i) { return i.param.Name; });

// The desktop starts a second scan while the first still waits for the
// document: the server drops the first transaction without telling the
// driver, and the driver ends the first scan, deletes its session and only
// then opens the next one, which the service would refuse otherwise.
TEST_F(FullpageEndToEndTest, ARestartedScanEndsTheEarlierSessionBeforeItsOwn) {
  const std::string front = WhiteJPEG();
  ASSERT_FALSE(front.empty());
  fake_.On("GET", "/document", {.Body = DocumentWithFront(front)});
  fake_.On("POST", "/document/trigger?unknown=false", {.Events = EventsNamed("complete")});
  fake_.On("PUT", "/settings/auto-trigger/false", {.Events = EventsNamed("inserted")});
  // This answer is used up by the first PUT and sends no event, so the first scan keeps waiting.
  // The PUT of the second scan gets the answer registered just above and its "inserted" event.
  fake_.On("PUT", "/settings/auto-trigger/false", {.Once = true});  // the first document never comes
  ASSERT_NO_FATAL_FAILURE(Start({}));

  auto first = desktop_->StartTransaction(dataset_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The second transaction may start only once the first scan has its session and waits for a
  // document. Started earlier, it could overtake these requests and the expected list would not
  // hold.
  ASSERT_TRUE(WaitForRequest("PUT /sentinel/v1/session/G/settings/auto-trigger/false"))
      << testutil::ReadFile(driverLog()) << testutil::ReadFile(appLog());
  auto second = desktop_->StartTransaction(dataset_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(desktop_->WaitFor("TRANSACTION-CONFIRM")) << testutil::ReadFile(driverLog());
  ::DocumentConfirmResponse confirm = desktop_->Confirm();
  EXPECT_THAT(confirm.confirmdatajson(), HasSubstr("\"id\":\"" + *second + "\""));
  EXPECT_THAT(confirm.confirmdatajson(), HasSubstr("\"status\":\"CONFIRM\""));
  EXPECT_EQ(desktop_->Scan("front").imagedata(), front);
  // The last request of the second scan, so the list is complete when it is compared.
  ASSERT_TRUE(WaitForRequest("DELETE /sentinel/v1/session/H"));
  EXPECT_THAT(Requests(), ElementsAreArray<std::string>({
                              "POST /sentinel/v1/session/G",
                              "PUT /sentinel/v1/session/G/settings/auto-trigger/false",
                              "DELETE /sentinel/v1/session/G",
                              "POST /sentinel/v1/session/H",
                              "PUT /sentinel/v1/session/H/settings/auto-trigger/false",
                              "POST /sentinel/v1/session/H/document/trigger?unknown=false",
                              "GET /sentinel/v1/session/H/document",
                              "DELETE /sentinel/v1/session/H",
                          }));
  // The first scan ended as a cancellation: nothing of it reached the server.
  const std::string log = testutil::ReadFile(driverLog());
  // The two log checks belong together: the first scan must end through the cancellation path and
  // must not be logged as an error as well.
  EXPECT_THAT(log, HasSubstr("Acuant: fullpage scanner operation cancelled"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Acuant: fullpage scanner error")));
}

// With auto-trigger the driver keeps a session of its own: each document
// scanned goes to the server without a transaction id, which announces a new
// transaction to the driver's desktop; a transaction that the desktop starts
// meanwhile is filled by the next document, with no session of its own.
TEST_F(FullpageEndToEndTest, AutoTriggeredDocumentsBecomeTheDesktopsTransactions) {
  const std::string front = WhiteJPEG();
  ASSERT_FALSE(front.empty());
  fake_.On("GET", "/document", {.Body = DocumentWithFront(front)});
  ASSERT_NO_FATAL_FAILURE(Start({.AutoTrigger = true}));
  // An event pushed before the driver has set up its session would not reach it, so the test waits
  // for the request that completes the setup.
  ASSERT_TRUE(WaitForRequest("PUT /sentinel/v1/session/G/settings/auto-trigger/true"))
      << testutil::ReadFile(driverLog());

  fake_.Push(kEventDocumentComplete);
  ASSERT_TRUE(desktop_->WaitFor("TRANSACTION-START")) << testutil::ReadFile(driverLog());
  std::vector<DesktopEvent> events = desktop_->Events();
  // The iterator points into the local copy `events`, which must therefore live as long as `start`
  // is used.
  auto start = std::find_if(events.begin(), events.end(),
                            [](const DesktopEvent& e) { return e.Message == "TRANSACTION-START"; });
  ASSERT_NE(start, events.end());
  EXPECT_EQ(start->DataSourceID, "FULLPAGE_SCANNER");
  EXPECT_FALSE(start->TransactionID.empty());
  // The empty value after "transactionID=" is the point of this check: the driver sent the
  // document without an id, and the server created the transaction.
  EXPECT_TRUE(WaitForText(appLog(), lib::Sprintf("SendFullpageScannerData: received from device %s (hostname=%s, "
                                                 "transactionID=, provider=ACUANT_ASSUREID)",
                                                 kWorkstationID, DriverHostname())));
  ASSERT_TRUE(desktop_->WaitFor("TRANSACTION-CONFIRM"));
  EXPECT_THAT(desktop_->Confirm().confirmdatajson(), HasSubstr("\"id\":\"" + start->TransactionID + "\""));
  EXPECT_EQ(desktop_->Scan("front").imagedata(), front);
  // The service is armed for the next document.
  ASSERT_TRUE(WaitForRequest("POST /sentinel/v1/session/G/document/trigger?unknown=false"));

  auto id = desktop_->StartTransaction(dataset_);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The driver has declined the start command, so no second session is opened. Waiting for this
  // line also makes sure that the next document comes after the command.
  ASSERT_TRUE(WaitForText(driverLog(), "Acuant: ignoring START-FULLPAGE-SCANNER - auto-trigger mode is active"));
  // Counted before the push, because WaitFor() counts from the start of the stream: with one
  // confirmation so far, it has to wait for two.
  const int confirmed = desktop_->Count("TRANSACTION-CONFIRM");
  fake_.Push(kEventDocumentComplete);
  ASSERT_TRUE(desktop_->WaitFor("TRANSACTION-CONFIRM", confirmed + 1));
  ::DocumentConfirmResponse confirm = desktop_->Confirm();
  EXPECT_THAT(confirm.confirmdatajson(), HasSubstr("\"id\":\"" + *id + "\"")) << "the waiting transaction took it";
  ASSERT_TRUE(WaitForRequest("POST /sentinel/v1/session/G/document/trigger?unknown=false", 2));
  // One POST and one PUT for two documents show that the session is reused, and there is no DELETE
  // because it stays open until the driver ends.
  EXPECT_THAT(Requests(), ElementsAreArray<std::string>({
                              "POST /sentinel/v1/session/G",
                              "PUT /sentinel/v1/session/G/settings/auto-trigger/true",
                              "GET /sentinel/v1/session/G/document",
                              "POST /sentinel/v1/session/G/document/trigger?unknown=false",
                              "GET /sentinel/v1/session/G/document",
                              "POST /sentinel/v1/session/G/document/trigger?unknown=false",
                          }));

  // The service's end deletes the session.
  driver_->Signal(SIGTERM);
  EXPECT_EQ(driver_->Wait(), 0) << driver_->err();
  // Tells TearDown() that the driver has already been stopped and waited for.
  driver_.reset();
  ASSERT_FALSE(Requests().empty());
  EXPECT_EQ(Requests().back(), "DELETE /sentinel/v1/session/G");
  EXPECT_TRUE(fake_.Sessions().empty());
}

}  // namespace
}  // namespace kestova::driver

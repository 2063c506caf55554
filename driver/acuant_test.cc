// The scanner client against the fake service on loopback.
#include "driver/acuant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "driver/testing/fake_acuant.h"
#include "lib/uuid.h"
#include "testutil/port.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeAcuant;
using testing::FakeAcuantReply;

// A loopback port on which nothing listens.
int DeadPort() { return testutil::FreePort(); }

// Reduces a status to one string, so a table can hold success and the exact error text in the same
// column.
std::string Msg(const lib::Status& st) { return st.ok() ? "ok" : st.message(); }

// The fixture pairs one fake service with one client. Members are destroyed in reverse order, so
// client_ must stay last: it goes away while the fake, the logger and the clock it was given still
// exist.
class AcuantClientTest : public ::testing::Test {
 protected:
  // The client is built on first use, so a test that changes opts_ must do so before its first
  // call of Client(), Guid() or Connect().
  AcuantClient& Client() {
    if (!client_) client_ = std::make_unique<AcuantClient>("127.0.0.1", fake_.httpPort(), fake_.wsPort(), log_.logger.get(), opts_);
    return *client_;
  }
  // Creates a session and returns the GUID the client chose. A failure is recorded but does not
  // stop the test, which then goes on with "".
  std::string Guid() {
    auto s = Client().CreateSession(lib::Background());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->GUID : "";
  }
  // Opens the WebSocket and reads the event that the fake sends on connecting, so the next wait
  // sees only what the test pushes. A limit of zero means no limit. A failed ASSERT here leaves
  // this helper, not the calling test.
  void Connect() {
    ASSERT_TRUE(Client().ConnectWebSocket().ok());
    ASSERT_TRUE(Client().WaitForPlatformReady(lib::Background(), std::chrono::seconds(0)).ok());
  }

  FakeAcuant fake_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  // Time limits run on this clock and expire only when a test advances it, so no test has to sit
  // out real seconds.
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  AcuantClientOptions opts_{.Clock = &clock_};
  std::unique_ptr<AcuantClient> client_;
};

TEST_F(AcuantClientTest, CallsUseTheSessionPathsAndSendNoHeaderOfTheirOwn) {
  auto& c = Client();
  EXPECT_EQ(c.baseURL(), "http://127.0.0.1:" + std::to_string(fake_.httpPort()));
  EXPECT_EQ(c.wsURL(), "ws://127.0.0.1:" + std::to_string(fake_.wsPort()));
  const std::string guid = Guid();
  EXPECT_TRUE(lib::isValidUUID(guid));
  // In the 8-4-4-4-12 form the hyphens before the third group stand at indexes 8 and 13, so index
  // 14 is the version digit, and 4 marks a random UUID.
  EXPECT_EQ(guid[14], '4');
  for (char ch : guid) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << guid;
  EXPECT_EQ(c.sessionToken(), guid);
  EXPECT_TRUE(c.SetAutoTrigger(lib::Background(), guid, false).ok());
  EXPECT_TRUE(c.SetAutoTrigger(lib::Background(), guid, true).ok());
  EXPECT_TRUE(c.TriggerDocument(lib::Background(), guid).ok());
  auto doc = c.GetDocumentRaw(lib::Background(), guid);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(*doc, FakeAcuant::DefaultDocument());
  EXPECT_TRUE(c.DeleteSession(lib::Background(), guid).ok());
  const std::string s = "/sentinel/v1/session/" + guid;
  // ElementsAre compares the whole list in order, so an extra, missing or repeated request fails
  // too. The POST already carries the GUID: the client picks it and the service does not hand it
  // out.
  EXPECT_THAT(fake_.Requests(), ElementsAre("POST " + s, "PUT " + s + "/settings/auto-trigger/false",
                                            "PUT " + s + "/settings/auto-trigger/true",
                                            "POST " + s + "/document/trigger?unknown=false", "GET " + s + "/document",
                                            "DELETE " + s));
  for (const auto& r : fake_.RequestLog()) {
    // Host is the one header name let through; a User-Agent or Content-Type added by the HTTP code
    // would fail here.
    for (const auto& [name, value] : r.Headers) EXPECT_EQ(name, "Host") << r.Line() << ": " << name << ": " << value;
  }
  // A new GUID for every session.
  const std::string second = Guid();
  EXPECT_NE(second, guid);
  EXPECT_EQ(c.sessionToken(), second);
}

// Which statuses each call accepts, and the texts of the others.
TEST_F(AcuantClientTest, StatusesPerCall) {
  // One canned reply and the outcome wanted from one call. The suffix is the path after the GUID,
  // and want is "ok" or the full error text.
  struct Case {
    const char* method;
    const char* suffix;
    int status;
    const char* body;
    std::function<lib::Status(AcuantClient&, const std::string&)> call;
    const char* want;
  };
  // Ignores the GUID argument, since CreateSession makes its own, and drops the session so that
  // the table can treat each call as a plain status.
  auto create = [](AcuantClient& c, const std::string&) -> lib::Status {
    auto s = c.CreateSession(lib::Background());
    if (!s.ok()) return s.error();
    return {};
  };
  auto del = [](AcuantClient& c, const std::string& g) { return c.DeleteSession(lib::Background(), g); };
  auto autoTrigger = [](AcuantClient& c, const std::string& g) { return c.SetAutoTrigger(lib::Background(), g, true); };
  auto trigger = [](AcuantClient& c, const std::string& g) { return c.TriggerDocument(lib::Background(), g); };
  auto get = [](AcuantClient& c, const std::string& g) -> lib::Status {
    auto d = c.GetDocumentRaw(lib::Background(), g);
    if (!d.ok()) return d.error();
    return {};
  };
  // The accepted statuses differ by call: 204 is fine for DELETE but an error for auto-trigger,
  // and 202 is fine for the trigger but an error for DELETE. A 405 on create is told apart by its
  // body: only the "already exists" text becomes the message about another application. An empty
  // body leaves the error ending in a colon and a space.
  const std::vector<Case> cases = {
      {"POST", "", 200, "", create, "ok"},
      {"POST", "", 201, "", create, "ok"},
      {"POST", "", 405, "Error: Session already exists.", create,
       "session already exists - another application may be using the scanner"},
      {"POST", "", 405, "Method Not Allowed", create, "unexpected status 405: Method Not Allowed"},
      {"POST", "", 500, "boom", create, "unexpected status 500: boom"},
      {"DELETE", "", 200, "", del, "ok"},
      {"DELETE", "", 204, "", del, "ok"},
      {"DELETE", "", 202, "later", del, "unexpected status 202: later"},
      {"PUT", "/settings/auto-trigger/true", 200, "", autoTrigger, "ok"},
      {"PUT", "/settings/auto-trigger/true", 204, "", autoTrigger, "unexpected status 204: "},
      {"POST", "/document/trigger?unknown=false", 200, "", trigger, "ok"},
      {"POST", "/document/trigger?unknown=false", 201, "", trigger, "ok"},
      {"POST", "/document/trigger?unknown=false", 202, "", trigger, "ok"},
      {"POST", "/document/trigger?unknown=false", 409, "no document", trigger, "unexpected status 409: no document"},
      {"GET", "/document", 200, "{}", get, "ok"},
      {"GET", "/document", 201, "{}", get, "unexpected status 201: {}"},
  };
  // No session is created for this GUID; the calls put whatever they are given into the path.
  const std::string guid = "0b7d3c1e-2f4a-4b5c-8d6e-7f8091a2b3c4";
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.suffix + " " + std::to_string(tc.status));
    // A new fake for each case keeps a reply set by an earlier row from answering a later one.
    FakeAcuant fake;
    // An empty suffix becomes the GUID for DELETE, whose path ends in it, and goes back to empty
    // for create, whose GUID is not known beforehand. Other rows keep their suffix.
    std::string suffix = std::string(tc.suffix).empty() ? guid : tc.suffix;
    // CreateSession makes its own GUID: match the bare session path.
    if (std::string(tc.method) == "POST" && std::string(tc.suffix).empty()) suffix = "";
    fake.On(tc.method, suffix, {.Status = tc.status, .Body = tc.body});
    AcuantClient c("127.0.0.1", fake.httpPort(), fake.wsPort(), log_.logger.get());
    EXPECT_EQ(Msg(tc.call(c, guid)), tc.want);
  }
}

TEST_F(AcuantClientTest, ServiceDownGivesRequestAndConnectErrors) {
  AcuantClient c("127.0.0.1", DeadPort(), DeadPort(), log_.logger.get());
  auto s = c.CreateSession(lib::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), StartsWith("executing request: "));
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: CreateSession - HTTP request failed"));
  EXPECT_THAT(Msg(c.ConnectWebSocket()), StartsWith("connecting to WebSocket: "));
  // After a failed connect a wait returns at once, although its limit of zero would otherwise let
  // it block for good.
  EXPECT_EQ(Msg(c.WaitForPlatformReady(lib::Background(), std::chrono::seconds(0))), "WebSocket not connected");
}

TEST_F(AcuantClientTest, DocumentAboveTheLimitIsNotRead) {
  // Must come before Guid(), which builds the client from opts_.
  opts_.MaxDocumentBytes = 4096;
  const std::string guid = Guid();
  fake_.On("GET", "/document", {.Status = 200, .Body = std::string(4097, 'x')});
  auto d = Client().GetDocumentRaw(lib::Background(), guid);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "reading response: document larger than 20 MiB");
  // The limit itself is still allowed: 4097 bytes fail above and 4096 pass here. This reply takes
  // the place of the earlier one for the same path.
  fake_.On("GET", "/document", {.Status = 200, .Body = std::string(4096, 'x')});
  auto ok = Client().GetDocumentRaw(lib::Background(), guid);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->size(), 4096u);
}

TEST_F(AcuantClientTest, CancellingTheContextEndsARequestInFlight) {
  const std::string guid = Guid();
  fake_.On("POST", "/document/trigger?unknown=false", {.Hang = true});
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // The init capture turns the structured binding into an ordinary variable, which a C++17 lambda
  // needs in order to capture it.
  std::thread canceller([&, cancel = cancel] {
    // The session POST is request one and the trigger is request two. Waiting for both makes the
    // cancel hit a request that the fake already holds, not one still to be sent.
    testutil::WaitUntil([&] { return fake_.Requests().size() == 2; });
    cancel();
  });
  lib::Status st = Client().TriggerDocument(ctx, guid);
  // Joined before the checks, because destroying a thread that is still joinable ends the process.
  canceller.join();
  EXPECT_THAT(Msg(st), HasSubstr("context canceled"));
  EXPECT_THAT(Msg(st), StartsWith("executing request: "));
}

TEST_F(AcuantClientTest, HandshakeCarriesNoSubProtocolOrExtraHeader) {
  Connect();
  auto hs = fake_.HandshakeHeaders();
  // Stops the test unless there was exactly one handshake, as the loop below indexes hs[0].
  ASSERT_EQ(hs.size(), 1u);
  for (const auto& [name, value] : hs[0]) {
    EXPECT_NE(name, "Sec-WebSocket-Protocol");
    EXPECT_NE(name, "User-Agent");
  }
}

// What ends each wait: the events pushed after platform-ready, then the result.
TEST_F(AcuantClientTest, WaitsEndOnTheirEvents) {
  enum Kind { kReady, kInserted, kComplete, kRemoved };
  struct Case {
    Kind kind;
    std::vector<std::pair<std::int64_t, std::string>> events;
    std::string want;  // "ok", "complete", "flip" or the error
  };
  // Each wait skips events that are not its own. The first row shows that a document error does
  // not end a platform wait, while a platform error does end a document wait. For insertion, later
  // stages such as DocumentComplete also count, since they imply a document is in. The unknown
  // code 0x777 is passed over, not treated as a fault.
  const std::vector<Case> cases = {
      {kReady, {{kEventDocumentError, "jam"}, {kEventDocumentComplete, ""}, {kEventPlatformStatusChanged, ""}}, "ok"},
      {kReady, {{kEventPlatformError, "lamp"}}, "platform error: lamp"},
      {kInserted, {{kEventDocumentInserted, ""}}, "ok"},
      {kInserted, {{kEventDocumentComplete, ""}}, "ok"},
      {kInserted, {{kEventTransactionComplete, ""}}, "ok"},
      {kInserted, {{kEventTransactionNew, ""}}, "ok"},
      {kInserted, {{kEventDocumentRemoved, ""}, {kEventHeartbeat, ""}, {kEventDocumentInserted, ""}}, "ok"},
      {kInserted, {{kEventDocumentError, "jam"}}, "document error: jam"},
      {kComplete,
       {{kEventHeartbeat, ""}, {kEventDocumentMayBeRemoved, ""}, {kEventFirstSideClassified, ""}, {0x777, "x"},
        {kEventDocumentInserted, ""}, {kEventDocumentComplete, ""}},
       "complete"},
      {kComplete, {{kEventTransactionComplete, ""}}, "complete"},
      {kComplete, {{kEventDocumentFlip, ""}}, "flip"},
      {kComplete, {{kEventPlatformError, "off"}}, "platform error: off"},
      {kComplete, {{kEventDocumentError, "blur"}}, "document error: blur"},
      {kRemoved, {{kEventDocumentComplete, ""}, {kEventDocumentRemoved, ""}}, "ok"},
      {kRemoved, {{kEventDocumentError, "stuck"}}, "document error: stuck"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& tc = cases[i];
    FakeAcuant fake;
    AcuantClient c("127.0.0.1", fake.httpPort(), fake.wsPort(), log_.logger.get());
    ASSERT_TRUE(c.ConnectWebSocket().ok());
    // Uses up the event sent on connecting, so the wait under test starts with the first pushed
    // one. The kReady cases handle that event themselves below.
    if (tc.kind != kReady) { ASSERT_TRUE(c.WaitForPlatformReady(lib::Background(), {}).ok()); }
    // All events are sent before the wait begins; they stay queued on the connection and are read
    // in order.
    for (const auto& [code, data] : tc.events) fake.Push(code, data);
    std::string got;
    switch (tc.kind) {
      case kReady: {
        // The connection's own PLATFORM_STATUS_CHANGED comes first.
        got = Msg(c.WaitForPlatformReady(lib::Background(), {}));
        // For the three-event row the first wait ended on the connection's own event. This second
        // one must read past "jam" and the completion to reach the pushed status change.
        if (got == "ok" && !tc.events.empty() && tc.events.back().first == kEventPlatformStatusChanged)
          got = Msg(c.WaitForPlatformReady(lib::Background(), {}));
        // For the "lamp" row the first wait gives "ok" and the branch above is skipped, so this
        // wait is the one that meets the platform error.
        if (tc.events.size() == 1) got = Msg(c.WaitForPlatformReady(lib::Background(), {}));
        break;
      }
      case kInserted: got = Msg(c.WaitForDocumentInserted(lib::Background(), {})); break;
      case kComplete: {
        auto r = c.WaitForDocumentComplete(lib::Background(), {});
        // The error is tested first because the result may be dereferenced only on success. "none"
        // matches no row, so a result with neither flag set fails.
        got = !r.ok() ? r.error().message() : r->Complete ? "complete" : r->FlipRequired ? "flip" : "none";
        break;
      }
      case kRemoved: got = Msg(c.WaitForDocumentRemoved(lib::Background(), {})); break;
    }
    EXPECT_EQ(got, tc.want);
  }
  // The clients of all the cases write to the same log_, so these checks after the loop cover
  // every row. Codes are logged in hexadecimal with at least four digits, hence 0x0777 for 0x777.
  EXPECT_THAT(log_.text(), HasSubstr("UNKNOWN"));
  EXPECT_THAT(log_.text(), HasSubstr("0x0777"));
  EXPECT_THAT(log_.text(), HasSubstr("0x20000000"));
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: document removed, waiting for insertion..."));
}

TEST_F(AcuantClientTest, TimedOutWaitClosesTheConnectionAndReconnectWorks) {
  Connect();
  std::thread advancer([&] {
    // The clock may move only once the wait is sleeping on it. Advanced earlier, the 60 seconds
    // would be gone before the deadline was set, and the wait would never end.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(60));
  });
  EXPECT_EQ(Msg(Client().WaitForDocumentInserted(lib::Background(), std::chrono::seconds(60))),
            "waiting for document insertion: operation timed out");
  advancer.join();
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: document insertion timeout - closing WebSocket"));
  // The timeout gave up the connection, so the next wait fails at once and does not block.
  EXPECT_EQ(Msg(Client().WaitForDocumentRemoved(lib::Background(), {})), "WebSocket not connected");
  // The close frame reaches the fake on its own time, so the test polls before it looks at the
  // code. 1000 is the normal closure code.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fake_.CloseCodes().size() == 1; }));
  EXPECT_THAT(fake_.CloseCodes(), ElementsAre(1000));
  EXPECT_THAT(fake_.CloseReasons(), ElementsAre("session ended"));
  // A fresh connection clears the closing flag.
  EXPECT_TRUE(Client().IsWebSocketClosing());
  Connect();
  EXPECT_FALSE(Client().IsWebSocketClosing());
  fake_.Push(kEventDocumentRemoved);
  // The clock stands still here, so the 60-second limit cannot expire and only the pushed event
  // can end the wait.
  EXPECT_EQ(Msg(Client().WaitForDocumentRemoved(lib::Background(), std::chrono::seconds(60))), "ok");
}

// Each row names a wait, its error text and its log line. Platform-ready and document-complete
// timeouts report as "reading WebSocket", while the removal wait names what it was waiting for.
TEST_F(AcuantClientTest, TimeoutTextsPerWait) {
  struct Case {
    std::function<lib::Status(AcuantClient&)> wait;
    const char* want;
    const char* line;
  };
  const lib::Duration t = std::chrono::seconds(10);
  const std::vector<Case> cases = {
      {[&](AcuantClient& c) {
         // The connection's first event is already read, so nothing more comes.
         return c.WaitForPlatformReady(lib::Background(), t);
       },
       "reading WebSocket: operation timed out", "Acuant: platform ready timeout - closing WebSocket"},
      {[&](AcuantClient& c) -> lib::Status {
         auto r = c.WaitForDocumentComplete(lib::Background(), t);
         if (!r.ok()) return r.error();
         return {};
       },
       "reading WebSocket: operation timed out", "Acuant: document complete timeout - closing WebSocket"},
      {[&](AcuantClient& c) { return c.WaitForDocumentRemoved(lib::Background(), t); },
       "waiting for document removal: operation timed out", "Acuant: document removal timeout - closing WebSocket"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    // Needed in each round, because the timeout of the round before closed the connection.
    Connect();
    std::thread advancer([&] {
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(t);
    });
    EXPECT_EQ(Msg(tc.wait(Client())), tc.want);
    advancer.join();
    EXPECT_THAT(log_.text(), HasSubstr(tc.line));
  }
}

TEST_F(AcuantClientTest, CloseFromAnotherTaskEndsAWaitWithoutLimit) {
  // Also builds the client before the second thread starts, so the two threads do not race to
  // create it inside Client().
  Connect();
  // A heartbeat does not end the wait: once it is logged, the wait is reading.
  fake_.Push(kEventHeartbeat);
  std::thread closer([&] {
    testutil::WaitUntil([&] { return log_.text().find("HEARTBEAT") != std::string::npos; });
    Client().CloseWebSocket();
  });
  // The wait that is cut off says "is closing"; a wait begun after the close says "not connected",
  // as checked at the end.
  EXPECT_EQ(Msg(Client().WaitForDocumentInserted(lib::Background(), {})), "WebSocket is closing");
  closer.join();
  Client().CloseWebSocket();  // a second close does nothing
  ASSERT_TRUE(testutil::WaitUntil([&] { return fake_.WebSocketsOpen() == 0; }));
  // A single code shows that the second CloseWebSocket sent no further close frame.
  EXPECT_THAT(fake_.CloseCodes(), ElementsAre(1000));
  EXPECT_EQ(Msg(Client().WaitForDocumentInserted(lib::Background(), {})), "WebSocket not connected");
}

TEST_F(AcuantClientTest, CallersContextEndsAWait) {
  Connect();
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // Nothing orders the cancel against the wait: it may come before the read or during it, and both
  // must give the same error.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto r = Client().WaitForDocumentComplete(ctx, {});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reading WebSocket: context canceled");
}

TEST_F(AcuantClientTest, UndecodableMessageClosesWith1007) {
  Connect();
  fake_.PushRaw("not json");
  EXPECT_THAT(Msg(Client().WaitForDocumentInserted(lib::Background(), {})),
              StartsWith("waiting for document insertion: decoding event"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return fake_.CloseCodes().size() == 1; }));
  // 1007 is the WebSocket code for payload data that does not fit the message type, so the service
  // can tell this from a normal close.
  EXPECT_THAT(fake_.CloseCodes(), ElementsAre(1007));
}

TEST_F(AcuantClientTest, SecondConnectClosesTheFirstWithReconnecting) {
  Connect();
  Connect();
  // Only the first connection is closed by now; the second stays open, so one close and two
  // openings are expected.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fake_.CloseCodes().size() == 1; }));
  EXPECT_THAT(fake_.CloseReasons(), ElementsAre("reconnecting"));
  EXPECT_EQ(fake_.WebSocketsOpened(), 2);
}

TEST(AcuantEventTest, Decoding) {
  struct Case {
    const char* text;
    std::string want;  // "code/data" or "error"
  };
  // A missing eventType reads as 0, missing or null data as an empty string, and unknown keys are
  // ignored. A value of the wrong type is an error and is not converted: "1" and 1.5 are both
  // refused, as are a bare array and empty text.
  const std::vector<Case> cases = {
      {R"({"eventType":1024,"data":"x"})", "1024/x"},
      {R"({"eventType":536870912})", "536870912/"},
      {R"({"data":"only"})", "0/only"},
      {R"({"eventType":4,"data":null,"other":[1]})", "4/"},
      {R"({"eventType":"1"})", "error"},
      {R"({"eventType":1.5})", "error"},
      {R"({"eventType":1,"data":5})", "error"},
      {R"([1])", "error"},
      {"", "error"},
  };
  for (const Case& tc : cases) {
    auto ev = ParseAcuantEvent(tc.text);
    EXPECT_EQ(ev.ok() ? std::to_string(ev->EventType) + "/" + ev->Data : "error", tc.want) << tc.text;
  }
  EXPECT_EQ(eventTypeName(0x10000), "DOCUMENT_MAY_BE_REMOVED");
  EXPECT_EQ(eventTypeName(0x40000000), "FIRST_SIDE_CLASSIFIED");
  // A code without a name still gets a printable one, which is what the log line for 0x777 relies
  // on.
  EXPECT_EQ(eventTypeName(3), "UNKNOWN");
}

}  // namespace
}  // namespace kestova::driver

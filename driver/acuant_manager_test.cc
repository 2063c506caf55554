// The one-shot scans and the auto-trigger session against the fake service,
// with the link's two calls recorded.
#include "driver/acuant_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "driver/testing/fake_acuant.h"
#include "testutil/port.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FakeAcuant;

// A loopback port on which nothing listens.
int DeadPort() { return testutil::FreePort(); }

// Stands in for the link: what the manager sends through its hooks is kept here in order. Scans
// and the session loop call the hooks from other threads than the test's, so every access takes
// mu_. The hooks capture this, so a Recorder must outlive the manager that holds them.
class Recorder {
 public:
  AcuantManagerHooks Hooks(logging::Logger* log) {
    // SendData answers with a default Status each time, so the manager sees each send as done; no
    // test here covers a failing link. The deadline is kept beside its data, at the same index.
    return {.Log = log,
            .SendData = [this](const FullpageScannerData& d, lib::Duration deadline) -> std::optional<lib::Status> {
              std::lock_guard g(mu_);
              sent_.push_back(d);
              deadlines_.push_back(deadline);
              return lib::Status();
            },
            .SendStatus = [this](const std::string& t) {
              std::lock_guard g(mu_);
              statuses_.push_back(t);
            }};
  }
  // The getters return copies made under the lock, so a test can index or iterate the result while
  // a scan still appends.
  std::vector<FullpageScannerData> sent() const {
    std::lock_guard g(mu_);
    return sent_;
  }
  std::vector<lib::Duration> deadlines() const {
    std::lock_guard g(mu_);
    return deadlines_;
  }
  std::vector<std::string> statuses() const {
    std::lock_guard g(mu_);
    return statuses_;
  }
  // Works on the copy from statuses(), which takes mu_ itself. Locking here as well would
  // deadlock, as std::mutex is not recursive.
  bool HasStatus(const std::string& t) const {
    auto s = statuses();
    return std::find(s.begin(), s.end(), t) != s.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<FullpageScannerData> sent_;
  std::vector<lib::Duration> deadlines_;
  std::vector<std::string> statuses_;
};

class AcuantManagerTest : public ::testing::Test {
 protected:
  // Time stands still unless a test advances clock_, so a time-out fires only where a test asks
  // for it. The close pause is zero, so a session's end needs no advance.
  AcuantManagerTest() {
    settings_.Clock = &clock_;
    settings_.SessionClosePause = {};
  }
  // Built on first use, so a test can still change settings_ before its first call; later changes
  // do not reach the manager, which took a copy. The creation has no lock: where a scan thread
  // makes the first call, the test thread calls Manager() only after it has seen a status from
  // that scan.
  AcuantScanManager& Manager() {
    if (!m_) m_ = std::make_unique<AcuantScanManager>(rec_.Hooks(log_.logger.get()), settings_);
    return *m_;
  }
  AcuantManager::ScanRequest Req(const std::string& tx = "tx-1") const {
    return {.TransactionID = tx, .Provider = "ACUANT_ASSUREID", .Host = "127.0.0.1", .HTTPPort = fake_.httpPort(),
            .WSPort = fake_.wsPort(), .AutoTrigger = false};
  }
  // The scanner of a plain one-sided scan: inserted after the set-up, done after the trigger.
  void WillingScanner() {
    // The fake raises each event in answer to the matching request, so the whole scan can run on
    // the test's own thread without a Push.
    fake_.On("PUT", "/settings/auto-trigger/false", {.Events = {{kEventDocumentInserted, ""}}});
    fake_.On("POST", "/document/trigger?unknown=false", {.Events = {{kEventDocumentComplete, ""}}});
  }
  // Finds the session's path from the request log, as the id is not known beforehand. Index i
  // counts the POSTs that create sessions, from 0; trigger POSTs share the prefix and are left out
  // by their "/document". With fewer sessions than asked for the result is empty.
  std::string SessionPath(size_t i = 0) const {
    auto r = fake_.Requests();
    size_t n = 0;
    for (const auto& line : r)
      if (line.rfind("POST /sentinel/v1/session/", 0) == 0 && line.find("/document") == std::string::npos) {
        // Cuts the five characters of "POST ", so the rest can be joined to any other method.
        if (n++ == i) return line.substr(5);
      }
    return "";
  }
  // The one error the scan sent.
  std::string SentError() const {
    auto s = rec_.sent();
    return s.size() == 1 ? s[0].Error : "<" + std::to_string(s.size()) + " sends>";
  }
  bool Saw(const std::string& line) const {
    auto r = fake_.Requests();
    return std::find(r.begin(), r.end(), line) != r.end();
  }
  // The wait must come first: an advance made before the scan has armed its timer would be lost,
  // and the timer would then count from the later time and never fire. A failed ASSERT here leaves
  // only this helper, not the test.
  void AdvanceOnceWaiting(lib::Duration d) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
  }

  FakeAcuant fake_;
  Recorder rec_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  AcuantManagerSettings settings_;
  // Declared last so that it is destroyed first, while the recorder, logger and clock it points to
  // still exist.
  std::unique_ptr<AcuantScanManager> m_;
};

// The plain path from creation to DELETE. StartFullpageScan returns only when the scan is over, so
// everything can be checked without waiting.
TEST_F(AcuantManagerTest, OneShotScanSendsTheDocumentAndDeletesTheSession) {
  WillingScanner();
  Manager().StartFullpageScan(Req());
  const std::string s = SessionPath();
  EXPECT_THAT(fake_.Requests(), ElementsAre("POST " + s, "PUT " + s + "/settings/auto-trigger/false",
                                            "POST " + s + "/document/trigger?unknown=false", "GET " + s + "/document",
                                            "DELETE " + s));
  EXPECT_THAT(rec_.statuses(), ElementsAre("Vložte doklad do skeneru", "Probíhá snímání dokladu..."));
  ASSERT_EQ(rec_.sent().size(), 1u);
  EXPECT_EQ(rec_.sent()[0].TransactionID, "tx-1");
  EXPECT_EQ(rec_.sent()[0].Provider, "ACUANT_ASSUREID");
  EXPECT_EQ(rec_.sent()[0].DocumentDataJSON, FakeAcuant::DefaultDocument());
  EXPECT_EQ(rec_.sent()[0].Error, "");
  // The default SendDataTimeout; error sends use the shorter SendErrorTimeout of 10 seconds.
  EXPECT_EQ(rec_.deadlines()[0], std::chrono::seconds(30));
  EXPECT_THAT(fake_.Sessions(), IsEmpty());
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: fullpage scanner data sent successfully"));
}

// With AutoTrigger set, the set-up PUT ends in "true", and the fake answers it with a finished
// document where an insertion is expected. The scan takes that as the insertion and still posts
// the trigger; the second event, raised by that trigger, leads to the one send.
TEST_F(AcuantManagerTest, DocumentCompleteWhileWaitingForInsertionGoesOnWithTheTrigger) {
  fake_.On("PUT", "/settings/auto-trigger/true", {.Events = {{kEventDocumentComplete, ""}}});
  fake_.On("POST", "/document/trigger?unknown=false", {.Events = {{kEventDocumentComplete, ""}}});
  auto req = Req();
  req.AutoTrigger = true;
  Manager().StartFullpageScan(req);
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: document already scanned"));
  EXPECT_EQ(rec_.sent().size(), 1u);
  EXPECT_TRUE(Saw("POST " + SessionPath() + "/document/trigger?unknown=false"));
}

// A flip event after the trigger asks for the back side. The scan then wants a removal, switches
// auto-trigger on and waits for the second insertion. No second trigger is posted, so the request
// list holds just one.
TEST_F(AcuantManagerTest, FlipScansTheBackSide) {
  fake_.On("PUT", "/settings/auto-trigger/false", {.Events = {{kEventDocumentInserted, ""}}});
  fake_.On("POST", "/document/trigger?unknown=false", {.Events = {{kEventDocumentFlip, ""}}});
  fake_.On("PUT", "/settings/auto-trigger/true", {.Events = {{kEventDocumentInserted, ""}}});
  std::thread scan([&] { Manager().StartFullpageScan(Req()); });
  // Each Push waits for the status of the step that needs it, so the event meets the scan in the
  // right wait.
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec_.HasStatus("Vyjměte doklad ze skeneru"); }));
  fake_.Push(kEventDocumentRemoved);
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec_.HasStatus("Probíhá snímání zadní strany..."); }));
  fake_.Push(kEventDocumentComplete);
  scan.join();
  EXPECT_THAT(rec_.statuses(), ElementsAre("Vložte doklad do skeneru", "Probíhá snímání dokladu...",
                                           "Vyjměte doklad ze skeneru", "Vložte doklad druhou stranou",
                                           "Probíhá snímání zadní strany..."));
  const std::string s = SessionPath();
  EXPECT_THAT(fake_.Requests(),
              ElementsAre("POST " + s, "PUT " + s + "/settings/auto-trigger/false",
                          "POST " + s + "/document/trigger?unknown=false", "PUT " + s + "/settings/auto-trigger/true",
                          "GET " + s + "/document", "DELETE " + s));
  EXPECT_EQ(rec_.sent().size(), 1u);
}

TEST_F(AcuantManagerTest, RemovalAndBackSideTimeouts) {
  struct Case {
    bool removed;  // the document is taken out, then the back side never comes
    const char* error;
    const char* status;
  };
  // The outer part of each error names the scan's step and the inner part the client's wait. In
  // the second case "waiting for document" stands only in the inner part, yet it still selects the
  // insertion text.
  const std::vector<Case> cases = {
      {false, "waiting for document removal: waiting for document removal: operation timed out",
       "Chyba: Vypršel časový limit pro vyjmutí dokladu"},
      {true, "waiting for back side insertion: waiting for document insertion: operation timed out",
       "Chyba: Vypršel časový limit pro vložení dokladu"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    // Fake, recorder and manager are new for each case, so requests and sends start empty. The log
    // and the clock are the fixture's and carry over from case to case.
    FakeAcuant fake;
    Recorder rec;
    AcuantScanManager m(rec.Hooks(log_.logger.get()), settings_);
    fake.On("PUT", "/settings/auto-trigger/false", {.Events = {{kEventDocumentInserted, ""}}});
    fake.On("POST", "/document/trigger?unknown=false", {.Events = {{kEventDocumentFlip, ""}}});
    auto req = Req();
    req.HTTPPort = fake.httpPort();
    req.WSPort = fake.wsPort();
    std::thread scan([&] { m.StartFullpageScan(req); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return rec.HasStatus("Vyjměte doklad ze skeneru"); }));
    // This branch moves the scan from the removal wait to the insertion wait. One sleeper alone
    // could still be the removal timer, so the last condition also asks for the back-side log
    // line, which the first case never writes.
    if (tc.removed) {
      // The removal wait's timer is armed; the event ends it before it fires.
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      fake.Push(kEventDocumentRemoved);
      ASSERT_TRUE(testutil::WaitUntil([&] { return rec.HasStatus("Vložte doklad druhou stranou"); }));
      ASSERT_TRUE(testutil::WaitUntil([&] { return clock_.Sleepers() == 1 && log_.text().find("auto-trigger enabled for back side") != std::string::npos; }));
    }
    // Exactly the default DocumentTimeout, enough to end the one wait that is pending.
    AdvanceOnceWaiting(std::chrono::seconds(60));
    scan.join();
    ASSERT_EQ(rec.sent().size(), 1u);
    EXPECT_EQ(rec.sent()[0].Error, tc.error);
    EXPECT_EQ(rec.deadlines()[0], std::chrono::seconds(10));
    EXPECT_EQ(rec.statuses().back(), tc.status);
    // A timed-out scan still deletes its session, and does so as its last request.
    auto r = fake.Requests();
    EXPECT_THAT(r.back(), StartsWith("DELETE /sentinel/v1/session/"));
  }
}

TEST_F(AcuantManagerTest, FailuresAreReportedWithTheOperatorsText) {
  struct Case {
    const char* name;
    std::function<void(FakeAcuant&, AcuantManager::ScanRequest&)> setup;
    std::string error;  // a prefix of the error sent
    const char* status;
    // True only for failures after the session was created: a dead WebSocket port comes after the
    // POST and needs the DELETE, while a refused POST or an unknown provider leaves nothing to
    // delete.
    bool deleted;  // the fake saw the session's DELETE
  };
  const std::vector<Case> cases = {
      {"service down", [](FakeAcuant&, AcuantManager::ScanRequest& r) { r.HTTPPort = DeadPort(); },
       "failed to create session: executing request: ", "Chyba: Nepodařilo se připojit ke skeneru dokumentů", false},
      {"session exists",
       [](FakeAcuant& f, AcuantManager::ScanRequest&) {
         // The body decides: a 405 with this text becomes the "another application" error, while
         // the next case's 405 with another body keeps its plain status text.
         f.On("POST", "", {.Status = 405, .Body = "Session already exists"});
       },
       "failed to create session: session already exists - another application may be using the scanner",
       "Chyba: Nepodařilo se připojit ke skeneru dokumentů", false},
      {"405 other",
       [](FakeAcuant& f, AcuantManager::ScanRequest&) { f.On("POST", "", {.Status = 405, .Body = "no"}); },
       "failed to create session: unexpected status 405: no", "Chyba: Nepodařilo se připojit ke skeneru dokumentů",
       false},
      {"websocket down", [](FakeAcuant&, AcuantManager::ScanRequest& r) { r.WSPort = DeadPort(); },
       "failed to connect WebSocket: connecting to WebSocket: ", "Chyba: Nepodařilo se připojit ke skeneru dokumentů",
       true},
      {"trigger refused",
       [](FakeAcuant& f, AcuantManager::ScanRequest&) {
         f.On("PUT", "/settings/auto-trigger/false", {.Events = {{kEventDocumentInserted, ""}}});
         f.On("POST", "/document/trigger?unknown=false", {.Status = 500, .Body = "jam"});
       },
       "failed to trigger document: unexpected status 500: jam", "Chyba: Nepodařilo se spustit snímání dokladu", true},
      {"scan failed",
       [](FakeAcuant& f, AcuantManager::ScanRequest&) {
         f.On("PUT", "/settings/auto-trigger/false", {.Events = {{kEventDocumentInserted, ""}}});
         // The event's payload, "blur", becomes the tail of the error that is sent.
         f.On("POST", "/document/trigger?unknown=false", {.Events = {{kEventDocumentError, "blur"}}});
       },
       "document scan failed: document error: blur", "Chyba: Snímání dokladu selhalo", true},
      {"document fetch",
       [](FakeAcuant& f, AcuantManager::ScanRequest&) {
         f.On("PUT", "/settings/auto-trigger/false", {.Events = {{kEventDocumentInserted, ""}}});
         f.On("POST", "/document/trigger?unknown=false", {.Events = {{kEventDocumentComplete, ""}}});
         // Fails only after the document is complete. This step has no operator's text of its own,
         // so the general scanner text is shown.
         f.On("GET", "/document", {.Status = 500, .Body = "gone"});
       },
       "failed to get document: unexpected status 500: gone", "Chyba skeneru dokumentů", true},
      {"provider",
       [](FakeAcuant&, AcuantManager::ScanRequest& r) { r.Provider = "X"; },
       "unsupported fullpage scanner provider: X", "Chyba: Nepodporovaný typ skeneru", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeAcuant fake;
    Recorder rec;
    AcuantScanManager m(rec.Hooks(log_.logger.get()), settings_);
    auto req = Req();
    req.HTTPPort = fake.httpPort();
    req.WSPort = fake.wsPort();
    // Runs after the ports are filled in, since some cases overwrite one of them with a dead port.
    tc.setup(fake, req);
    m.StartFullpageScan(req);
    ASSERT_EQ(rec.sent().size(), 1u);
    // Only the start is compared, because connection errors end in text from the system.
    EXPECT_THAT(rec.sent()[0].Error, StartsWith(tc.error));
    EXPECT_EQ(rec.sent()[0].TransactionID, "tx-1");
    EXPECT_EQ(rec.sent()[0].DocumentDataJSON, "");
    EXPECT_EQ(rec.statuses().back(), tc.status);
    auto r = fake.Requests();
    // back() on an empty vector is undefined, and the provider case makes no request at all, so
    // emptiness is tested first.
    const bool deleted = !r.empty() && r.back().rfind("DELETE /sentinel/v1/session/", 0) == 0;
    EXPECT_EQ(deleted, tc.deleted);
    if (std::string(tc.name) == "provider") { EXPECT_THAT(r, IsEmpty()); }
  }
}

// The clock is never advanced, so no document time-out can end the scan: only the cancel does. A
// cancelled scan sends neither data nor an error, but still deletes its session before it returns.
TEST_F(AcuantManagerTest, CancelStopsTheScanAtOnceAndSendsNothing) {
  std::thread scan([&] { Manager().StartFullpageScan(Req("tx-7")); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec_.HasStatus("Vložte doklad do skeneru"); }));
  // A cancel for another transaction returns false and must leave the scan running, or the next
  // call would find nothing to cancel.
  EXPECT_FALSE(Manager().CancelFullpageScanner("tx-other"));
  EXPECT_TRUE(Manager().CancelFullpageScanner("tx-7"));
  scan.join();
  EXPECT_THAT(rec_.sent(), IsEmpty());
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: canceling fullpage scanner operation"));
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: fullpage scanner operation cancelled"));
  EXPECT_TRUE(Saw("DELETE " + SessionPath()));
  EXPECT_FALSE(Manager().CancelFullpageScanner(""));  // nothing runs now
}

// An empty id matches the active scan whatever its transaction is, here "tx-8".
TEST_F(AcuantManagerTest, EmptyIdCancelsWhateverRuns) {
  std::thread scan([&] { Manager().StartFullpageScan(Req("tx-8")); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec_.HasStatus("Vložte doklad do skeneru"); }));
  EXPECT_TRUE(Manager().CancelFullpageScanner(""));
  scan.join();
  EXPECT_THAT(rec_.sent(), IsEmpty());
}

// The cancel comes between two steps (here while the operator's text goes
// out, before the insertion wait begins): the wait then finds the WebSocket
// closed, and the scan still ends as a cancellation.
TEST_F(AcuantManagerTest, ACancelBetweenTwoStepsIsNoFailure) {
  AcuantManagerHooks hooks = rec_.Hooks(log_.logger.get());
  // The hook needs the manager and the manager's constructor needs the hook, so the pointer is
  // filled in once both exist.
  AcuantScanManager* manager = nullptr;
  // The capture copies the old hook before the assignment replaces it, so record still reaches the
  // recorder and does not call itself.
  hooks.SendStatus = [&, record = hooks.SendStatus](const std::string& t) {
    record(t);
    // The cancel runs on the scan's own thread, inside SendStatus. The manager therefore must not
    // hold scanMu_ while it sends a status, and the cancel must not wait for the scan to finish;
    // either would deadlock.
    if (t == "Vložte doklad do skeneru") { EXPECT_TRUE(manager->CancelFullpageScanner("tx-9")); }
  };
  AcuantScanManager m(hooks, settings_);
  manager = &m;
  m.StartFullpageScan(Req("tx-9"));
  EXPECT_THAT(rec_.sent(), IsEmpty());
  EXPECT_THAT(rec_.statuses(), ElementsAre("Vložte doklad do skeneru"));
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: fullpage scanner operation cancelled"));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("Acuant: fullpage scanner error")));
  EXPECT_TRUE(Saw("DELETE " + SessionPath()));
}

// The second start has to cancel the first scan and wait for its clean-up before it creates a
// session.
TEST_F(AcuantManagerTest, NewScanCancelsTheRunningOneAfterItsDelete) {
  std::thread first([&] { Manager().StartFullpageScan(Req("tx-1")); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec_.HasStatus("Vložte doklad do skeneru"); }));
  // Set only once the first scan is waiting for a document; earlier, the first scan would get its
  // events too and finish by itself.
  WillingScanner();
  Manager().StartFullpageScan(Req("tx-2"));
  first.join();
  const std::string s1 = SessionPath(0), s2 = SessionPath(1);
  ASSERT_FALSE(s2.empty());
  auto r = fake_.Requests();
  auto del = std::find(r.begin(), r.end(), "DELETE " + s1);
  auto post = std::find(r.begin(), r.end(), "POST " + s2);
  ASSERT_NE(del, r.end());
  // The first session's DELETE must precede the second POST, so the service never holds both
  // sessions at once.
  EXPECT_LT(del - r.begin(), post - r.begin());
  ASSERT_EQ(rec_.sent().size(), 1u);
  EXPECT_EQ(rec_.sent()[0].TransactionID, "tx-2");
}

TEST_F(AcuantManagerTest, ErrorTexts) {
  // The removal text also contains "waiting for document", so it has to be told apart before the
  // general insertion case. The last two rows show errors without their own text falling back to
  // the general one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failed to create session: x", "Chyba: Nepodařilo se připojit ke skeneru dokumentů"},
      {"failed to connect WebSocket: x", "Chyba: Nepodařilo se připojit ke skeneru dokumentů"},
      {"platform not ready: x", "Chyba: Skener dokumentů není připraven"},
      {"waiting for document removal: x", "Chyba: Vypršel časový limit pro vyjmutí dokladu"},
      {"waiting for document: x", "Chyba: Vypršel časový limit pro vložení dokladu"},
      {"failed to trigger document: x", "Chyba: Nepodařilo se spustit snímání dokladu"},
      {"document scan failed: x", "Chyba: Snímání dokladu selhalo"},
      {"unsupported fullpage scanner provider: X", "Chyba: Nepodporovaný typ skeneru"},
      {"back side scan failed: x", "Chyba skeneru dokumentů"},
      {"failed to get document: reading response: document larger than 20 MiB", "Chyba skeneru dokumentů"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(getFullpageScannerUserErrorMessage(in), want) << in;
}

// ---- the auto-trigger session

TEST_F(AcuantManagerTest, AutoTriggerSessionSendsEachDocument) {
  // Has to precede the first Manager() call. The session runs on real time here, as this test does
  // not drive a clock.
  settings_.Clock = &lib::SystemClock();
  AcuantManager::Config cfg{.Enabled = true, .Host = "127.0.0.1", .HTTPPort = fake_.httpPort(),
                            .WSPort = fake_.wsPort(), .AutoTrigger = true};
  Manager().ApplyConfig(cfg);
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec_.HasStatus("Vložte doklad do skeneru"); })) << log_.text();
  const std::string s = SessionPath();
  EXPECT_TRUE(Saw("PUT " + s + "/settings/auto-trigger/true"));
  EXPECT_TRUE(Manager().IsAutoTriggerActive());
  EXPECT_EQ(Manager().sessionGUID(), s.substr(std::string("/sentinel/v1/session/").size()));
  // The next event is pushed only after the previous document was sent, so each send belongs to
  // one event.
  for (int i = 1; i <= 2; ++i) {
    fake_.Push(kEventDocumentComplete);
    ASSERT_TRUE(testutil::WaitUntil([&] { return rec_.sent().size() == static_cast<size_t>(i); }));
  }
  // The session posts a trigger for each document, two in all. The count is polled because the
  // last trigger may come after the last send.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto r = fake_.Requests();
    return std::count(r.begin(), r.end(), "POST " + s + "/document/trigger?unknown=false") == 2;
  }));
  for (const auto& d : rec_.sent()) {
    EXPECT_EQ(d.TransactionID, "");
    EXPECT_EQ(d.Provider, "ACUANT_ASSUREID");
    EXPECT_EQ(d.DocumentDataJSON, FakeAcuant::DefaultDocument());
  }
  // A scan command meanwhile sends nothing and opens no session.
  Manager().StartFullpageScan(Req("tx-9"));
  EXPECT_THAT(log_.text(), HasSubstr("Acuant: ignoring START-FULLPAGE-SCANNER - auto-trigger mode is active"));
  EXPECT_EQ(rec_.sent().size(), 2u);
  // The same settings again change nothing.
  Manager().ApplyConfig(cfg);
  // Still one WebSocket after the second ApplyConfig: the running session was kept, not restarted.
  EXPECT_EQ(fake_.WebSocketsOpened(), 1);
  EXPECT_THAT(log_.text(), HasSubstr("AcuantManager: already running with same config, no changes needed"));
  // Auto-trigger off stops the session, which is deleted.
  cfg.AutoTrigger = false;
  // The checks that follow do not wait, so ApplyConfig must return only after the loop has ended
  // and its session is deleted.
  Manager().ApplyConfig(cfg);
  EXPECT_FALSE(Manager().IsAutoTriggerActive());
  EXPECT_TRUE(Saw("DELETE " + s));
  EXPECT_THAT(fake_.Sessions(), IsEmpty());
  EXPECT_THAT(log_.text(), Not(HasSubstr("timeout waiting for event loop to stop")));
}

// The loop is blocked waiting for a document when Stop comes. Stop must wake it and see it finish
// within StopWait, 5 seconds by default, and not merely give up on it.
TEST_F(AcuantManagerTest, StopDuringAWaitEndsTheLoopAndDeletesTheSession) {
  settings_.Clock = &lib::SystemClock();
  Manager().ApplyConfig({.Enabled = true, .Host = "127.0.0.1", .HTTPPort = fake_.httpPort(), .WSPort = fake_.wsPort(),
                         .AutoTrigger = true});
  ASSERT_TRUE(testutil::WaitUntil([&] { return rec_.HasStatus("Vložte doklad do skeneru"); }));
  const auto start = std::chrono::steady_clock::now();
  Manager().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(log_.text(), Not(HasSubstr("timeout waiting for event loop to stop")));
  EXPECT_THAT(log_.text(), HasSubstr("AcuantManager: stopped"));
  EXPECT_TRUE(Saw("DELETE " + SessionPath()));
  EXPECT_EQ(Manager().sessionGUID(), "");
}

TEST_F(AcuantManagerTest, SessionsAreRetriedWithADoublingDelay) {
  // Both ports are dead, so each attempt fails when creating the session and the failures follow
  // one another without a success that could reset the delay.
  const int dead = DeadPort();
  Manager().ApplyConfig({.Enabled = true, .Host = "127.0.0.1", .HTTPPort = dead, .WSPort = dead, .AutoTrigger = true});
  // Doubles from RetryDelay up to MaxRetryDelay: 16 would become 32 and is held at 30, where it
  // stays.
  const std::vector<int> delays = {1, 2, 4, 8, 16, 30, 30};
  const std::string warn = "AcuantManager: session error, will retry";
  // Returns the part of each matching log line from the warning to the line's end, taken from one
  // copy of the log. The size gives the failures so far, the last entry the newest delay.
  auto warns = [&] {
    const std::string all = log_.text();
    std::vector<std::string> lines;
    for (auto p = all.find(warn); p != std::string::npos; p = all.find(warn, p + 1))
      lines.push_back(all.substr(p, all.find('\n', p) - p));
    return lines;
  };
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    // Exactly i + 1 warnings: each advance allows one more attempt, and one more warning must
    // follow it.
    ASSERT_TRUE(testutil::WaitUntil([&] { return warns().size() == i + 1; })) << log_.text();
    EXPECT_THAT(warns().back(), HasSubstr("retryDelay=" + std::to_string(delays[i]) + "s"));
    // The loop sleeps on the injected clock until its delay has passed.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(delays[i]));
  }
  // The eighth warning shows that the last 30-second advance woke the loop too.
  ASSERT_TRUE(testutil::WaitUntil([&] { return warns().size() == delays.size() + 1; }));
  // The loop is in its retry pause by now or about to enter it, and nobody advances the clock
  // again, so the stop signal has to end that pause.
  Manager().Stop();
}

}  // namespace
}  // namespace kestova::driver

// The Events streams, the pushes into them and the driver calls, with real
// gRPC clients over loopback on a real system database file.
#include "server/devicelink/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/json.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/grpc/connections.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/driver_calls.h"
#include "server/devicelink/driver_queue.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/testing/harness.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Client;
using testing::DeviceLinkHarness;

// The single group of the configuration built below. The tests never assign a device to it, yet
// the group-notice test addresses it by this id and expects both of its streams to be reached.
constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kDataset = "0b7d6a1c-0000-4000-8000-0000000000aa";

// The data set is listed and enabled in both variants; only "defaultDataSet" changes. With false
// it is the empty string, so a read that fails then fails for want of a default, not of a data
// set.
std::string Config(bool withDefaultDataset) {
  // The three placeholders are filled in order: the group's uuid, the default data set, the uuid
  // of the listed data set. Swapping the last two would go unnoticed with a default set, since
  // both are then the same id.
  return lib::Sprintf(R"({"groups": [{"uuid": "%s", "name": "Default", "dataSourceEnabled": ["MRZ"],
    "datasourceMrz": {"quendra": true, "quendraAutoTrigger": true, "defaultDataSet": "%s",
      "datasets": [{"uuid": "%s", "name": "MRZ", "enabled": true}]}}]})",
                      kGroup, withDefaultDataset ? kDataset : "", kDataset);
}

// The "Message" of an event text.
std::string Type(const std::string& json) {
  // Text that does not parse gives "<not json>", while valid JSON without a string "Message" gives
  // "". An empty text, which is no JSON either, therefore shows up in a failed expectation as
  // "<not json>".
  auto v = json::Parse(json);
  if (!v.ok()) return "<not json>";
  const json::Value* m = v->Find("Message");
  return m != nullptr && m->is_string() ? m->as_string() : "";
}
// Looks at the top level only; what lies under "initialData" has to be reached through Find. Bad
// JSON, a missing key and a value that is no string all give "", so compare the result with a
// non-empty text.
std::string Field(const std::string& json, const std::string& key) {
  auto v = json::Parse(json);
  if (!v.ok()) return "";
  const json::Value* m = v->Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

// Pushes into one stream arrive in order: the events of `type` that come
// before the first of type `end`, which the caller pushed after them.
int CountBefore(Client::Events& events, const std::string& type, const std::string& end) {
  // Events of any other type are passed over without being counted. For a stream of X, Y, X, END
  // the count of X before END is 2.
  int n = 0;
  for (;;) {
    const std::string ev = events.NextEvent();
    // -1 keeps a broken or silent stream apart from a true count of 0.
    if (ev.empty()) return -1;  // the stream ended, or `end` never came
    const std::string t = Type(ev);
    // `end` is compared first, so the closing event itself is never counted, not even if both
    // types were the same.
    if (t == end) return n;
    if (t == type) ++n;
  }
}

// Sends one status text as the driver and hands back the call's status. A grpc::ClientContext
// serves a single call, so each use makes its own and applies the client's identity to it again.
grpc::Status StatusMessage(Client& driver, const std::string& text) {
  grpc::ClientContext ctx;
  driver.Apply(ctx);
  ::DriverStatusMessageRequest req;
  req.set_statusmessage(text);
  ::Empty res;
  return driver.driver().SendStatusMessage(&ctx, req, &res);
}

// Follows one desktop stream from opening to teardown. The four messages sent in between cover
// each branch of the server's handling of client input, and none of them ends the stream: the next
// one is still read and logged.
TEST(EventStreamsTest, AStreamOpensWithAHeartbeatAndTakesTheClientsAnswers) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  Client desktop = h.Desktop("W1", "PC1");
  auto events = desktop.OpenEvents();
  // The whole text is compared because clients parse it: "initialData" is present with empty
  // strings even though a heartbeat has nothing to put there.
  EXPECT_EQ(events->Next(), R"({"Message":"HEARTBEAT","initialData":{"transactionId":"","dataSourceId":"",)"
                            R"("datasetUuid":"","status":"","createdAt":""}})");
  ASSERT_TRUE(h.WaitForLog("Events stream: registered connection W1 (device=W1)"));
  // A desktop's entry is keyed by the bare device id. A driver's key is the id, a colon and the
  // class, as in "PC5:DRIVER".
  auto entry = h.connections().Get("W1");
  ASSERT_NE(entry, nullptr);
  // The stream joins the client's app name and version with one space to make this value.
  EXPECT_EQ(entry->UserAgent, "Kestova-Desktop 1.0.0");
  EXPECT_NE(entry->SendChan, nullptr);
  EXPECT_EQ(entry->DeviceID(), "");  // a desktop stream's entry carries no identity

  // The key is in lower case here while the server writes "Message"; the acknowledgement is
  // recognised all the same, so key matching on input ignores case.
  EXPECT_TRUE(events->Send(R"({"message":"HEARTBEAT"})"));
  EXPECT_TRUE(h.WaitForLog("Events stream: received heartbeat ack from W1"));
  // An empty object parses well and leaves the type empty, so it ends in the unknown-type warning
  // and not in the parse failure that "not json" gets.
  EXPECT_TRUE(events->Send("{}"));
  EXPECT_TRUE(h.WaitForLog("Events stream: unknown message type '' from W1"));
  EXPECT_TRUE(events->Send("not json"));
  EXPECT_TRUE(h.WaitForLog("Events stream: failed to parse message JSON from W1 (message: \"not json\")"));
  // The empty text is caught before parsing, hence a line of its own instead of a parse warning.
  EXPECT_TRUE(events->Send(""));
  EXPECT_TRUE(h.WaitForLog("Events stream: received empty message from W1, ignoring"));

  // Ends only the client's side. The server's outstanding read then fails without a cancel, which
  // it takes as the client closing the stream.
  events->Close();
  EXPECT_TRUE(h.WaitForLog("Events stream: client closed connection: DeviceID=W1"));
  // The teardown writes this line after it has removed the queue and the entry, so once it is seen
  // the two lookups below cannot run too early.
  EXPECT_TRUE(h.WaitForLog("Events stream: unregistered connection W1 (device=W1)"));
  EXPECT_EQ(h.streams().registry().Get("W1"), nullptr);
  EXPECT_EQ(h.connections().Get("W1"), nullptr);
}

// Follows one read through both streams: the driver's call returns, and the desktop sees start,
// progress and confirmation in that order. The stored transaction is then compared with what was
// announced.
TEST(EventStreamsTest, ADriversReadBecomesATransactionOfItsDesktopAndReachesConfirmation) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  Client desktop = h.Desktop("PC1", "pc1");
  Client driver = h.Driver("PC1", "pc1");
  // The desktop's record is there before the driver registers, so the
  // driver is paired at once and not by the background pairing later.
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");
  // The driver's record is stored under the device id with ":DRIVER" added; the parent is the
  // desktop's plain id.
  EXPECT_EQ(h.devices().GetDevice("PC1:DRIVER")->ParentDeviceID, "PC1");

  ASSERT_TRUE(driver.SendMRZ().ok());
  std::string start = desktopEvents->NextEvent();
  EXPECT_EQ(Type(start), "TRANSACTION-START");
  auto startJSON = json::Parse(start);
  ASSERT_TRUE(startJSON.ok());
  const json::Value* startData = startJSON->Find("initialData");
  ASSERT_NE(startData, nullptr);
  EXPECT_EQ(startData->Find("status")->as_string(), "WAITING_FOR_MRZ");
  EXPECT_EQ(startData->Find("message")->as_string(), "Waiting for MRZ scan...");
  EXPECT_EQ(startData->Find("datasetUuid")->as_string(), kDataset);
  // The id is taken from the start event since the driver's call is checked for its status alone.
  // It ties the events to the stored transaction looked up below.
  const std::string txID = startData->Find("transactionId")->as_string();
  std::string progress = desktopEvents->NextEvent();
  EXPECT_EQ(Type(progress), "TRANSACTION-MESSAGE");
  EXPECT_EQ(Field(progress, "StatusMessage"), "Zpracování dat z MRZ...");
  // The snapshot below relies on this wait: it expects the stored status to be CONFIRM already
  // when the event reaches the desktop.
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-CONFIRM");

  TransactionPtr tx = h.store().Get(txID);
  ASSERT_NE(tx, nullptr);
  document::Transaction t = h.store().Snapshot(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(t.TransactionInfo.DeviceID, "PC1");
  // The client was made with "pc1" and the stored host name is in upper case.
  EXPECT_EQ(t.TransactionInfo.DeviceHostname, "PC1");
  EXPECT_EQ(t.Document.PersonalData.Surname, "ERIKSSON");
  // The lines of the read are kept as one text joined by a newline, not as a list.
  EXPECT_EQ((*t.Document.RawData)["mrz_lines"], std::string(testing::kSampleTD3[0]) + "\n" + testing::kSampleTD3[1]);
  EXPECT_EQ((*t.Document.RawData)["reader_id"], "quendra");

  // While the transaction is open, the driver's status texts reach the desktop.
  ASSERT_TRUE(StatusMessage(driver, "Načítání dokladu...").ok());
  // A driver's text arrives under the same event type as the server's own progress messages; only
  // "StatusMessage" tells them apart.
  std::string forwarded = desktopEvents->NextEvent();
  EXPECT_EQ(Type(forwarded), "TRANSACTION-MESSAGE");
  EXPECT_EQ(Field(forwarded, "StatusMessage"), "Načítání dokladu...");
}

// A read that cannot be processed is still opened and announced like a good one: start, then
// TRANSACTION-CONFIRM, with no progress message between them. The event alone does not mean
// success; the failure is found in the stored transaction.
TEST(EventStreamsTest, AReadForAGroupWithoutDefaultDatasetFailsAndIsAnnounced) {
  DeviceLinkHarness h({.configJSON = Config(false)});
  Client desktop = h.Desktop("PC2", "pc2");
  Client driver = h.Driver("PC2", "pc2");
  auto events = desktop.OpenEvents();
  ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
  ASSERT_TRUE(driver.SendMRZ().ok());
  std::string start = events->NextEvent();
  ASSERT_EQ(Type(start), "TRANSACTION-START");
  auto startJSON = json::Parse(start);
  ASSERT_TRUE(startJSON.ok());
  EXPECT_EQ(startJSON->Find("initialData")->Find("status")->as_string(), "WAITING_FOR_MRZ");
  EXPECT_EQ(Type(events->NextEvent()), "TRANSACTION-CONFIRM");
  // False for the last argument keeps finished transactions in the search; the one wanted here has
  // already failed.
  TransactionMatch m = h.store().FindByDevice("PC2", "", false);
  ASSERT_TRUE(m);
  document::Transaction t = h.store().Snapshot(m.tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "NO_DEFAULT_DATASET");
  EXPECT_EQ(t.TransactionInfo.Error,
            "Není nakonfigurován výchozí MRZ dataset. Prosím nakonfigurujte výchozí dataset v nastavení skupiny.");
  EXPECT_TRUE(t.TransactionInfo.CompletedAt.has_value());
}

// The driver has neither a desktop nor an open stream. It shows which refusals reach the caller as
// an error status and which are only logged.
TEST(EventStreamsTest, DriverCallsRefuseMissingLinesAndParents) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  Client orphan = h.Driver("LONE", "lone");
  // This driver lacks a parent as well, yet the answer names the missing lines: they are checked
  // before the parent is.
  EXPECT_EQ(orphan.SendMRZ({}).error_message(), "No MRZ data provided");
  grpc::Status st = orphan.SendMRZ();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "Driver has no parent desktop");
  // Unlike a read, a status text without a desktop to show it to is not an error for the driver.
  // The call succeeds and the text is dropped with a log line.
  EXPECT_TRUE(StatusMessage(orphan, "x").ok());
  EXPECT_TRUE(h.WaitForLog("SendStatusMessage: driver LONE:DRIVER has no parent desktop"));
}

// The first half fills queues that no stream empties, so every count is exact. The second half
// fills a driver's queue of reads through real calls, where the timing of the first read matters.
TEST(EventStreamsTest, FullQueuesDropPushesAndATwelfthReadIsRefused) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  // Queues whose handlers never take anything.
  auto desk = std::make_shared<EventSendQueue>(20, 20);
  // The capacities are those the real streams use: 20 for a desktop, 10 for a driver.
  auto drv = std::make_shared<EventSendQueue>(10, 10);
  h.streams().registry().Register("Q1", desk);
  h.streams().registry().Register("Q1:DRIVER", drv);
  // Pushes 0 to 19 fill the queue; the twenty-first is refused at once instead of waiting for
  // room.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(h.streams().sendTransactionMessage("Q1", "m")) << i;
  EXPECT_FALSE(h.streams().sendTransactionMessage("Q1", "m"));
  EXPECT_THAT(h.AppLog(), HasSubstr("sendTransactionMessage: failed to send status message to device Q1 - channel full"));
  EXPECT_EQ(desk->Size(), 20u);
  // sendDriverEvent names the connection in its log line, so the table needs an entry for it. The
  // entry is given no SendChan: the events counted in `drv` arrive by way of the registry.
  auto entry = std::make_shared<GRPCConnectionInfo>();
  entry->ConnectionID = "Q1:DRIVER";
  entry->identity = ConnectionIdentity{"Q1", "Q1HOST", "DRIVER", "", "", {}};
  h.connections().Replace(entry);
  EventMessage clear;
  clear.Message = "QR-CLEAR";
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(h.streams().sendDriverEvent("Q1", "", "DESKTOP", clear)) << i;
  EXPECT_FALSE(h.streams().sendDriverEvent("Q1", "", "DESKTOP", clear));
  EXPECT_THAT(h.AppLog(), HasSubstr("sendDriverEvent: send channel full for connection Q1:DRIVER (deviceId=Q1)"));
  // The scanner command goes into the same full queue, but reports the refusal under its own name.
  EXPECT_FALSE(h.streams().notifyDriverStartFullpageScanner("Q1", "tx-1", "acuant", "localhost", 10300, 10301, true));
  EXPECT_THAT(h.AppLog(), HasSubstr("notifyDriverStartFullpageScanner: failed to send START-FULLPAGE-SCANNER command "
                                    "to driver Q1:DRIVER - channel full"));
  // The two refused pushes neither grew the queue nor pushed out an older event.
  EXPECT_EQ(drv->Size(), 10u);
  // An empty id delivers nothing and says nothing.
  const std::string before = h.AppLog();
  // The log is compared as a whole, so a new message on this path, even a harmless one, breaks the
  // expectation below.
  EXPECT_FALSE(h.streams().notifyDesktopTransaction("", "TRANSACTION-CONFIRM", {}));
  EXPECT_FALSE(h.streams().sendQuitEvent(""));
  EXPECT_EQ(h.AppLog(), before);

  // One read waits for the operator and ten more wait behind it.
  Client desktop = h.Desktop("PC3", "pc3");
  Client driver = h.Driver("PC3", "pc3");
  auto events = desktop.OpenEvents();
  ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
  ASSERT_TRUE(driver.SendMRZ().ok());
  // Must come before the loop: the start event shows that the first read has left the queue. Were
  // it still waiting there, it would take one of the ten places and the last call of the loop
  // could be refused.
  ASSERT_EQ(Type(events->NextEvent()), "TRANSACTION-START");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(driver.SendMRZ().ok()) << i;
  EXPECT_EQ(h.queue().QueueSize("PC3"), 10);
  // One read is open and ten are queued, which makes this the twelfth.
  grpc::Status st = driver.SendMRZ();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "Driver queue full");
}

// The short time-out lets the first read expire while the second still waits behind it. The first
// ends as FAILED, and the second is thrown away rather than started next.
TEST(EventStreamsTest, AnUnconfirmedReadTimesOutAndTheWaitingReadsAreDropped) {
  DeviceLinkHarness h({.configJSON = Config(true),
                       .confirmationTimeout = std::chrono::milliseconds(300),
                       .queuePoll = std::chrono::milliseconds(20)});
  Client desktop = h.Desktop("PC4", "pc4");
  Client driver = h.Driver("PC4", "pc4");
  auto events = desktop.OpenEvents();
  ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
  ASSERT_TRUE(driver.SendMRZ().ok());
  // The read that is to be dropped; the count of 1 in the log line further down is this one.
  ASSERT_TRUE(driver.SendMRZ().ok());
  ASSERT_EQ(Type(events->NextEvent()), "TRANSACTION-START");
  ASSERT_EQ(Type(events->NextEvent()), "TRANSACTION-MESSAGE");
  ASSERT_EQ(Type(events->NextEvent()), "TRANSACTION-CONFIRM");
  // The time-out's own notice.
  EXPECT_EQ(Type(events->NextEvent()), "TRANSACTION-CONFIRM");
  // Finding the timed-out transaction here also shows that the waiting read did not open a newer
  // one for the device.
  TransactionMatch m = h.store().FindByDevice("PC4", "", false);
  ASSERT_TRUE(m);
  document::Transaction t = h.store().Snapshot(m.tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "CONFIRMATION_TIMEOUT");
  EXPECT_EQ(t.TransactionInfo.Error, "Transakce nebyla potvrzena v časovém limitu");
  // Waited for, not just looked up, because the drop may come after the desktop has had its
  // notice. The queue size is only checked once the line is there.
  EXPECT_TRUE(h.WaitForLog("DriverQueue: dropped 1 pending items due to timeout"));
  EXPECT_EQ(h.queue().QueueSize("PC4"), 0);
}

// Two group calls make four deliveries here, one to the desktop and three to the driver. The
// repeats are expected behaviour: a change that removes duplicates or alters how records are
// matched has to change these counts too.
TEST(EventStreamsTest, GroupNoticesReachADriverThroughEveryRecordThatMatchesIt) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  Client desktop = h.Desktop("A", "hosta");
  Client driver = h.Driver("A", "hosta");
  // The desktop's record is there before the driver registers, so the
  // driver is paired at once and not by the background pairing later.
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  auto driverEvents = driver.OpenEvents(true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");
  ASSERT_TRUE(h.WaitForLog("DriverEvents stream: registered connection A:DRIVER (device=A:DRIVER, hostname=hosta)"));

  h.streams().notifyClientsInGroup(kGroup, "NEW-CONFIG-AVAILABLE");
  h.streams().notifyDriversInGroup(kGroup, "NEW-CONFIG-AVAILABLE");
  // One more push into each stream closes the count.
  ASSERT_TRUE(h.streams().sendTransactionMessage("A", "end"));
  EventMessage end;
  end.Message = "QR-CLEAR";
  // The closing pushes differ by stream, and each is of a type the group calls do not send, so
  // CountBefore cannot stop early on a notice.
  ASSERT_TRUE(h.streams().sendDriverEvent("A", "", "DESKTOP", end));
  EXPECT_EQ(CountBefore(*desktopEvents, "NEW-CONFIG-AVAILABLE", "TRANSACTION-MESSAGE"), 1);
  EXPECT_EQ(CountBefore(*driverEvents, "NEW-CONFIG-AVAILABLE", "QR-CLEAR"), 3);
  EXPECT_THAT(h.AppLog(), HasSubstr("Successfully sent NEW-CONFIG-AVAILABLE notification to 2/2 active devices in "
                                    "group " + std::string(kGroup) + " (skipped: 0)"));
}

// The caller names a desktop and the server finds the driver. The first part covers a driver with
// the desktop's own id, the second a driver whose id has nothing in common with the session's.
TEST(EventStreamsTest, StartFullpageScannerGoesToTheDriverOfTheDesktopOrOfTheSession) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  Client desktop = h.Desktop("PC5", "pc5");
  Client driver = h.Driver("PC5", "pc5");
  auto driverEvents = driver.OpenEvents(true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");
  ASSERT_TRUE(h.WaitForLog("DriverEvents stream: registered connection PC5:DRIVER"));
  EXPECT_TRUE(h.streams().notifyDriverStartFullpageScanner("PC5", "tx-1", "acuant", "localhost", 0, 0, false));
  // False and zero values are written out, not left away, so the driver can tell "auto-trigger
  // off" from a missing field.
  EXPECT_EQ(driverEvents->NextEvent(),
            R"({"FullpageScannerAutoTrigger":false,"FullpageScannerHost":"localhost","FullpageScannerHttpPort":0,)"
            R"("FullpageScannerProvider":"acuant","FullpageScannerWsPort":0,"Message":"START-FULLPAGE-SCANNER",)"
            R"("TransactionID":"tx-1"})");

  // A terminal-server session's driver runs on the client machine.
  Client session = h.Desktop("SRV/CLIENT7", "srv", "TERMINAL_SERVER");
  {
    // The session opens no Events stream; this is the only call it makes, and the pairing checked
    // below needs the server to know the session. The reply is of no interest and is discarded.
    grpc::ClientContext ctx;
    session.Apply(ctx);
    ::DesktopConfigResponse r;
    (void)session.desktop().GetConfig(&ctx, ::Empty(), &r);
  }
  // The id "CL7" matches nothing. What links this driver to the session is its host name,
  // "client7", which equals the part after the slash in "SRV/CLIENT7" apart from case.
  Client clientDriver = h.Driver("CL7", "client7");
  auto clientEvents = clientDriver.OpenEvents(true);
  ASSERT_EQ(Type(clientEvents->Next()), "HEARTBEAT");
  ASSERT_EQ(h.devices().GetDevice("CL7:DRIVER")->ParentDeviceID, "SRV/CLIENT7");
  EXPECT_TRUE(h.streams().notifyDriverStartFullpageScanner("SRV/CLIENT7", "tx-2", "acuant", "h", 10300, 10301, true));
  // The command was addressed to the session's id and still arrives on the stream of CL7.
  EXPECT_EQ(Field(clientEvents->NextEvent(), "TransactionID"), "tx-2");
  EXPECT_FALSE(h.streams().notifyDriverStartFullpageScanner("SRV/NOBODY", "tx-3", "acuant", "h", 1, 2, true));
  // The two spaces in the expected text belong there: no driver was found, so its empty key is
  // printed between them.
  EXPECT_THAT(h.AppLog(), HasSubstr("notifyDriverStartFullpageScanner: no active stream for driver  (desktop: SRV/NOBODY)"));
}

// The confirmation is replayed only if the device's newest transaction still waits for the
// operator. The search uses the device id and the host name the reconnecting client sends, so both
// must fit the stored transaction.
TEST(EventStreamsTest, AReconnectingDesktopIsShownItsPendingConfirmation) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  Client desktop = h.Desktop("PC6", "PC6");  // clients send the upper-cased host name
  Client driver = h.Driver("PC6", "pc6");
  {
    auto events = desktop.OpenEvents();
    ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
    ASSERT_TRUE(driver.SendMRZ().ok());
    ASSERT_EQ(Type(events->NextEvent()), "TRANSACTION-START");
    ASSERT_EQ(Type(events->NextEvent()), "TRANSACTION-MESSAGE");
    // Without this wait the stream could close before the transaction reaches CONFIRM, and the
    // reconnect would find nothing to replay.
    ASSERT_EQ(Type(events->NextEvent()), "TRANSACTION-CONFIRM");
    events->Close();
  }
  auto again = desktop.OpenEvents();
  EXPECT_EQ(Type(again->Next()), "HEARTBEAT");
  // Read with Next directly after the heartbeat, since the replay has to be the very next write.
  // The server fills in only the type, so the transaction id is empty and the desktop must find
  // the transaction by other means.
  std::string replay = again->Next();
  EXPECT_EQ(replay, R"({"Message":"TRANSACTION-CONFIRM","initialData":{"transactionId":"","dataSourceId":"",)"
                    R"("datasetUuid":"","status":"","createdAt":""}})");
  // A driver stream never gets it: a push made once the stream is open
  // is the first thing after the heartbeat.
  auto drv = driver.OpenEvents(true);
  EXPECT_EQ(Type(drv->Next()), "HEARTBEAT");
  EventMessage later;
  later.Message = "QR-CLEAR";
  ASSERT_TRUE(h.streams().sendDriverEvent("PC6", "", "DESKTOP", later));
  // A pending confirmation would be written ahead of any queued event, so receiving QR-CLEAR first
  // proves that there was none.
  EXPECT_EQ(Type(drv->NextEvent()), "QR-CLEAR");
}

// Two streams of one driver share the same keys, and the older one ends last. Its teardown removes
// a queue or an entry only if it is still its own, otherwise the live stream would be cut off from
// pushes.
TEST(EventStreamsTest, AQuickReconnectKeepsTheNewStreamsQueueAndEntry) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  Client driver = h.Driver("PC7", "pc7");
  auto first = driver.OpenEvents(true);
  ASSERT_EQ(Type(first->Next()), "HEARTBEAT");
  auto second = driver.OpenEvents(true);
  ASSERT_EQ(Type(second->Next()), "HEARTBEAT");
  // Taken after the second heartbeat, which is written once the new queue and entry are in place,
  // so both belong to the second stream.
  auto liveQueue = h.streams().registry().Get("PC7:DRIVER");
  auto liveEntry = h.connections().Get("PC7:DRIVER");
  first->Close();
  ASSERT_TRUE(h.WaitForLog("DriverEvents stream: client PC7 disconnected"));
  // The comparison is only meaningful after the first stream's teardown has run; this line is its
  // last step.
  ASSERT_TRUE(h.WaitForLog("DriverEvents stream: unregistered connection PC7:DRIVER"));
  EXPECT_EQ(h.streams().registry().Get("PC7:DRIVER"), liveQueue);
  EXPECT_EQ(h.connections().Get("PC7:DRIVER"), liveEntry);
  EventMessage cancel;
  cancel.Message = "TRANSACTION-CANCEL";
  cancel.TransactionID = "tx-9";
  EXPECT_TRUE(h.streams().sendDriverEvent("PC7", "", "DESKTOP", cancel));
  // Equal pointers alone would not show that the stream still works, so one event is sent all the
  // way through it.
  EXPECT_EQ(Field(second->NextEvent(), "TransactionID"), "tx-9");
}

// No stream is opened: the reported devices are stored by a plain call and read back from the
// driver's record.
TEST(EventStreamsTest, ConnectedDevicesAreStoredOnTheDriverRecord) {
  DeviceLinkHarness h({.configJSON = Config(true)});
  Client driver = h.Driver("PC8", "pc8");
  // Reports `n` devices with ids "dev-0" up to "dev-(n-1)"; 0 sends an empty list.
  auto update = [&](int n) {
    grpc::ClientContext ctx;
    driver.Apply(ctx);
    ::UpdateConnectedDevicesRequest req;
    for (int i = 0; i < n; ++i) {
      auto* d = req.add_devices();
      d->set_devicetype("MRZ_READER");
      d->set_deviceid(lib::Sprintf("dev-%d", i));
      d->set_devicename("Quendra");
      d->set_status("connected");
    }
    ::Empty res;
    return driver.driver().UpdateConnectedDevices(&ctx, req, &res);
  };
  ASSERT_TRUE(update(2).ok());
  auto dev = h.devices().GetDevice("PC8:DRIVER");
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(dev->ConnectedPeripherals.size(), 2u);
  EXPECT_EQ(dev->ConnectedPeripherals[1].DeviceID, "dev-1");
  // Each report replaces the stored list, so an empty one clears it and is not taken as "nothing
  // to change".
  ASSERT_TRUE(update(0).ok());
  EXPECT_TRUE(h.devices().GetDevice("PC8:DRIVER")->ConnectedPeripherals.empty());
}

}  // namespace
}  // namespace kestova::server

namespace kestova::server {
namespace {

// A reactor does not wait on its queue: each push tells it, outside the
// queue's lock, and it takes what is there without waiting.
TEST(EventSendQueueTest, APushWakesItsStreamAndTakingNeverWaits) {
  EventSendQueue q(2, 2);
  std::vector<std::size_t> seen;  // the queue's size at each wake-up
  // The hook calls back into the queue, just as a stream does when a push makes it take the next
  // event.
  q.SetOnPush([&] { seen.push_back(q.Size()); });
  // Null for an empty queue is what lets a stream go on to a due heartbeat or stay idle.
  EXPECT_EQ(q.TakeSend(), nullptr);
  auto event = [](std::string text) { return std::make_shared<QueuedEvent>(QueuedEvent{"t", std::move(text)}); };
  EXPECT_TRUE(q.TryPush(event("m1")));
  EXPECT_TRUE(q.TryPush(event("m2")));
  EXPECT_FALSE(q.TryPush(event("m3")));  // full: dropped, nobody woken
  EXPECT_THAT(seen, ElementsAre(1u, 2u));
  EXPECT_EQ(q.TakeSend()->Message, "m1");
  // Taking "m1" made room for one more. The queue holds two again at this wake-up, which is the
  // last 2 in the final expectation.
  EXPECT_TRUE(q.TryPush(event("m4")));
  EXPECT_EQ(q.TakeSend()->Message, "m2");
  EXPECT_EQ(q.TakeSend()->Message, "m4");
  EXPECT_EQ(q.TakeSend(), nullptr);
  q.Close();
  // The value 99 would betray a wake-up after Close; the refused push must not cause one.
  q.SetOnPush([&] { seen.push_back(99); });
  EXPECT_FALSE(q.TryPush(event("m5")));
  EXPECT_THAT(seen, ElementsAre(1u, 2u, 2u));
}

// A client that goes away without ending its side, or a server that stops,
// ends the streams; each takes down only what it put up.
TEST(EventStreamsTest, CancelledStreamsAndAStoppingServerEndTheStreams) {
  // Declared outside the block so that they outlive the harness and the clients that opened them;
  // the calls must still be open when the server goes down.
  std::unique_ptr<Client::Events> heldDesktop, heldDriver;  // open while the server stops
  {
    DeviceLinkHarness h({.configJSON = Config(true)});
    for (bool driver : {false, true}) {
      Client c = driver ? h.Driver("PC8", "pc8") : h.Desktop("PC8", "pc8");
      auto events = c.OpenEvents(driver);
      ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
      events.reset();  // cancels the call
    }
    // The part in brackets is needed: a driver's line also contains "Events stream: unregistered
    // connection PC8", and would satisfy a shorter text.
    EXPECT_TRUE(h.WaitForLog("Events stream: unregistered connection PC8 (device=PC8)"));
    EXPECT_TRUE(h.WaitForLog("DriverEvents stream: unregistered connection PC8:DRIVER (device=PC8:DRIVER)"));
    EXPECT_TRUE(testutil::WaitUntil([&] { return h.streams().registry().Keys().empty(); }));
    // With the queue gone from the registry, a push reports failure instead of being kept for a
    // later stream.
    EXPECT_FALSE(h.streams().sendTransactionMessage("PC8", "m"));

    Client desktop = h.Desktop("PC9", "pc9");
    Client driver = h.Driver("PC9", "pc9");
    heldDesktop = desktop.OpenEvents();
    heldDriver = driver.OpenEvents(true);
    ASSERT_EQ(Type(heldDesktop->Next()), "HEARTBEAT");
    ASSERT_EQ(Type(heldDriver->Next()), "HEARTBEAT");
  }
  // The harness has stopped its server, which waited for both streams.
  EXPECT_FALSE(heldDesktop->Close().ok());
  // The server ended the call, so closing the client's side now yields an error status.
  EXPECT_FALSE(heldDriver->Close().ok());
}

// A reader or scanner counts as enabled only if its own switch is on and its source is among the
// group's sources. The first part checks this through a real call, the second on a group built by
// hand without the server.
TEST(DriverConfigTest, ReadersAndScannerAreEnabledOnlyWithTheirDataSource) {
  testing::DeviceLinkHarness h({.configJSON = Config(true)});
  testing::Client driver = h.Driver("PC9", "pc9");
  grpc::ClientContext ctx;
  driver.Apply(ctx);
  ::DesktopConfigResponse reply;
  ASSERT_TRUE(driver.driver().GetConfig(&ctx, ::Empty(), &reply).ok());
  EXPECT_FALSE(reply.unregistered());
  auto v = json::Parse(reply.configjson());
  ASSERT_TRUE(v.ok());
  // "MRZ" is the group's only source. Its one switched-on reader is therefore enabled, the other
  // reader is off, and so is the scanner, whose source is not listed.
  const json::Value* quendra = v->Find("inputMrz")->Find("quendra");
  EXPECT_TRUE(quendra->Find("enabled")->as_bool());
  EXPECT_TRUE(quendra->Find("autoTrigger")->as_bool());
  EXPECT_FALSE(v->Find("inputMrz")->Find("desko")->Find("enabled")->as_bool());
  EXPECT_FALSE(v->Find("fullpageScanner")->Find("acuant")->Find("enabled")->as_bool());

  // Without "MRZ" among the group's sources the readers are off, their
  // auto-trigger values stay.
  tConfigGroup g;
  g.datasourceMrz.quendra = true;
  g.datasourceMrz.quendraAutoTrigger = true;
  g.datasourceFullpageScanner.acuantEnabled = true;
  // Naming only the scanner's source turns the result round: the reader's switch is on but its
  // source is missing, while the scanner has both.
  g.dataSourceEnabled = {"FULLPAGE_SCANNER"};
  clientconfig::JSONDriverConfig c = BuildDriverConfig(g);
  EXPECT_FALSE(c.inputMrz.quendra.enabled);
  EXPECT_TRUE(c.inputMrz.quendra.autoTrigger);
  EXPECT_TRUE(c.fullpageScanner.acuant.enabled);
}

}  // namespace
}  // namespace kestova::server

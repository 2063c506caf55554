// The device routes and the group routes behind the real router and serve
// loop, asked over loopback, with desktops and drivers on the real device
// link: their records in a real system database, their Events streams on
// grpc++ clients.
#include "server/devicelink/devices_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/format.h"
#include "lib/json.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/devicelink/deps.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/events.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/testing/harness.h"
#include "server/identity/groups/routes.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using testing::Client;
using testing::DeviceLinkHarness;

// Comes first in Config, which makes it the group shown for devices that have none.
constexpr char kDefault[] = "0c000000-0000-4000-8000-000000000001";
// Ends in a letter, so the same id in upper case can serve as a well-formed value that matches no
// group.
constexpr char kGroupA[] = "0c000000-0000-4000-8000-00000000000a";
constexpr char kGroupB[] = "0c000000-0000-4000-8000-00000000000b";

std::string Config() {
  return lib::Sprintf(R"({"groups": [{"uuid": "%s", "name": "Default", "serverUrl": "http://srv-1:51201"},
    {"uuid": "%s", "name": "Group A", "serverUrl": "http://srv-1:51201"},
    {"uuid": "%s", "name": "Group B", "serverUrl": "http://srv-1:51201"}]})",
                      kDefault, kGroupA, kGroupB);
}

// Returns "<not json>" for text that does not parse and "" when there is no string Message, so a
// failed comparison tells the two apart.
std::string Type(const std::string& json) {
  auto v = json::Parse(json);
  if (!v.ok()) return "<not json>";
  const json::Value* m = v->Find("Message");
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

// The listed devices by id.
std::map<std::string, json::Value> Listed(const std::string& body) {
  // Text that does not parse, or a reply without a device array, gives an empty map, so tests
  // check the size or the entries they expect. Each entry must have a DeviceID, which the route
  // always writes.
  std::map<std::string, json::Value> out;
  auto v = json::Parse(body);
  if (!v.ok()) return out;
  const json::Value* data = v->Find("data");
  const json::Value* devices = data != nullptr ? data->Find("devices") : nullptr;
  if (devices == nullptr || !devices->is_array()) return out;
  for (const json::Value& d : devices->as_array()) out[d.Find("DeviceID")->as_string()] = d;
  return out;
}

std::string Text(const json::Value& device, std::string_view key) {
  const json::Value* v = device.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "<none>";
}
// A missing key or a value of another type reads as false.
bool Flag(const json::Value& device, std::string_view key) {
  const json::Value* v = device.Find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Runs the device and group routes in one server over the harness's database and streams, so a
// request sent by a test acts on the same records and connections that the test looks at directly.
class DeviceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerRegistry handlers;
    // The routes get the fake clock, so tests decide when the delete handler's wait ends and how
    // old a record looks to the list.
    DeviceLinkDeps d = BuildDeviceLinkDeps(h_.config(), &h_.db(), &h_.devices(), &h_.connections(), &h_.streams(),
                                           &h_.store(), &h_.processor(), &h_.queue(), nullptr, clock_);
    // Called from the handler's thread while the test thread may be reading, hence the mutex.
    d.Notify = [this](const std::string& type, json::Value) {
      std::lock_guard lock(mu_);
      notices_.push_back(type);
    };
    kestova::testing::RegisterAll(handlers, DeviceHandlers(d));

    GroupRoutesOptions g;
    g.config = &h_.config();
    // The lambdas copy this pointer, not the local variable's address, so they stay valid after
    // SetUp returns. The streams belong to the harness, which is declared before the server and
    // outlives it.
    EventStreams* streams = &h_.streams();
    g.notifyClients = [streams](const std::string& group, std::string_view event) {
      EventMessage m;
      m.Message = std::string(event);
      streams->notifyClientsInGroupWithPayload(group, "", m);
    };
    g.notifyDrivers = [streams](const std::string& group, std::string_view event) {
      EventMessage m;
      m.Message = std::string(event);
      streams->notifyDriversInGroupPayload(group, m);
    };
    kestova::testing::RegisterAll(handlers, GroupHandlers(std::move(g)));

    RouterOptions ro;
    ro.archivePath = h_.dataDir() + "/admin.tgz";
    // Does nothing, so requests reach the handlers without a login.
    ro.checkSession = [](Request&, Response&) {};
    // Created last, once both sets of handlers are registered.
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, port_);
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  kestova::testing::RoutedReply Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return served_->Send(method, "/api/v1" + path, body);
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // working.
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // An open Events stream, registered with the server.
  std::unique_ptr<Client::Events> Open(Client& c, const std::string& key, bool driver = false) {
    // Waits both for the first heartbeat on the client side and for the registry entry on the
    // server side. Without the second wait, an event sent right after this call could find no
    // stream under the key.
    auto events = c.OpenEvents(driver);
    EXPECT_EQ(Type(events->Next()), "HEARTBEAT");
    EXPECT_TRUE(testutil::WaitUntil([&] { return h_.streams().registry().Get(key) != nullptr; })) << key;
    return events;
  }
  // Overwrites any timestamp the caller has set, using the system clock. The record therefore
  // starts out fresh for the fake clock too, which begins at the current time.
  void Store(tDeviceDatabaseClient dev) {
    dev.Timestamp = lib::SystemClock().Now();
    ASSERT_TRUE(SetDevice(h_.db(), dev).ok());
  }

  DeviceLinkHarness h_{{.configJSON = Config()}};
  // Starts at the real time because Store stamps records with the system clock; a fixed date would
  // make their ages meaningless to the list.
  lib::FakeClock clock_{lib::SystemClock().Now()};
  int port_ = kestova::testing::FreePort();
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
  std::mutex mu_;
  std::vector<std::string> notices_;
};

TEST_F(DeviceRoutesTest, AnEmptyBucketListsNoDevice) {
  auto r = Send("GET", "/devices");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared: the array is present though empty, and the reply has no message or
  // error key.
  EXPECT_EQ(r.body, R"({"status":"success","data":{"devices":[]}})");
}

TEST_F(DeviceRoutesTest, ListShowsEffectiveGroupsAndConnections) {
  Client desktop = h_.Desktop("PC1", "pc1");
  auto desktop_events = Open(desktop, "PC1");
  Client driver = h_.Driver("PC1", "pc1");
  auto driver_events = Open(driver, "PC1:DRIVER", true);
  // Registering the driver filled in the parent id. The inherited group checked below depends on
  // this link.
  ASSERT_EQ(h_.devices().GetDevice("PC1:DRIVER")->ParentDeviceID, "PC1");

  // The desktop moves to group A; its driver's own record keeps the old group.
  auto put = Send("PUT", "/devices/PC1", lib::Sprintf(R"({"GroupUUID":"%s"})", kGroupA));
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"status":"success","message":"Device updated successfully"})");
  // Makes sure the stored group really differs, so the listing can show group A for the driver
  // only by way of its parent.
  EXPECT_NE(h_.devices().GetDevice("PC1:DRIVER")->Group, kGroupA);

  // Has neither type, group nor stream, so its entry shows the values that the list fills in
  // itself.
  tDeviceDatabaseClient old;
  old.DeviceID = "OLD";
  old.Hostname = "OLD-PC";
  Store(old);
  auto r = Send("GET", "/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  auto listed = Listed(r.body);
  ASSERT_EQ(listed.size(), 3u) << r.body;
  EXPECT_EQ(Text(listed["PC1"], "Group"), kGroupA);
  EXPECT_EQ(Text(listed["PC1"], "Type"), "DESKTOP");
  EXPECT_TRUE(Flag(listed["PC1"], "GRPCDesktopConnected"));
  EXPECT_FALSE(Flag(listed["PC1"], "GRPCDriverConnected"));
  EXPECT_TRUE(Flag(listed["PC1"], "IsOnline"));
  // Taken from PC1's record, since the driver's own record still names another group.
  EXPECT_EQ(Text(listed["PC1:DRIVER"], "Group"), kGroupA);
  EXPECT_EQ(Text(listed["PC1:DRIVER"], "ParentDeviceID"), "PC1");
  EXPECT_TRUE(Flag(listed["PC1:DRIVER"], "GRPCDriverConnected"));
  EXPECT_FALSE(Flag(listed["PC1:DRIVER"], "GRPCDesktopConnected"));
  EXPECT_EQ(Text(listed["OLD"], "Type"), "Computer");
  EXPECT_EQ(Text(listed["OLD"], "Group"), kDefault);  // none of its own: the first group
  EXPECT_FALSE(Flag(listed["OLD"], "GRPCDesktopConnected"));
  EXPECT_FALSE(Flag(listed["OLD"], "GRPCDriverConnected"));
  // Find returns null for an absent key: the empty parent id is left out, not written as an empty
  // string.
  EXPECT_EQ(listed["OLD"].Find("ParentDeviceID"), nullptr);
  // Fixes the order and spelling of the leading keys, which the lookups through the map cannot
  // see.
  EXPECT_THAT(r.body, HasSubstr(R"({"DeviceID":"OLD","Hostname":"OLD-PC","Timestamp":")"));

  // Past the online threshold the record is no longer online.
  clock_.Advance(std::chrono::minutes(4));
  // Only the routes' clock has moved and the stream is still open, so this shows that IsOnline
  // follows the age of the record and not the connection.
  EXPECT_FALSE(Flag(Listed(Send("GET", "/devices").body)["PC1"], "IsOnline"));
}

TEST_F(DeviceRoutesTest, PutRefusesDriversAndUnknownGroups) {
  tDeviceDatabaseClient desk;
  desk.DeviceID = "PC1";
  desk.Type = "DESKTOP";
  desk.Group = kDefault;
  Store(desk);
  tDeviceDatabaseClient drv;
  drv.DeviceID = "PC1:DRIVER";
  drv.Type = "DRIVER";
  drv.Group = kDefault;
  drv.ParentDeviceID = "PC1";
  Store(drv);
  // Copies taken before any request, for comparing complete records afterwards.
  const tDeviceDatabaseClient driver_before = *GetDevice(h_.db(), "PC1:DRIVER");
  const tDeviceDatabaseClient desk_before = *GetDevice(h_.db(), "PC1");

  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  };
  const std::string to_a = lib::Sprintf(R"({"GroupUUID":"%s"})", kGroupA);
  // Each case passes the checks before the one it aims at. The upper-case id is group A's own: it
  // passes the format check, matches no group exactly and so gives 404 instead of 400. The path
  // "/devices/" leaves an empty id, which is refused although its body is valid.
  const Case cases[] = {
      {"/devices/PC1:DRIVER", to_a, 400,
       R"({"status":"error","error":"DRIVER devices inherit group from parent device and cannot be reassigned"})"},
      {"/devices/PC1", "{}", 400, R"({"status":"error","error":"GroupUUID is required"})"},
      {"/devices/PC1", R"({"GroupUUID":"nope"})", 400, R"({"status":"error","error":"Invalid GroupUUID format"})"},
      {"/devices/PC1", R"({"GroupUUID":"0C000000-0000-4000-8000-00000000000A"})", 404,
       R"({"status":"error","error":"Group not found"})"},
      {"/devices/NOPE", to_a, 404, R"({"status":"error","error":"Device not found"})"},
      {"/devices/PC1", "[", 400, R"({"status":"error","error":"invalid request format"})"},
      {"/devices/", to_a, 400, R"({"status":"error","error":"Device ID is required"})"},
  };
  for (const Case& c : cases) {
    auto r = Send("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }
  // None of the refused requests may leave a trace, so both records are examined before the one
  // valid move.
  EXPECT_EQ(*GetDevice(h_.db(), "PC1:DRIVER"), driver_before);
  EXPECT_EQ(GetDevice(h_.db(), "PC1")->Group, kDefault);
  EXPECT_EQ(Send("PUT", "/devices/PC1", to_a).status, 200);
  // Built from the earlier copy with the group alone changed. An update that also refreshed the
  // timestamp would make the device look recently seen, and this comparison would fail.
  tDeviceDatabaseClient want = desk_before;
  want.Group = kGroupA;
  EXPECT_EQ(*GetDevice(h_.db(), "PC1"), want);  // every other field kept, the time stamp too
  // Moving a device, or failing to, sends no notice; in these routes that belongs to removal.
  EXPECT_TRUE(Notices().empty());
}

TEST_F(DeviceRoutesTest, DeleteTakesSessionAndDriverIdsWhole) {
  // PC1 is stored but not deleted. If the id were cut at the ":", deleting PC1:DRIVER would remove
  // PC1 instead, and the check after the loop would catch it.
  for (const char* id : {"SRV/CLIENT7", "PC1:DRIVER", "PC1"}) {
    tDeviceDatabaseClient dev;
    dev.DeviceID = id;
    Store(dev);
  }
  for (const char* id : {"SRV/CLIENT7", "PC1:DRIVER"}) {
    auto r = Send("DELETE", std::string("/devices/") + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"success","message":"Device deleted successfully"})");
    EXPECT_FALSE(GetDevice(h_.db(), id).ok()) << id;
  }
  EXPECT_TRUE(GetDevice(h_.db(), "PC1").ok());
  // An id without a record gets the same reply as a real removal, so repeating a delete does no
  // harm.
  auto unknown = Send("DELETE", "/devices/NEVER-SEEN");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"status":"success","message":"Device deleted successfully"})");
  // Two notices for the records that existed and one for the unknown id.
  EXPECT_EQ(Notices(), (std::vector<std::string>{"device_disconnected", "device_disconnected", "device_disconnected"}));
}

TEST_F(DeviceRoutesTest, DeleteOfAConnectedDesktopQuitsItFirst) {
  Client desktop = h_.Desktop("PC1", "pc1");
  auto events = Open(desktop, "PC1");
  // Sent from another thread because the handler blocks on the fake clock. On this thread the call
  // could not return, as the Advance that ends the wait comes further down.
  auto reply = std::async(std::launch::async, [&] { return Send("DELETE", "/devices/PC1"); });
  EXPECT_EQ(Type(events->NextEvent()), "QUIT");
  // The handler waits the rename delay before the record goes.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Looks at the state during the wait: the program has been told to quit, but its record is still
  // there and nobody has been notified.
  EXPECT_TRUE(GetDevice(h_.db(), "PC1").ok());
  EXPECT_TRUE(Notices().empty());
  // Must follow WaitForSleepers. If the clock moved before the handler began to sleep, its wait
  // would start from the later time and reply.get() would not return.
  clock_.Advance(h_.config().GetDeviceRenameDelay());
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","message":"Device deleted successfully"})");
  EXPECT_FALSE(GetDevice(h_.db(), "PC1").ok());
  EXPECT_EQ(Notices(), std::vector<std::string>{"device_disconnected"});
}

TEST_F(DeviceRoutesTest, AGroupChangeReachesItsDesktopAndDriver) {
  Client desktop = h_.Desktop("PC1", "pc1");
  auto desktop_events = Open(desktop, "PC1");
  Client driver = h_.Driver("PC1", "pc1");
  auto driver_events = Open(driver, "PC1:DRIVER", true);
  // The driver's own record keeps the desktop's earlier group: only the
  // notice to the paired drivers reaches it.
  ASSERT_EQ(Send("PUT", "/devices/PC1", lib::Sprintf(R"({"GroupUUID":"%s"})", kGroupA)).status, 200);
  // If the driver's record already named group A, an ordinary notice to that group could reach the
  // driver, and the test would not show that the paired notice works.
  ASSERT_NE(GetDevice(h_.db(), "PC1:DRIVER")->Group, kGroupA);
  // A desktop that is not moved to group A, used to show that the change stays within its group.
  Client other = h_.Desktop("PC2", "pc2");
  auto other_events = Open(other, "PC2");

  // A create and a delete send nothing; the change does.
  auto created = Send("POST", "/group", R"({"name":"Group C","serverUrl":"http://srv-1:51201"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // Group B has no devices, so deleting it does not disturb the desktops and drivers under test.
  ASSERT_EQ(Send("DELETE", std::string("/group/") + kGroupB).status, 200);
  auto put = Send("PUT", std::string("/group/") + kGroupA, R"({"color":"#00aa00"})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The creation and the deletion came earlier, so had either sent something to this stream, it
  // would be read here first.
  EXPECT_EQ(Type(desktop_events->NextEvent()), "NEW-CONFIG-AVAILABLE");
  EXPECT_EQ(Type(driver_events->NextEvent()), "NEW-CONFIG-AVAILABLE");

  // The other group's desktop got nothing before an event sent after the change.
  ASSERT_TRUE(h_.streams().sendQuitEvent("PC2"));
  // Works as an end marker: events on one stream arrive in order, so reading QUIT first proves
  // that nothing was queued ahead of it, without waiting for a timeout.
  EXPECT_EQ(Type(other_events->NextEvent()), "QUIT");
}

}  // namespace
}  // namespace kestova::server

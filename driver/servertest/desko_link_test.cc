// A DESKO read end to end: reports from a socket pair in place of the
// reader's hidraw node, the reader in this process with the real server link
// as the devices package's client, and the devicelink harness's server with
// the desktop of this host listening on its event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/devices/manager.h"
#include "driver/devices/readers.h"
#include "driver/driver_config.h"
#include "driver/grpc.h"
#include "driver/testing/driver_fixture.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/wait.h"

namespace kestova::driver {
namespace {

using kestova::testing::DeviceLinkHarness;

constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kDataset = "0b7d6a1c-0000-4000-8000-0000000000aa";

// The desktop registers under this upper-cased name so that the driver on the same host is matched
// to it. The zeroed buffer keeps the result a terminated string.
std::string Hostname() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf);
  return lib::AsciiUpper(buf);
}

// Gives "<not json>" for text that does not parse and "" when "Message" is absent or not a string,
// so a bad event shows up in a failed comparison instead of crashing the test.
std::string Type(const std::string& json) {
  auto v = json::Parse(json);
  if (!v.ok()) return "<not json>";
  const json::Value* m = v->Find("Message");
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

// DESKO input reports carrying `payload` in pieces of at most 20 bytes.
std::vector<std::vector<std::uint8_t>> Reports(const std::string& payload) {
  // A payload of 45 bytes gives three reports with 20, 20 and 5 bytes; an empty one gives none.
  // The third byte of each holds the piece's length, which tells payload from padding.
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < payload.size(); i += 20) {
    const std::string piece = payload.substr(i, 20);
    std::vector<std::uint8_t> r = {0x00, 0x41, static_cast<std::uint8_t>(piece.size())};
    r.insert(r.end(), piece.begin(), piece.end());
    // Zero padding up to the reader's report length.
    r.resize(64, 0);
    out.push_back(std::move(r));
  }
  return out;
}

class DeskoLinkTest : public testing::DriverFixture {
 protected:
  // The link is built on d_ and then moved into it, so grpc_ keeps the concrete type within reach.
  // Logger, clock and provider are set for the whole devices package, not for one object, and must
  // be taken back in the destructor.
  DeskoLinkTest() {
    auto link = std::make_unique<GRPCLink>(d_);
    grpc_ = link.get();
    d_.link = std::move(link);
    devices::SetLogger(d_.log);
    devices::SetClock(&clock_);
    devices::SetAutoTriggerProvider(
        [this](const devices::DeviceType& t) { return deviceAutoTriggerProvider(d_.driverConfig, t); });
  }
  // The reader goes first, as it reports through the link. The package's hooks are cleared last
  // but still before the fixture's members go, since they point at the clock, the logger and this
  // object.
  ~DeskoLinkTest() override {
    reader_.reset();
    d_.link.reset();
    devices::SetAutoTriggerProvider(nullptr);
    devices::SetClock(nullptr);
    devices::SetLogger(nullptr);
  }
  // Not owning: d_.link holds the object, and this pointer dangles once that is reset.
  GRPCLink* grpc_ = nullptr;
  std::shared_ptr<devices::Device> reader_;
};

TEST_F(DeskoLinkTest, APassportReadBecomesATransactionOfTheDesktop) {
  DeviceLinkHarness h({.configJSON = lib::Sprintf(
                           R"({"groups": [{"uuid": "%s", "name": "Default", "dataSourceEnabled": ["MRZ"],
    "datasourceMrz": {"desko": true, "deskoAutoTrigger": true, "autoProcessEnabled": false, "defaultDataSet": "%s",
      "datasets": [{"uuid": "%s", "name": "MRZ", "enabled": true}]}}]})",
                           kGroup, kDataset, kDataset)});
  InitFolder();
  kestova::testing::Client desktop = h.Desktop("DESK-1", Hostname());
  auto events = desktop.OpenEvents();
  // Taking the first heartbeat shows that the desktop's stream is open before the passport is
  // read, and keeps that event out of the list collected below.
  ASSERT_EQ(Type(events->Next()), "HEARTBEAT");
  ASSERT_TRUE(grpc_->Init({.ServerURL = lib::Sprintf("http://127.0.0.1:%d", h.port()), .ValidateCert = false,
                           .DeviceID = "DRV-1"})
                  .ok())
      << log_.text();
  // Init can succeed without a configuration, so its arrival is waited for before the auto trigger
  // is checked.
  ASSERT_TRUE(WaitForLog("Driver config updated"));
  ASSERT_TRUE(deviceAutoTriggerProvider(d_.driverConfig, devices::kDesko));

  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries: one send is one read, as with reports of a hidraw
  // node. A stream socket could join several reports.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  reader_ = devices::newDeskoDevice("/dev/hidraw3", devices::hidDeviceFromFD(sv[0], 65));
  // With two TD3 lines of 44 characters the payload is 2 + 44 + 1 + 44 + 3 = 94 bytes, so it
  // travels as four reports of 20 bytes and one of 14.
  const std::string payload = std::string("\x1c\x02") + kestova::testing::kSampleTD3[0] + "\r" +
                              kestova::testing::kSampleTD3[1] + "\r\x03\x1d";
  for (const auto& r : Reports(payload)) ASSERT_EQ(send(sv[1], r.data(), r.size(), MSG_NOSIGNAL), 64);

  std::vector<std::string> seen;
  // Reads at most six events, skipped ones included, and ends early at the confirmation or an
  // empty event. START, MESSAGE, CONFIRM leaves START and CONFIRM in the list.
  for (int i = 0; i < 6; ++i) {
    const std::string e = events->NextEvent();
    if (e.empty()) break;
    const std::string t = Type(e);
    if (t == "TRANSACTION-MESSAGE") continue;
    seen.push_back(t);
    if (t == "TRANSACTION-CONFIRM") break;
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("TRANSACTION-START", "TRANSACTION-CONFIRM")) << log_.text();
  // The confirmation may reach the desktop before the driver's call returns.
  ASSERT_TRUE(WaitForLog("DeskoMRZ: MRZ data sent to server successfully")) << log_.text();
  EXPECT_EQ(Count("DeskoMRZ: MRZ data sent to server successfully"), 1) << log_.text();
  EXPECT_EQ(Count("SendStatusMessage: status message sent"), 1) << log_.text();
  // The reader is released while its peer is still open, so closing sv[1] cannot reach it as a
  // hang-up.
  reader_.reset();
  close(sv[1]);
}

// The device manager with a DESKO reader on a socket pair in place of its
// hidraw node: its peripheral list reaches the driver's record through the
// real link, "CONNECTED" or "READY" at the first report and "READY" at the
// next one, once the reader is live.
TEST_F(DeskoLinkTest, TheManagersNextReportListsTheReaderReady) {
  DeviceLinkHarness h({.configJSON = lib::Sprintf(
                           R"({"groups": [{"uuid": "%s", "name": "Default", "dataSourceEnabled": ["MRZ"],
    "datasourceMrz": {"desko": true, "deskoAutoTrigger": true, "autoProcessEnabled": false, "defaultDataSet": "%s",
      "datasets": [{"uuid": "%s", "name": "MRZ", "enabled": true}]}}]})",
                           kGroup, kDataset, kDataset)});
  InitFolder();
  kestova::testing::Client desktop = h.Desktop("DESK-1", Hostname());
  ASSERT_TRUE(grpc_->Init({.ServerURL = lib::Sprintf("http://127.0.0.1:%d", h.port()), .ValidateCert = false,
                           .DeviceID = "DRV-1"})
                  .ok())
      << log_.text();
  ASSERT_TRUE(WaitForLog("Driver config updated"));
  // The manager is given this same provider below, so DESKO must already be enabled when it
  // starts.
  ASSERT_TRUE(deviceConfigProvider(d_.driverConfig, devices::kDesko));

  constexpr const char* kKey = "/dev/hidraw3";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  devices::ManagerOptions opts;
  opts.Monitor = false;
  // Reports the same single reader at each call. Its key is also the path given to newDeskoDevice
  // and the DeviceID expected in the stored record.
  opts.Enumerate = [](const devices::KnownKeyLookup&) -> lib::Result<devices::Snapshot> {
    devices::Snapshot snap;
    snap[kKey] = {.Type = devices::kDesko, .VID = "0744", .PID = "001D"};
    return snap;
  };
  // The descriptor is captured by value and wrapped at each call, so this Open serves one opening
  // only; a second would put two devices on the same socket.
  opts.Inits[devices::kDesko] = {
      .Open = [fd = sv[0]](const devices::InitRequest& r) -> lib::Result<std::shared_ptr<devices::Device>> {
        return devices::newDeskoDevice(r.Key, devices::hidDeviceFromFD(fd, 65));
      },
      .Registered = nullptr};
  devices::ManagerPtr manager = devices::NewManager(std::move(opts));
  // Provider and handler are in place before Start, so that the first list already passes through
  // the link to the server.
  manager->SetConfigProvider([this](const devices::DeviceType& t) { return deviceConfigProvider(d_.driverConfig, t); });
  manager->SetDeviceChangeHandler(
      [this](std::vector<devices::PeripheralInfo> list) { grpc_->UpdateConnectedDevices(list); });
  ASSERT_TRUE(manager->Start().ok());
  ASSERT_TRUE(WaitForLog("Device initialization completed")) << log_.text();
  ASSERT_TRUE(h.WaitForLog("now has 1 connected peripherals"))
      << h.AppLog();

  manager->ApplyConfiguration();  // reports the list again
  // Gives "" unless the driver's record exists with exactly one peripheral, otherwise type, id,
  // name and status joined by spaces. The link's id "DRV-1" is stored with the suffix ":DRIVER".
  auto stored = [&]() -> std::string {
    auto dev = h.devices().GetDevice("DRV-1:DRIVER");
    if (!dev.ok() || dev->ConnectedPeripherals.size() != 1) return "";
    const auto& p = dev->ConnectedPeripherals[0];
    return p.DeviceType + " " + p.DeviceID + " " + p.DeviceName + " " + p.Status;
  };
  // Waits for the second report: after the first alone the record may still say "CONNECTED".
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count("UpdateConnectedDevices sent successfully") >= 2; }))
      << log_.text();
  EXPECT_EQ(stored(), "DESKO /dev/hidraw3 DESKO IDChrom MRZ Reader READY") << h.AppLog();
  // The manager's handler calls grpc_, so the manager is stopped and destroyed here, before the
  // fixture's destructor resets the link.
  ASSERT_TRUE(manager->Stop().ok());
  manager.reset();
  close(sv[1]);
}

}  // namespace
}  // namespace kestova::driver

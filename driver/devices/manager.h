// The device manager's interface as the rest of the driver uses it: it finds
// the workstation's peripherals (USB enumeration through udev), opens the
// enabled ones in the background, follows hot-plug events and reports the
// list through DeviceChangeHandler.
//
//   auto manager = devices::NewManager(logger);
//   manager->SetConfigProvider([](devices::DeviceType t) { return enabled(t); });
//   if (auto st = manager->Start(); !st.ok()) ...
//   manager->SetDeviceChangeHandler([](std::vector<devices::PeripheralInfo> list) { report(list); });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::driver::devices {

// "eink", "wacom", "signotec", "desko-idchrom", "quendra-swipe".
using DeviceType = std::string;

// A live peripheral object (the device code defines its operations).
class Device;

// One recognised device as enumerated; VID and PID are four upper-case
// hexadecimal digits.
struct ConnectedDevice {
  DeviceType Type;
  std::string VID;
  std::string PID;
  friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

// Device key (serial port node or HID node) to its recognised device.
using Snapshot = std::map<std::string, ConnectedDevice>;

// One peripheral as reported to the server.
struct PeripheralInfo {
  std::string DeviceType;  // "EINK", "WACOM", "SIGNOTEC", "QUENDRA", "DESKO", "UNKNOWN"
  std::string DeviceID;    // the device key
  std::string DeviceName;
  std::string Status;      // "READY", "CONNECTED", "DISABLED"
  std::string FirmwareVersion;
  std::string AdditionalInfo;
};

// May devices of this type be used.
using ConfigProvider = std::function<bool(const DeviceType&)>;
// Does a read of this reader type go to the server on its own.
using AutoTriggerProvider = std::function<bool(const DeviceType&)>;
using DeviceChangeCallback = std::function<void(std::vector<PeripheralInfo>)>;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void SetConfigProvider(ConfigProvider provider) = 0;
  // The first enumeration, then hot-plug monitoring.
  virtual lib::Status Start() = 0;
  virtual lib::Status Stop() = 0;
  // Re-applies the enablement of every recognised device.
  virtual void ApplyConfiguration() = 0;
  virtual std::vector<PeripheralInfo> GetConnectedPeripherals() const = 0;
  virtual std::map<std::string, std::shared_ptr<Device>> GetDevices() const = 0;
  // DeviceChangeHandler: called with the whole list after every change; empty
  // at start, set after each successful set-up of the server link.
  virtual void SetDeviceChangeHandler(DeviceChangeCallback handler) = 0;
};

using ManagerPtr = std::unique_ptr<Manager>;

// The devices package's logger and auto-trigger answer, set by the driver's
// start-up before any device task runs.
void SetLogger(logging::Logger* logger);
logging::Logger* Log();
void SetAutoTriggerProvider(AutoTriggerProvider provider);
// The auto-trigger answer for a reader type; no when none is set.
bool AutoTriggerEnabled(const DeviceType& type);
// The clock of every pause and deadline of the device code: the system
// clock unless a test sets another before it makes devices or a manager.
void SetClock(const lib::Clock* clock);
const lib::Clock& Clock();

// The MRZ readers' two calls to the server. The server link names itself
// the package's client (DriverClient) when it connects and stays so after a
// disconnect, so that a read then fails with the closed transport's error.
class DriverClient {
 public:
  virtual ~DriverClient() = default;
  virtual lib::Status SendMRZData(const std::string& readerID, const std::vector<std::string>& lines) = 0;
  virtual void SendStatusMessage(const std::string& text) = 0;
};
void SetDriverClient(DriverClient* client);
// Clears the client if it is still `client` (a link that goes away).
void ForgetDriverClient(DriverClient* client);
// "gRPC client is not connected" before any link.
lib::Status SendMRZData(const std::string& readerID, const std::vector<std::string>& lines);
void SendStatusMessage(const std::string& text);

// The key of a recognised device of this type, VID and PID, or empty: the
// serial port the enumeration already knows for a device.
using KnownKeyLookup = std::function<std::string(const DeviceType&, const std::string& vid, const std::string& pid)>;
// One enumeration of the present devices.
using Enumerator = std::function<lib::Result<Snapshot>(const KnownKeyLookup&)>;

// What the initialisation of one device gets.
struct InitRequest {
  std::string Key;
  ConnectedDevice Entry;
  // The next index of a Signotec pad in the vendor library (0, 1, 2, ...).
  std::function<int()> TakeSignotecIndex;
};

// The initialisation of one device type: `Open` makes and opens the device
// object, logging its own start and failure lines; `Registered`, when set,
// logs the type's line once the manager holds the device, with the number
// of live devices of the type.
struct Initializer {
  std::function<lib::Result<std::shared_ptr<Device>>(const InitRequest&)> Open;
  std::function<void(const std::string& key, int total)> Registered;
};
using Initializers = std::map<DeviceType, Initializer>;

struct ManagerOptions {
  // Empty: DefaultInitializers().
  Initializers Inits;
  // Empty: the udev enumeration of the USB devices.
  Enumerator Enumerate;
  // Follow hot-plug events through the udev monitor.
  bool Monitor = true;
};

// The manager over udev with the built-in device classes.
ManagerPtr NewManager();
ManagerPtr NewManager(ManagerOptions options);

}  // namespace kestova::driver::devices

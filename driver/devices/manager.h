// The device manager's interface as the rest of the driver uses it: it finds
// the workstation's peripherals, opens the enabled ones and reports the list
// through DeviceChangeHandler. The discovery and the device classes come
// with the device code; until then NewManager gives a manager that knows no
// devices and reports an empty list.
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

// A manager without device support: it finds nothing and reports an empty list.
ManagerPtr NewManager();

}  // namespace kestova::driver::devices

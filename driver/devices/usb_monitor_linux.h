// The USB enumeration and the hot-plug monitor over udev.
//
// The enumeration walks the present USB devices and interfaces, recognises
// the supported ones by vendor id, product id and interface number and keys
// each by the node its device class opens: the hidraw node of its HID
// interface (/dev/hidrawN) or the tty node of its serial port (/dev/ttyACMn).
//
//   auto snapshot = devices::enumerateConnectedDevices(knownKey);
//
// The monitor follows udev's "add" and "remove" events of USB devices,
// hidraw nodes and USB tty nodes on a thread of its own and hands each
// event that passes its filters to the callback, on that thread.
//
//   devices::USBMonitor monitor([&](const devices::USBEvent& ev) { refresh(ev.Action); });
//   (void)monitor.Start();
//   ...
//   monitor.Stop();   // returns once the thread has ended
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "driver/devices/manager.h"
#include "lib/error.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace kestova::driver::devices {

// One hot-plug event as the manager gets it.
struct USBEvent {
  std::string Action;    // "added" or "removed"
  std::string DeviceID;  // the device node, or the sysfs path of a node-less device
  std::string Port;      // always empty
  std::string VID;
  std::string PID;
  std::string Source;    // "hid" for hidraw nodes, "usb" for USB devices and their tty nodes
};

// The identity of a udev device, from its own properties and attributes or
// those of its USB ancestors; all upper case, empty where unknown.
struct DeviceIdentity {
  std::string VID;        // four hexadecimal digits
  std::string PID;
  std::string Serial;     // the USB serial number
  std::string Interface;  // two hexadecimal digits of the USB interface number
};
DeviceIdentity identityOf(udev_device* dev);

// `text` (an id of a udev property or attribute) as `width` upper-case
// hexadecimal digits with leading zeros, or empty when it is not a
// hexadecimal number of at most `width` digits.
std::string hexID(std::string_view text, std::size_t width);
// VID and PID from the kernel's PRODUCT text of a USB device or interface
// ("483/5740/200"); false when it does not hold both.
bool parseProductID(std::string_view product, std::string& vid, std::string& pid);

// The type of a USB device or interface, or empty when it is not supported.
DeviceType recognizeDeviceType(const std::string& vid, const std::string& pid, const std::string& iface);

// A fresh snapshot of the supported devices present. `known` gives the
// serial node already known for a device (it is kept while it exists).
lib::Result<Snapshot> enumerateConnectedDevices(const KnownKeyLookup& known);
lib::Status enumerateUSBDevices(const KnownKeyLookup& known, Snapshot& snapshot);

// The hidraw node of the HID interface with this VID and PID (and, for the
// DESKO reader, this interface number), or empty.
std::string findHIDDevicePath(const std::string& vid, const std::string& pid, const std::string& iface);

class USBMonitor {
 public:
  using Callback = std::function<void(const USBEvent&)>;
  explicit USBMonitor(Callback callback);
  ~USBMonitor();
  USBMonitor(const USBMonitor&) = delete;
  USBMonitor& operator=(const USBMonitor&) = delete;

  // Opens the udev monitor and starts its thread. A monitor that cannot be
  // set up logs why and delivers no events; no error is returned.
  lib::Status Start();
  // Wakes the thread, waits for it to end and forgets the last actions.
  void Stop();

 private:
  // The filters and de-duplication of one udev event.
  void handleEvent(udev_device* dev);
  void loop(int monitorFD, int wakeFD);

  Callback callback_;
  std::mutex mu_;           // guards the start and stop sequences and the fields below
  bool isRunning_ = false;
  ::udev* udev_ = nullptr;
  ::udev_monitor* monitor_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  // Touched only by the monitor's thread, and by Stop after it ended.
  std::map<std::string, std::string> lastAction_;
};

}  // namespace kestova::driver::devices

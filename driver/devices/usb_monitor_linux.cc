/*
 * Finds supported USB peripherals through udev and watches them come and go. A scan turns each usb
 * entry into an identity by climbing its parents, maps that to a device type and resolves the node
 * used as snapshot key: HID types search the hidraw nodes, serial types keep a known port or run
 * discovery. The monitor works apart from the scan: its thread polls the udev socket and a wake
 * pipe, filters events with the same identity walk, drops repeated actions and calls the callback.
 * An event carries no snapshot, so its receiver has to enumerate again to learn the current state.
 */
#include "driver/devices/usb_monitor_linux.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "driver/devices/device.h"
#include "driver/devices/log.h"
#include "driver/devices/serial_discovery_linux.h"
#include "driver/devices/udev_ptr.h"
#include "lib/context.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

using DevicePtr = UdevPtr<udev_device>;

std::string hexField(const char* s, std::size_t width) { return s == nullptr ? "" : hexID(s, width); }

const char* prop(udev_device* d, const char* key) { return udev_device_get_property_value(d, key); }

// udev returns null for a missing subsystem or devtype, so both are tested before strcmp sees
// them.
bool isUSB(udev_device* d, const char* devtype) {
  const char* sub = udev_device_get_subsystem(d);
  const char* type = udev_device_get_devtype(d);
  return sub != nullptr && std::strcmp(sub, "usb") == 0 && type != nullptr && std::strcmp(type, devtype) == 0;
}

bool fromProduct(const char* product, std::string& vid, std::string& pid) {
  return product != nullptr && parseProductID(product, vid, pid);
}

}  // namespace

std::string hexID(std::string_view text, std::size_t width) {
  if (text.empty() || text.size() > width) return "";
  for (char c : text) {
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 0x7F can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  }
  // The size check above keeps this subtraction from wrapping: "1d" at width 4 gets two zeros and
  // becomes "001D".
  return std::string(width - text.size(), '0') + lib::AsciiUpper(text);
}

// For "744/1d/100" the slashes are at 3 and 6, so the product is the two characters from 4, "1d",
// padded to "001D". Without a second slash the rest of the text is the product. Both outputs are
// written only after both parts parse, so a failed call leaves them as they were.
bool parseProductID(std::string_view product, std::string& vid, std::string& pid) {
  const auto a = product.find('/');
  if (a == std::string_view::npos) return false;
  const auto b = product.find('/', a + 1);
  std::string v = hexID(product.substr(0, a), 4);
  std::string p = hexID(product.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1), 4);
  if (v.empty() || p.empty()) return false;
  vid = std::move(v);
  pid = std::move(p);
  return true;
}

// Climbs from the device towards the root and fills each field from the nearest ancestor that has
// it; a field once set is not overwritten. A hidraw node thus takes its interface number from the
// USB interface above it and its serial from the USB device above that. Parents belong to their
// child in libudev, so they must not be unreferenced here.
DeviceIdentity identityOf(udev_device* dev) {
  DeviceIdentity id;
  for (udev_device* d = dev; d != nullptr; d = udev_device_get_parent(d)) {
    if (id.VID.empty()) {
      // VID and PID are taken only as a pair from one source, so that the vendor of one level is
      // never joined with the product of another. The order is udev's properties, the sysfs
      // attributes, then the PRODUCT text.
      std::string v = hexField(prop(d, "ID_VENDOR_ID"), 4), p = hexField(prop(d, "ID_MODEL_ID"), 4);
      if (!v.empty() && !p.empty()) {
        id.VID = v;
        id.PID = p;
      } else if (isUSB(d, "usb_device")) {
        v = hexField(udev_device_get_sysattr_value(d, "idVendor"), 4);
        p = hexField(udev_device_get_sysattr_value(d, "idProduct"), 4);
        if (!v.empty() && !p.empty()) {
          id.VID = v;
          id.PID = p;
        }
      }
      if (id.VID.empty()) {
        // PRODUCT is accepted from a USB interface too, so the ids can be known before the walk
        // reaches the USB device.
        const char* sub = udev_device_get_subsystem(d);
        if (sub != nullptr && std::strcmp(sub, "usb") == 0) fromProduct(prop(d, "PRODUCT"), id.VID, id.PID);
      }
    }
    if (id.Serial.empty()) {
      if (const char* s = prop(d, "ID_SERIAL_SHORT")) {
        id.Serial = lib::AsciiUpper(s);
      } else if (isUSB(d, "usb_device")) {
        if (const char* a = udev_device_get_sysattr_value(d, "serial")) id.Serial = lib::AsciiUpper(a);
      }
    }
    if (id.Interface.empty()) {
      id.Interface = hexField(prop(d, "ID_USB_INTERFACE_NUM"), 2);
      if (id.Interface.empty() && isUSB(d, "usb_interface")) {
        id.Interface = hexField(udev_device_get_sysattr_value(d, "bInterfaceNumber"), 2);
      }
    }
    if (isUSB(d, "usb_device")) break;  // nothing above the USB device belongs to it
  }
  return id;
}

DeviceType recognizeDeviceType(const std::string& vid, const std::string& pid, const std::string& iface) {
  const std::string v = lib::AsciiUpper(vid), p = lib::AsciiUpper(pid), i = lib::AsciiUpper(iface);
  if (v == "0483" && p == "5740") return kEInk;
  if (v == "056A") return kWacom;
  // The interface decides here: the USB device itself comes with an empty one and is not
  // recognised, so the reader enters a snapshot through its interface 02 alone.
  if (v == "0744" && p == "001D") return i == "02" ? kDesko : "";
  if (v == "0855" || v == "2133") return kSignotec;
  if (v == "37D8" && p == "0100") return kQuendraSwipe;
  return "";
}

// The ids are compared as plain strings with what identityOf yields, so they must be upper case
// and padded to four digits. A udev failure gives the same empty result as no match.
std::string findHIDDevicePath(const std::string& vid, const std::string& pid, const std::string& iface) {
  UdevPtr<udev> u(udev_new());
  if (!u) return "";
  UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0 || udev_enumerate_scan_devices(en.get()) < 0) {
    return "";
  }
  const bool desko = vid == "0744" && pid == "001D";
  udev_list_entry* it = nullptr;
  udev_list_entry_foreach(it, udev_enumerate_get_list_entry(en.get())) {
    // The device can vanish between the scan and this lookup, which then gives null.
    DevicePtr dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(it)));
    if (!dev) continue;
    const char* node = udev_device_get_devnode(dev.get());
    if (node == nullptr || *node == '\0') continue;
    DeviceIdentity id = identityOf(dev.get());
    if (id.VID != vid || id.PID != pid) continue;
    if (desko && (iface.empty() || id.Interface != iface)) continue;
    // The node text belongs to dev; the returned string copies it before dev is released.
    return node;
  }
  return "";
}

// A USB device and its interfaces are separate entries here, so one display with two interfaces is
// met three times. Each visit that resolves to the same node writes the same key, leaving one
// snapshot entry. A device whose node is not found is skipped without failing the scan.
lib::Status enumerateUSBDevices(const KnownKeyLookup& known, Snapshot& snapshot) {
  UdevPtr<udev> u(udev_new());
  if (!u) return lib::Error("udev context unavailable");
  UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "usb") < 0 || udev_enumerate_scan_devices(en.get()) < 0) {
    return lib::Error("udev scan of USB devices failed");
  }
  udev_list_entry* it = nullptr;
  udev_list_entry_foreach(it, udev_enumerate_get_list_entry(en.get())) {
    DevicePtr dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(it)));
    if (!dev) continue;
    DeviceIdentity id = identityOf(dev.get());
    if (id.VID.empty() || id.PID.empty()) continue;
    // A USB device has no interface number of its own.
    if (isUSB(dev.get(), "usb_device")) id.Interface.clear();
    const DeviceType type = recognizeDeviceType(id.VID, id.PID, id.Interface);
    if (type.empty()) continue;
    const ConnectedDevice entry{.Type = type, .VID = id.VID, .PID = id.PID};

    if (type == kWacom || type == kSignotec || type == kDesko) {
      std::string path = findHIDDevicePath(id.VID, id.PID, id.Interface);
      if (path.empty()) {
        debug("USB Enum: HID device path not found", "type", type, "vid", id.VID, "pid", id.PID, "interface",
                 id.Interface);
        continue;
      }
      snapshot[path] = entry;
      continue;
    }

    // The lookup may be empty, which means no port is known. A known key that isSerialNodeKey
    // accepts must still pass testCOMPort; otherwise it is cleared and discovery runs.
    std::string port = known ? known(type, id.VID, id.PID) : "";
    if (!port.empty() && isSerialNodeKey(port) && !testCOMPort(port)) {
      debug("USB Enum: Existing COM port no longer available, discovering new port", "oldPort", port, "vid",
               id.VID, "pid", id.PID);
      port.clear();
    }
    if (port.empty()) {
      // Only the e-ink and swipe types get this far, since the HID types have left the iteration
      // above.
      auto discover = [&] {
        return type == kEInk ? FindEInkCOMPort(id.VID, id.PID, id.Serial)
                             : FindQuendraSwipeCOMPort(id.VID, id.PID, id.Serial);
      };
      port = discover();
      if (port.empty()) {
        debug("USB Enum: COM port not found on first attempt, retrying after 100ms delay", "type", type, "vid",
                 id.VID, "pid", id.PID, "serial", id.Serial);
        // The tty node can appear later than its USB device. The pause blocks the calling thread,
        // once for each entry whose first search fails.
        Clock().SleepFor(std::chrono::milliseconds(100), *lib::Background());
        port = discover();
        if (port.empty()) {
          warn("USB Enum: COM port not found after retry, will retry on next USB event", "type", type, "vid",
                  id.VID, "pid", id.PID, "serial", id.Serial);
          continue;
        }
        info("USB Enum: COM port found after retry", "port", port, "type", type);
      }
    }
    snapshot[port] = entry;
  }
  return {};
}

// A failed scan returns the error instead of an empty snapshot, which would read as every device
// being gone.
lib::Result<Snapshot> enumerateConnectedDevices(const KnownKeyLookup& known) {
  Snapshot snapshot;
  if (lib::Status st = enumerateUSBDevices(known, snapshot); !st.ok()) {
    warn("USB enumeration failed", "error", st.message());
    return st.error();
  }
  return snapshot;
}

USBMonitor::USBMonitor(Callback callback) : callback_(std::move(callback)) {}

// The thread reads from monitor_, so it must have ended before the references are dropped.
USBMonitor::~USBMonitor() {
  Stop();
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

// The udev context and monitor outlive Stop and are reused by the next Start; the wake pipe and
// the thread are made anew each time.
lib::Status USBMonitor::Start() {
  std::lock_guard g(mu_);
  if (isRunning_) return {};
  if (udev_ == nullptr) udev_ = udev_new();
  if (udev_ == nullptr) {
    debug("USBMonitor: Failed to create udev context");
    return {};
  }
  if (monitor_ == nullptr) {
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr) {
      debug("USBMonitor: Failed to create udev monitor");
      return {};
    }
    // The filters are set before receiving is enabled, so no event of another subsystem is queued
    // first. A null devtype matches any.
    for (const char* sub : {"usb", "hidraw", "tty"}) udev_monitor_filter_add_match_subsystem_devtype(monitor_, sub, nullptr);
    if (udev_monitor_enable_receiving(monitor_) < 0) {
      debug("USBMonitor: Failed to enable udev monitor", "error", std::strerror(errno));
      // Dropping the half-made monitor lets a later Start build it again.
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
      return {};
    }
    debug("USBMonitor: USB device notification registered");
    debug("USBMonitor: HID device notification registered");
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    debug("USBMonitor: Failed to create wake pipe", "error", std::strerror(errno));
    return {};
  }
  isRunning_ = true;
  debug("USBMonitor: USB monitoring started - awaiting USB and HID notifications...");
  const int monitorFD = udev_monitor_get_fd(monitor_);
  const int wakeFD = wake_[0];
  thread_ = std::thread([this, monitorFD, wakeFD] { loop(monitorFD, wakeFD); });
  return {};
}

// Must not be called from the callback: that runs on the monitor's thread, which would then join
// itself.
void USBMonitor::Stop() {
  std::lock_guard g(mu_);
  if (!isRunning_) return;
  isRunning_ = false;
  const char b = 'q';
  // One byte makes the pipe readable and ends the endless poll; a write interrupted by a signal is
  // repeated. The pipe is closed only after the join, as the thread still polls it until then.
  while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
  debug("USBMonitor: USB device monitoring stopped");
  // Clearing needs no further lock because the thread has ended. After a restart the first event
  // of each path passes again.
  lastAction_.clear();
}

void USBMonitor::loop(int monitorFD, int wakeFD) {
  pollfd fds[2] = {{monitorFD, POLLIN, 0}, {wakeFD, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      debug("USBMonitor: Poll failed", "error", std::strerror(errno));
      return;
    }
    // The wake pipe is checked first, so waiting udev events cannot delay a stop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      DevicePtr dev(udev_monitor_receive_device(monitor_));
      if (dev) handleEvent(dev.get());
    } else if (fds[0].revents != 0) {
      debug("USBMonitor: udev monitor closed");
      return;
    }
  }
}

void USBMonitor::handleEvent(udev_device* dev) {
  const char* action = udev_device_get_action(dev);
  const char* subsystem = udev_device_get_subsystem(dev);
  if (action == nullptr || subsystem == nullptr) return;
  std::string act;
  if (std::strcmp(action, "add") == 0) {
    act = "added";
  } else if (std::strcmp(action, "remove") == 0) {
    act = "removed";
  } else {
    return;
  }
  std::string source;
  if (std::strcmp(subsystem, "hidraw") == 0) {
    source = "hid";
  } else if (std::strcmp(subsystem, "usb") == 0) {
    source = "usb";
  } else if (std::strcmp(subsystem, "tty") == 0) {
    // A tty node of a USB device: its node appearing late still needs a refresh.
    const char* bus = prop(dev, "ID_BUS");
    const char* devpath = udev_device_get_devpath(dev);
    // Any one of three signs is enough: a USB parent, the ID_BUS property, or "/usb" in the device
    // path, as in "/devices/pci0000:00/usb1/...". Other tty nodes are dropped.
    const bool usbParent = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device") != nullptr ||
                           (bus != nullptr && std::strcmp(bus, "usb") == 0) ||
                           (devpath != nullptr && std::strstr(devpath, "/usb") != nullptr);
    if (!usbParent) return;
    source = "usb";
  } else {
    return;
  }
  const char* node = udev_device_get_devnode(dev);
  const std::string path = node != nullptr && *node != '\0' ? node : udev_device_get_syspath(dev);
  const DeviceIdentity id = identityOf(dev);

  if (source == "hid" && id.VID == "0744" && id.PID == "001D" && id.Interface != "02") {
    debug("USBMonitor: Ignoring DESKO HID interface", "interfaceID", id.Interface, "vendorID", id.VID,
             "productID", id.PID);
    return;
  }
  // The source is part of the key and the path is upper-cased, for example "hid|/DEV/HIDRAW2".
  // Only the last action is kept per key: of add, add, remove, add, just the second is suppressed.
  const std::string key = source + "|" + lib::AsciiUpper(path);
  auto it = lastAction_.find(key);
  if (it != lastAction_.end() && it->second == act) {
    debug("USBMonitor: Suppressed duplicate notification", "action", act, "devicePath", path, "source", source);
    return;
  }
  lastAction_[key] = act;
  // Called without mu_ held; the next event is not read until the callback returns.
  if (callback_) {
    callback_(USBEvent{.Action = act, .DeviceID = path, .Port = "", .VID = id.VID, .PID = id.PID, .Source = source});
  }
}

}  // namespace kestova::driver::devices

/*
 * Finds the serial node of a USB device from its vendor id, product id and serial number.
 * listSerialPorts scans udev's tty devices, matchCOMPort picks one entry from that list without
 * asking udev again, and the two Find functions log the outcome and return the node's path, or an
 * empty string when nothing matched or the scan failed. Nothing is cached, so each lookup scans
 * anew. The shared steps log under the swipe reader's prefix, also for a lookup that began in
 * FindEInkCOMPort.
 */
#include "driver/devices/serial_discovery_linux.h"

#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "driver/devices/log.h"
#include "driver/devices/manager.h"
#include "driver/devices/udev_ptr.h"
#include "driver/devices/usb_monitor_linux.h"
#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

// udev returns null for a missing attribute, and a std::string must not be built from null.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// The product text of the USB device above `dev`.
std::string productOf(udev_device* dev) {
  if (const char* model = udev_device_get_property_value(dev, "ID_MODEL")) return model;
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
  return usb != nullptr ? orEmpty(udev_device_get_sysattr_value(usb, "product")) : "";
}

// The ids are upper-cased because matchCOMPort searches DeviceID for an upper-cased serial. VID
// 12ab, PID 34cd and serial x7 give USB\VID_12AB&PID_34CD\X7.
COMPortInfo infoOf(const SerialPortDetails& p) {
  return {.Port = p.Port,
          .VID = lib::AsciiUpper(p.VID),
          .PID = lib::AsciiUpper(p.PID),
          .Description = p.Product,
          .DeviceID = lib::AsciiUpper(lib::Sprintf("USB\\VID_%s&PID_%s\\%s", p.VID, p.PID, p.SerialNumber))};
}

}  // namespace

// "/dev/" itself is 5 characters, so at least one more must follow. Only the text is judged, not
// whether the node exists.
bool isSerialNodeKey(const std::string& key) { return key.size() > 5 && key.starts_with("/dev/"); }

// Asks only whether the path exists and may be read and written. The port is not opened, so one
// that another program holds passes too.
bool testCOMPort(const std::string& port) {
  struct stat st {};
  if (::stat(port.c_str(), &st) != 0) return false;
  return ::access(port.c_str(), R_OK | W_OK) == 0;
}

lib::Result<std::vector<SerialPortDetails>> listSerialPorts() {
  UdevPtr<udev> u(udev_new());
  if (!u) return lib::Error("udev context unavailable");
  UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 || udev_enumerate_scan_devices(en.get()) < 0) {
    return lib::Error("scan of tty devices failed");
  }
  std::vector<SerialPortDetails> ports;
  udev_list_entry* it = nullptr;
  udev_list_entry_foreach(it, udev_enumerate_get_list_entry(en.get())) {
    UdevPtr<udev_device> dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(it)));
    // A device can vanish between the scan and this lookup; it is left out and the scan goes on.
    if (!dev) continue;
    const char* node = udev_device_get_devnode(dev.get());
    if (node == nullptr) continue;
    SerialPortDetails p;
    p.Port = node;
    // The parent is borrowed from dev and must not be released on its own. Ports without a USB
    // parent stay in the list, but matchCOMPort passes over them.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    if (usb != nullptr) {
      DeviceIdentity id = identityOf(dev.get());
      p.IsUSB = !id.VID.empty() && !id.PID.empty();
      p.VID = id.VID;
      p.PID = id.PID;
      p.SerialNumber = id.Serial;
      p.Product = productOf(dev.get());
    }
    ports.push_back(std::move(p));
  }
  return ports;
}

// Vendor and product id must match, ignoring ASCII case. Without a serial the first such port
// wins; with one, the first whose serial or DeviceID contains it, so "B12" finds "ab123".
std::optional<COMPortInfo> matchCOMPort(const std::vector<SerialPortDetails>& ports, const std::string& vid,
                                        const std::string& pid, const std::string& serial) {
  const std::string v = lib::AsciiUpper(vid), p = lib::AsciiUpper(pid), s = lib::AsciiUpper(serial);
  std::vector<COMPortInfo> candidates;
  for (const SerialPortDetails& port : ports) {
    if (!port.IsUSB || lib::AsciiUpper(port.VID) != v || lib::AsciiUpper(port.PID) != p) continue;
    COMPortInfo info = infoOf(port);
    if (s.empty()) {
      debug("QuendraSwipe: Enumerator resolved COM port (no serial filter)", "port", info.Port, "deviceId",
               info.DeviceID);
      return info;
    }
    if (info.DeviceID.find(s) != std::string::npos || lib::AsciiUpper(port.SerialNumber).find(s) != std::string::npos) {
      debug("QuendraSwipe: Enumerator resolved COM port", "port", info.Port, "deviceId", info.DeviceID);
      return info;
    }
    candidates.push_back(std::move(info));
  }
  // No serial matched, but a single port with the right ids is still taken. With two or more the
  // choice would be a guess, so the result is empty.
  if (!s.empty() && candidates.size() == 1) {
    debug("QuendraSwipe: Enumerator fallback match", "port", candidates[0].Port, "deviceId", candidates[0].DeviceID);
    return candidates[0];
  }
  return std::nullopt;
}

// A failed scan is only logged and then looks to the caller like a device that was not found.
std::optional<COMPortInfo> findCOMPortViaEnumerator(const std::string& vid, const std::string& pid,
                                                    const std::string& serial) {
  auto ports = listSerialPorts();
  if (!ports.ok()) {
    debug("QuendraSwipe: Enumerator lookup failed", "error", ports.status().message());
    return std::nullopt;
  }
  return matchCOMPort(*ports, vid, pid, serial);
}

// udev's list is the only source: there is no second registry to consult.
std::optional<COMPortInfo> findCOMPortByVIDPID(const std::string& vid, const std::string& pid,
                                               const std::string& serial) {
  return findCOMPortViaEnumerator(vid, pid, serial);
}

std::string FindEInkCOMPort(const std::string& vid, const std::string& pid, const std::string& serial) {
  if (auto info = findCOMPortByVIDPID(vid, pid, serial)) {
    debug("EInk: Resolved COM port for device", "port", info->Port, "serial", serial, "deviceId", info->DeviceID);
    return info->Port;
  }
  debug("EInk: No COM port found for device", "vendorID", vid, "productID", pid, "serial", serial);
  return "";
}

std::string FindQuendraSwipeCOMPort(const std::string& vid, const std::string& pid, const std::string& serial) {
  if (auto info = findCOMPortByVIDPID(vid, pid, serial)) {
    debug("QuendraSwipe: Resolved COM port", "port", info->Port, "deviceId", info->DeviceID);
    return info->Port;
  }
  debug("QuendraSwipe: No COM port found", "vendorID", vid, "productID", pid, "serial", serial);
  return "";
}

}  // namespace kestova::driver::devices

// The tty node of a USB serial device (the e-ink display, the swipe
// reader), found by vendor id, product id and USB serial number among the
// tty nodes udev lists under USB devices. Ports are tested by stat and
// access only: opening a tty raises DTR, which disturbs the device.
//
//   std::string port = devices::FindEInkCOMPort("0483", "5740", "ABC123");  // "/dev/ttyACM0" or ""
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"

namespace kestova::driver::devices {

// One serial node with its USB identity (all upper case).
struct COMPortInfo {
  std::string Port;         // the tty node
  std::string VID;
  std::string PID;
  std::string Description;  // the USB product text
  std::string DeviceID;     // "USB\VID_%s&PID_%s\%s" with the USB serial number
};

// What the platform's port list gives for each tty node.
struct SerialPortDetails {
  std::string Port;
  bool IsUSB = false;
  std::string VID, PID, SerialNumber, Product;
};

std::string FindEInkCOMPort(const std::string& vid, const std::string& pid, const std::string& serial);
std::string FindQuendraSwipeCOMPort(const std::string& vid, const std::string& pid, const std::string& serial);
std::optional<COMPortInfo> findCOMPortByVIDPID(const std::string& vid, const std::string& pid, const std::string& serial);
std::optional<COMPortInfo> findCOMPortViaEnumerator(const std::string& vid, const std::string& pid,
                                                    const std::string& serial);
// The choice among `ports` (in their order) for a device.
std::optional<COMPortInfo> matchCOMPort(const std::vector<SerialPortDetails>& ports, const std::string& vid,
                                        const std::string& pid, const std::string& serial);
// The tty nodes udev knows, with the identity of their USB device.
lib::Result<std::vector<SerialPortDetails>> listSerialPorts();
// Whether the node exists and may be read and written (never opened).
bool testCOMPort(const std::string& port);
// Whether a device key names a serial node that is re-checked ("/dev/...").
bool isSerialNodeKey(const std::string& key);

}  // namespace kestova::driver::devices

// The two MRZ readers as the device manager makes them, and the raw HID
// access of the DESKO reader.
//
//   auto hid = devices::openHIDDevice("/dev/hidraw3");
//   if (!hid.ok()) ...                       // not registered
//   std::shared_ptr<devices::Device> desko = devices::newDeskoDevice("/dev/hidraw3", std::move(*hid));
//
//   auto swipe = devices::NewQuendraSwipe("/dev/ttyACM0");   // opened, reading
//   if (!swipe.ok()) ...
//
// Both readers send "Načítání dokladu..." through SendStatusMessage when a
// document starts and the complete lines through SendMRZData when the
// auto-trigger answer for their type is yes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/devices/device.h"
#include "lib/error.h"

namespace kestova::driver::devices {

// One open HID interface (a hidraw node, or in tests one end of a
// SOCK_SEQPACKET pair, which keeps report boundaries as hidraw does).
class HIDDevice {
 public:
  virtual ~HIDDevice() = default;
  // One input report into `buf`; waits up to 5000 ms
  // ("read timeout after 5000ms"). Disconnections (ENODEV, ENXIO, EIO,
  // EBADF, a hang-up) come back as errors IsDisconnection() recognises.
  virtual lib::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Pads `data` with zero bytes to the output report length; waits up to
  // 2000 ms ("write timeout"). Returns the bytes written.
  virtual lib::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  virtual lib::Status Close() = 0;
  virtual std::size_t OutputReportSize() const = 0;
};

// The cause that every disconnection error of a HID device or serial port
// wraps; its text is "device not connected".
const lib::Error& ErrDeviceNotConnected();
// True for an error that says the device is gone: one wrapping
// ErrDeviceNotConnected(), or one whose text holds "device is not connected",
// "device not connected", "handle is invalid" or "incorrect function".
bool IsDisconnection(const lib::Error& err);

// Opens a hidraw node read-write; the output report length is the report
// descriptor's plus the report-id byte, 64 when it states none.
lib::Result<std::unique_ptr<HIDDevice>> openHIDDevice(const std::string& path);

// Wraps an already open descriptor (a test's socket end) as a HID device
// with the given output report length (64 for 0). Takes ownership of `fd`.
// `readTimeout` is the wait of one Read.
std::unique_ptr<HIDDevice> hidDeviceFromFD(int fd, std::size_t outputReportSize,
                                           std::chrono::milliseconds readTimeout = std::chrono::milliseconds(5000));

// The output report length that a HID report descriptor states: the longest
// output report's bytes plus the report-id byte, 64 when it states none.
std::size_t outputReportSizeFromDescriptor(std::span<const std::uint8_t> descriptor);

// A DESKO reader over `hid`; never fails, its heartbeat and read tasks run
// before it returns.
std::shared_ptr<Device> newDeskoDevice(const std::string& path, std::unique_ptr<HIDDevice> hid);

// A swipe reader on the serial port `port` (a tty node); open and reading
// when it is returned.
lib::Result<std::shared_ptr<Device>> NewQuendraSwipe(const std::string& port);

// An MRZ line as both readers pass it on: only space, "*", "0"-"9", "<" and
// "A"-"Z" remain, then spaces are trimmed at both ends.
std::string cleanMRZLine(std::string_view raw);

// The MRZ log lines both readers write (debug level), with their prefix
// ("DeskoMRZ", "QuendraSwipe").
void logMRZFragmentLine(const std::string& prefix, const std::string& line);
void logMRZDocumentLines(const std::string& prefix, const std::vector<std::string>& lines);

}  // namespace kestova::driver::devices

// The identity texts a USB device gives through udev (ids, the kernel's
// PRODUCT text, serial numbers) over any bytes: the input is cut at the
// first three newlines into a PRODUCT text, a vendor id, a product id and
// a serial number.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/devices/serial_discovery_linux.h"
#include "driver/devices/usb_monitor_linux.h"

using namespace kestova::driver::devices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (int i = 0; i < 3; ++i) {
    auto nl = text.find('\n');
    parts.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  parts.emplace_back(text);

  std::string vid, pid;
  if (parseProductID(parts[0], vid, pid) && (vid.size() != 4 || pid.size() != 4)) __builtin_trap();
  const std::string v = hexID(parts[1], 4), p = hexID(parts[2], 4), i = hexID(parts[3], 2);
  if ((!v.empty() && v.size() != 4) || (!i.empty() && i.size() != 2)) __builtin_trap();
  (void)recognizeDeviceType(v, p, i);

  SerialPortDetails port;
  port.Port = "/dev/ttyACM0";
  port.IsUSB = true;
  port.VID = parts[1];
  port.PID = parts[2];
  port.SerialNumber = parts[3];
  (void)matchCOMPort({port, port}, vid, pid, parts[3]);
  (void)matchCOMPort({port}, parts[1], parts[2], parts[3]);
  return 0;
}

/*
 * Opens one recognised device per call, with one opener function per device type, and gathers the
 * openers into the table the manager looks up by type. An opener receives the key and the entry,
 * makes the device object, opens it and returns it as a shared Device, or returns the error that
 * stopped it. Openers keep no state here; registering the device is left to the caller, which then
 * runs the type's Registered line if there is one.
 */
#include "driver/devices/initializers.h"

#include <charconv>
#include <cstdint>

#include "driver/devices/device.h"
#include "driver/devices/eink.h"
#include "driver/devices/log.h"
#include "driver/devices/readers.h"
#include "driver/devices/signotec.h"
#include "driver/devices/wacom.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

using DeviceResult = lib::Result<std::shared_ptr<Device>>;

// Accepts digits of either case without a 0x prefix: "056A" gives 1386. "10000" is refused because
// it does not fit 16 bits, and "056AZ" because parsing stops before the end of the text.
lib::Result<std::uint16_t> parseHex16(const std::string& s) {
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return lib::Error("invalid hexadecimal number \"" + s + "\"");
  }
  return v;
}

DeviceResult openEInk(const InitRequest& r) {
  debug("EInk: Initializing device (async)", "port", r.Key);
  auto eink = NewEInk(r.Key);
  if (lib::Status st = eink->Open(); !st.ok()) {
    warn("EInk: Failed to open device", "error", st.message());
    return st.error();
  }
  return std::shared_ptr<Device>(eink);
}

DeviceResult openWacom(const InitRequest& r) {
  debug("Wacom: Initializing device (async)", "path", r.Key);
  // Both numbers are parsed before the tablet object is made, so a malformed entry fails without
  // touching the hardware.
  auto vid = parseHex16(r.Entry.VID);
  if (!vid.ok()) {
    warn("Wacom: Invalid VID format", "vid", r.Entry.VID, "error", vid.status().message());
    return vid.status().error();
  }
  auto pid = parseHex16(r.Entry.PID);
  if (!pid.ok()) {
    warn("Wacom: Invalid PID format", "pid", r.Entry.PID, "error", pid.status().message());
    return pid.status().error();
  }
  auto tablet = NewWacom(r.Key, *vid, *pid);
  if (lib::Status st = tablet->Open(); !st.ok()) {
    warn("Wacom: Failed to open device", "error", st.message());
    return st.error();
  }
  debug("Wacom: Device initialized with welcome screen (async)", "path", r.Key);
  return std::shared_ptr<Device>(tablet);
}

DeviceResult openSignotec(const InitRequest& r) {
  // The callback locks the manager's mutex, so an opener must be called without that lock. Without
  // a callback the pad gets index 0.
  const int index = r.TakeSignotecIndex ? r.TakeSignotecIndex() : 0;
  debug("Signotec: Loading DLL (once per process)...");
  if (lib::Status st = loadSignotecLibrary(); !st.ok()) {
    warn("Signotec: Failed to load DLL", "error", st.message());
    return st.error();
  }
  auto pad = std::make_shared<Signotec>(r.Key, index);
  pad->triggerInitialization();
  // The outcome of the initialisation triggered above is read here, and this status alone decides
  // whether the pad is returned.
  if (lib::Status st = pad->ensureInitialized(); !st.ok()) {
    warn("Signotec: Failed to initialize device (async)", "device", r.Key, "index", index, "error", st.message());
    return st.error();
  }
  debug("Signotec: Device initialized with welcome screen (async)", "device", r.Key, "index", index);
  return std::shared_ptr<Device>(pad);
}

DeviceResult openDesko(const InitRequest& r) {
  debug("DeskoMRZ: Opening device (async)...", "path", r.Key);
  auto hid = openHIDDevice(r.Key);
  if (!hid.ok()) {
    debug("DeskoMRZ: Failed to open HID device", "error", hid.status().message());
    return hid.status().error();
  }
  // The open HID handle moves into the new device, and a failure to build it goes to the caller
  // unchanged.
  return newDeskoDevice(r.Key, std::move(*hid));
}

DeviceResult openQuendraSwipe(const InitRequest& r) {
  debug("QuendraSwipe: Initializing device (async)", "port", r.Key);
  DeviceResult dev = NewQuendraSwipe(r.Key);
  if (!dev.ok()) {
    warn("QuendraSwipe: Failed to initialize device", "port", r.Key, "error", dev.status().message());
  }
  // Success and failure leave by the same return; the branch above just adds the log line.
  return dev;
}

}  // namespace

Initializers DefaultInitializers() {
  Initializers t;
  // The total passed to Registered already counts the new device, so a second live display logs 2.
  t[kEInk] = {.Open = openEInk,
              .Registered = [](const std::string& key, int total) {
                debug("EInk: Device initialized (async)", "port", key, "total", total);
              }};
  // No Registered callback here or for Signotec: their openers log the initialised line
  // themselves, before the manager holds the device.
  t[kWacom] = {.Open = openWacom, .Registered = nullptr};
  t[kSignotec] = {.Open = openSignotec, .Registered = nullptr};
  t[kDesko] = {.Open = openDesko,
               .Registered = [](const std::string&, int total) {
                 debug("DeskoMRZ: Device initialized (async)", "totalDevices", total);
               }};
  t[kQuendraSwipe] = {.Open = openQuendraSwipe,
                      .Registered = [](const std::string& key, int total) {
                        debug("QuendraSwipe: Device initialized (async)", "port", key, "total", total);
                      }};
  return t;
}

}  // namespace kestova::driver::devices

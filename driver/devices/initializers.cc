#include "driver/devices/initializers.h"

#include <charconv>
#include <cstdint>

#include "driver/devices/device.h"
#include "driver/devices/eink.h"
#include "driver/devices/readers.h"
#include "driver/devices/signotec.h"
#include "driver/devices/wacom.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

template <class... A>
void logDebug(logging::Message msg, const A&... args) {
  if (logging::Logger* log = Log()) log->Debug(msg, args...);
}
template <class... A>
void logWarn(logging::Message msg, const A&... args) {
  if (logging::Logger* log = Log()) log->Warn(msg, args...);
}

using DeviceResult = lib::Result<std::shared_ptr<Device>>;

lib::Result<std::uint16_t> parseHex16(const std::string& s) {
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return lib::Error("invalid hexadecimal number \"" + s + "\"");
  }
  return v;
}

DeviceResult openEInk(const InitRequest& r) {
  logDebug("EInk: Initializing device (async)", "port", r.Key);
  auto eink = NewEInk(r.Key);
  if (lib::Status st = eink->Open(); !st.ok()) {
    logWarn("EInk: Failed to open device", "error", st.message());
    return st.error();
  }
  return std::shared_ptr<Device>(eink);
}

DeviceResult openWacom(const InitRequest& r) {
  logDebug("Wacom: Initializing device (async)", "path", r.Key);
  auto vid = parseHex16(r.Entry.VID);
  if (!vid.ok()) {
    logWarn("Wacom: Invalid VID format", "vid", r.Entry.VID, "error", vid.status().message());
    return vid.status().error();
  }
  auto pid = parseHex16(r.Entry.PID);
  if (!pid.ok()) {
    logWarn("Wacom: Invalid PID format", "pid", r.Entry.PID, "error", pid.status().message());
    return pid.status().error();
  }
  auto tablet = NewWacom(r.Key, *vid, *pid);
  if (lib::Status st = tablet->Open(); !st.ok()) {
    logWarn("Wacom: Failed to open device", "error", st.message());
    return st.error();
  }
  logDebug("Wacom: Device initialized with welcome screen (async)", "path", r.Key);
  return std::shared_ptr<Device>(tablet);
}

DeviceResult openSignotec(const InitRequest& r) {
  const int index = r.TakeSignotecIndex ? r.TakeSignotecIndex() : 0;
  logDebug("Signotec: Loading DLL (once per process)...");
  if (lib::Status st = loadSignotecLibrary(); !st.ok()) {
    logWarn("Signotec: Failed to load DLL", "error", st.message());
    return st.error();
  }
  auto pad = std::make_shared<Signotec>(r.Key, index);
  pad->triggerInitialization();
  if (lib::Status st = pad->ensureInitialized(); !st.ok()) {
    logWarn("Signotec: Failed to initialize device (async)", "device", r.Key, "index", index, "error", st.message());
    return st.error();
  }
  logDebug("Signotec: Device initialized with welcome screen (async)", "device", r.Key, "index", index);
  return std::shared_ptr<Device>(pad);
}

DeviceResult openDesko(const InitRequest& r) {
  logDebug("DeskoMRZ: Opening device (async)...", "path", r.Key);
  auto hid = openHIDDevice(r.Key);
  if (!hid.ok()) {
    logDebug("DeskoMRZ: Failed to open HID device", "error", hid.status().message());
    return hid.status().error();
  }
  return newDeskoDevice(r.Key, std::move(*hid));
}

DeviceResult openQuendraSwipe(const InitRequest& r) {
  logDebug("QuendraSwipe: Initializing device (async)", "port", r.Key);
  DeviceResult dev = NewQuendraSwipe(r.Key);
  if (!dev.ok()) {
    logWarn("QuendraSwipe: Failed to initialize device", "port", r.Key, "error", dev.status().message());
  }
  return dev;
}

}  // namespace

Initializers DefaultInitializers() {
  Initializers t;
  t[kEInk] = {.Open = openEInk,
              .Registered = [](const std::string& key, int total) {
                logDebug("EInk: Device initialized (async)", "port", key, "total", total);
              }};
  t[kWacom] = {.Open = openWacom, .Registered = nullptr};
  t[kSignotec] = {.Open = openSignotec, .Registered = nullptr};
  t[kDesko] = {.Open = openDesko,
               .Registered = [](const std::string&, int total) {
                 logDebug("DeskoMRZ: Device initialized (async)", "totalDevices", total);
               }};
  t[kQuendraSwipe] = {.Open = openQuendraSwipe,
                      .Registered = [](const std::string& key, int total) {
                        logDebug("QuendraSwipe: Device initialized (async)", "port", key, "total", total);
                      }};
  return t;
}

}  // namespace kestova::driver::devices

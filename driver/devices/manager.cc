/*
 * Keeps the list of recognised devices in step with USB enumeration and opens the enabled ones in
 * background tasks. Start and the hot-plug events lead to refreshDevices, whose snapshot
 * applySnapshot compares with connected_; new or still unopened keys go to initializeDeviceAsync,
 * which marks the key and starts a watchdog, which starts a worker. The worker opens the device
 * without holding mu_ and puts it in devices_ if it is still listed. These maps share mu_, and
 * methods ending in Locked expect the caller to hold it. The package's logger, clock, client and
 * auto-trigger answer are process-wide.
 */
#include "driver/devices/manager.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "driver/devices/device.h"
#include "driver/devices/initializers.h"
#include "driver/devices/log.h"
#include "driver/devices/usb_monitor_linux.h"
#include "lib/context.h"
#include "lib/task_group.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

// The three atomic pointers do not own their objects, so whoever sets one keeps the object alive
// while device code may still use it.
std::atomic<logging::Logger*> g_logger{nullptr};
std::mutex g_mu;
AutoTriggerProvider g_auto_trigger;  // guarded by g_mu
std::atomic<DriverClient*> g_client{nullptr};
std::atomic<const lib::Clock*> g_clock{nullptr};


// Passing this limit changes what is logged; it does not stop the opening.
constexpr std::chrono::seconds kInitTimeout{5};
constexpr std::chrono::seconds kPadRelease{10};

struct TypeRow {
  const char* kind;
  const char* name;
};

// A type without a row still gets a name, so such a device is reported rather than dropped.
TypeRow rowOf(const DeviceType& t) {
  if (t == kEInk) return {"EINK", "E-Ink Display"};
  if (t == kWacom) return {"WACOM", "Wacom STU Signature Tablet"};
  if (t == kSignotec) return {"SIGNOTEC", "Signotec Signature Pad"};
  if (t == kQuendraSwipe) return {"QUENDRA", "Quendra Quenswipe MRZ Reader"};
  if (t == kDesko) return {"DESKO", "DESKO IDChrom MRZ Reader"};
  return {"UNKNOWN", "Unknown Device"};
}

// Pads but does not cut: "eink" at width 15 gets 11 spaces, while a text longer than the width
// stays whole.
std::string padRight(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// What the worker of one initialisation tells its watchdog.
struct Mailbox {
  // The worker sets done and the watchdog sets timedOut under this mutex, so whichever comes first
  // settles which of them reports the end of the initialisation.
  std::mutex mu;
  bool done = false;      // guarded by mu
  bool timedOut = false;  // guarded by mu
  // Cancelled through signal when the worker ends, which wakes the watchdog before its limit.
  lib::ContextPtr ctx;
  lib::CancelFunc signal;
};

// Stop holds runMu_ while it waits for the monitor, whose thread may be waiting for mu_. Code that
// holds mu_ must therefore not take runMu_, or the two threads could block each other.
class DeviceManager final : public Manager {
 public:
  explicit DeviceManager(ManagerOptions opts) : opts_(std::move(opts)) {
    // Empty options are filled in here, so later code calls Enumerate without testing it.
    if (opts_.Inits.empty()) opts_.Inits = DefaultInitializers();
    if (!opts_.Enumerate) opts_.Enumerate = enumerateConnectedDevices;
    std::tie(ctx_, cancel_) = lib::WithCancel(lib::Background());
    debug("Initialized");
  }

  ~DeviceManager() override {
    bool stop = false;
    {
      std::lock_guard g(runMu_);
      // Covers an owner that started the manager and let it go without calling Stop; after an
      // explicit Stop there is nothing left to close.
      stop = started_ && !stopped_;
    }
    if (stop) (void)Stop();
    cancel_();  // ends the pads' release pauses
    // A watchdog starts its worker, so a second round joins the workers of
    // watchdogs the first one joined; a worker starts a pad's release.
    tasks_.Wait();
    tasks_.Wait();
    tasks_.Wait();  // and the releases the workers started
  }

  void SetConfigProvider(ConfigProvider provider) override {
    std::unique_lock g(mu_);
    provider_ = std::move(provider);
    debug("ConfigProvider set");
  }

  lib::Status Start() override {
    debug("Starting USB device monitoring...");
    // Runs before runMu_ is taken. A failed enumeration is logged and does not make Start fail.
    refreshDevices("startup");
    std::lock_guard g(runMu_);
    // Set before the monitor starts, so that the destructor still closes the devices opened by the
    // first enumeration if the monitor fails to start.
    started_ = true;
    if (opts_.Monitor) {
      monitor_ = std::make_unique<USBMonitor>([this](const USBEvent& ev) { onDeviceChange(ev); });
      if (lib::Status st = monitor_->Start(); !st.ok()) return st;
    }
    debug("USBMonitor: Started; waiting for device events...");
    return {};
  }

  lib::Status Stop() override {
    debug("Stopping device monitoring...");
    {
      // The monitor's thread may be in a refresh that waits for mu_, so the
      // monitor is stopped before mu_ is taken.
      std::lock_guard g(runMu_);
      stopped_ = true;
      if (monitor_) monitor_->Stop();
    }
    {
      std::unique_lock g(mu_);
      for (auto& [key, dev] : devices_) {
        // A close error is logged and the device is dropped all the same, so one failing device
        // does not keep the others open.
        if (lib::Status st = dev->Close(); !st.ok()) warn("Error closing device", "id", key, "error", st.message());
      }
      devices_.clear();
      // A worker still opening a device will find its key unlisted and close the device instead of
      // registering it.
      connected_.clear();
    }
    debug("Stopped");
    return {};
  }

  void ApplyConfiguration() override {
    // Filled under the lock and worked off after it is released, because initializeDeviceAsync
    // takes mu_ itself and the mutex is not recursive.
    std::vector<std::pair<std::string, ConnectedDevice>> queue;
    {
      std::unique_lock g(mu_);
      debug("Applying configuration to all connected devices...");
      // Keys and entries first: a removal below changes connected_.
      const Snapshot known = connected_;
      for (const auto& [key, entry] : known) {
        const bool enabled = isEnabledLocked(entry.Type);
        const bool live = devices_.contains(key);
        // Devices that are already live or being opened are left alone, as are disabled ones that
        // are not live.
        if (enabled && !live && !initializing_.contains(key)) {
          info("Enabling device based on configuration", "device", key, "type", entry.Type);
          queue.emplace_back(key, entry);
        } else if (!enabled && live) {
          info("Disabling device based on configuration", "device", key, "type", entry.Type);
          removeDeviceLocked(key, entry);
          // The removal also drops the key from connected_. It is put back because the device is
          // still plugged in: it is then reported as "DISABLED" and can be found when its type is
          // enabled again.
          connected_[key] = entry;
        }
      }
    }
    for (const auto& [key, entry] : queue) initializeDeviceAsync(key, entry);
    debug("Configuration applied");
    printDeviceList();
    notifyDeviceChange();
  }

  std::vector<PeripheralInfo> GetConnectedPeripherals() const override {
    std::shared_lock g(mu_);
    return peripheralsLocked();
  }

  std::map<std::string, std::shared_ptr<Device>> GetDevices() const override {
    std::shared_lock g(mu_);
    // The caller gets a copy of the map. Its shared pointers keep the objects alive after the
    // manager drops them, though they may be closed by then.
    return devices_;
  }

  void SetDeviceChangeHandler(DeviceChangeCallback handler) override {
    std::lock_guard g(handlerMu_);
    handler_ = std::move(handler);
  }

 private:
  void onDeviceChange(const USBEvent& ev) {
    debug("USBMonitor: Event", "action", ev.Action, "VID", ev.VID, "PID", ev.PID);
    // Skips the USB-level event of these devices; an event from another source still refreshes.
    // Vendor 0744 is skipped for product 001D alone, the other three for any product, so usb
    // 0744:001D returns here and usb 0744:0002 goes on.
    if (ev.Source == "usb" && ((ev.VID == "0744" && ev.PID == "001D") || ev.VID == "0855" || ev.VID == "2133" ||
                               ev.VID == "056A")) {
      debug("USBMonitor: Skipping USB-level notification for HID device", "VID", ev.VID, "PID", ev.PID);
      return;
    }
    // The event is just a trigger: which devices came or went is decided by a full enumeration.
    refreshDevices(ev.Action);
  }

  void refreshDevices(const std::string& trigger) {
    // The lookup locks mu_ for reading, so this method must be called without the lock. Among
    // several matches it returns the first in key order, and an empty key if there is none.
    auto snapshot = opts_.Enumerate([this](const DeviceType& type, const std::string& vid, const std::string& pid) {
      std::shared_lock g(mu_);
      for (const auto& [key, entry] : connected_) {
        if (entry.Type == type && entry.VID == vid && entry.PID == pid) return key;
      }
      return std::string();
    });
    // Leaves the lists as they are. Treating a failed enumeration as an empty snapshot would close
    // every device.
    if (!snapshot.ok()) {
      warn("Device refresh failed", "trigger", trigger, "error", snapshot.status().message());
      return;
    }
    applySnapshot(*snapshot, trigger);
    printDeviceList();
    notifyDeviceChange();
  }

  // Brings connected_ in line with the snapshot. With A and B connected and a snapshot of B and C,
  // A is removed, C is added and queued, and B is queued again if it is neither live nor being
  // opened.
  void applySnapshot(const Snapshot& snapshot, const std::string& trigger) {
    std::vector<std::pair<std::string, ConnectedDevice>> queue;
    {
      std::unique_lock g(mu_);
      debug("Applying device snapshot", "trigger", trigger, "snapshotSize", snapshot.size(), "connectedSize",
               connected_.size(), "activeSize", devices_.size(), "initializingSize", initializing_.size());
      // Collected first, since removeDeviceLocked erases from connected_ and would invalidate the
      // loop's iterator.
      std::vector<std::pair<std::string, ConnectedDevice>> gone;
      for (const auto& [key, entry] : connected_) {
        if (!snapshot.contains(key)) gone.emplace_back(key, entry);
      }
      if (!gone.empty()) debug("Devices to remove", "count", gone.size());
      for (const auto& [key, entry] : gone) {
        info("USB device removed", "device", key, "type", entry.Type, "trigger", trigger);
        removeDeviceLocked(key, entry);
      }
      for (const auto& [key, entry] : snapshot) {
        auto it = connected_.find(key);
        if (it == connected_.end()) {
          connected_[key] = entry;
          info("USB device detected", "device", key, "type", entry.Type, "trigger", trigger);
          queue.emplace_back(key, entry);
        } else if (it->second.Type == entry.Type) {
          // Takes over a changed VID or PID under the same key; a live device of the same type is
          // not reopened for it.
          it->second = entry;
          if (devices_.contains(key)) continue;
          if (initializing_.contains(key)) {
            debug("Device already initializing, skipping", "device", key);
          } else {
            debug("Device pending initialization", "device", key, "trigger", trigger);
            // Reached by a device whose earlier opening failed, so each later refresh is a new
            // attempt. A disabled device also comes here and is turned away by
            // initializeDeviceAsync.
            queue.emplace_back(key, entry);
          }
        } else {
          info("USB device type changed", "device", key, "from", it->second.Type, "to", entry.Type, "trigger",
                  trigger);
          // A copy, because the removal erases the element that the iterator points to.
          const ConnectedDevice old = it->second;
          removeDeviceLocked(key, old);
          connected_[key] = entry;
          queue.emplace_back(key, entry);
        }
      }
      if (!queue.empty()) debug("Queuing devices for async initialization", "count", queue.size(), "trigger", trigger);
    }
    for (const auto& [key, entry] : queue) initializeDeviceAsync(key, entry);
  }

  // Caller holds mu_ for writing.
  void removeDeviceLocked(const std::string& key, const ConnectedDevice& entry) {
    // A device that was listed but not live has nothing to close, and just its listing goes.
    if (auto it = devices_.find(key); it != devices_.end()) {
      // Told before Close, and not just on unplugging: this path also serves a disabled or changed
      // type.
      if (auto* d = dynamic_cast<Disconnectable*>(it->second.get())) d->MarkDisconnected();
      if (lib::Status st = it->second->Close(); !st.ok()) {
        warn("Error closing device", "device", key, "error", st.message());
      }
      devices_.erase(it);
    }
    connected_.erase(key);
    // Comes after the erase, so the count that is logged leaves out the device just removed.
    cleanupLocked(entry.Type);
  }

  // The clean-up line of a type: how many of its devices are still live.
  void cleanupLocked(const DeviceType& type) {
    const char* none = nullptr;
    const char* some = nullptr;
    if (type == kEInk) {
      none = "EInk: All devices disconnected", some = "EInk: Devices remaining";
    } else if (type == kWacom) {
      none = "Wacom: All devices disconnected", some = "Wacom: Devices remaining";
    } else if (type == kSignotec) {
      none = "Signotec: All devices disconnected", some = "Signotec: Devices remaining";
    } else if (type == kQuendraSwipe) {
      none = "QuendraSwipe: All devices disconnected", some = "QuendraSwipe: Devices remaining";
    } else if (type == kDesko) {
      none = "DeskoMRZ: All DESKO devices disconnected", some = "DeskoMRZ: Devices remaining";
    } else {
      return;
    }
    const int left = liveCountLocked(type);
    if (left == 0) {
      debug(none);
    } else {
      debug(some, "count", left);
    }
  }

  int liveCountLocked(const DeviceType& type) const {
    int n = 0;
    // Counts by the type the live object reports, not by the entry in connected_; the caller holds
    // mu_.
    for (const auto& [key, dev] : devices_) n += dev->Type() == type ? 1 : 0;
    return n;
  }

  // Caller holds mu_.
  bool isEnabledLocked(const DeviceType& type) const {
    // The provider runs while mu_ is held, so it must not call back into manager methods that take
    // the lock. Without a provider the display and the two signature pads are enabled and the MRZ
    // readers are not.
    if (provider_) return provider_(type);
    return type == kEInk || type == kWacom || type == kSignotec;
  }

  bool isDeviceTypeEnabled(const DeviceType& type) const {
    std::shared_lock g(mu_);
    return isEnabledLocked(type);
  }

  void initializeDeviceAsync(const std::string& key, const ConnectedDevice& entry) {
    if (!isDeviceTypeEnabled(entry.Type)) {
      debug("Device type disabled in configuration, skipping initialization", "device", key, "type", entry.Type);
      return;
    }
    {
      // The two checks and the mark below share one hold of the lock, so two refreshes at the same
      // time cannot both start opening one key.
      std::unique_lock g(mu_);
      if (initializing_.contains(key)) {
        g.unlock();
        debug("Device already being initialized, skipping", "device", key, "type", entry.Type);
        return;
      }
      if (devices_.contains(key)) {
        g.unlock();
        debug("Device already initialized, skipping", "device", key, "type", entry.Type);
        return;
      }
      initializing_[key] = true;
    }
    // Key and entry are captured by value, as the caller's queue is gone before the task ends.
    tasks_.Go([this, key, entry] { watchdog(key, entry); });
  }

  void watchdog(const std::string& key, const ConnectedDevice& entry) {
    // Taken before the worker starts, so the measured time includes its wait for a thread.
    const lib::Time start = Clock().Now();
    auto box = std::make_shared<Mailbox>();
    std::tie(box->ctx, box->signal) = lib::WithCancel(lib::Background());
    // The worker shares ownership of the mailbox, because either task may outlive the other.
    tasks_.Go([this, key, entry, box, start] { worker(key, entry, box, start); });

    // Ends at the limit or at the worker's signal. A worker that ends after 1.2 s wakes it with
    // done set, and 1200 ms is logged. One that needs 7 s finds timedOut set at 5 s and logs its
    // own late end.
    Clock().SleepUntil(start.Add(kInitTimeout), *box->ctx);
    bool done = false;
    {
      std::lock_guard g(box->mu);
      // Read from the mailbox and not from how the sleep ended, so a worker that finishes right at
      // the limit still counts as done.
      done = box->done;
      if (!done) box->timedOut = true;
    }
    const lib::Duration elapsed = Clock().Now().Sub(start);
    // Done means that the worker has ended, whether or not the device opened.
    if (done) {
      info("Device initialization completed", "device", key, "type", entry.Type, "duration",
              lib::FormatDuration(elapsed), "durationMs",
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      printDeviceList();
    } else {
      // The worker goes on; the key stays marked until it ends.
      warn("Device initialization timeout", "device", key, "type", entry.Type, "timeout", "5s", "elapsed",
              lib::FormatDuration(elapsed));
    }
  }

  void worker(const std::string& key, const ConnectedDevice& entry, const std::shared_ptr<Mailbox>& box,
              lib::Time start) {
    debug("Async device initialization started", "device", key, "type", entry.Type);
    // Read without a lock, since the table does not change after construction.
    auto it = opts_.Inits.find(entry.Type);
    // Holds a device that opened too late to be registered, so that it can be closed after mu_ is
    // released.
    std::shared_ptr<Device> stale;
    if (it == opts_.Inits.end() || !it->second.Open) {
      warn("Unsupported device type", "type", entry.Type, "device", key);
      std::unique_lock g(mu_);
      // The mark must go on this path too, or the key would count as being opened from then on.
      initializing_.erase(key);
    } else {
      InitRequest req{.Key = key, .Entry = entry, .TakeSignotecIndex = [this, key] { return takeSignotecIndex(key); }};
      // Called without mu_: opening may take long, and the index callback locks mu_ itself.
      auto dev = it->second.Open(req);
      // Stays -1 unless the device is registered, which the steps after the lock test.
      int total = -1;
      {
        std::unique_lock g(mu_);
        if (dev.ok()) {
          // Registered only while the device is still listed with this type
          // and nothing else holds its key.
          auto c = connected_.find(key);
          if (c != connected_.end() && c->second.Type == entry.Type && !devices_.contains(key)) {
            devices_[key] = *dev;
            total = liveCountLocked(entry.Type);
          } else {
            stale = *dev;
          }
        }
        // Cleared in the same hold as the registration, so other threads do not see a registered
        // key as neither live nor being opened.
        initializing_.erase(key);
      }
      if (total >= 0 && it->second.Registered) it->second.Registered(key, total);
      if (total >= 0 && dynamic_cast<ReleasablePad*>(dev->get()) != nullptr) {
        // Weak, so that the pending release does not keep a removed pad alive.
        std::weak_ptr<Device> pad = *dev;
        tasks_.Go([this, key, pad] { releasePad(key, pad); });
      }
    }
    if (stale) {
      debug("Device no longer present, closing its late initialization", "device", key, "type", entry.Type);
      if (lib::Status st = stale->Close(); !st.ok()) {
        warn("Error closing device", "device", key, "error", st.message());
      }
    }
    bool late = false;
    {
      // Setting done and reading timedOut in one hold means that exactly one side reports the end.
      std::lock_guard g(box->mu);
      box->done = true;
      late = box->timedOut;
    }
    // Must follow done: a watchdog woken earlier would find it unset and report a timeout. The
    // mailbox lock is already free, as the watchdog takes it on waking.
    box->signal();
    if (late) {
      const lib::Duration elapsed = Clock().Now().Sub(start);
      info("Device initialization finished after timeout", "device", key, "type", entry.Type, "duration",
              lib::FormatDuration(elapsed));
      printDeviceList();
    }
  }

  // The release of a signature pad 10 s after its initialisation: closed
  // unless it is in use, and kept live, so that its class opens it again
  // for the next display command.
  void releasePad(const std::string& key, const std::weak_ptr<Device>& weak) {
    // False when the manager is going away, which ends the pause early and skips the release.
    if (!Clock().SleepFor(kPadRelease, *ctx_)) return;
    std::unique_lock g(mu_);
    auto held = weak.lock();
    auto it = devices_.find(key);
    // Comparing the objects, not just the key, keeps this timer from closing a newer pad that was
    // plugged in under the same key; that pad has its own timer.
    if (!held || it == devices_.end() || it->second != held) return;
    const bool signotec = held->Type() == kSignotec;
    // Not null, because the worker starts a release just for devices that pass this same cast.
    auto* pad = dynamic_cast<ReleasablePad*>(held.get());
    // The test and the close below run under mu_, so a removal cannot close the pad in between.
    if (pad->IsActive()) {
      debug(signotec ? "Signotec: Device is active, keeping in manager" : "Wacom: Device is active, keeping in manager",
               "device", key);
      return;
    }
    if (lib::Status st = held->Close(); !st.ok()) {
      debug(signotec ? "Signotec: Error closing device after welcome screen"
                        : "Wacom: Error closing device after welcome screen",
               "error", st.message());
    }
    debug(signotec ? "Signotec: Device closed but kept in manager for reuse"
                      : "Wacom: Device closed but kept in manager for reuse",
             "device", key);
  }

  // A new Signotec pad gets the lowest index that no other live pad or
  // pad being opened holds, so that a replugged pad is reached again.
  int takeSignotecIndex(const std::string& key) {
    // The worker's key is already marked in initializing_ at this point, so pads opening at the
    // same time see each other's recorded index and get different ones.
    std::unique_lock g(mu_);
    std::set<int> used;
    for (const auto& [k, index] : signotecIndex_) {
      // The pad's own earlier index does not block it, so it can get the same one again.
      if (k == key) continue;
      auto d = devices_.find(k);
      const bool live = d != devices_.end() && d->second->Type() == kSignotec;
      auto c = connected_.find(k);
      const bool opening = initializing_.contains(k) && c != connected_.end() && c->second.Type == kSignotec;
      // Entries of unplugged pads stay in the map but stop counting here. With A on 0 and B on 1,
      // unplugging A lets a new pad C take 0, while B keeps 1.
      if (live || opening) used.insert(index);
    }
    int index = 0;
    while (used.contains(index)) ++index;
    signotecIndex_[key] = index;
    signotecIndexCounter_ = std::max(signotecIndexCounter_, index + 1);
    return index;
  }

  // Caller holds mu_.
  std::vector<PeripheralInfo> peripheralsLocked() const {
    std::vector<PeripheralInfo> out;
    out.reserve(connected_.size());
    // Walks the recognised devices, not just the live ones, so the report is in key order and
    // includes devices that are not open.
    for (const auto& [key, entry] : connected_) {
      const TypeRow row = rowOf(entry.Type);
      PeripheralInfo p;
      p.DeviceType = row.kind;
      p.DeviceID = key;
      p.DeviceName = row.name;
      if (auto it = devices_.find(key); it != devices_.end()) {
        p.Status = "READY";
        // Runs with mu_ held. A field that is missing or not a string leaves its text empty.
        const auto info = it->second->GetInfo();
        if (auto f = info.find("firmwareVersion"); f != info.end() && f->second.is_string()) {
          p.FirmwareVersion = f->second.as_string();
        }
        if (auto a = info.find("additionalInfo"); a != info.end() && a->second.is_string()) {
          p.AdditionalInfo = a->second.as_string();
        }
      } else {
        // "CONNECTED" covers a device that waits, is being opened or has failed to open; the three
        // are not told apart.
        p.Status = isEnabledLocked(entry.Type) ? "CONNECTED" : "DISABLED";
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  void printDeviceList() const {
    std::shared_lock g(mu_);
    printDeviceListLocked();
  }

  void printDeviceListLocked() const {
    // Loaded once, so the pointer tested is the one used for the whole table even if the logger is
    // replaced meanwhile.
    logging::Logger* log = Log();
    if (log == nullptr) return;
    const std::string rule(77, '=');
    log->Info(rule);
    log->Info("USB Device Enumeration Results", "totalDevices", connected_.size());
    log->Info(rule);
    if (connected_.empty()) {
      log->Info("  No supported devices found");
    } else {
      log->Info("Type            | VID:PID   | Status         | Device Key");
      log->Info(std::string(77, '-'));
      for (const auto& [key, entry] : connected_) {
        const char* state =
            devices_.contains(key) ? "Active" : (isEnabledLocked(entry.Type) ? "Detected" : "Config disabled");
        // A key of 40 characters is shown whole; one of 41 becomes its first 37 and three dots,
        // again 40 wide.
        const std::string shown = key.size() > 40 ? key.substr(0, 37) + "..." : key;
        log->Info(padRight(entry.Type, 15) + " | " + entry.VID + ":" + entry.PID + " | " + padRight(state, 14) +
                  " | " + shown);
      }
    }
    log->Info(rule);
  }

  void notifyDeviceChange() {
    DeviceChangeCallback handler;
    {
      std::lock_guard g(handlerMu_);
      // Copied so that the handler runs without handlerMu_ and may itself set another one.
      handler = handler_;
    }
    if (!handler) return;
    std::vector<PeripheralInfo> list = GetConnectedPeripherals();
    // The list is taken now, but the handler runs in its own task, so a slow one does not hold up
    // the monitor's thread. It is called without a manager lock and may query the manager.
    tasks_.Go([handler = std::move(handler), list = std::move(list)]() mutable { handler(std::move(list)); });
  }

  ManagerOptions opts_;  // fixed after construction

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Device>> devices_;  // guarded by mu_: the live devices
  Snapshot connected_;                                       // guarded by mu_: every recognised device
  // Presence of the key is what counts; the stored value is not read.
  std::map<std::string, bool> initializing_;                 // guarded by mu_: initialisations whose worker runs
  ConfigProvider provider_;                                  // guarded by mu_
  int signotecIndexCounter_ = 0;                             // guarded by mu_: indexes handed out so far
  std::map<std::string, int> signotecIndex_;                 // guarded by mu_: the index of each pad key

  std::mutex runMu_;  // over the start and stop sequences
  std::unique_ptr<USBMonitor> monitor_;  // guarded by runMu_
  bool started_ = false;                 // guarded by runMu_
  bool stopped_ = false;                 // guarded by runMu_

  std::mutex handlerMu_;
  DeviceChangeCallback handler_;  // guarded by handlerMu_

  lib::ContextPtr ctx_;  // ended when the manager goes
  lib::CancelFunc cancel_;

  // Watchdogs, workers, the pads' releases and reports; joined when the
  // manager goes.
  lib::TaskGroup tasks_;
};

}  // namespace

// Null turns logging off.
void SetLogger(logging::Logger* logger) { g_logger.store(logger); }
logging::Logger* Log() { return g_logger.load(); }

void SetAutoTriggerProvider(AutoTriggerProvider provider) {
  std::lock_guard g(g_mu);
  g_auto_trigger = std::move(provider);
  if (logging::Logger* log = Log()) log->Debug("AutoTriggerProvider set");
}

bool AutoTriggerEnabled(const DeviceType& type) {
  AutoTriggerProvider provider;
  {
    std::lock_guard g(g_mu);
    // The provider is copied and then called outside g_mu, so a slow answer does not block
    // SetAutoTriggerProvider.
    provider = g_auto_trigger;
  }
  return provider && provider(type);
}

void SetClock(const lib::Clock* clock) { g_clock.store(clock); }

// Returns a reference, so a clock that was set must stay alive as long as device code may be
// sleeping on it.
const lib::Clock& Clock() {
  const lib::Clock* c = g_clock.load();
  return c != nullptr ? *c : lib::SystemClock();
}

void SetDriverClient(DriverClient* client) { g_client.store(client); }

// Compares and clears in one atomic step: if link B has already replaced A, forgetting A leaves B
// in place.
void ForgetDriverClient(DriverClient* client) { g_client.compare_exchange_strong(client, nullptr); }

lib::Status SendMRZData(const std::string& readerID, const std::vector<std::string>& lines) {
  // The pointer is loaded once, so the client tested is the one called even if it is cleared in
  // between.
  if (DriverClient* c = g_client.load()) return c->SendMRZData(readerID, lines);
  if (logging::Logger* log = Log()) log->Warn("SendMRZData: gRPC client is not connected");
  return lib::Error("gRPC client is not connected");
}

void SendStatusMessage(const std::string& text) {
  if (DriverClient* c = g_client.load()) return c->SendStatusMessage(text);
  // The text is dropped without an error, unlike MRZ data, whose caller learns that it was not
  // sent.
  if (logging::Logger* log = Log()) log->Debug("SendStatusMessage: gRPC client is not connected, skipping");
}

ManagerPtr NewManager() { return NewManager(ManagerOptions{}); }

// Construction opens no device; the first enumeration waits for Start.
ManagerPtr NewManager(ManagerOptions options) { return std::make_unique<DeviceManager>(std::move(options)); }

}  // namespace kestova::driver::devices

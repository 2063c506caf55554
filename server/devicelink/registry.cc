/*
 * Keeps the records of desktops, terminal-server sessions and drivers in the system database,
 * links drivers to the machine they belong to, and turns a caller's id into its context. A
 * registration builds a record, settles its group and saves it; a first one also notifies the
 * administrators and starts a pairing thread. registration_mu_ is held from the first read to the
 * last write, so no other registration or pairing slips in between. tasks_mu_ guards only the
 * thread list and is taken second when both are held. resolveDeviceContext takes neither lock.
 */
#include "server/devicelink/registry.h"

#include <map>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "lib/unicode_case.h"

namespace kestova::server {

using lib::EqualFoldUnicode;
using lib::ToUpperUnicode;

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 36 characters are 32 hex digits and four hyphens, which must stand at offsets 8, 13, 18 and
// 23. Digits of either case pass; version and variant bits are not looked at.
bool IsHyphenatedUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  return true;
}

// The UUID forms a group request may take: 8-4-4-4-12 hex digits, the same
// in braces or after "urn:uuid:", or 32 hex digits.
bool ParsesAsUUID(std::string_view s) {
  // The length picks the form: 36 plain, 38 with two braces, 45 with the nine characters of
  // "urn:uuid:", 32 without hyphens. Any other length, zero included, is refused, so the fixed
  // offsets below stay within the text.
  if (s.size() == 36) return IsHyphenatedUUID(s);
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && IsHyphenatedUUID(s.substr(1, 36));
  if (s.size() == 45) return lib::EqualFoldAscii(s.substr(0, 9), "urn:uuid:") && IsHyphenatedUUID(s.substr(9));
  if (s.size() == 32) {
    for (char c : s)
      if (!IsHex(c)) return false;
    return true;
  }
  return false;
}

}  // namespace

DeviceRegistry::DeviceRegistry(Options opts) : opts_(std::move(opts)) {}

// The pairing threads use `this`, so they have to be joined before the members are destroyed.
DeviceRegistry::~DeviceRegistry() { Stop(); }

const lib::Clock& DeviceRegistry::clock() const {
  // The registry does not own a clock given in the options; it must outlive the registry.
  return opts_.Clock != nullptr ? *opts_.Clock : lib::SystemClock();
}

void DeviceRegistry::NotifyConnected() {
  // Calling an empty std::function would throw, hence the test. The event carries no data of its
  // own.
  if (opts_.Notify) opts_.Notify("device_connected", json::Value());
}

lib::Status DeviceRegistry::registerDevice(std::string_view deviceID, std::string_view hostname,
                                           std::string_view deviceType, std::string_view appName,
                                           std::string_view appVersion, std::string_view remoteAddr,
                                           std::string_view requestedGroup) {
  if (deviceID.empty()) return lib::Error("hardwareID is empty");
  // Held to the end of the function. The pairing pass started further down therefore cannot read
  // the database until this registration has finished.
  std::lock_guard registration(registration_mu_);
  logging::Logger* log = opts_.Logger;
  tSystemDatabase& db = *opts_.DB;

  std::string type(deviceType);
  const bool hasSlash = deviceID.find('/') != std::string_view::npos;
  // A desktop id with a slash comes from a terminal-server session. The type is changed here,
  // before the record is filled, because the client host name and the cleanup below depend on it.
  if (IsDesktopType(type) && hasSlash) {
    type = std::string(kTypeTerminalServer);
    if (log != nullptr)
      log->Infof("registerDevice: Terminal server session detected, registering as TERMINAL_SERVER (hardwareID=%s)",
                 deviceID);
  }
  // "W1/PC7" gives the hardware id "W1", and "W1" without a slash gives itself. With nothing
  // before the slash, as in "/PC7", the whole id is used so that the hardware id is not empty.
  const std::string_view beforeSlash = deviceID.substr(0, deviceID.find('/'));
  const std::string hardwareID(beforeSlash.empty() ? deviceID : beforeSlash);

  // Read before the record is overwritten: it supplies the group to keep and later tells an update
  // from a first registration.
  auto existing = server::GetDevice(db, deviceID);

  tDeviceDatabaseClient dev;
  dev.DeviceID = std::string(deviceID);
  dev.HardwareID = hardwareID;
  // This is also the time resolveDeviceContext measures activity from when the device has no live
  // connection.
  dev.Timestamp = clock().Now();
  dev.Type = type;
  dev.Hostname = ToUpperUnicode(hostname);
  dev.AppName = std::string(appName);
  dev.AppVersion = std::string(appVersion);
  dev.RemoteAddr = std::string(remoteAddr);
  if (type == kTypeTerminalServer && hasSlash) {
    // For "W1/PC7" this is "PC7", everything after the first slash. Its case is kept, since the
    // pairing compares it with case folding.
    dev.ClientHostname = std::string(deviceID.substr(deviceID.find('/') + 1));
    if (log != nullptr)
      log->Debugf("registerDevice: extracted ClientHostname=%s from TerminalServer hardwareID", dev.ClientHostname);
  }

  // The group is chosen in order: the one requested, then the one already stored, then the
  // default. A bad or unknown request ends the registration before anything is written, instead of
  // falling back to the next choice.
  if (!requestedGroup.empty()) {
    if (!ParsesAsUUID(requestedGroup)) return lib::Errorf("invalid group UUID format: %s", requestedGroup);
    std::optional<std::string> groupName;
    {
      // The configuration is locked only for the search. The name is copied out so that the log
      // line below does not read it after the lock is gone.
      std::shared_lock guard(opts_.Config->lock);
      for (const tConfigGroup& g : opts_.Config->groups) {
        // Compared as exact text, without normalising case or form.
        if (g.uuid == requestedGroup) {
          groupName = g.name;
          break;
        }
      }
    }
    if (!groupName) return lib::Errorf("requested group %s not found", requestedGroup);
    dev.Group = std::string(requestedGroup);
    if (log != nullptr) log->Infof("registerDevice: assigning device %s to requested group %s", deviceID, *groupName);
  } else if (existing.ok() && !existing->Group.empty()) {
    dev.Group = existing->Group;
  } else {
    dev.Group = getDefaultGroupUUID(*opts_.Config);
  }

  // The desktop program ran on this server outside a session before: its
  // plain record would keep the drivers paired with a desktop that no longer
  // calls.
  if (type == kTypeTerminalServer && hasSlash && !beforeSlash.empty()) {
    // The old record is looked up under the bare hardware id: registering "W1/PC7" looks for "W1".
    // It is removed only if it is of a desktop type.
    auto old = server::GetDevice(db, hardwareID);
    if (old.ok() && IsDesktopType(old->Type)) {
      if (log != nullptr)
        log->Infof("registerDevice: found old DESKTOP device %s while registering TERMINAL_SERVER %s, cleaning up",
                   hardwareID, deviceID);
      auto all = GetAllDevices(db, log);
      if (all.ok()) {
        for (tDeviceDatabaseClient& d : *all) {
          // Only drivers linked to the old desktop are touched; the rest keep their parent.
          if (d.Type != kTypeDriver || d.ParentDeviceID != hardwareID) continue;
          // An empty parent makes the driver a candidate again, as the pairing passes over drivers
          // that have one. The group stays until a new parent brings its own.
          d.ParentDeviceID.clear();
          if (auto st = SetDevice(db, d); !st.ok()) {
            if (log != nullptr)
              log->Warnf("registerDevice: failed to unpair driver %s from old device %s: %v", d.DeviceID, hardwareID,
                         st.error());
            continue;
          }
          if (log != nullptr)
            log->Infof("registerDevice: unpaired driver %s from old DESKTOP device %s", d.DeviceID, hardwareID);
        }
      }
      // Deleted after the drivers were unlinked, so that those stored successfully do not point at
      // a record that is gone. A failure here is logged and does not stop the session from
      // registering.
      if (auto st = DeleteDevice(db, hardwareID); !st.ok()) {
        if (log != nullptr)
          log->Warnf("registerDevice: failed to delete old DESKTOP device %s: %v", hardwareID, st.error());
      } else if (log != nullptr) {
        log->Infof("registerDevice: deleted old DESKTOP device %s (replaced by TERMINAL_SERVER %s)", hardwareID,
                   deviceID);
      }
    }
  }

  if (auto st = SetDevice(db, dev); !st.ok()) return lib::Errorf("error saving device to database: %w", st.error());

  // Only a first registration notifies and pairs. Repeated ones just refresh the record, which
  // spares a thread and a scan of all devices each time.
  if (existing.ok()) {
    if (log != nullptr) log->Debugf("Events: updated device %s", deviceID);
  } else {
    if (log != nullptr) log->Infof("Events: registered new device %s", deviceID);
    NotifyConnected();
    StartBackgroundPairing("registerDevice");
  }
  return {};
}

lib::Status DeviceRegistry::registerDriver(std::string_view hardwareID, std::string_view hostname,
                                           std::string_view appName, std::string_view appVersion,
                                           std::string_view remoteAddr) {
  if (hardwareID.empty()) return lib::Error("hardwareID is empty");
  std::lock_guard registration(registration_mu_);
  logging::Logger* log = opts_.Logger;
  tSystemDatabase& db = *opts_.DB;

  const std::string host = ToUpperUnicode(hostname);
  // The suffix keeps the driver's record apart from a desktop on the same machine: hardware id
  // "W1" is stored as "W1:DRIVER" beside "W1".
  const std::string key = std::string(hardwareID) + std::string(kDriverSuffix);
  auto existing = server::GetDevice(db, key);

  auto all = GetAllDevices(db, log);
  // Without the device list no parent can be sought, so the driver is refused and its stored
  // record stays as it was.
  if (!all.ok()) return lib::Errorf("error loading devices from database: %w", all.error());
  const tDeviceDatabaseClient* parent = nullptr;
  for (const tDeviceDatabaseClient& d : *all) {
    // The match is by host name, whereas the pairing pass looks for the same hardware id first.
    // The effective host name is used so that the record type itself decides which of its names
    // counts.
    if (d.Type != kTypeDriver && EqualFoldUnicode(d.EffectiveHostname(), host)) {
      parent = &d;
      break;
    }
  }
  if (parent == nullptr && log != nullptr)
    log->Warnf("registerDriver: no parent desktop device found for hostname %s, driver %s will be registered without parent",
               host, key);

  tDeviceDatabaseClient dev;
  dev.DeviceID = key;
  dev.HardwareID = std::string(hardwareID);
  dev.Timestamp = clock().Now();
  dev.Type = std::string(kTypeDriver);
  dev.Hostname = host;
  dev.AppName = std::string(appName);
  dev.AppVersion = std::string(appVersion);
  dev.RemoteAddr = std::string(remoteAddr);
  // A parent's group overrides the driver's stored one, so that both are in the same group. Only
  // without a parent does the driver keep its earlier group or take the default.
  if (parent != nullptr) {
    dev.ParentDeviceID = parent->DeviceID;
    dev.Group = parent->Group;
    if (log != nullptr)
      log->Infof("registerDriver: linking driver %s to parent %s (type=%s, group=%s)", key, parent->DeviceID,
                 parent->Type, parent->Group);
  } else if (existing.ok() && !existing->Group.empty()) {
    dev.Group = existing->Group;
  } else {
    dev.Group = getDefaultGroupUUID(*opts_.Config);
  }

  if (auto st = SetDevice(db, dev); !st.ok()) return lib::Errorf("error saving driver to database: %w", st.error());

  if (existing.ok()) {
    if (log != nullptr) log->Debugf("registerDriver: updated driver %s", key);
  } else {
    if (log != nullptr)
      log->Infof("registerDriver: registered new driver %s (parentDevice=%s, hostname=%s)", key, dev.ParentDeviceID,
                 host);
    NotifyConnected();
    StartBackgroundPairing("registerDriver");
  }
  return {};
}

lib::Result<int> DeviceRegistry::pairDriversWithDesktops() {
  // The mutex is not recursive: a caller that already holds it has to use the Locked variant.
  std::lock_guard registration(registration_mu_);
  return pairDriversWithDesktopsLocked();
}

lib::Result<int> DeviceRegistry::pairDriversWithDesktopsLocked() {
  logging::Logger* log = opts_.Logger;
  tSystemDatabase& db = *opts_.DB;
  auto all = GetAllDevices(db, log);
  if (!all.ok()) return all.error();

  // These hold pointers into `all`, which is not resized afterwards. Edits made through `drivers`
  // change the loaded copies and reach the database only through SetDevice.
  std::vector<tDeviceDatabaseClient*> drivers;
  std::map<std::string, const tDeviceDatabaseClient*> desktops;  // by hardware id; the greater key wins
  std::vector<const tDeviceDatabaseClient*> sessions;
  for (tDeviceDatabaseClient& d : *all) {
    if (d.Type == kTypeDriver) drivers.push_back(&d);
    else if (IsDesktopType(d.Type)) desktops[d.HardwareID] = &d;
    else if (d.Type == kTypeTerminalServer) sessions.push_back(&d);
  }

  int paired = 0;
  for (tDeviceDatabaseClient* driver : drivers) {
    // Existing links are left alone, so running the pass again does no harm to pairs already made.
    if (!driver->ParentDeviceID.empty()) continue;
    const tDeviceDatabaseClient* parent = nullptr;
    bool viaSession = false;
    // The same hardware id is the stronger sign and is tried first. Otherwise a driver on host
    // "PC7" can find the session "W1/PC7", whose client host name is "PC7" although its hardware
    // id is "W1".
    if (auto it = desktops.find(driver->HardwareID); it != desktops.end()) {
      parent = it->second;
    } else {
      for (const tDeviceDatabaseClient* s : sessions) {
        // Sessions without a client host name are passed over, or a driver with an empty host name
        // would match them.
        if (!s->ClientHostname.empty() && EqualFoldUnicode(s->ClientHostname, driver->Hostname)) {
          parent = s;
          viaSession = true;
          break;
        }
      }
    }
    if (parent == nullptr) {
      if (log != nullptr)
        log->Debugf("pairDriversWithDesktops: no matching Desktop or TerminalServer found for driver %s (hardwareID=%s, hostname=%s)",
                    driver->DeviceID, driver->HardwareID, driver->Hostname);
      continue;
    }
    driver->ParentDeviceID = parent->DeviceID;
    driver->Group = parent->Group;
    // Pairing also renews the time from which the driver's activity is measured while it has no
    // live connection.
    driver->Timestamp = clock().Now();
    if (auto st = SetDevice(db, *driver); !st.ok()) {
      if (log != nullptr) log->Warnf("pairDriversWithDesktops: failed to update driver %s: %v", driver->DeviceID, st.error());
      // One failed save does not end the pass. The driver is not counted and its stored record is
      // unchanged, so a later pass can try it again.
      continue;
    }
    ++paired;
    if (log == nullptr) continue;
    if (viaSession)
      log->Infof("pairDriversWithDesktops: paired driver %s with TerminalServer %s (hardwareID=%s, clientHostname=%s, group=%s)",
                 driver->DeviceID, parent->DeviceID, driver->HardwareID, parent->ClientHostname, parent->Group);
    else
      log->Infof("pairDriversWithDesktops: paired driver %s with Desktop %s (hardwareID=%s, group=%s)", driver->DeviceID,
                 parent->DeviceID, driver->HardwareID, parent->Group);
  }
  if (paired > 0 && log != nullptr) log->Infof("pairDriversWithDesktops: paired %d driver(s) with parent devices", paired);
  return paired;
}

lib::Status DeviceRegistry::UpdateDevice(std::string_view deviceID,
                                         const std::function<lib::Status(tDeviceDatabaseClient&)>& change) {
  // `change` runs with this lock held and must not call registerDevice, registerDriver,
  // UpdateDevice or the pairing, which would lock the same mutex again.
  std::lock_guard registration(registration_mu_);
  auto dev = server::GetDevice(*opts_.DB, deviceID);
  if (!dev.ok()) return dev.error();
  if (auto st = change(*dev); !st.ok()) return st;
  return SetDevice(*opts_.DB, *dev);
}

void DeviceRegistry::StartBackgroundPairing(const std::string& who) {
  // Held until the new task is in the list, so that a waiting Stop either finds it there or has
  // already set the flag tested below.
  std::lock_guard guard(tasks_mu_);
  // Reap the passes that have ended.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Only ended passes are joined. The caller holds the registration lock, and an unfinished pass
    // may be waiting for that very lock, so joining it would block both for good.
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (stopping_.load()) return;
  // Allocated on its own so that its address stays the same when ownership moves into the list;
  // the thread writes `done` through that address.
  auto task = std::make_unique<PairingTask>();
  PairingTask* raw = task.get();
  try {
    raw->thread = std::thread([this, raw, who] {
      RunPairingPass(who);
      raw->done.store(true);
    });
  } catch (const std::system_error& e) {
    // No thread to be had: the next start or first registration pairs instead.
    if (opts_.Logger != nullptr) opts_.Logger->Warnf("%s: background pairing failed: %v", who, e.what());
    return;
  }
  tasks_.push_back(std::move(task));
}

void DeviceRegistry::RunPairingPass(const std::string& who) {
  // The zero is a placeholder that lets the result outlive the lock scope, so logging happens
  // after the lock is released.
  lib::Result<int> paired = 0;
  {
    // Waits for the registration that started this pass to finish.
    std::lock_guard registration(registration_mu_);
    // Tested once the lock is held, because Stop may have been called during the wait.
    if (stopping_.load()) return;
    paired = pairDriversWithDesktopsLocked();
  }
  logging::Logger* log = opts_.Logger;
  if (log == nullptr) return;
  if (!paired.ok()) {
    log->Warnf("%s: background pairing failed: %v", who, paired.error());
  } else if (*paired > 0) {
    log->Debugf("%s: background pairing completed (%d paired)", who, *paired);
  }
}

void DeviceRegistry::WaitForBackgroundPairing() {
  // Joined outside tasks_mu_: a pass waits for the registration lock, whose
  // holder may be about to start another pass.
  for (;;) {
    // The tasks are moved out under the lock and joined without it. The loop repeats because a
    // registration may have started another pass meanwhile; it ends once the list is found empty.
    std::list<std::unique_ptr<PairingTask>> running;
    {
      std::lock_guard guard(tasks_mu_);
      running.swap(tasks_);
    }
    if (running.empty()) return;
    for (auto& task : running) task->thread.join();
  }
}

void DeviceRegistry::Stop() {
  // Set before waiting. In the other order a pass could be started after the list was found empty,
  // and nobody would join it.
  stopping_.store(true);
  WaitForBackgroundPairing();
}

lib::Result<tDeviceDatabaseClient> DeviceRegistry::GetDevice(std::string_view deviceID) const {
  return server::GetDevice(*opts_.DB, deviceID);
}

CallResult<deviceContext> DeviceRegistry::resolveDeviceContext(std::string_view compositeID, std::string_view action,
                                                               bool checkActivity) const {
  logging::Logger* log = opts_.Logger;
  auto dev = server::GetDevice(*opts_.DB, compositeID);
  // Any failed read ends here, not only a missing record. The caller gets the fixed text while the
  // cause goes to the log.
  if (!dev.ok()) {
    if (log != nullptr) {
      log->Debug("resolveDeviceContext: device not in database", "action", action, "deviceId", compositeID, "error",
                 dev.error().message());
      log->Warnf("GRPC-%s: device %s not found: %v", action, compositeID, dev.error());
    }
    return CallStatus::Error(StatusCode::kUnauthenticated, "Device is not authorized");
  }

  lib::Time reference = dev->Timestamp;
  if (checkActivity) {
    std::optional<lib::Time> live;
    // Asked under the stored id of the record. A live connection's time replaces the database time
    // even when it is the older of the two.
    if (opts_.ConnectionActivity) live = opts_.ConnectionActivity(dev->DeviceID);
    const lib::Time now = clock().Now();
    if (live) {
      reference = *live;
      if (log != nullptr)
        log->Debug("resolveDeviceContext: using stream LastActivity", "action", action, "deviceId", compositeID,
                   "lastActivity", reference, "age", now.Sub(reference));
    } else if (log != nullptr) {
      log->Debug("resolveDeviceContext: no active stream, using database timestamp", "action", action, "deviceId",
                 compositeID, "dbTimestamp", reference, "age", now.Sub(reference));
    }
    const lib::Duration age = now.Sub(reference);
    // An age exactly equal to the limit still passes. The check is skipped when `checkActivity` is
    // false, and the context then reports the stored timestamp.
    if (age > opts_.Config->GetDeviceHeartbeatMaxAge()) {
      if (log != nullptr) {
        log->Debug("resolveDeviceContext: heartbeat invalid", "action", action, "deviceId", compositeID, "age", age,
                   "hasActiveStream", live.has_value());
        log->Warnf("GRPC-%s: device %s has invalid heartbeat (age=%v, hasStream=%v)", action, compositeID, age,
                   live.has_value());
      }
      return CallStatus::Error(StatusCode::kUnauthenticated, "Device is not active");
    }
  }

  std::optional<tConfigGroup> group;
  if (!dev->Group.empty()) {
    std::shared_lock guard(opts_.Config->lock);
    for (const tConfigGroup& g : opts_.Config->groups) {
      if (g.uuid == dev->Group) {
        // The whole group is copied under the lock, so the context stays valid when the
        // configuration changes later.
        group = g;
        break;
      }
    }
  }
  // Reached both for a record without a group and for one whose group is no longer configured.
  if (!group) {
    if (log != nullptr) {
      log->Debug("resolveDeviceContext: group not found in config", "action", action, "groupUuid", dev->Group,
                 "deviceId", compositeID);
      log->Warnf("GRPC-%s: group %s for device %s not found in config", action, dev->Group, compositeID);
    }
    return CallStatus::Error(StatusCode::kNotFound, "Device group not found");
  }

  deviceContext dc;
  dc.DeviceID = std::string(compositeID);
  dc.HardwareID = dev->HardwareID;
  dc.GroupUUID = dev->Group;
  dc.Group = std::move(*group);
  dc.DeviceHostname = dev->EffectiveHostname();
  dc.DeviceType = dev->Type;
  // The time the check was based on: the connection's last activity if one was found, else the
  // record's timestamp.
  dc.LastHeartbeat = reference;
  return dc;
}

}  // namespace kestova::server

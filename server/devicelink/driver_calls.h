// The driver's side of the device link beyond its gRPC handlers: the
// driver configuration text, the parent desktop of a driver, the
// transaction that a queued MRZ read becomes, and the QR notice for the
// customer displays.
//
//   auto cfg = server::BuildDriverConfig(group);                 // JSONDriverConfig
//   lib::Status st = server::createMRZTransaction(deps, read.Meta, read.MRZRequest);
//   server::sendQRToDriver(deps, notice);                        // never waits
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client-config/client_config.h"
#include "lib/error.h"
#include "lib/time.h"
#include "proto/Kestova-Server.pb.h"
#include "server/core/platform/config/group.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/driver_queue.h"
#include "server/devicelink/identity.h"
#include "server/transactions/store.h"

namespace kestova::server {

struct DeviceLinkDeps;

// The driver's settings from its group: readers enabled only when the group
// enables "MRZ", the scanner only with "FULLPAGE_SCANNER"; every other value
// as stored.
clientconfig::JSONDriverConfig BuildDriverConfig(const tConfigGroup& group);

struct ParentDesktop {
  std::string DriverKey;        // hardware id + ":DRIVER"
  tDeviceDatabaseClient Parent;
  deviceContext Context;        // resolved without the activity check
};
// Errors: "failed to load driver device from database: %w", "driver device
// %s has no parent desktop assigned", "failed to load parent desktop device
// %s: %w", and the resolution's text ("Device is not authorized", ...).
lib::Result<ParentDesktop> resolveParentDesktopForDriver(const DeviceLinkDeps& deps, std::string_view hardwareID,
                                                         std::string_view action);

// Puts a queued read into the parent desktop's transaction that waits for
// MRZ, or creates a new MRZ transaction for it (failed with
// "NO_DEFAULT_DATASET" when the group has no default MRZ dataset), and
// starts its processing.
lib::Status createMRZTransaction(const DeviceLinkDeps& deps, const grpcMetadata& md, const ::MRZDataRequest& req);

// A full-page scan without a transaction id: it goes into the parent
// desktop's full-page transaction that waits for a scan, or, after the
// desktop's active transactions are cancelled, into a new transaction of
// the desktop (announced by "TRANSACTION-START" from a task of its own).
// Gives the transaction, now "PROCESSING"; errors as resolveParentDesktopForDriver.
lib::Result<TransactionPtr> createFullpageScannerTransaction(const DeviceLinkDeps& deps, const grpcMetadata& md,
                                                             const ::FullpageScannerDataRequest& req);

// The queue of MRZ reads as the device link drives it: a read becomes a
// transaction through createMRZTransaction, the time-out's notice goes out
// through the streams and its copy is saved by the processor. `deps` is
// asked at each use, so parts made after the queue are found; the store,
// logger and clock are taken from it once, now.
DriverQueueDeps DriverQueueDepsOf(std::function<DeviceLinkDeps()> deps);

// What the customer displays of a workstation are to show.
struct QRNotice {
  std::string TransactionID;  // for the logs
  std::string DeviceID;       // the target's identity, as sendDriverEvent matches it
  std::string Hostname;
  std::string DeviceType;
  bool Signotec = false;
  bool EInk = false;
  bool Wacom = false;
  std::string DataSource;
  std::string QRContent;
  lib::Time ValidTo;
  tConfigPeripherals Peripherals;
};
void sendQRToDriver(const DeviceLinkDeps& deps, const QRNotice& notice);

// "MojeID", "Smart-ID", "eDoklady", "mObywatel", else the source itself.
std::string ServiceLabel(std::string_view dataSource);

}  // namespace kestova::server

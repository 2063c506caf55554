// The parts of the driver that later work fills in, each behind a small
// interface with a stand-in that says plainly what it cannot do yet:
//   ServerLink           the gRPC link to the server (grpcInit, grpcDisconnect,
//                        grpcUpdateConnectedDevices); driver/grpc.h builds it;
//   AcuantManager        the full-page scanner's scans and session
//                        (driver/acuant_manager.h builds it);
//   CrashReportUploader  checkAndUploadCrashReports: the workstation's crash
//                        reports posted to the server once per run;
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/devices/manager.h"
#include "lib/error.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::driver {

// What a set-up of the link needs, read anew for every set-up.
struct LinkSettings {
  std::string ServerURL;
  bool ValidateCert = false;
  std::string DeviceID;  // "" when neither id.txt nor the machine gives one
};

// The fields of SendFullpageScannerData that the driver fills.
struct FullpageScannerData {
  std::string TransactionID;
  std::string Provider;
  std::string DocumentDataJSON;
  std::string Error;
};

class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // grpcInit: connects, fetches the driver configuration and opens Events.
  virtual lib::Status Init(const LinkSettings& settings) = 0;
  // grpcDisconnect.
  virtual void Disconnect() = 0;
  // grpcUpdateConnectedDevices.
  virtual void UpdateConnectedDevices(const std::vector<devices::PeripheralInfo>& peripherals) = 0;
  // The device id the last set-up resolved (id.txt, the machine id, else
  // the upper-cased host name); "" before any set-up.
  virtual std::string DeviceID() const { return {}; }
  // SendFullpageScannerData with this deadline; none when the link holds no
  // DesktopDriver client.
  virtual std::optional<lib::Status> SendFullpageScannerData(const FullpageScannerData&, lib::Duration) {
    return std::nullopt;
  }
};

class AcuantManager {
 public:
  virtual ~AcuantManager() = default;
  struct Config {
    bool Enabled = false;
    std::string Host;
    int HTTPPort = 0;
    int WSPort = 0;
    bool AutoTrigger = false;
  };
  virtual void ApplyConfig(const Config& config) = 0;
  virtual void Stop() = 0;
  // The server's "START-FULLPAGE-SCANNER": one scan for the transaction,
  // run to its end on the caller's task (handleStartFullpageScanner).
  struct ScanRequest {
    std::string TransactionID;
    std::string Provider;
    std::string Host;
    int HTTPPort = 0;
    int WSPort = 0;
    bool AutoTrigger = false;
  };
  virtual void StartFullpageScan(const ScanRequest& request) = 0;
  // The server's "TRANSACTION-CANCEL": true when a running scan of the
  // transaction was cancelled.
  virtual bool CancelFullpageScanner(const std::string& transactionID) = 0;
};

class CrashReportUploader {
 public:
  virtual ~CrashReportUploader() = default;
  // checkAndUploadCrashReports: once per run, after the first link set-up.
  virtual void CheckAndUpload(const LinkSettings& settings) = 0;
};

// The upload of crashupload; its task is waited for at destruction.
std::unique_ptr<CrashReportUploader> NewCrashReportUploader(logging::Logger* logger);

}  // namespace kestova::driver

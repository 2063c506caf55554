// The driver's full-page scans: one-shot scans for the server's
// "START-FULLPAGE-SCANNER" (each on its own task, cancelled by
// "TRANSACTION-CANCEL") and the permanent auto-trigger session that sends
// every scanned document without a transaction id.
//
//   auto m = driver::NewAcuantManager(d);        // d.log, d.link
//   m->ApplyConfig({.Enabled = true, .Host = "localhost", .HTTPPort = 10300, .WSPort = 10301, .AutoTrigger = true});
//   m->StartFullpageScan(req);                   // runs the scan to its end
//   m->CancelFullpageScanner("tx-1");            // from the event stream
//   m->Stop();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/acuant.h"
#include "driver/seams.h"
#include "lib/context.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::driver {

struct Driver;

inline constexpr std::string_view kAcuantProvider = "ACUANT_ASSUREID";

// The time-outs, delays and clock of the scans and the session.
struct AcuantManagerSettings {
  lib::Duration ScanTimeout = std::chrono::seconds(120);       // the whole one-shot scan
  lib::Duration PlatformReadyTimeout = std::chrono::seconds(10);
  lib::Duration DocumentTimeout = std::chrono::seconds(60);    // each document wait of a one-shot scan
  lib::Duration SendDataTimeout = std::chrono::seconds(30);
  lib::Duration SendErrorTimeout = std::chrono::seconds(10);
  lib::Duration DeleteTimeout = std::chrono::seconds(10);      // a session's DELETE outside the scan
  lib::Duration RetryDelay = std::chrono::seconds(1);          // of the session loop, doubled per failure
  lib::Duration MaxRetryDelay = std::chrono::seconds(30);
  lib::Duration StopWait = std::chrono::seconds(5);
  lib::Duration SessionClosePause = std::chrono::milliseconds(100);
  const lib::Clock* Clock = &lib::SystemClock();               // the session loop's pauses
  AcuantClientOptions Client;                                  // each client's (its Clock is set to Clock)
};

// What the manager reaches outside itself.
struct AcuantManagerHooks {
  logging::Logger* Log = nullptr;
  // SendFullpageScannerData with a deadline; none without a client.
  std::function<std::optional<lib::Status>(const FullpageScannerData&, lib::Duration)> SendData;
  // SendStatusMessage of the link.
  std::function<void(const std::string&)> SendStatus;
};

// The operator's text for a scan's error text.
std::string getFullpageScannerUserErrorMessage(const std::string& errorText);

class AcuantScanManager final : public AcuantManager {
 public:
  AcuantScanManager(AcuantManagerHooks hooks, AcuantManagerSettings settings = {});
  ~AcuantScanManager() override;

  void ApplyConfig(const Config& config) override;
  void Stop() override;
  void StartFullpageScan(const ScanRequest& request) override { handleStartFullpageScanner(request); }
  bool CancelFullpageScanner(const std::string& transactionID) override;

  void handleStartFullpageScanner(const ScanRequest& request);
  bool IsAutoTriggerActive();
  // The session the loop holds now ("" when none).
  std::string sessionGUID() const;

  void sendFullpageScannerError(const std::string& transactionID, const std::string& provider, const std::string& text);
  void sendFullpageScannerDataRaw(const std::string& transactionID, const std::string& provider, std::string data);
  void sendFullpageScannerDataAutoTrigger(const std::string& provider, std::string data);

 private:
  struct LoopState;  // the client and signals of one started loop
  void startPermanentSessionLocked();
  void stopLocked(std::unique_lock<std::mutex>& lock);
  void permanentSessionLoop(std::shared_ptr<LoopState> st);
  lib::Status runSession(const std::shared_ptr<LoopState>& st);
  lib::Status eventLoop(const std::shared_ptr<LoopState>& st, const lib::ContextPtr& ctx, const std::string& guid);
  // One scan after the checks; `completed` marks a scan that got its document.
  void runScan(const ScanRequest& req, AcuantClient& client, const lib::ContextPtr& ctx);
  void status(const std::string& text);

  AcuantManagerHooks hooks_;
  AcuantManagerSettings settings_;

  std::mutex mu_;
  std::shared_ptr<LoopState> loop_;          // guarded by mu_: client, stopChan and eventLoopDone
  std::vector<std::shared_ptr<LoopState>> oldLoops_;  // guarded by mu_: stopped, not yet joined
  std::optional<AcuantSession> session_;     // guarded by mu_
  Config config_;                            // guarded by mu_
  bool running_ = false;                     // guarded by mu_

  // activeFullpageScan, behind its own lock.
  struct ActiveScan {
    std::string transactionID;
    lib::CancelFunc cancel;                  // none when no scan runs
    std::shared_ptr<AcuantClient> client;
    lib::ContextPtr done;                    // ends when the scan's clean-up is over
  };
  std::mutex scanMu_;
  ActiveScan active_;                        // guarded by scanMu_
};

// The manager of the driver process: the link's calls as hooks.
std::unique_ptr<AcuantManager> NewAcuantManager(Driver& d, AcuantManagerSettings settings = {});

}  // namespace kestova::driver

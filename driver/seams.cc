#include "driver/seams.h"

#include <mutex>

#include "crashupload/crashupload.h"
#include "logging/logger.h"

namespace kestova::driver {

namespace {

// The shared upload, with the settings of the link set-up that triggered it.
class ServerCrashReportUploader final : public CrashReportUploader {
 public:
  explicit ServerCrashReportUploader(logging::Logger* logger)
      : uploader_({.Log = logger, .GetSettings = [this] {
                     std::lock_guard g(mu_);
                     return crashupload::Settings{settings_.ServerURL, settings_.ValidateCert, settings_.DeviceID};
                   }}) {}
  void CheckAndUpload(const LinkSettings& settings) override {
    {
      std::lock_guard g(mu_);
      settings_ = settings;
    }
    uploader_.MarkFirstConnectDone();
    uploader_.checkAndUploadCrashReports();
  }

 private:
  std::mutex mu_;
  LinkSettings settings_;  // guarded by mu_
  crashupload::Uploader uploader_;  // last: its task reads settings_
};

}  // namespace

std::unique_ptr<CrashReportUploader> NewCrashReportUploader(logging::Logger* logger) {
  return std::make_unique<ServerCrashReportUploader>(logger);
}

}  // namespace kestova::driver

#include "driver/seams.h"

#include "logging/logger.h"

namespace kestova::driver {

namespace {

class IdleAcuantManager final : public AcuantManager {
 public:
  explicit IdleAcuantManager(logging::Logger* logger) {
    if (logger != nullptr) logger->Debug("AcuantManager: initialized");
  }
  void ApplyConfig(const Config&) override {}
  void Stop() override {}
  void StartFullpageScan(const ScanRequest&) override {}
  bool CancelFullpageScanner(const std::string&) override { return false; }
};

class NoCrashReportUploader final : public CrashReportUploader {
 public:
  void CheckAndUpload(const LinkSettings&) override {}
};

}  // namespace

std::unique_ptr<AcuantManager> NewAcuantManager(logging::Logger* logger) {
  return std::make_unique<IdleAcuantManager>(logger);
}
std::unique_ptr<CrashReportUploader> NewCrashReportUploader() { return std::make_unique<NoCrashReportUploader>(); }

}  // namespace kestova::driver

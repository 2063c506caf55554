#include "driver/seams.h"

#include "logging/logger.h"

namespace kestova::driver {

namespace {

class UnavailableServerLink final : public ServerLink {
 public:
  lib::Status Init(const LinkSettings&) override { return lib::Error("server link is not available in this build"); }
  void Disconnect() override {}
  void UpdateConnectedDevices(const std::vector<devices::PeripheralInfo>&) override {}
};

class IdleAcuantManager final : public AcuantManager {
 public:
  explicit IdleAcuantManager(logging::Logger* logger) {
    if (logger != nullptr) logger->Debug("AcuantManager: initialized");
  }
  void ApplyConfig(const Config&) override {}
  void Stop() override {}
};

class NoCrashReportUploader final : public CrashReportUploader {
 public:
  void CheckAndUpload(const LinkSettings&) override {}
};

}  // namespace

std::unique_ptr<ServerLink> NewUnavailableServerLink() { return std::make_unique<UnavailableServerLink>(); }
std::unique_ptr<AcuantManager> NewAcuantManager(logging::Logger* logger) {
  return std::make_unique<IdleAcuantManager>(logger);
}
std::unique_ptr<CrashReportUploader> NewCrashReportUploader() { return std::make_unique<NoCrashReportUploader>(); }

bool deviceConfigProvider(const devices::DeviceType&) { return false; }
bool deviceAutoTriggerProvider(const devices::DeviceType&) { return false; }

}  // namespace kestova::driver

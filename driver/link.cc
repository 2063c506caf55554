#include "driver/link.h"

#include "driver/config.h"
#include "logging/logger.h"

namespace kestova::driver {

namespace {

LinkSettings CurrentSettings(const Driver& d) {
  const clientconfig::tConfig cfg = d.config.Get();
  return LinkSettings{cfg.ServerURL, cfg.ValidateCert, loadMachineGUID(d)};
}

}  // namespace

lib::Status grpcInit(Driver& d) {
  lib::Status st = d.link->Init(CurrentSettings(d));
  if (st.ok()) d.linkUp = true;
  return st;
}

void grpcDisconnect(Driver& d) {
  d.link->Disconnect();
  d.linkUp = false;
}

void linkEstablished(Driver& d) {
  ServerLink* link = d.link.get();
  d.manager->SetDeviceChangeHandler(
      [link](std::vector<devices::PeripheralInfo> list) { link->UpdateConnectedDevices(list); });
  d.log->Debug("Device change callback registered");
  link->UpdateConnectedDevices(d.manager->GetConnectedPeripherals());
  std::call_once(d.firstConnectDone, [&d, link] {
    d.log->Info("gRPC: Checking for crash reports to upload");
    // The reports go under the id the server knows this driver by, which
    // the link may have taken from the host name: the intake refuses none.
    LinkSettings settings = CurrentSettings(d);
    if (std::string id = link->DeviceID(); !id.empty()) settings.DeviceID = std::move(id);
    d.crashUpload->CheckAndUpload(settings);
  });
}

}  // namespace kestova::driver

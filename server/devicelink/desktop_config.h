// What the desktop program fetches of its group: the configuration text of
// GetConfig (`JSONConfig`, with the loopback API's certificates opened on
// the server) and the list of data sources of GetDataSources.
//
// The service's handlers call these in one line each, with the metadata of
// the call and the caller that the authorisation step resolved:
//
//   server::DesktopCallDeps deps{&db, &registry, &certificateStore, logger};
//   server::CallStatus st = server::DesktopGetConfig(deps, md, caller, reply);
//   return ToGrpcStatus(st);
//
// Both only read: they work on the group copy inside the device context and
// change no record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client-config/client_config.h"
#include "lib/error.h"
#include "server/core/platform/config/group.h"
#include "server/devicelink/identity.h"

class DesktopConfigResponse;
class DataSourcesResponse;

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class CertificateStore;
class DeviceRegistry;
class tSystemDatabase;

struct DesktopCallDeps {
  // Where GetConfig looks for the caller's device record; without it every
  // caller counts as unregistered.
  const tSystemDatabase* DB = nullptr;
  // Resolves the caller anew when the call's own composite id (built from
  // "x-device-type") is not the one the authorisation step resolved (built
  // from "x-class"); the workstation programs' metadata never needs it.
  const DeviceRegistry* Devices = nullptr;
  // The loopback API's certificates; nullptr: none is found.
  const CertificateStore* Certificates = nullptr;
  logging::Logger* Logger = nullptr;  // nullptr logs nothing
};

// The caller's context for a handler that builds its own composite id: the
// one the authorisation step attached when the ids agree, else a fresh
// resolution under the handler's action name (with or without the activity
// check), kept in `fresh`. Fails with the resolution's status.
CallResult<const deviceContext*> HandlerContext(const DesktopCallDeps& deps, const deviceContext& caller,
                                                const std::string& compositeID, std::string_view action,
                                                bool checkActivity, std::optional<deviceContext>& fresh);

// The configuration of the desktop program from its group. The loopback
// API's secrets (password, certificates with keys, client CA) are filled in,
// and certificates looked up, only while the group's API server is enabled;
// a disabled one keeps every key, with "authPassword" and "clientCertCaPem"
// empty and "certificates" null. Certificates that are missing or do not
// open are left out with a warning.
clientconfig::JSONConfig BuildJSONConfig(const tConfigGroup& group, const CertificateStore* certificates,
                                         logging::Logger* logger);

// GetConfig of the Desktop service. INVALID_ARGUMENT "DeviceID not found in
// metadata" / "DeviceType not found in metadata"; `Unregistered` and no
// error when the device has no readable record under its "x-device-id";
// context failures wrapped as "resolving device context for %s in
// GetConfig: %w" with their own code; INTERNAL "Error creating JSON".
CallStatus DesktopGetConfig(const DesktopCallDeps& deps, const grpcMetadata& md, const deviceContext& caller,
                            ::DesktopConfigResponse* reply);

// GetDataSources of the Desktop service: the data sources of the caller's
// group as a JSON list (see data_sources.h). The caller must have been
// resolved with the activity check. Errors: the composite id's, wrapped as
// "extracting composite device ID in GetDataSources: %w"; a context
// failure, wrapped as "resolving device context for %s in GetDataSources:
// %w"; INTERNAL "Error creating JSON".
CallStatus DesktopGetDataSources(const DesktopCallDeps& deps, const grpcMetadata& md, const deviceContext& caller,
                                 ::DataSourcesResponse* reply);

}  // namespace kestova::server

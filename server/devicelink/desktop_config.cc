/*
 * Answers two read-only calls of the desktop program, one for its group's configuration and one
 * for its group's data sources, each as JSON text in the reply. Both handlers derive a composite
 * device id from the call's metadata, turn it into a device context through HandlerContext, and
 * build the answer from the group inside that context. The configuration path also looks up the
 * device record first and decrypts certificates through the file-local helpers. A certificate that
 * cannot be found or opened never fails the call, whereas identity, context and serialisation
 * failures end it with an error status. The logger may be null, so it is tested before each use
 * here.
 */
#include <optional>
#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/record.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "proto/Kestova-Server.pb.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/devicelink/icons/data_source_icons.h"
#include "server/devicelink/data_sources.h"
#include "server/devicelink/desktop_config.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/registry.h"

namespace kestova::server {
namespace {

// Puts the prefix before the message and keeps the status code, so the client still sees the code
// of the step that failed. It builds an error in every case, so call it only with a failed status.
CallStatus Wrap(std::string_view prefix, const CallStatus& st) {
  return CallStatus::Error(st.code, std::string(prefix) + st.message);
}

// The opened PEM of the client CA; "" unless it was found and opened.
std::string ClientCA(const tConfigDataOutputApiServer& api, const CertificateStore* certs, logging::Logger* logger) {
  // The store is dereferenced below, so the null test has to stay ahead of the lookup. When client
  // certificates are not required, a configured CA is not even looked up.
  if (!api.requireClientCert || api.clientCertCaUuid.empty() || certs == nullptr) return {};
  auto ca = certs->getCertificate(api.clientCertCaUuid);
  if (!ca) return {};
  auto pem = decryptSecret(ca->Cert);
  if (!pem.ok()) {
    if (logger != nullptr) {
      logger->Warn("GetConfig: failed to decode CA certificate", "uuid", api.clientCertCaUuid, "error",
                   pem.error().message());
    }
    return {};
  }
  return std::move(*pem);
}

// Collects certificate and key pairs in the order of the configured uuids; a uuid listed twice is
// loaded twice. An entry that fails is skipped and the rest go on: with three uuids, one unknown
// and one whose key does not open, the result holds one pair and the summary logs requestedCount 3
// and loadedCount 1.
std::optional<std::vector<clientconfig::JSONCertificate>> Certificates(const tConfigDataOutputApiServer& api,
                                                                       const CertificateStore* certs,
                                                                       logging::Logger* logger) {
  std::vector<clientconfig::JSONCertificate> loaded;
  for (const std::string& uuid : api.certificateUuids) {
    // A null store counts as a miss for each uuid, so every one of them gets its own warning.
    std::optional<tStoredCertificate> view = certs != nullptr ? certs->getCertificate(uuid) : std::nullopt;
    if (!view) {
      if (logger != nullptr) logger->Warn("GetConfig: Certificate not found", "uuid", uuid);
      continue;
    }
    auto pem = decryptSecret(view->Cert);
    if (!pem.ok()) {
      if (logger != nullptr) {
        logger->Warn("GetConfig: failed to decode certificate", "uuid", uuid, "error", pem.error().message());
      }
      continue;
    }
    // The pair is added only after both parts have opened, so no entry carries a certificate
    // without its key.
    auto key = decryptSecret(view->Key);
    if (!key.ok()) {
      if (logger != nullptr) {
        logger->Warn("GetConfig: failed to decode certificate key", "uuid", uuid, "error", key.error().message());
      }
      continue;
    }
    loaded.push_back({std::move(*pem), std::move(*key)});
  }
  if (!api.certificateUuids.empty() && logger != nullptr) {
    logger->Info("GetConfig: API Server certificates prepared", "requestedCount", api.certificateUuids.size(),
                 "loadedCount", loaded.size());
  }
  // An empty list of uuids and a list where nothing loaded both end as nullopt, never as an empty
  // vector.
  if (loaded.empty()) return std::nullopt;
  return loaded;
}

}  // namespace

// The returned pointer refers either to `caller` or to the value inside `fresh`, so both must
// outlive its use. `checkActivity` acts only on a new resolution; when the ids agree, the context
// is returned as the authorisation step left it.
CallResult<const deviceContext*> HandlerContext(const DesktopCallDeps& deps, const deviceContext& caller,
                                                const std::string& compositeID, std::string_view action,
                                                bool checkActivity, std::optional<deviceContext>& fresh) {
  if (compositeID == caller.DeviceID) return &caller;
  // Without a registry a differing id cannot be resolved, so the call is refused rather than
  // served with the caller's context.
  if (deps.Devices == nullptr) return CallStatus::Error(StatusCode::kUnauthenticated, "Device is not authorized");
  auto resolved = deps.Devices->resolveDeviceContext(compositeID, action, checkActivity);
  if (!resolved.ok()) return resolved.status();
  // Moved into the caller's optional because `resolved` dies on return, and a pointer into it
  // would dangle.
  fresh = std::move(*resolved);
  return &*fresh;
}

clientconfig::JSONConfig BuildJSONConfig(const tConfigGroup& group, const CertificateStore* certificates,
                                         logging::Logger* logger) {
  const tConfigDesktop& d = group.desktop;
  const tConfigDataOutputApiServer& api = group.dataOutputApiServer;
  clientconfig::JSONConfig c;
  c.GroupName = group.name;
  c.WindowsHotkeyEnabled = d.windowsHotkeyEnabled;
  c.WindowsHotkey = d.windowsHotkey;
  c.MacOsHotkeyEnabled = d.macOsHotkeyEnabled;
  c.MacOsHotkey = d.macOsHotkey;
  c.Language = d.language;
  c.AlwaysOnTop = d.alwaysOnTop;
  c.MinimizeOnTransactionStart = d.minimizeOnTransactionStart;
  c.CloseTransactionOnEsc = d.closeTransactionOnEsc;

  clientconfig::JSONAPIServerConfig& a = c.APIServer;
  a.Enabled = api.enabled;
  a.Port = api.port;
  a.LegacyMode = api.legacyMode;
  a.LegacyDefaultDatasetUUID = api.legacyDefaultDatasetUuid;
  a.RequireAuth = api.requireAuth;
  a.AuthUsername = api.authUsername;
  a.RequireClientCert = api.requireClientCert;
  // An empty list leaves the field as it was default-constructed instead of assigning an empty
  // list to it.
  if (!api.tlsVersions.empty()) a.TLSVersions = api.tlsVersions;
  if (logger != nullptr) {
    // Logs whether authentication is required and the certificate uuids, but neither the password
    // nor any PEM text; keep secrets out when adding fields.
    logger->Debug("GetConfig: API Server configuration from group", "enabled", api.enabled, "port", api.port,
                  "certificateUUIDs", api.certificateUuids, "tlsVersions", api.tlsVersions, "requireAuth",
                  api.requireAuth, "requireClientCert", api.requireClientCert);
  }
  // The password and the private keys leave the server only for an API
  // server that the desktop actually runs.
  if (!api.enabled) return c;
  a.AuthPassword = api.authPassword;
  a.ClientCertCaPem = ClientCA(api, certificates, logger);
  a.Certificates = Certificates(api, certificates, logger);
  return c;
}

// The order of checks decides what the client sees: missing metadata is an error, then a missing
// record gives a successful reply with the unregistered flag, and only after that can the
// composite id or the context fail the call.
CallStatus DesktopGetConfig(const DesktopCallDeps& deps, const grpcMetadata& md, const deviceContext& caller,
                            ::DesktopConfigResponse* reply) {
  logging::Logger* log = deps.Logger;
  if (md.DeviceID.empty()) return CallStatus::Error(StatusCode::kInvalidArgument, "DeviceID not found in metadata");
  if (md.DeviceType.empty()) {
    return CallStatus::Error(StatusCode::kInvalidArgument, "DeviceType not found in metadata");
  }
  if (log != nullptr) {
    log->Infof("GRPC-Desktop-GetConfig received: HardwareID=%s, DeviceType=%s, Hostname=%s, GroupRequest=%s",
               md.DeviceID, md.DeviceType, md.Hostname, md.GroupRequest);
  }
  // The record under the id exactly as sent, not the composite id.
  if (deps.DB == nullptr || !GetDevice(*deps.DB, md.DeviceID).ok()) {
    if (log != nullptr) {
      log->Warnf("GRPC-Desktop-GetConfig: device %s not registered (should call Register first)", md.DeviceID);
    }
    // Clearing first makes sure the flag is the only thing the reply carries.
    reply->Clear();
    reply->set_unregistered(true);
    return {};
  }
  auto composite = compositeDeviceIDFromContext(md, "Desktop-GetConfig", log);
  if (!composite.ok()) return Wrap("extracting composite device ID in GetConfig: ", composite.status());
  // Must live until the end of the function, since `ctx` and `group` may point into it.
  std::optional<deviceContext> fresh;
  // Passes false for the activity check, unlike GetDataSources, so a new resolution here does not
  // ask for it.
  auto ctx = HandlerContext(deps, caller, *composite, "Desktop-GetConfig", false, fresh);
  if (!ctx.ok()) {
    return Wrap(lib::Sprintf("resolving device context for %s in GetConfig: ", *composite), ctx.status());
  }
  const tConfigGroup& group = (*ctx)->Group;
  clientconfig::JSONConfig cfg = BuildJSONConfig(group, deps.Certificates, log);
  auto text = lib::ToJSON(cfg);
  if (!text.ok()) {
    if (log != nullptr) log->Errorf("GRPC-Desktop-GetConfig: error serializing JSON: %v", text.error());
    return CallStatus::Error(StatusCode::kInternal, "Error creating JSON");
  }
  const std::string modified = lib::FormatRFC3339(group.modifiedAt);
  // The reply is filled only once serialisation has succeeded, so the error returns above leave it
  // untouched.
  reply->set_configjson(std::move(*text));
  reply->set_groupconfigmodifiedat(modified);
  reply->set_unregistered(false);
  if (log != nullptr) {
    log->Infof("GRPC-Desktop-GetConfig: returned configuration for device %s in group %s (modified: %s)", *composite,
               group.name, modified);
  }
  return {};
}

CallStatus DesktopGetDataSources(const DesktopCallDeps& deps, const grpcMetadata& md, const deviceContext& caller,
                                 ::DataSourcesResponse* reply) {
  logging::Logger* log = deps.Logger;
  // This handler does not test the metadata or look up a device record itself; a bad id surfaces
  // as the status of this call.
  auto composite = compositeDeviceIDFromContext(md, "Desktop-GetDataSources", log);
  if (!composite.ok()) return Wrap("extracting composite device ID in GetDataSources: ", composite.status());
  if (log != nullptr) log->Infof("GRPC-Desktop-GetDataSources received: DeviceID=%s", *composite);
  std::optional<deviceContext> fresh;
  auto ctx = HandlerContext(deps, caller, *composite, "Desktop-GetDataSources", true, fresh);
  if (!ctx.ok()) {
    return Wrap(lib::Sprintf("resolving device context for %s in GetDataSources: ", *composite), ctx.status());
  }
  const tConfigGroup& group = (*ctx)->Group;
  std::vector<JSONDataSource> sources = BuildDataSources(group);
  if (log != nullptr) {
    // The loop only reports icon errors, which is why it is skipped without a logger; a source
    // with a faulty icon stays in the list.
    for (const JSONDataSource& s : sources) {
      if (const DataSourceIcon* icon = FindDataSourceIcon(s.ID); icon != nullptr && !icon->error.empty())
        log->Warnf("GRPC-Desktop-GetDataSources: %s", icon->error);
    }
  }
  auto text = DataSourcesJSON(sources);
  if (!text.ok()) {
    if (log != nullptr) log->Errorf("GRPC-Desktop-GetDataSources: error serializing JSON: %v", text.error());
    return CallStatus::Error(StatusCode::kInternal, "Error creating JSON");
  }
  reply->set_datasourcesjson(std::move(*text));
  if (log != nullptr) {
    log->Infof("GRPC-Desktop-GetDataSources: returned %d data sources for device %s in group %s", sources.size(),
               *composite, group.name);
  }
  return {};
}

}  // namespace kestova::server

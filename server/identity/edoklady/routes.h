// The administrator routes of the eDoklady virtual service counters that
// belong to a stored client certificate: list them and delete one. The
// specimen certificate "Pellion - SPECIMEN" is answered here, never at the
// API.
//
//   server::edoklady::VirtualServiceRoutesOptions o;
//   o.config = &srv.Config;
//   o.store = store;            // the certificate store
//   o.logger = appLog;
//   for (auto& [name, h] : server::edoklady::VirtualServiceHandlers(std::move(o))) handlers.Register(name, h);
//
// Failures are the bare {"error": text} object; the detail goes to the log
// only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/record.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {
class CertificateStore;
struct tConfig;
}  // namespace kestova::server

namespace kestova::server::edoklady {

// The certificate id of the system's specimen set-up.
inline constexpr std::string_view kSpecimenCertificate = "Pellion - SPECIMEN";

// One counter as the routes give it.
struct tAPIVirtualService {
  std::string VirtualServiceID;
  std::string VirtualServiceName;
  std::string QRCode;
  std::string QRCodeValidTo;  // RFC 3339 to the second
  static const lib::RecordInfo& Describe();
};

struct VirtualServiceRoutesOptions {
  const tConfig* config = nullptr;                // required
  std::shared_ptr<const CertificateStore> store;  // required
  logging::Logger* logger = nullptr;              // the application log; none logs nothing
};

// apiVirtualServicesGET and apiVirtualServiceDELETE by name.
std::vector<std::pair<std::string, HandlerFunc>> VirtualServiceHandlers(VirtualServiceRoutesOptions opts);

}  // namespace kestova::server::edoklady

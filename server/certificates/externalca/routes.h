// The administrator's routes of the external certificate authorities: their
// list in the configuration with create, update and delete, the catalogues
// that fill the forms (DNS providers, ACME directories, every CA), the
// connection test, and certificate requests through them, including the
// completion of an ACME order waiting for its manual DNS records.
//
//   externalca::RoutesOptions o;
//   o.config = &cfg;
//   o.store = store;                          // shared_ptr<CertificateStore>
//   o.hub = [] { return CurrentProgram()->hub(); };
//   externalca::Routes routes(std::move(o));
//   for (auto& [name, handler] : routes.Handlers()) handlers.Register(name, handler);
//
// Replies are {"status", "message"} with extra keys: "ok"/"error" for the
// configuration and the test, "OK"/"PENDING"/"error" for requests. A change
// of the list counts once "config.json" holds it (tConfig::ChangeExternalCAs);
// exchanges with a CA never run under the configuration lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/certificates/acme/client.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
struct tConfigExternalCA;
struct tStoredCertificate;
class CertificateStore;
class WSHub;

namespace externalca {

struct RoutesOptions {
  tConfig* config = nullptr;                // required
  std::shared_ptr<CertificateStore> store;  // required
  // The hub at the moment of a change; nothing is posted while it gives null.
  std::function<std::shared_ptr<WSHub>()> hub;
  logging::Logger* logger = nullptr;  // may be null
  // Resolvers and extra roots of the ACME clients.
  acme::ClientSettings acme;
};

class Routes {
 public:
  explicit Routes(RoutesOptions opts);

  // Every handler by its route-table name; they share this object, which
  // must outlive them.
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

  void apiExternalCAListGET(Request& req, Response& res);
  void apiExternalCADetailGET(Request& req, Response& res);
  void apiExternalCAPOST(Request& req, Response& res);
  void apiExternalCAPUT(Request& req, Response& res);
  void apiExternalCADELETE(Request& req, Response& res);
  void apiDNSProvidersGET(Request& req, Response& res);
  void apiACMEServersGET(Request& req, Response& res);
  void apiUnifiedCAListGET(Request& req, Response& res);
  void apiExternalCATestPOST(Request& req, Response& res);
  void apiExternalCARequestPOST(Request& req, Response& res);
  void apiExternalCARequestContinuePOST(Request& req, Response& res);

 private:
  void handleESTCertificateRequest(Request& req, Response& res, const tConfigExternalCA& ca);
  void handleSCEPCertificateRequest(Request& req, Response& res, const tConfigExternalCA& ca);
  void handleACMECertificateRequest(Request& req, Response& res, const tConfigExternalCA& ca);
  // Seals and stores the issued certificate and replies `message`.
  void storeIssued(Response& res, tStoredCertificate& record, const std::string& cert_pem,
                   const std::string& key_pem, const char* message);
  void post(const char* type) const;

  RoutesOptions o_;
};

}  // namespace externalca
}  // namespace kestova::server

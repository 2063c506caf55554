/*
 * Answers the HTTP requests that list and delete eDoklady virtual services under a named
 * certificate. VirtualServiceHandlers binds both handlers to one shared, read-only
 * VirtualServiceRoutes. Each handler copies the first configured group, turns the certificate name
 * into a TLS signer and passes that to the eDoklady client. The specimen certificate is answered
 * locally without reaching the API. Failures go to the log in detail and to the caller as a short
 * general message.
 */
#include "server/identity/edoklady/routes.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "lib/context.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/time.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/certificates/signers/signer.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/member_handlers.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/platform/config/config.h"
#include "server/identity/edoklady/virtual_service.h"

namespace kestova::server::edoklady {

// The quoted names are the JSON keys, so a member can be renamed freely while a changed string
// alters the answer for API users. The description is built once, on first use.
const lib::RecordInfo& tAPIVirtualService::Describe() {
  using Self = tAPIVirtualService;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tAPIVirtualService")
                                          .KESTOVA_FIELD(VirtualServiceID, "virtualServiceId", kAlways)
                                          .KESTOVA_FIELD(VirtualServiceName, "virtualServiceName", kAlways)
                                          .KESTOVA_FIELD(QRCode, "qrCode", kAlways)
                                          .KESTOVA_FIELD(QRCodeValidTo, "qrCodeValidTo", kAlways)
                                          .Build();
  return info;
}

namespace {

json::Value SuccessBody() { return json::Value(json::Value::Object{{"status", "success"}}); }

// The array is written to a string first, so a failed write can still become a clean 500 instead
// of a half-sent list. An empty list gives "[]".
void ReplyList(Response& res, const std::vector<tAPIVirtualService>& list) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const tAPIVirtualService& v : list) lib::WriteJSON(v, w);
  w.EndArray();
  if (!w.status().ok()) return respondErrorObject(res, 500, "Internal server error");
  res.JSONText(200, std::move(out));
}

// Handlers are const because one object serves them all, possibly at the same time. Store and
// config are dereferenced unchecked and must be set; the logger may be null, so each use tests it.
class VirtualServiceRoutes {
 public:
  explicit VirtualServiceRoutes(VirtualServiceRoutesOptions o) : o_(std::move(o)) {}

  void apiVirtualServicesGET(Request& req, Response& res) const;
  void apiVirtualServiceDELETE(Request& req, Response& res) const;

 private:
  logging::Logger* log() const { return o_.logger; }
  // The first configured group, copied under the read lock.
  std::optional<tConfigGroup> FirstGroup() const {
    // The copy lets the lock go before any network call and stays valid if the groups change
    // afterwards. No groups gives nullopt, which both handlers answer with 500.
    std::shared_lock lock(o_.config->lock);
    if (o_.config->groups.empty()) return std::nullopt;
    return o_.config->groups.front();
  }
  lib::Result<TLSCertificateSigner> Signer(const tConfigGroup& group, std::string_view certificate) const {
    // The group is passed by address, so the caller's copy must live as long as the signer might
    // use it. Both handlers hold it in a local until they return.
    return CertificateSigners(*o_.store, *o_.config, log()).createTLSCertificateSigner(&group, certificate);
  }

  VirtualServiceRoutesOptions o_;
};

// Checks run from the request outwards: a missing name gives 400, no group 500, an unknown
// certificate 404. Only then is a signer made.
void VirtualServiceRoutes::apiVirtualServicesGET(Request& req, Response& res) const {
  const std::string certificate = req.Param("certificate");
  if (certificate.empty()) return respondErrorObject(res, 400, "certificate name is required");
  std::optional<tConfigGroup> group = FirstGroup();
  if (!group) {
    if (log()) log()->Error("API-VirtualServices error: no groups configured");
    return respondErrorObject(res, 500, "no groups configured");
  }
  if (!o_.store->getCertificate(certificate)) {
    if (log()) log()->Errorf("API-VirtualServices error: certificate '%s' not found", certificate);
    return respondErrorObject(res, 404, "certificate not found");
  }
  // Comes after the store lookup, so the specimen too must be found there. It yields a single
  // entry with the certificate's name as ID, name and QR data.
  if (certificate == kSpecimenCertificate) {
    const std::string name(kSpecimenCertificate);
    return ReplyList(res, {{name, name, name, SpecimenValidityText()}});
  }
  auto signer = Signer(*group, certificate);
  if (!signer.ok()) {
    if (log())
      log()->Error("Failed to create TLS certificate signer for virtual services", "error", signer.error().message(),
                   "certificate", certificate);
    return respondErrorObject(res, 500, "Failed to configure certificate");
  }
  // Uses a background context, so a caller who hangs up does not cancel the work; the eDoklady
  // client's own time-out bounds each API call.
  auto counters = ListVirtualServices(lib::Background(), *signer);
  if (!counters.ok()) {
    if (log()) log()->Error("Failed to list virtual services", "error", counters.error().message());
    return respondErrorObject(res, 500, "Failed to list virtual services");
  }
  std::vector<tAPIVirtualService> list;
  list.reserve(counters->size());
  for (const TVirtualService& c : *counters) {
    // The QR data stays out of the log.
    if (log())
      log()->Info("GRPC-ListVirtualServices", "id", c.ID, "name", c.Name, "qrCodeLength",
                  static_cast<std::int64_t>(c.QRCode.size()));
    // Filled by position: ID, name, QR data, validity. Reordering the struct's string members
    // would still compile and silently swap values.
    list.push_back({c.ID, c.Name, c.QRCode, lib::FormatRFC3339(c.QRCodeValidTo)});
  }
  ReplyList(res, list);
}

void VirtualServiceRoutes::apiVirtualServiceDELETE(Request& req, Response& res) const {
  std::optional<tConfigGroup> group = FirstGroup();
  if (!group) {
    if (log()) log()->Error("GRPC-ListVirtualServices error: no groups configured");
    return respondErrorObject(res, 500, "no groups configured");
  }
  const std::string certificate = req.Param("certificate");
  if (certificate.empty()) {
    if (log()) log()->Error("GRPC-ListVirtualServices error: Certificate not set");
    return respondErrorObject(res, 500, "Certificate not set");
  }
  // Answered before the ID is read, so the specimen reports success for any ID, even a missing
  // one, and nothing is deleted.
  if (certificate == kSpecimenCertificate) return res.JSON(200, SuccessBody());
  const std::string id = req.Param("id");
  // Stops a malformed ID here with a 400, before a signer is made or the API is called.
  if (id.empty() || !lib::isValidUUID(id)) {
    if (log()) log()->Error("GRPC-DeleteVirtualService error: no valid ID provided");
    return respondErrorObject(res, 400, "no valid ID provided");
  }
  auto signer = Signer(*group, certificate);
  if (!signer.ok()) {
    if (log())
      log()->Error("Failed to create TLS certificate signer for virtual service deletion", "error",
                   signer.error().message());
    return respondErrorObject(res, 500, "Failed to configure certificate");
  }
  // No lookup comes first: the ID alone is set, and the other fields keep their defaults.
  TVirtualService counter;
  counter.ID = id;
  if (lib::Status st = counter.Delete(lib::Background(), *signer); !st.ok()) {
    if (log()) log()->Error("Failed to delete virtual service", "error", st.error().message(), "id", id);
    return respondErrorObject(res, 500, "Failed to delete virtual service");
  }
  res.JSON(200, SuccessBody());
}

}  // namespace

// The strings are the names under which the handlers are handed out, so they must match those the
// router looks up. Both handlers share the one object made here.
std::vector<std::pair<std::string, HandlerFunc>> VirtualServiceHandlers(VirtualServiceRoutesOptions opts) {
  return MemberHandlers(std::make_shared<const VirtualServiceRoutes>(std::move(opts)),
                        {{"apiVirtualServicesGET", &VirtualServiceRoutes::apiVirtualServicesGET},
                         {"apiVirtualServiceDELETE", &VirtualServiceRoutes::apiVirtualServiceDELETE}});
}

}  // namespace kestova::server::edoklady

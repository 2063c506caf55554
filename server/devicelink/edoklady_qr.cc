// The eDoklady QR calls of the Desktop service: the caller's counter's
// current QR code, a new one, and the HTML page that prints it. Each call
// first checks the device, its group and the counter; the counter lives at
// the eDoklady API and in the client's cache, and nothing is stored here.
#include "server/devicelink/edoklady_qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "images/images.h"
#include "lib/base64.h"
#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "proto/Kestova-Server.pb.h"
#include "server/catalogues/templateengine/template.h"
#include "server/catalogues/templates/template_funcs.h"
#include "server/catalogues/templates/template_store.h"
#include "server/certificates/signers/signer.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/services.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/virtual_service.h"
#include "sslutil/sslutil.h"

namespace kestova::server {

namespace {

constexpr std::size_t kNameBytes = 40;
// Bytes that prefix and host name may fill together. With the dash after them that makes at most
// 32, so a name that carries a host name keeps at least 8 hash digits to tell devices apart.
constexpr std::size_t kHostBudget = 31;
// The largest QR code has 177 modules a side, 185 with both borders, so at 256 pixels even that
// one gets at least one pixel for each module.
constexpr int kQRPixels = 256;
constexpr int kQuietZone = 4;  // modules of white border on each side

// The longest head of `s` of at most `n` bytes that ends on a UTF-8
// character boundary.
std::string_view CutAtBoundary(std::string_view s, std::size_t n) {
  // A short text returns here, which also keeps the index n inside the text in the loop below.
  // That loop looks at the first byte left out: if it is a continuation byte, the cut lies inside
  // a character and moves back. Sixteen č (32 bytes) cut at 31 find a continuation byte at index
  // 31 and end at 30, fifteen whole letters.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string HashHex(std::string_view s) {
  // OpenSSL's digest of an in-memory text does not fail short of a broken
  // library; the name then carries no digits rather than a wrong hash.
  return sslutil::SHA256Hex(s).value_or(std::string());
}

}  // namespace

// The table is built on the first call and then shared by reference; its views point at string
// literals, which last as long as the process.
const std::vector<EDokladyAttributeName>& czEdokladyAttributeMap() {
  static const std::vector<EDokladyAttributeName> rows = {
      {"portrait", "portrait"},
      {"familyName", "family_name"},
      {"givenName", "given_name"},
      {"residentAddress", "resident_address"},
      {"personalNumber", "personal_number"},
      {"birthDate", "birth_date"},
      {"birthPlace", "birth_place"},
      {"nationality", "nationality"},
      {"sex", "sex"},
      {"signatureUsualMark", "signature_usual_mark"},
      {"documentNumber", "document_number"},
      {"issueDate", "issue_date"},
      {"expiryDate", "expiry_date"},
      {"issuingAuthority", "issuing_authority"},
      {"changeOfData", "change_of_data"},
      {"officialRecords", "official_records"},
      {"maritalStatus", "marital_status"},
      {"title", "title"},
      {"ageOver15", "age_over_15"},
      {"ageOver18", "age_over_18"},
      {"ageOver21", "age_over_21"},
      {"ageOver60", "age_over_60"},
      {"ageOver65", "age_over_65"},
  };
  return rows;
}

std::string buildVirtualServiceName(std::string_view prefix, std::string_view compositeID, std::string_view hostname) {
  // From 40 bytes on, the prefix leaves no room for host name or hash, so the name no longer
  // depends on the device.
  if (prefix.size() >= kNameBytes) return std::string(CutAtBoundary(prefix, kNameBytes));
  std::string name(prefix);
  // A prefix of 31 to 39 bytes goes straight to the hash. Below that the dash is added even if the
  // cut left nothing of the host name: with a prefix of 30 bytes, the one free byte cannot hold a
  // leading č.
  if (prefix.size() < kHostBudget && !hostname.empty()) {
    name += CutAtBoundary(hostname, kHostBudget - prefix.size());
    name += '-';
  }
  const std::string hash = HashHex(compositeID);
  // The name holds at most 39 bytes here, so the subtraction cannot wrap. "KST-" and "PC1" give
  // "KST-PC1-", 8 bytes, and take 32 of the 64 hex digits.
  name += std::string_view(hash).substr(0, kNameBytes - name.size());
  return name;
}

// Walks the table instead of the dataset, so the request order is fixed and a dataset field
// without a row is left out.
std::vector<edoklady::ServerFlowDocumentRequestAttributes> buildEDokladyAttributes(const tCZDataset* dataset) {
  std::vector<edoklady::ServerFlowDocumentRequestAttributes> out;
  if (dataset == nullptr) return out;
  for (const EDokladyAttributeName& row : czEdokladyAttributeMap()) {
    auto it = dataset->fields.find(std::string(row.Field));
    if (it == dataset->fields.end() || it->second <= 0) continue;
    out.push_back({std::string(row.Attribute), it->second == 2});
  }
  return out;
}

lib::Result<std::string> generateQRCodeDataURL(std::string_view payload) {
  // Cleared first because errno keeps the value of earlier calls; otherwise an old error could be
  // reported as the encoder's.
  errno = 0;
  // The length is passed along, so the payload needs no terminating null. Version 0 lets the
  // library pick the smallest code that fits at level M. The pointer frees the code on every
  // return below.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (code == nullptr) {
    // Copied before anything else runs, since building the error message could change errno.
    const int err = errno;
    return lib::Errorf("failed to create QR code: %w",
                       lib::Error(err != 0 ? std::strerror(err) : "the payload does not fit a QR code"));
  }
  const int modules = code->width + 2 * kQuietZone;
  Image img(kQRPixels, kQRPixels);
  for (int y = 0; y < kQRPixels; ++y) {
    // Maps a pixel to its module by integer division, with the border taken off after dividing, so
    // that the dividend is not negative and rounding goes one way. For a 21-module code, 29 with
    // borders, pixel 35 gives 3 - 4 = -1, still border, and pixel 36 gives 4 - 4 = 0, the first
    // module row.
    const int my = y * modules / kQRPixels - kQuietZone;
    for (int x = 0; x < kQRPixels; ++x) {
      const int mx = x * modules / kQRPixels - kQuietZone;
      // Pixels in the border stay white; the range tests come first and so guard the array index.
      // The library stores modules row by row, and the lowest bit of each byte means dark.
      const bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                        (code->data[my * code->width + mx] & 1) != 0;
      std::uint8_t* p = img.pixel(x, y);
      p[0] = p[1] = p[2] = dark ? 0 : 255;
      p[3] = 255;
    }
  }
  auto png = encodeImageToFormat(img, "png", 0);
  if (!png.ok()) return lib::Errorf("failed to generate PNG: %w", png.error());
  return "data:image/png;base64," +
         lib::Base64Encode(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

CounterIdentity CounterIdentityOf(const tDeviceDatabaseClient& record) {
  const std::string& id = record.HardwareID.empty() ? record.DeviceID : record.HardwareID;
  // The client host name enters the composite id for terminal-server sessions alone, so two
  // sessions on one server get counters of their own while a desktop's id ignores that field.
  const std::string_view client =
      record.Type == kTypeTerminalServer ? std::string_view(record.ClientHostname) : std::string_view();
  return {BuildCompositeDeviceID(id, record.Type, client), record.EffectiveHostname()};
}

// The caller's DeviceID is taken as it stands: for a session it already holds the composite form,
// such as "A1B2/CLIENT7", which the record form has to rebuild.
CounterIdentity CounterIdentityOf(const deviceContext& caller) { return {caller.DeviceID, caller.DeviceHostname}; }

// Without a call or without a real deadline, the context stays the background one and cancel_
// stays empty.
CallContext::CallContext(const grpc::ServerContextBase* call) : ctx_(lib::Background()) {
  if (call == nullptr) return;
  const auto deadline = call->deadline();
  const auto now = std::chrono::system_clock::now();
  // gRPC reports "no deadline" as the far end of the clock.
  if (deadline >= now + std::chrono::hours(24 * 365)) return;
  // The clock may have passed the deadline already; the maximum turns a negative remainder into a
  // zero timeout.
  std::tie(ctx_, cancel_) =
      lib::WithTimeout(lib::Background(), std::max(deadline - now, std::chrono::system_clock::duration{}));
}

CallContext::~CallContext() {
  if (cancel_) cancel_();
}

lib::Result<TLSCertificateSigner> SignerForDevice(const DeviceLinkDeps& deps, const tDeviceDatabaseClient& record) {
  if (deps.Certificates == nullptr) return lib::Error("certificate store not available");
  CertificateSigners signers(*deps.Certificates, *deps.Config, deps.Logger);
  // The signer follows the group in the stored record, not the one in the caller's context.
  return signers.getSignerForClient(&record.Group);
}

// The pointer shares an empty owner, so it counts no references and deletes nothing when the last
// copy goes.
void SetEDokladyLogger(logging::Logger* log) {
  // The server's logger outlives every call and flow; the client only
  // borrows it.
  edoklady::SetLogger(std::shared_ptr<logging::Logger>(std::shared_ptr<void>(), log));
}

namespace {

// A failed preparatory step: its gRPC status for GetCurrentCzEdokladyQR and
// its text for the two calls that answer with `Success` false.
struct QRStepError {
  grpc::StatusCode code;
  std::string status;  // GetCurrentCzEdokladyQR's message
  std::string text;    // the others' Error
};

// Filled step by step by PrepareQRCall. After a failure the later members still hold their
// defaults, so the calls read it only after success.
struct QRPrepared {
  std::string deviceID, hostname;
  tDeviceDatabaseClient record;
  tConfigGroup group;
  edoklady::TVirtualService counter;
  TLSCertificateSigner signer;
};

constexpr std::string_view kCounterNotFound = "Virtual counter not found";

std::string RFC3339(const lib::Time& t) { return lib::FormatRFC3339(t); }

// The calls with a `Success` field answer a failure in it, never as a status.
template <class Reply>
grpc::Status Unsuccessful(Reply* reply, std::string text) {
  // With an error status a gRPC client would get no reply message, and so would not see the text
  // set here.
  reply->set_success(false);
  reply->set_error(std::move(text));
  return grpc::Status::OK;
}

// The three preparatory steps of every QR call, in their order; fills `p`
// or gives the step's failure.
std::optional<QRStepError> PrepareQRCall(const DeviceLinkDeps& deps, const CallerIdentity& caller,
                                         const lib::ContextPtr& ctx, std::string_view method, QRPrepared& p) {
  logging::Logger* log = deps.Logger;
  auto fail = [](grpc::StatusCode code, std::string_view status, std::string_view text) {
    return QRStepError{code, std::string(status), std::string(text)};
  };

  // validateDeviceForQRReport
  const deviceContext& dc = caller.Device;
  if (dc.DeviceID.empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "Device context not found", "Device context not found");
  }
  p.deviceID = dc.DeviceID;
  p.hostname = dc.DeviceHostname;
  log->Infof("%s: received from %s (hostname=%s)", method, p.deviceID, p.hostname);
  // A missing database becomes an error Result, so that it takes the same path as a failed lookup.
  // The log keeps the cause and the caller gets a fixed text.
  auto record = deps.DB != nullptr ? GetDevice(*deps.DB, p.deviceID)
                                   : lib::Result<tDeviceDatabaseClient>(lib::Error("database not available"));
  if (!record.ok()) {
    log->Errorf("%s: failed to get device %s: %v", method, p.deviceID, record.error());
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "device not found", "device not found");
  }
  p.record = std::move(*record);

  // validateGroupForQRReport
  auto group = deps.Config->getGroupByUUID(p.record.Group);
  if (!group.ok()) {
    log->Errorf("%s: failed to get group for device %s: %v", method, p.deviceID, group.error());
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "failed to load device group", "failed to load device group");
  }
  p.group = std::move(*group);
  if (!p.group.IsDatasourceEnabled("CZ_EDOKLADY")) {
    log->Warnf("%s: CZ eDoklady datasource not enabled for device %s", method, p.deviceID);
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "CZ eDoklady data source is not enabled",
                "CZ eDoklady data source is not enabled");
  }
  // Applies to all three calls, also to those that print nothing: a group without a template gets
  // no QR code from here.
  if (p.group.datasourceCzEdoklady.qrPrintTemplateId.empty()) {
    log->Warnf("%s: no print template selected for device %s", method, p.deviceID);
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "no print template selected for QR code",
                "no print template selected for QR code");
  }

  // getEDokladyVirtualServiceWithSigner
  auto signer = SignerForDevice(deps, p.record);
  if (!signer.ok()) {
    log->Errorf("%s: failed to get TLS signer for device %s: %v", method, p.deviceID, signer.error());
    return fail(grpc::StatusCode::NOT_FOUND, kCounterNotFound, "error getting TLS signer");
  }
  p.signer = std::move(*signer);
  // Any change to the inputs of the name changes its bytes, and the lookup below then misses a
  // counter made earlier.
  const CounterIdentity who = CounterIdentityOf(p.record);
  p.counter.Name = buildVirtualServiceName(p.group.datasourceCzEdoklady.virtualServicePrefix, who.CompositeID,
                                           who.Hostname);
  log->Debugf("%s: virtual service name=%s (compositeID=%s, type=%s, length=%d)", method, p.counter.Name,
              who.CompositeID, p.record.Type, p.counter.Name.size());
  SetEDokladyLogger(log);
  // Looks the counter up by the name just set and does not create one: before the first
  // transaction start of a device this fails. Whatever the error, the caller reads "not found",
  // and the log holds the cause.
  if (lib::Status st = p.counter.Get(ctx, p.signer); !st.ok()) {
    log->Errorf("%s: failed to get virtual service for device %s: %v", method, p.deviceID, st.error());
    return fail(grpc::StatusCode::NOT_FOUND, kCounterNotFound, "virtual counter not found");
  }
  return std::nullopt;
}

lib::Result<std::string> GenerateQRReportHTML(const DeviceLinkDeps& deps, std::string_view templateID,
                                              std::string_view deviceID, std::string_view hostname,
                                              const edoklady::TVirtualService& counter, std::string_view method) {
  logging::Logger* log = deps.Logger;
  auto url = generateQRCodeDataURL(counter.QRCode);
  if (!url.ok()) {
    log->Errorf("%s: failed to generate QR code data URL: %v", method, url.error());
    return lib::Errorf("error generating QR code: %w", url.error());
  }
  auto stored = deps.DB != nullptr ? TemplateGet(*deps.DB, templateID)
                                    : lib::Result<tTemplate>(lib::Error("database not available"));
  if (!stored.ok()) {
    log->Errorf("%s: failed to load template: %v", method, stored.error());
    return lib::Error("failed to load print template");
  }
  // A text template escapes nothing: what the workstation and the API
  // named is made safe for HTML here. The data URL is Base64.
  document::QRReportTemplateData data;
  data.Hostname = lib::HTMLEscape(hostname);
  data.DeviceID = lib::HTMLEscape(deviceID);
  data.QRCodeDataURL = std::move(*url);
  data.QRCodeValidTo = counter.QRCodeValidTo;
  data.VirtualServiceID = lib::HTMLEscape(counter.ID);
  data.VirtualServiceName = lib::HTMLEscape(counter.Name);
  data.Timestamp = deps.clock().Now().Local();

  // The missing database has already returned above, so it can be dereferenced here. Compile
  // errors reach the caller with their details, unlike a failed load, whose cause stays in the
  // log.
  templateengine::Template t("print-report", getTemplateFuncMap(*deps.DB, log, deps.clock()));
  if (auto st = t.Parse(stored->Content); !st.ok()) {
    log->Errorf("%s: failed to compile template: %v", method, st.error());
    return lib::Errorf("error compiling template: %w", st.error());
  }
  // Output goes to a string first, so a template that fails halfway returns an error and none of
  // its partial text.
  std::string html;
  if (auto st = t.Execute(templateengine::Value::Of(data), html); !st.ok()) {
    log->Errorf("%s: failed to execute template: %v", method, st.error());
    return lib::Errorf("error generating HTML: %w", st.error());
  }
  return html;
}

}  // namespace

grpc::Status grpcDesktop::GetCurrentCzEdokladyQR(const CallerIdentity& caller, grpc::ServerContextBase* call,
                                                 const ::Empty*, ::GetCurrentCzEdokladyQRResponse* reply) {
  constexpr std::string_view kMethod = "GetCurrentCzEdokladyQR";
  CallContext cc(call);
  QRPrepared p;
  // The one call of the three that reports a failure as a gRPC status; the reply stays unset then.
  if (auto failed = PrepareQRCall(deps_, caller, cc.ctx(), kMethod, p)) return grpc::Status(failed->code, failed->status);
  const std::string validTo = RFC3339(p.counter.QRCodeValidTo);
  deps_.Logger->Infof("%s: returning QR code for device %s (virtualService=%s, validTo=%s)", kMethod, p.deviceID,
                      p.counter.Name, validTo);
  reply->set_qrcode(p.counter.QRCode);
  reply->set_qrcodevalidto(validTo);
  reply->set_virtualserviceid(p.counter.ID);
  reply->set_virtualservicename(p.counter.Name);
  return grpc::Status::OK;
}

grpc::Status grpcDesktop::RegenerateCzEdokladyQR(const CallerIdentity& caller, grpc::ServerContextBase* call,
                                                 const ::Empty*, ::RegenerateCzEdokladyQRResponse* reply) {
  constexpr std::string_view kMethod = "RegenerateCzEdokladyQR";
  CallContext cc(call);
  QRPrepared p;
  if (auto failed = PrepareQRCall(deps_, caller, cc.ctx(), kMethod, p)) return Unsuccessful(reply, failed->text);
  // Renewal works on the counter that the preparation found and runs under the same deadline. It
  // updates the code and validity in place, which is why both are read after it.
  if (lib::Status st = p.counter.RenewQRCode(cc.ctx(), p.signer); !st.ok()) {
    deps_.Logger->Errorf("%s: failed to renew QR code for device %s: %v", kMethod, p.deviceID, st.error());
    return Unsuccessful(reply, lib::Sprintf("Error regenerating QR code: %v", st.error()));
  }
  const std::string validTo = RFC3339(p.counter.QRCodeValidTo);
  deps_.Logger->Infof("%s: successfully regenerated QR code for device %s (virtualService=%s, validTo=%s)", kMethod,
                      p.deviceID, p.counter.Name, validTo);
  reply->set_success(true);
  reply->set_qrcode(p.counter.QRCode);
  reply->set_qrcodevalidto(validTo);
  return grpc::Status::OK;
}

grpc::Status grpcDesktop::GetCzEdokladyQRPrintReport(const CallerIdentity& caller, grpc::ServerContextBase* call,
                                                     const ::Empty*, ::GetCzEdokladyQRPrintReportResponse* reply) {
  constexpr std::string_view kMethod = "GetCzEdokladyQRPrintReport";
  // Declared outside the block because the report needs it after the call context is gone. The
  // deadline covers the preparation; drawing the picture and running the template do not use the
  // context.
  QRPrepared p;
  {
    CallContext cc(call);
    if (auto failed = PrepareQRCall(deps_, caller, cc.ctx(), kMethod, p)) return Unsuccessful(reply, failed->text);
  }
  auto html = GenerateQRReportHTML(deps_, p.group.datasourceCzEdoklady.qrPrintTemplateId, p.deviceID, p.hostname,
                                   p.counter, kMethod);
  if (!html.ok()) return Unsuccessful(reply, html.error().message());
  // The size is read before the text is moved into the reply.
  deps_.Logger->Infof("%s: successfully generated print report for device %s (size=%d bytes)", kMethod, p.deviceID,
                      html->size());
  reply->set_success(true);
  reply->set_htmlcontent(std::move(*html));
  return grpc::Status::OK;
}

}  // namespace kestova::server

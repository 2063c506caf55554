/*
 * Answers the requests that create a CA, sign a certificate with a stored CA, revoke a certificate
 * and read or change the certificate settings. Both creating handlers check the request, fill a
 * template and a record, and pass them to `issue`, which makes the key and certificate, seals the
 * PEM texts and hands the record to `storeNew`. The name check runs twice: early, before the
 * costly work, and again in `storeNew` under the names lock, where its answer decides. Revocation
 * changes the stored record first and then brings the affected CRLs up to date. Settings are
 * copied out of the configuration under its read lock, so no reply is written while it is held.
 */
#include "server/certificates/routes/certificate_routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/ca/export.h"
#include "server/certificates/routes/reply.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/crl_name.h"
#include "server/core/admin/wshub/wshub.h"
#include "server/core/http/router/api.h"
#include "server/core/platform/config/certificate_settings.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "x509/pem.h"

namespace kestova::server {

namespace {

// Records of the routes ----------------------------------------------------------

struct apiGenerateCARequest {
  std::string Name;
  std::string CommonName;
  std::string Organization;
  std::string Country;
  // 1 to 25; other values, such as the 0 of a missing key, count as 10.
  std::int64_t ValidYears = 0;
  std::string KeyAlgorithm;
  // Negative values count as 0.
  std::int64_t PathLengthConstraint = 0;
  static const lib::RecordInfo& Describe();
};

// The field table is a function-local static: built on the first call, with concurrent first calls
// made to wait by the language, and then shared by reference for the life of the process. The
// other Describe functions here work the same way.
const lib::RecordInfo& apiGenerateCARequest::Describe() {
  using Self = apiGenerateCARequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiGenerateCARequest")
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(CommonName, "commonName", kAlways)
                                          .KESTOVA_FIELD(Organization, "organization", kAlways)
                                          .KESTOVA_FIELD(Country, "country", kAlways)
                                          .KESTOVA_FIELD(ValidYears, "validYears", kAlways)
                                          .KESTOVA_FIELD(KeyAlgorithm, "keyAlgorithm", kAlways)
                                          .KESTOVA_FIELD(PathLengthConstraint, "pathLengthConstraint", kAlways)
                                          .Build();
  return info;
}

// The body of a signing request. Only the CA's UUID and the name are demanded; the other values
// have defaults or may stay empty.
struct apiSignCertificateRequest {
  std::string CAUUID;
  std::string Name;
  std::string CommonName;
  std::string Organization;
  std::string Country;
  // Trimmed before use; entries that are then empty are left out.
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  // 1 to 3650, otherwise 365; the CA's own end can shorten the result.
  std::int64_t ValidDays = 0;
  // Empty or "server" gives a TLS server certificate, any other text a client certificate.
  std::string CertificateType;
  std::string KeyAlgorithm;
  // Stores the CA's PEM text behind the new certificate.
  bool IncludeChain = false;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiSignCertificateRequest::Describe() {
  using Self = apiSignCertificateRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiSignCertificateRequest")
                                          .KESTOVA_FIELD(CAUUID, "caUUID", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(CommonName, "commonName", kAlways)
                                          .KESTOVA_FIELD(Organization, "organization", kAlways)
                                          .KESTOVA_FIELD(Country, "country", kAlways)
                                          .KESTOVA_FIELD(DNSNames, "dnsNames", kAlways)
                                          .KESTOVA_FIELD(IPAddresses, "ipAddresses", kAlways)
                                          .KESTOVA_FIELD(ValidDays, "validDays", kAlways)
                                          .KESTOVA_FIELD(CertificateType, "certificateType", kAlways)
                                          .KESTOVA_FIELD(KeyAlgorithm, "keyAlgorithm", kAlways)
                                          .KESTOVA_FIELD(IncludeChain, "includeChain", kAlways)
                                          .Build();
  return info;
}

// The settings as GET shows them: every key, the shown defaults in place of
// empty or 0 values ("crlDistributionPoint" as stored).
struct apiCertificateSettingsResponse {
  std::string Status;
  std::string DefaultKeyAlgorithm;
  std::int64_t DefaultCAValidityYears = 0;
  std::int64_t DefaultCertValidityDays = 0;
  std::string CRLDistributionPoint;
  std::int64_t CRLRegenDays = 0;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiCertificateSettingsResponse::Describe() {
  using Self = apiCertificateSettingsResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCertificateSettingsResponse")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(DefaultKeyAlgorithm, "defaultKeyAlgorithm", kAlways)
                                          .KESTOVA_FIELD(DefaultCAValidityYears, "defaultCAValidityYears", kAlways)
                                          .KESTOVA_FIELD(DefaultCertValidityDays, "defaultCertValidityDays", kAlways)
                                          .KESTOVA_FIELD(CRLDistributionPoint, "crlDistributionPoint", kAlways)
                                          .KESTOVA_FIELD(CRLRegenDays, "crlRegenDays", kAlways)
                                          .Build();
  return info;
}

// The reply to a successful settings change; unlike the GET reply it carries no "status" key.
struct apiMessagePayload {
  std::string Message;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiMessagePayload::Describe() {
  using Self = apiMessagePayload;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("apiMessagePayload").KESTOVA_FIELD(Message, "message", kAlways).Build();
  return info;
}

// Subject and validity rules shared by both creating routes -------------------------

constexpr std::size_t kMaxSubjectField = 64;  // code points; the X.509 upper bound of CN and O

// Counts decoded runes, not bytes, so that accented names get the full length: "Žluťák" is 9 bytes
// in UTF-8 but counts as 6. The step is the size reported by DecodeRune, and `size` starts at 1
// for each rune.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    int size = 1;
    lib::DecodeRune(s, i, size);
    i += static_cast<std::size_t>(size);
  }
  return n;
}

// The record's PEM texts sealed; false (logged) when the cipher fails.
bool Seal(tStoredCertificate& record, const std::string& cert_pem, const std::string& key_pem,
          logging::Logger* log) {
  auto cert = encryptSecret(cert_pem);
  // The key is sealed only if the certificate was. Otherwise the first error is carried over, so
  // one test below covers both results.
  auto key = cert.ok() ? encryptSecret(key_pem) : lib::Result<std::string>(cert.error());
  if (!cert.ok() || !key.ok()) {
    if (log != nullptr) log->Errorf("Failed to encrypt secret: %v", cert.ok() ? key.error() : cert.error());
    return false;
  }
  // The record is touched only after both texts are sealed, so a failure never leaves it with a
  // new certificate beside an old or empty key.
  record.Cert = std::move(*cert);
  record.Key = std::move(*key);
  return true;
}

}  // namespace

// Normalizes `c` in place and gives the refusal's text, or nothing when the value is acceptable.
// An empty value is accepted and left empty; choosing a default is up to the caller. "CZE" becomes
// "CZ", while an unknown three-letter code falls through to the length test and is refused. Two
// letters are not looked up in the ISO table and keep their case, so "cz" stays "cz".
std::optional<std::string> normalizeCountry(std::string& c) {
  if (c.empty()) return std::nullopt;
  if (c.size() == 3 && !iso3166::Alpha3ToAlpha2(c).empty()) {
    c = iso3166::Alpha3ToAlpha2(c);
  } else if (c.size() != 2 || !std::isalpha(static_cast<unsigned char>(c[0])) ||
             !std::isalpha(static_cast<unsigned char>(c[1]))) {
    return std::string("country must be a two-letter ISO 3166 code");
  }
  return std::nullopt;
}

// The subject of a request: common name, organization and country trimmed,
// the common name `default_cn` when empty, the country "CZ" when empty, a
// known alpha-3 code as its alpha-2 code and two ASCII letters as given.
// Gives the refusal's text when a value cannot be written.
std::optional<std::string> makeSubject(CertificateSubject& subject, std::string_view cn, std::string default_cn,
                                       std::string_view organization, std::string_view country) {
  // Trimming comes before the test for empty, so a common name of nothing but spaces also gets the
  // default.
  subject.commonName = std::string(lib::TrimSpace(cn));
  if (subject.commonName.empty()) subject.commonName = std::move(default_cn);
  subject.organization = std::string(lib::TrimSpace(organization));
  subject.country = std::string(lib::TrimSpace(country));
  // Must come before normalizeCountry, which lets an empty country through.
  if (subject.country.empty()) subject.country = "CZ";
  if (auto refused = normalizeCountry(subject.country)) return refused;
  // Measured after the default is put in, so a default can be refused too: a CA name of 62
  // characters with " CA" added makes 65 and is too long, one of 61 makes 64 and fits.
  if (CodePoints(subject.commonName) > kMaxSubjectField) return std::string("common name too long (max 64 characters)");
  if (CodePoints(subject.organization) > kMaxSubjectField) {
    return std::string("organization too long (max 64 characters)");
  }
  return std::nullopt;
}

std::string newRecordUUID(logging::Logger* log) {
  auto id = lib::generateUUID();
  if (id.ok()) return *id;
  if (log != nullptr) log->Errorf("Failed to generate UUID: %v", id.error());
  return "";
}


const lib::RecordInfo& apiCertificateResponsePayload::Describe() {
  using Self = apiCertificateResponsePayload;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCertificateResponsePayload")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .KESTOVA_FIELD(UUID, "uuid", kOmitEmpty)
                                          .KESTOVA_FIELD(Certificate, "certificate", kAlways)
                                          .Build();
  return info;
}

// The CA's parsed certificate and private key, as `issue` needs them to sign. The signing handler
// owns it for the length of one request; a self-signed CA has none, and `issue` then gets a null
// pointer.
struct CertificateRoutes::Issuer {
  X509Certificate cert;
  PrivateKey key;
};

// Locks ---------------------------------------------------------------------------------

std::shared_ptr<std::mutex> CertificateLocks::crl(std::string_view ca_uuid) {
  // Gives the one mutex that belongs to this CA, made when first asked for. `mu_` protects only
  // the map and is released on return; the caller locks the returned mutex itself. Shared
  // ownership keeps that mutex alive for as long as a caller holds the pointer.
  std::lock_guard lock(mu_);
  auto it = crl_.find(ca_uuid);
  if (it == crl_.end()) it = crl_.emplace(std::string(ca_uuid), std::make_shared<std::mutex>()).first;
  return it->second;
}

// Every caller gets the same object. Locks exclude nothing unless they are shared, so separate
// CertificateRoutes built without locks of their own must meet here.
std::shared_ptr<CertificateLocks> ProcessCertificateLocks() {
  static const std::shared_ptr<CertificateLocks> locks = std::make_shared<CertificateLocks>();
  return locks;
}

// One set of slots for the process, shared by the route objects that were given none, so that the
// limit is not multiplied by the number of such objects.
std::shared_ptr<lib::Slots> ProcessKeyEncryptionSlots() {
  static const std::shared_ptr<lib::Slots> slots = std::make_shared<lib::Slots>(2);
  return slots;
}

// Routes --------------------------------------------------------------------------------

CertificateRoutes::CertificateRoutes(CertificateRoutesOptions opts) : o_(std::move(opts)) {
  // The three defaults let later code use these options without a null test. `store` and `config`
  // get no default and are dereferenced unchecked by the handlers, so the caller must supply them.
  if (!o_.locks) o_.locks = ProcessCertificateLocks();
  if (!o_.keyEncryptionSlots) o_.keyEncryptionSlots = ProcessKeyEncryptionSlots();
  if (!o_.encryptKey) o_.encryptKey = encryptPEMKeyArgon2;
}

// The time from the configured clock, or from the system clock when there is none. The handlers
// read it once per request and derive their dates from that one value, so that these agree with
// each other.
lib::Time CertificateRoutes::now() const { return o_.clock != nullptr ? o_.clock->Now() : lib::SystemClock().Now(); }

// Compares the exact bytes with every stored record, revoked ones and CAs included. The answer
// stays true only while the names lock is held; without it, another request can store the same
// name right after.
bool CertificateRoutes::isNameTaken(std::string_view name) const {
  for (const tStoredCertificate& c : o_.store->getCertificates()) {
    if (c.Name == name) return true;
  }
  return false;
}

// Two CAs with different names can still end up with the same CRL file name, and one list would
// then overwrite or stand in for the other. So the sanitized form of `name` is compared with the
// forms that crlFileForms gives for every other CA. `ca_uuid` is the CA being named, which must
// not clash with itself; a new CA passes "".
std::optional<NameRefusal> CertificateRoutes::crlFormRefusal(std::string_view name, std::string_view ca_uuid) const {
  const std::string form = sanitizeFileName(name);
  if (form.empty()) return NameRefusal{400, "CA name gives an empty CRL file name"};
  // Read once, so that the loop and crlFileForms judge by the same set of records.
  const std::vector<tStoredCertificate> all = o_.store->getCertificates();
  for (const tStoredCertificate& other : all) {
    if (!other.IsCA || other.UUID == ca_uuid) continue;
    for (const std::string& f : crlFileForms(other, all)) {
      if (f == form) return NameRefusal{409, "CRL file name already used by another CA"};
    }
  }
  return std::nullopt;
}

// Posts both refresh messages after a change of the certificates. Telling the clients is optional:
// with no hub function set, or with one that gives no hub at the moment, nothing is sent and the
// request goes on. The hub is asked for on each call, and the local shared pointer keeps it alive
// while posting.
void CertificateRoutes::notifyChanged() const {
  if (!o_.hub) return;
  std::shared_ptr<WSHub> hub = o_.hub();
  if (!hub) return;
  hub->Post({"badge_refresh"});
  hub->Post({"certificates_refresh"});
}

// As notifyChanged, but without the badge message.
void CertificateRoutes::notifyRefresh() const {
  if (!o_.hub) return;
  if (std::shared_ptr<WSHub> hub = o_.hub()) hub->Post({"certificates_refresh"});
}

// Pairs each route name with its handler. The returned functions hold a plain `this`, so the
// CertificateRoutes object must stay alive, and at the same address, for as long as the router may
// call them.
std::vector<std::pair<std::string, HandlerFunc>> CertificateRoutes::Handlers() {
  auto bind = [this](void (CertificateRoutes::*fn)(Request&, Response&)) -> HandlerFunc {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  return {
      {"apiCertificateGenerateCAPOST", bind(&CertificateRoutes::apiCertificateGenerateCAPOST)},
      {"apiCertificateSignPOST", bind(&CertificateRoutes::apiCertificateSignPOST)},
      {"apiCertificateRevokePOST", bind(&CertificateRoutes::apiCertificateRevokePOST)},
      {"apiCRLDownloadGET", bind(&CertificateRoutes::apiCRLDownloadGET)},
      {"apiCertificateSettingsGET", bind(&CertificateRoutes::apiCertificateSettingsGET)},
      {"apiCertificateSettingsPUT", bind(&CertificateRoutes::apiCertificateSettingsPUT)},
      {"apiCertificateListGET", bind(&CertificateRoutes::apiCertificateListGET)},
      {"apiCertificateDetailGET", bind(&CertificateRoutes::apiCertificateDetailGET)},
      {"apiCertificatePUT", bind(&CertificateRoutes::apiCertificatePUT)},
      {"apiCertificateDELETE", bind(&CertificateRoutes::apiCertificateDELETE)},
      {"apiCertificateAutoRenewGET", bind(&CertificateRoutes::apiCertificateAutoRenewGET)},
      {"apiCertificateAutoRenewPUT", bind(&CertificateRoutes::apiCertificateAutoRenewPUT)},
      {"apiCertificateGeneratePOST", bind(&CertificateRoutes::apiCertificateGeneratePOST)},
      {"apiCertificateGenerateCSRPOST", bind(&CertificateRoutes::apiCertificateGenerateCSRPOST)},
      {"apiCertificatePOST", bind(&CertificateRoutes::apiCertificatePOST)},
      {"apiCertificateImportSignedPUT", bind(&CertificateRoutes::apiCertificateImportSignedPUT)},
      {"apiCertificateDownloadGET", bind(&CertificateRoutes::apiCertificateDownloadGET)},
      {"apiCertificateExtendPOST", bind(&CertificateRoutes::apiCertificateExtendPOST)},
  };
}

// Creates a self-signed CA: checks the name, builds the template and record from the body and the
// defaults, and leaves key, signature, sealing and storing to `issue`. The handler adds no reply
// of its own when bindJSON or `issue` gives false. Clients are notified only after the record is
// stored.
void CertificateRoutes::apiCertificateGenerateCAPOST(Request& req, Response& res) {
  apiGenerateCARequest body;
  if (!bindJSON(req, res, body)) return;

  std::string name = body.Name;
  // The name, the name taken and the CRL file-name form, in this order.
  auto refuse = [&]() -> std::optional<NameRefusal> {
    if (auto r = checkNewCertificateName(name, "CA name is required",
                                         [this](std::string_view n) { return isNameTaken(n); })) {
      return r;
    }
    return crlFormRefusal(name, "");
  };
  // This early run spares the key generation for a name that would be refused anyway. The same
  // function goes to `issue` and is run again just before storing, since the name can be taken in
  // the meantime.
  if (auto r = refuse()) return respondErrorObject(res, r->status, r->message);

  const lib::Time t0 = now();
  CertificateTemplate t;
  if (auto refused = makeSubject(t.subject, body.CommonName, name + " CA", body.Organization, body.Country)) {
    return respondErrorObject(res, 400, *refused);
  }
  const int years = body.ValidYears >= 1 && body.ValidYears <= 25 ? static_cast<int>(body.ValidYears) : 10;
  // Starting an hour early keeps the certificate acceptable to machines whose clocks run a little
  // behind. The end is counted from `t0` in calendar years, so the early start does not shorten
  // the validity.
  t.notBefore = t0.Add(-std::chrono::hours(1));
  t.notAfter = t0.AddDate(years, 0, 0);
  t.isCA = true;
  // Limited to INT_MAX before the narrowing cast; otherwise 4294967296 would turn into 0.
  t.maxPathLen =
      body.PathLengthConstraint > 0 ? static_cast<int>(std::min<std::int64_t>(body.PathLengthConstraint, INT_MAX)) : 0;
  // A certificate with a key usage extension must name certificate signing and CRL signing there,
  // or verifiers reject the certificates and the revocation lists signed with its key.
  t.keyUsage = kKeyUsageDigitalSignature | kKeyUsageCertSign | kKeyUsageCRLSign;
  t.subjectKeyID = true;

  // `issue` reads KeyAlgorithm to generate the key, so it must be set before the call; the sealed
  // texts and the UUID are added there. IssuerUUID stays empty, which marks the CA as having no
  // stored issuer.
  tStoredCertificate record;
  record.Name = name;
  record.IsCA = true;
  record.KeyAlgorithm = body.KeyAlgorithm.empty() ? "ecdsa-p256" : body.KeyAlgorithm;
  static constexpr CreatingRoute kRoute{"API-GenerateCA", "failed to create CA certificate",
                                        "failed to save CA certificate"};
  // A null issuer makes the certificate sign itself, and the empty chain adds nothing behind it.
  if (!issue(res, kRoute, t, nullptr, "", record, refuse)) return;
  if (o_.logger != nullptr) {
    o_.logger->Infof("API-GenerateCA created CA certificate: %s (UUID: %s)", record.Name, record.UUID);
  }
  notifyChanged();
  respondCreated(res, "CA certificate created successfully", record.UUID);
}

// Signs a new certificate with a stored CA. The CA must exist, be marked as a CA, be unrevoked and
// not yet expired, and its sealed texts must decode and parse; only then is the template built.
// Faults in the request give 400, 404 or the name check's status, while an unreadable CA gives 500
// and a log line with the cause.
void CertificateRoutes::apiCertificateSignPOST(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  apiSignCertificateRequest body;
  if (!bindJSON(req, res, body)) return;

  const std::string ca_uuid(lib::TrimSpace(body.CAUUID));
  if (ca_uuid.empty()) return respondErrorObject(res, 400, "CA UUID is required");
  std::string name = body.Name;
  auto refuse = newNameCheck(name);
  if (auto r = refuse()) return respondErrorObject(res, r->status, r->message);

  std::optional<tStoredCertificate> ca = o_.store->getCertificate(ca_uuid);
  if (!ca) return respondErrorObject(res, 404, "CA certificate not found");
  if (!ca->IsCA) return respondErrorObject(res, 400, "specified certificate is not a CA");
  if (ca->Revoked) return respondErrorObject(res, 400, "CA certificate is revoked");

  auto material = ca->decodedMaterial();
  if (!material.ok()) {
    if (log != nullptr) log->Errorf("API-SignCertificate error decoding CA: %v", material.error());
    return respondErrorObject(res, 500, "failed to decode CA certificate");
  }
  Issuer issuer;
  auto ca_cert = parseCertificatePEM(material->cert);
  if (!ca_cert.ok()) {
    if (log != nullptr) log->Errorf("API-SignCertificate error parsing CA cert: %v", ca_cert.error());
    return respondErrorObject(res, 500, "failed to parse CA certificate");
  }
  issuer.cert = std::move(*ca_cert);
  auto ca_key = parsePrivateKeyPEM(material->key);
  if (!ca_key.ok()) {
    if (log != nullptr) log->Errorf("API-SignCertificate error parsing CA key: %v", ca_key.error());
    return respondErrorObject(res, 500, "failed to parse CA private key");
  }
  issuer.key = std::move(*ca_key);
  const lib::Time t0 = now();
  const lib::Time ca_end = certificateNotAfter(issuer.cert);
  // Besides refusing an expired CA, this guarantees that the end date chosen below, which may be
  // cut to `ca_end`, is not before `t0` and so lies after the start date.
  if (ca_end < t0) return respondErrorObject(res, 400, "CA certificate is expired");

  CertificateTemplate t;
  if (auto refused = makeSubject(t.subject, body.CommonName, name, body.Organization, body.Country)) {
    return respondErrorObject(res, 400, *refused);
  }
  // An entry that is not an IP address is dropped and the request goes on, so the certificate can
  // hold fewer addresses than were sent.
  for (const std::string& entry : body.IPAddresses) {
    std::string ip(lib::TrimSpace(entry));
    if (isIPAddressText(ip)) t.ipAddresses.push_back(std::move(ip));
  }
  for (const std::string& entry : body.DNSNames) {
    std::string dns(lib::TrimSpace(entry));
    if (!dns.empty()) t.dnsNames.push_back(std::move(dns));
  }
  // The range test also keeps the multiplication by 24 below small: 3650 days are 87600 hours.
  const std::int64_t days = body.ValidDays >= 1 && body.ValidDays <= 3650 ? body.ValidDays : 365;
  t.notBefore = t0.Add(-std::chrono::hours(1));
  // A certificate that outlives its issuer stops validating when the issuer ends, so the earlier
  // date wins: 365 days asked of a CA with 100 days left give a certificate of 100 days.
  t.notAfter = std::min(t0.Add(std::chrono::hours(24 * days)), ca_end);
  // Key encipherment is added for servers because TLS with RSA key exchange needs it; a client
  // certificate only signs the handshake.
  const bool server_profile = body.CertificateType.empty() || body.CertificateType == "server";
  t.keyUsage = server_profile ? (kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment) : kKeyUsageDigitalSignature;
  t.extKeyUsage = {server_profile ? ExtKeyUsage::kServerAuth : ExtKeyUsage::kClientAuth};
  // Built from the CA's name and not the new certificate's, because the revocation list belongs to
  // the CA. Empty when no address is configured.
  t.crlDistributionPoint = crlDistributionPointOf(ca->Name);

  tStoredCertificate record;
  record.Name = name;
  // The link to the CA by which revocation later finds the CRL to update and counts a CA's
  // children.
  record.IssuerUUID = ca_uuid;
  record.KeyAlgorithm = body.KeyAlgorithm.empty() ? "ecdsa-p256" : body.KeyAlgorithm;
  static constexpr CreatingRoute kRoute{"API-SignCertificate", "failed to create certificate",
                                        "failed to save certificate"};
  if (!issue(res, kRoute, t, &issuer, body.IncludeChain ? material->cert : "", record, refuse)) return;
  if (log != nullptr) {
    log->Infof("API-SignCertificate signed certificate: %s (UUID: %s) with CA: %s", record.Name, record.UUID,
               ca->Name);
  }
  notifyChanged();
  respondCreated(res, "Certificate signed successfully", record.UUID);
}

// The part common to both creating routes: generates the key and serial number, creates the
// certificate, encodes and seals both PEM texts, assigns a UUID and stores the record. It fills in
// `t.serialNumber` and the record as it goes. On false the error reply has already been written,
// so the caller must return without replying; on true the record is stored and the caller owes the
// success reply. `refuse` is only called at the very end, by storeNew.
bool CertificateRoutes::issue(Response& res, const CreatingRoute& route, CertificateTemplate& t,
                              const Issuer* issuer, std::string_view chain, tStoredCertificate& record,
                              const std::function<std::optional<NameRefusal>()>& refuse) {
  logging::Logger* log = o_.logger;
  auto fail = [&](std::string_view text) {
    respondErrorObject(res, 500, text);
    return false;
  };
  auto key = generateKeyPair(record.KeyAlgorithm);
  if (!key.ok()) {
    if (log != nullptr) log->Errorf("%s error generating key: %v", route.log, key.error());
    return fail("failed to generate private key");
  }
  auto serial = generateSerialNumber();
  if (!serial.ok()) {
    if (log != nullptr) log->Errorf("%s error generating serial: %v", route.log, serial.error());
    return fail("failed to generate serial number");
  }
  t.serialNumber = *serial;
  // With an issuer, its certificate and key sign the new public key; without one, the new key
  // signs its own certificate.
  auto cert = issuer != nullptr ? createCertificate(t, *key, &issuer->cert, issuer->key)
                                : createCertificate(t, *key, nullptr, *key);
  if (!cert.ok()) {
    if (log != nullptr) log->Errorf("%s error creating certificate: %v", route.log, cert.error());
    return fail(route.createFailed);
  }
  auto cert_pem = encodeCertificatePEM(*cert);
  // The new certificate stays first and its issuers follow, the order in which TLS servers present
  // a chain. The test of `ok()` is needed here because an encoding error is only answered further
  // down.
  if (cert_pem.ok() && !chain.empty()) *cert_pem += "\n" + std::string(chain);
  auto key_pem = encodePrivateKeyToPEM(*key);
  if (!key_pem.ok()) {
    if (log != nullptr) log->Errorf("%s error encoding key: %v", route.log, key_pem.error());
    return fail("failed to encode private key");
  }
  // The order matters: `ok()` must be tested before the text is read, and Seal comes last so that
  // empty texts are never sealed. `key_pem` has already been found good above.
  if (!cert_pem.ok() || cert_pem->empty() || key_pem->empty() || !Seal(record, *cert_pem, *key_pem, log)) {
    return fail("failed to encode certificate or key");
  }
  record.UUID = newRecordUUID(log);
  return storeNew(res, record, refuse, route.log, "certificate", route.saveFailed);
}

// Gives the address at which the CA's revocation list can be fetched, or "" when none is
// configured. It becomes part of the signed certificate, so a later change of the setting reaches
// only certificates created afterwards.
std::string CertificateRoutes::crlDistributionPointOf(std::string_view ca_name) const {
  std::string base;
  {
    // Held only for the copy; the address is put together from the copy after the lock is
    // released.
    std::shared_lock lock(o_.config->lock);
    base = o_.config->certificateSettings.crlDistributionPoint;
  }
  if (base.empty()) return "";
  // Avoids a double slash: a base ending in "/crl/" gives "/crl/" and the file name, not "/crl//".
  // One slash is removed at most.
  if (base.back() == '/') base.pop_back();
  return base + "/" + crlFileName(ca_name);
}

std::function<std::optional<NameRefusal>()> CertificateRoutes::newNameCheck(std::string& name) const {
  // `name` is captured by reference and `this` as a plain pointer, so the returned function must
  // not outlive the caller's string or this object. Each call looks the name up afresh, which is
  // what makes the repeated check in storeNew meaningful.
  return [this, &name] {
    return checkNewCertificateName(name, "certificate name is required",
                                   [this](std::string_view n) { return isNameTaken(n); });
  };
}

// Checks once more and stores the record in one step under the names lock. Without the lock, two
// requests for the same name could both pass the check before either had stored its record.
// `refuse` runs with the lock held and must not take it itself. On false the reply has been
// written; `what` is used for the log line and `failed` for the reply's text.
bool CertificateRoutes::storeNew(Response& res, const tStoredCertificate& record,
                                 const std::function<std::optional<NameRefusal>()>& refuse, std::string_view route,
                                 std::string_view what, std::string_view failed) {
  // Another request may have taken the name (or a CA's file name) meanwhile.
  std::lock_guard lock(o_.locks->names);
  if (auto r = refuse()) {
    respondErrorObject(res, r->status, r->message);
    return false;
  }
  if (auto st = o_.store->setCertificate(record); !st.ok()) {
    if (o_.logger != nullptr) o_.logger->Errorf("%s error saving %s: %v", route, what, st.error());
    respondErrorObject(res, 500, failed);
    return false;
  }
  return true;
}

// Marks the certificate revoked, then updates the CRL of its issuer and, for a CA, its own. The
// record must change first, because the lists are to reflect the stored state.
void CertificateRoutes::apiCertificateRevokePOST(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  const std::string uuid = req.Param("uuid");
  // The test and the change in one write: of two revocations of one
  // certificate only one can find it unrevoked.
  static const lib::Error kAlreadyRevoked("certificate is already revoked");
  const lib::Time at = now();
  // An error returned by the function comes back as the result of updateCertificate, which lets
  // the refusal be told apart below from an unknown UUID and from a failed write.
  auto revoked = o_.store->updateCertificate(uuid, [&](tStoredCertificate& record) -> lib::Status {
    if (record.Revoked) return kAlreadyRevoked;
    record.Revoked = true;
    record.RevokedAt = at;
    return {};
  });
  if (!revoked.ok()) {
    if (lib::Is(revoked.error(), ErrCertificateNotFound())) return respondErrorObject(res, 404, "certificate not found");
    if (lib::Is(revoked.error(), kAlreadyRevoked)) {
      return respondErrorObject(res, 400, "certificate is already revoked");
    }
    if (log != nullptr) log->Errorf("API-RevokeCertificate error updating certificate: %v", revoked.error());
    return respondErrorObject(res, 500, "failed to revoke certificate");
  }
  std::optional<tStoredCertificate> cert = std::move(*revoked);
  // Only a warning: the CA's children are counted, not revoked. A child counts as active when it
  // is not revoked, even if it has expired.
  if (cert->IsCA) {
    int active = 0;
    for (const tStoredCertificate& c : o_.store->getCertificates()) active += c.IssuerUUID == uuid && !c.Revoked;
    if (active > 0 && log != nullptr) {
      log->Warnf("API-RevokeCertificate revoking CA %s which has %d active child certificates", cert->Name, active);
    }
  }
  // The revocation is already stored at this point, so a CRL that cannot be updated is logged and
  // does not turn the reply into an error.
  if (!cert->IssuerUUID.empty()) {
    if (auto st = updateCRL(cert->IssuerUUID); !st.ok() && log != nullptr) {
      log->Errorf("API-RevokeCertificate error updating CRL: %v", st.error());
    }
  }
  // An intermediate CA passes through both branches. One made by the CA route has no IssuerUUID
  // and takes only this one.
  if (cert->IsCA) {
    if (auto st = updateCRL(cert->UUID); !st.ok() && log != nullptr) {
      log->Errorf("API-RevokeCertificate error updating CA CRL: %v", st.error());
    }
  }
  if (log != nullptr) log->Infof("API-RevokeCertificate revoked certificate: %s (UUID: %s)", cert->Name, cert->UUID);
  notifyChanged();
  respondSuccess(res, "Certificate revoked successfully");
}

// Settings ------------------------------------------------------------------------------

void CertificateRoutes::apiCertificateSettingsGET(Request&, Response& res) {
  // The settings are copied under the read lock and the reply is built from the copy, so a
  // concurrent change cannot mix old and new values in one reply.
  tConfigCertificateSettings s;
  {
    std::shared_lock lock(o_.config->lock);
    s = o_.config->certificateSettings;
  }
  apiCertificateSettingsResponse out;
  out.Status = "success";
  out.DefaultKeyAlgorithm = s.defaultKeyAlgorithm.empty() ? "ecdsa-p256" : s.defaultKeyAlgorithm;
  // The values shown for 0 (10 years, 365 days, 7 days) are those the PUT handler stores for
  // numbers out of range; keep the two in step.
  out.DefaultCAValidityYears = s.defaultCAValidityYears == 0 ? 10 : s.defaultCAValidityYears;
  out.DefaultCertValidityDays = s.defaultCertValidityDays == 0 ? 365 : s.defaultCertValidityDays;
  out.CRLDistributionPoint = s.crlDistributionPoint;
  out.CRLRegenDays = s.crlRegenDays == 0 ? 7 : s.crlRegenDays;
  respondRecord(res, 200, out);
}

// Parses the whole body into fresh settings, refuses an unknown key algorithm, replaces numbers
// out of range and saves. The stored settings are not read here first, so a key missing from the
// body does not keep its former value through this handler.
void CertificateRoutes::apiCertificateSettingsPUT(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  tConfigCertificateSettings s;
  {
    auto body = req.Body();
    // A failure to read the body is passed on as a parse error and then as `st`, so the single
    // test below answers all three kinds of failure with the same 400.
    auto parsed = body.ok() ? json::Parse(*body) : lib::Result<json::Value>(body.error());
    lib::Status st = parsed.ok() ? lib::FromValue(*parsed, s) : lib::Status(parsed.error());
    // Refuses a JSON value that is not an object even if FromValue accepted it. `st.ok()` must be
    // tested first, since `parsed` holds a value only then.
    if (st.ok() && !parsed->is_object()) st = lib::Error("body is not an object");
    if (!st.ok()) {
      if (log != nullptr) log->Warnf("Invalid certificate settings request: %v", st.error());
      return respondErrorObject(res, 400, "Invalid request body");
    }
  }
  static constexpr std::string_view kAlgorithms[] = {"ecdsa-p256", "ecdsa-p384", "rsa-2048", "rsa-4096", "ed25519"};
  // An empty algorithm is allowed and means the default, which GET shows as "ecdsa-p256".
  if (!s.defaultKeyAlgorithm.empty() &&
      std::find(std::begin(kAlgorithms), std::end(kAlgorithms), s.defaultKeyAlgorithm) == std::end(kAlgorithms)) {
    return respondErrorObject(res, 400, "Invalid key algorithm");
  }
  // Unlike the algorithm, numbers out of range are not refused but replaced: 0 or 26 years become
  // 10, 3651 days become 365, and a CRL interval of 366 days becomes 7. The limits for years and
  // days are the same as in the creating routes.
  if (s.defaultCAValidityYears < 1 || s.defaultCAValidityYears > 25) s.defaultCAValidityYears = 10;
  if (s.defaultCertValidityDays < 1 || s.defaultCertValidityDays > 3650) s.defaultCertValidityDays = 365;
  if (s.crlRegenDays < 1 || s.crlRegenDays > 365) s.crlRegenDays = 7;
  // The settings count only once the file holds them, so a failed save has
  // nothing to put back over what another request saved meanwhile.
  if (auto st = ChangeCertificateSettings(*o_.config, s); !st.ok()) {
    if (log != nullptr) log->Warnf("Failed to save config: %v", st.error());
    return respondErrorObject(res, 500, "failed to save settings");
  }
  respondRecord(res, 200, apiMessagePayload{"Settings saved"});
}

}  // namespace kestova::server

// Self-signed certificates, signing requests, the import of certificates
// made elsewhere and the import of the certificate an outside CA signed for
// a pending request.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/ca/key_import.h"
#include "server/certificates/routes/certificate_list.h"
#include "server/certificates/routes/certificate_routes.h"
#include "server/certificates/routes/reply.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/http/router/api.h"
#include "server/core/lifecycle/helpers.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "x509/pem.h"

namespace kestova::server {

namespace {

// The body of a request for a self-signed certificate. Few values are refused for being absent: a
// blank Organization becomes "Self-Signed" and a ValidDays out of range is replaced, while the
// name, the subject and the IP addresses can still end the request with an error.
struct apiGenerateCertificateRequest {
  std::string Name;
  std::string CommonName;
  std::string Organization;
  std::string Country;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  // Stays 0 when the body does not set it, which is outside the accepted 1 to 3650 and so selects
  // the default of 365 days.
  std::int64_t ValidDays = 0;
  static const lib::RecordInfo& Describe();
};

// The table tying members to JSON names is a function-local static: it is built on the first call,
// once even when threads race for it, and every later call returns the same object. A new member
// needs its own line in the table as well as in the struct.
const lib::RecordInfo& apiGenerateCertificateRequest::Describe() {
  using Self = apiGenerateCertificateRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiGenerateCertificateRequest")
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(CommonName, "commonName", kAlways)
                                          .KESTOVA_FIELD(Organization, "organization", kAlways)
                                          .KESTOVA_FIELD(Country, "country", kAlways)
                                          .KESTOVA_FIELD(DNSNames, "dnsNames", kAlways)
                                          .KESTOVA_FIELD(IPAddresses, "ipAddresses", kAlways)
                                          .KESTOVA_FIELD(ValidDays, "validDays", kAlways)
                                          .Build();
  return info;
}

// The body of a signing request. Unlike the self-signed body, a blank CommonName here ends the
// request with a 400, since no default is put in its place.
struct apiGenerateCSRRequest {
  std::string Name;
  std::string CommonName;
  std::string Organization;
  std::string Country;
  std::string Province;
  std::string Locality;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  std::string EmailAddress;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiGenerateCSRRequest::Describe() {
  using Self = apiGenerateCSRRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiGenerateCSRRequest")
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(CommonName, "commonName", kAlways)
                                          .KESTOVA_FIELD(Organization, "organization", kAlways)
                                          .KESTOVA_FIELD(Country, "country", kAlways)
                                          .KESTOVA_FIELD(Province, "province", kAlways)
                                          .KESTOVA_FIELD(Locality, "locality", kAlways)
                                          .KESTOVA_FIELD(DNSNames, "dnsNames", kAlways)
                                          .KESTOVA_FIELD(IPAddresses, "ipAddresses", kAlways)
                                          .KESTOVA_FIELD(EmailAddress, "emailAddress", kAlways)
                                          .Build();
  return info;
}

// The subject as it went into the signing request, after trimming and the country check, not as
// the client sent it. apiCertificateGenerateCSRPOST fills it by position from six strings, so
// reordering these members would swap values without any error from the compiler.
struct apiCSRSubject {
  std::string CommonName;
  std::string Organization;
  std::string Country;
  std::string Province;
  std::string Locality;
  std::string EmailAddress;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiCSRSubject::Describe() {
  using Self = apiCSRSubject;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCSRSubject")
                                          .KESTOVA_FIELD(CommonName, "commonName", kAlways)
                                          .KESTOVA_FIELD(Organization, "organization", kAlways)
                                          .KESTOVA_FIELD(Country, "country", kAlways)
                                          .KESTOVA_FIELD(Province, "province", kAlways)
                                          .KESTOVA_FIELD(Locality, "locality", kAlways)
                                          .KESTOVA_FIELD(EmailAddress, "emailAddress", kAlways)
                                          .Build();
  return info;
}

struct apiCSRResponse {
  std::string Status;
  std::string Message;
  std::string UUID;  // of the record that keeps the request's key
  std::string CSR;
  std::string Name;
  apiCSRSubject Subject;
  std::optional<std::vector<std::string>> DNSNames;  // null when empty
  std::optional<std::vector<std::string>> IPAddresses;
  static const lib::RecordInfo& Describe();
};

const lib::RecordInfo& apiCSRResponse::Describe() {
  using Self = apiCSRResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCSRResponse")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(CSR, "csr", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Subject, "subject", kAlways)
                                          .KESTOVA_FIELD(DNSNames, "dnsNames", kAlways)
                                          .KESTOVA_FIELD(IPAddresses, "ipAddresses", kAlways)
                                          .Build();
  return info;
}

// The reply of a change with the new certificate's information object.
struct apiCertificateInfoPayload {
  // The handlers set Status, Message and Certificate by position, which is why UUID is declared
  // last: it then starts out empty. Moving it in front of Certificate breaks those initializers.
  std::string Status;
  std::string Message;
  apiCertificateInfo Certificate;
  std::string UUID;  // of the record a generation made; left out otherwise
  static const lib::RecordInfo& Describe();
};

// Only uuid is marked kOmitEmpty. The two import handlers leave it empty and give the record's
// UUID inside the certificate object instead.
const lib::RecordInfo& apiCertificateInfoPayload::Describe() {
  using Self = apiCertificateInfoPayload;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCertificateInfoPayload")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kAlways)
                                          .KESTOVA_FIELD(UUID, "uuid", kOmitEmpty)
                                          .KESTOVA_FIELD(Certificate, "certificate", kAlways)
                                          .Build();
  return info;
}

// The body of an import. CertificateBase64 holds the file for both formats. KeyBase64 is read only
// for "pem", and only if the file itself brought no key, while Password serves the file and the
// separate key alike.
struct apiCertificateUploadRequest {
  std::string Name;
  std::string Format;
  std::string CertificateBase64;
  std::string KeyBase64;
  std::string Password;
  static const lib::RecordInfo& Describe();
  // Reports the first missing field in the order name, format, certificate. KeyBase64 and Password
  // are not tested because an import may come without them. Only emptiness counts here; the length
  // of the name and the list of formats are checked in apiCertificatePOST.
  lib::Status Validate() const {
    if (Name.empty()) return lib::Error("name is required");
    if (Format.empty()) return lib::Error("format is required");
    if (CertificateBase64.empty()) return lib::Error("certificateBase64 is required");
    return {};
  }
};

const lib::RecordInfo& apiCertificateUploadRequest::Describe() {
  using Self = apiCertificateUploadRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiCertificateUploadRequest")
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Format, "format", kAlways)
                                          .KESTOVA_FIELD(CertificateBase64, "certificateBase64", kAlways)
                                          .KESTOVA_FIELD(KeyBase64, "keyBase64", kAlways)
                                          .KESTOVA_FIELD(Password, "password", kAlways)
                                          .Build();
  return info;
}

// A layout written as a sample date, not a moment in time. The log lines apply it to times already
// turned to UTC.
constexpr std::string_view kLogTime = "2006-01-02 15:04:05";
// 10 * 1024 * 1024 bytes, the largest certificate file accepted. Shifted right by 20 bits it gives
// the 10 shown in the "max 10 MB" message.
constexpr std::int64_t kSignedFileLimit = 10485760;
// The file limit plus 524288 bytes (512 KiB). The spare room is for the multipart boundaries and
// headers, so that a file of exactly the permitted size is not stopped by the limit on the whole
// body.
constexpr std::int64_t kSignedBodyLimit = 11010048;

// Turns an empty list into nullopt, so that the reply carries null and not an empty array. A list
// with entries passes through unchanged.
std::optional<std::vector<std::string>> NullWhenEmpty(std::vector<std::string> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Each entry trimmed, the empty ones dropped.
std::vector<std::string> TrimmedEntries(const std::vector<std::string>& entries) {
  // Order and duplicates are kept. For example {" a.example ", "  ", "b.example"} gives
  // {"a.example", "b.example"}.
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string t(lib::TrimSpace(e));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The first entry that is no IP address: refused rather than left out, so
// that a certificate never silently lacks a name that was asked for.
std::optional<std::string> BadIPAddress(const std::vector<std::string>& entries) {
  // Returns the text for the client, or nullopt when every entry is an address, which includes an
  // empty list. Both callers pass entries that went through TrimmedEntries, so stray spaces and
  // blank entries are not reported as bad addresses.
  for (const std::string& e : entries) {
    if (!isIPAddressText(e)) return lib::Sprintf("invalid IP address: %s", e);
  }
  return std::nullopt;
}

// The configured key size if it lies in 1 to 16384, else 2048. So 4096 stays 4096, while 0, a
// negative number or 20000 gives 2048. The range is tested on the 64-bit value before the cast, so
// the narrowing to int cannot change it.
int RSABits(const tConfig& cfg) {
  const std::int64_t bits = cfg.GetRSAKeyBits();
  return bits > 0 && bits <= 16384 ? static_cast<int>(bits) : 2048;
}

// The warnings of an imported certificate that is not valid now.
void WarnValidity(logging::Logger* log, std::string_view prefix, const X509Certificate& cert, lib::Time now) {
  // The function does nothing but log, so an expired or not yet valid certificate is still
  // imported.
  if (log == nullptr) return;
  const lib::Time from = certificateNotBefore(cert);
  const lib::Time to = certificateNotAfter(cert);
  // Both comparisons are strict: at the exact first or last instant of its validity a certificate
  // draws no warning.
  if (now < from) log->Warnf("%s imported certificate not yet valid (valid from: %v)", prefix, from);
  if (to < now) log->Warnf("%s imported expired certificate (valid to: %v)", prefix, to);
}

// What an import found: the certificate, its PEM text and the key's.
struct ProcessedImport {
  X509Certificate cert;
  std::string certPEM;
  // Empty when the import brought no key. The handler then skips the comparison of key and
  // certificate.
  std::string keyPEM;
};

// Reads the certificate, and a key if there is one, out of the "pem" format. The details of a
// failure are logged here, because the handler answers the client with one general text whatever
// went wrong.
lib::Result<ProcessedImport> processPEMCertificateJSON(const apiCertificateUploadRequest& body,
                                                       logging::Logger* log) {
  auto data = lib::Base64Decode(body.CertificateBase64);
  if (!data.ok()) {
    if (log != nullptr) log->Warnf("API-SetCertificate-PEM error decoding certificate: %v", data.error());
    return lib::Error("failed to decode certificate from Base64");
  }
  auto found = parsePEMOrDERCertificateAndKey(*data, body.Password, log);
  if (!found.ok()) {
    if (log != nullptr) log->Warnf("API-SetCertificate-PEM error parsing certificate: %v", found.error());
    return found.error();
  }
  ProcessedImport out;
  // The stored text is encoded anew from the parsed certificate, so nothing else that was in the
  // upload gets into certPEM. This must come before found->cert is moved away below.
  auto pem = encodeCertificatePEM(found->cert);
  if (!pem.ok()) return pem.error();
  out.certPEM = std::move(*pem);
  out.cert = std::move(found->cert);
  out.keyPEM = std::move(found->keyPEM);
  // A key inside the certificate file wins. KeyBase64 is then not even decoded, so an invalid one
  // sent along with it causes no error.
  if (out.keyPEM.empty() && !body.KeyBase64.empty()) {
    if (log != nullptr) log->Info("API-SetCertificate-PEM loading separate key");
    auto key_data = lib::Base64Decode(body.KeyBase64);
    if (!key_data.ok()) {
      if (log != nullptr) log->Warnf("API-SetCertificate-PEM error decoding key: %v", key_data.error());
      return lib::Error("failed to decode key from Base64");
    }
    auto key = validateAndDecryptKey(*key_data, body.Password, log);
    if (!key.ok()) {
      if (log != nullptr) log->Warnf("API-SetCertificate-PEM error validating key: %v", key.error());
      return key.error();
    }
    out.keyPEM = std::move(*key);
  }
  // A missing key is accepted and only noted in the log.
  if (out.keyPEM.empty() && log != nullptr) log->Info("API-SetCertificate-PEM importing certificate without private key");
  return out;
}

// The PKCS #12 counterpart of processPEMCertificateJSON. Here certificate and key come from one
// bundle, body.KeyBase64 is ignored, and a key that cannot be converted fails the whole import
// instead of leaving a certificate without a key.
lib::Result<ProcessedImport> processPKCS12CertificateJSON(const apiCertificateUploadRequest& body,
                                                          logging::Logger* log) {
  auto data = lib::Base64Decode(body.CertificateBase64);
  if (!data.ok()) {
    if (log != nullptr) log->Warnf("API-SetCertificate-PKCS12 error decoding: %v", data.error());
    return lib::Error("failed to decode PKCS12 from Base64");
  }
  auto bundle = decodePKCS12(*data, body.Password);
  if (!bundle.ok()) {
    if (log != nullptr) log->Warnf("API-SetCertificate-PKCS12 error decoding: %v", bundle.error());
    return bundle.error();
  }
  ProcessedImport out;
  // Encoded while the bundle still owns the certificate; it is moved into the result only at the
  // end.
  auto pem = encodeCertificatePEM(bundle->certificate);
  if (!pem.ok()) return pem.error();
  out.certPEM = std::move(*pem);
  // The key becomes PEM text so that both formats hand the handler the same kind of result, which
  // it reads back with parsePrivateKeyPEM.
  auto key = encodePrivateKeyToPKCS8PEM(bundle->key);
  if (!key.ok()) {
    if (log != nullptr) log->Errorf("API-SetCertificate-PKCS12 error converting key: %v", key.error());
    return key.error();
  }
  out.keyPEM = std::move(*key);
  out.cert = std::move(bundle->certificate);
  return out;
}

}  // namespace

// Checks the name, builds the subject and the lists of alternative names, generates certificate
// and key, seals both and stores them as a new record. Every refusal of the input comes before the
// generation, so a bad request costs no key generation.
void CertificateRoutes::apiCertificateGeneratePOST(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  apiGenerateCertificateRequest body;
  if (!bindJSON(req, res, body)) return;
  std::string name = body.Name;
  // The check is kept as a callable because it is used twice: at once, to refuse early, and by
  // storeNew, since another request can take the name while the key is being generated.
  auto refuse = newNameCheck(name);
  if (auto r = refuse()) return respondErrorObject(res, r->status, r->message);

  SelfSignedRequest gen;
  const std::string organization(lib::TrimSpace(body.Organization));
  // A returned text is the reason for the refusal and goes to the client as a 400. A blank
  // organization has been replaced by "Self-Signed" before the call.
  if (auto refused = makeSubject(gen.subject, body.CommonName, "Self-Signed Certificate",
                                 organization.empty() ? "Self-Signed" : organization, body.Country)) {
    return respondErrorObject(res, 400, *refused);
  }
  gen.dnsNames = TrimmedEntries(body.DNSNames);
  gen.ipAddresses = TrimmedEntries(body.IPAddresses);
  if (auto bad = BadIPAddress(gen.ipAddresses)) return respondErrorObject(res, 400, *bad);
  // A period out of range is replaced, not refused: 1 and 3650 are kept, while 0, -5 and 3651 all
  // give 365 days.
  gen.validDays = body.ValidDays >= 1 && body.ValidDays <= 3650 ? body.ValidDays : 365;
  gen.rsaBits = RSABits(*o_.config);
  gen.now = now();
  auto made = generateSelfSignedCertificate(gen);
  if (!made.ok()) {
    if (log != nullptr) log->Errorf("API-GenerateCertificate error generating certificate: %v", made.error());
    return respondErrorObject(res, 500, "failed to generate certificate");
  }

  tStoredCertificate record;
  record.Name = name;
  auto cert_sealed = encryptSecret(made->pem);
  // If sealing the certificate failed, the key is not sealed and the first error is carried over
  // into key_sealed. The single test below therefore covers both steps, and cert_sealed can be
  // dereferenced after it.
  auto key_sealed = cert_sealed.ok() ? encryptSecret(made->keyPEM) : lib::Result<std::string>(cert_sealed.error());
  if (!key_sealed.ok()) {
    if (log != nullptr) log->Errorf("API-GenerateCertificate error saving certificate: %v", key_sealed.error());
    return respondErrorObject(res, 500, "failed to save certificate");
  }
  record.Cert = std::move(*cert_sealed);
  record.Key = std::move(*key_sealed);
  record.UUID = newRecordUUID(log);
  // On failure storeNew has the response and the texts it needs to answer, so the handler just
  // returns.
  if (!storeNew(res, record, refuse, "API-GenerateCertificate", "certificate", "failed to save certificate")) return;
  if (log != nullptr) log->Infof("API-GenerateCertificate generated self-signed certificate: %s", name);

  // The reply describes the certificate as read back from the generated PEM text, not the values
  // that were asked for.
  auto cert = parseCertificatePEM(made->pem);
  if (!cert.ok()) {
    if (log != nullptr) log->Errorf("API-GenerateCertificate error parsing generated certificate: %v", cert.error());
    return respondErrorObject(res, 500, "failed to parse generated certificate");
  }
  apiCertificateInfoPayload out{"success", "Self-signed certificate generated successfully",
                                certificateInfo(*cert, now())};
  // certificateInfo is given only the certificate and the time, so the name and the UUID, which
  // belong to the record, are added here.
  out.Certificate.Name = name;
  out.Certificate.KeyUsage = NullWhenEmpty(certificateKeyUsageNames(*cert));
  out.Certificate.ExtKeyUsage = NullWhenEmpty(certificateExtKeyUsageNames(*cert));
  out.Certificate.UUID = record.UUID;
  out.UUID = record.UUID;
  notifyChanged();
  respondRecord(res, 200, out);
}

// Creates a key and a signing request and stores a record that has a Key but no Cert. That
// combination marks a pending request, and apiCertificateImportSignedPUT later looks for it to add
// the signed certificate.
void CertificateRoutes::apiCertificateGenerateCSRPOST(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  apiGenerateCSRRequest body;
  if (!bindJSON(req, res, body)) return;
  std::string name = body.Name;
  auto refuse = newNameCheck(name);
  if (auto r = refuse()) return respondErrorObject(res, r->status, r->message);

  CSRRequest gen;
  gen.subject.commonName = std::string(lib::TrimSpace(body.CommonName));
  if (gen.subject.commonName.empty()) return respondErrorObject(res, 400, "Common Name is required for CSR");
  gen.subject.organization = std::string(lib::TrimSpace(body.Organization));
  gen.subject.country = std::string(lib::TrimSpace(body.Country));
  // Runs on the trimmed country before anything is generated, so that the request and the reply
  // below use the same checked value.
  if (auto refused = normalizeCountry(gen.subject.country)) return respondErrorObject(res, 400, *refused);
  gen.subject.province = std::string(lib::TrimSpace(body.Province));
  gen.subject.locality = std::string(lib::TrimSpace(body.Locality));
  gen.emailAddress = std::string(lib::TrimSpace(body.EmailAddress));
  gen.dnsNames = TrimmedEntries(body.DNSNames);
  gen.ipAddresses = TrimmedEntries(body.IPAddresses);
  if (auto bad = BadIPAddress(gen.ipAddresses)) return respondErrorObject(res, 400, *bad);
  gen.rsaBits = RSABits(*o_.config);
  auto made = generateCSR(gen);
  if (!made.ok()) {
    if (log != nullptr) log->Errorf("API-GenerateCSR error generating CSR: %v", made.error());
    return respondErrorObject(res, 500, "failed to generate CSR");
  }

  // Cert is deliberately left empty. Setting it would make the later import of the signed
  // certificate end with a 409.
  tStoredCertificate record;
  record.Name = name;
  auto key_sealed = encryptSecret(made->keyPEM);
  if (!key_sealed.ok()) {
    if (log != nullptr) log->Errorf("API-GenerateCSR error saving key: %v", key_sealed.error());
    return respondErrorObject(res, 500, "failed to save private key");
  }
  record.Key = std::move(*key_sealed);
  record.UUID = newRecordUUID(log);
  if (!storeNew(res, record, refuse, "API-GenerateCSR", "key", "failed to save private key")) return;
  if (log != nullptr) log->Infof("API-GenerateCSR generated CSR for: %s (CN: %s)", name, gen.subject.commonName);

  apiCSRResponse out;
  out.Status = "success";
  out.Message = "CSR generated successfully";
  out.UUID = record.UUID;
  // The record receives only name, key and UUID, so the text of the signing request leaves the
  // handler through this reply alone.
  out.CSR = made->pem;
  out.Name = name;
  // Filled by position, so the order has to match the members of apiCSRSubject.
  out.Subject = {gen.subject.commonName, gen.subject.organization, gen.subject.country,
                 gen.subject.province,   gen.subject.locality,     gen.emailAddress};
  out.DNSNames = NullWhenEmpty(gen.dnsNames);
  out.IPAddresses = NullWhenEmpty(gen.ipAddresses);
  respondRecord(res, 200, out);
}

// Sets IssuerUUID, Revoked and RevokedAt on the given record without saving it. It first looks for
// a CA in the list that issued the certificate, then for a revoked record of that CA with the same
// serial number. The list must show the store as it was before the import.
void CertificateRoutes::keepOwnCAVerdict(tStoredCertificate& record, const X509Certificate& cert,
                                         const std::vector<tStoredCertificate>& all) const {
  // A certificate of our own CA keeps its link to it, so that it can be
  // revoked from the store, and the CA's verdict: a revoked certificate
  // imported again (its PKCS #12, say) stays revoked.
  record.IssuerUUID.clear();
  // The record can be an existing one whose certificate is being replaced. Without this reset, the
  // new certificate would inherit the revocation of the old one.
  record.Revoked = false;
  record.RevokedAt = lib::Time();
  for (const tStoredCertificate& ca : all) {
    // The record itself is left out, so it cannot become its own issuer.
    if (!ca.IsCA || ca.UUID == record.UUID) continue;
    auto material = ca.decodedMaterial();
    // A CA whose material cannot be decoded is passed over, so that one unreadable record does not
    // block every import.
    if (!material.ok()) continue;
    auto ca_cert = parseCertificatePEM(material->cert);
    if (ca_cert.ok() && certificateIssuedBy(cert, *ca_cert)) {
      record.IssuerUUID = ca.UUID;
      break;
    }
  }
  // Without an issuer in the store there is no verdict to take over, and the record stays
  // unrevoked.
  if (record.IssuerUUID.empty()) return;
  // A serial number is unique only within one CA. Two CAs may both have issued serial 5, so the
  // loop compares IssuerUUID before it compares serials.
  const std::string serial = certificateSerialNumber(cert);
  for (const tStoredCertificate& other : all) {
    // Here the record's own entry in the list is not skipped, and that matters: when a revoked
    // certificate is imported again under its own name, that old entry may be the only one that
    // still holds the revocation cleared above.
    if (!other.Revoked || other.IssuerUUID != record.IssuerUUID) continue;
    auto material = other.decodedMaterial();
    if (!material.ok()) continue;
    auto issued = parseCertificatePEM(material->cert);
    if (issued.ok() && certificateSerialNumber(*issued) == serial) {
      record.Revoked = true;
      record.RevokedAt = other.RevokedAt;
      return;
    }
  }
}

// Imports a certificate under a name, creating a record or replacing the certificate of the
// existing one. Decoding and parsing happen before the lock is taken. Under the lock the handler
// works on a copy of the record, so any refusal before setCertificate leaves the store as it was.
void CertificateRoutes::apiCertificatePOST(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  apiCertificateUploadRequest body;
  if (!bindJSON(req, res, body)) return;
  if (body.Name.empty() || body.Name.size() > 100) {
    return respondErrorObject(res, 400, "certificate name must be 1-100 characters");
  }
  if (!isValidCertificateName(body.Name)) return respondErrorObject(res, 400, kCertificateNameRule);
  if (body.Format != "pkcs12" && body.Format != "pem") {
    return respondErrorObject(res, 400, "unsupported format - use 'pkcs12' or 'pem'");
  }
  const bool pem = body.Format == "pem";
  auto processed = pem ? processPEMCertificateJSON(body, log) : processPKCS12CertificateJSON(body, log);
  if (!processed.ok()) {
    const std::string_view text = pem ? "Failed to process PEM certificate" : "Failed to process PKCS12 certificate";
    // The precise error goes only to the log; the client gets the general text for the format.
    if (log != nullptr) log->Warn(text, "error", processed.error(), "name", body.Name);
    return respondErrorObject(res, 400, text);
  }
  // One reading of the clock serves both the validity warnings and the information in the reply,
  // so the two cannot disagree.
  const lib::Time t = now();
  WarnValidity(log, "API-SetCertificate", processed->cert, t);

  // One lock from the look-up of the name to the save, so that two imports
  // under one name make one record.
  std::lock_guard lock(o_.locks->names);
  std::optional<tStoredCertificate> view;
  // This snapshot is taken under the lock and used twice: for the search by name and, unchanged,
  // for keepOwnCAVerdict.
  const std::vector<tStoredCertificate> all = o_.store->getCertificates();
  for (const tStoredCertificate& c : all) {
    if (c.Name == body.Name) {
      view = c;
      break;
    }
  }
  // A CA is never replaced by an import: its certificates and CRLs hang on it.
  if (view && view->IsCA) return respondErrorObject(res, 409, kCertificateNameTaken);
  // An unknown name gets a new record with a fresh UUID. A known one keeps its UUID, so references
  // to the record still hold after the certificate is replaced.
  if (!view) {
    view.emplace();
    view->UUID = newRecordUUID(log);
    view->Name = body.Name;
  }
  // Reads view->UUID, so it may be called only once view holds a record, which is certain from
  // here on. It answers 400, whereas a failure of the store itself is answered with 500.
  auto save_failed = [&](const lib::Error& err) {
    if (log != nullptr) log->Error("Failed to save certificate", "error", err, "uuid", view->UUID);
    respondErrorObject(res, 400, "Failed to save certificate");
  };
  if (auto st = view->updateSelectedCertificate(processed->certPEM, processed->keyPEM, log); !st.ok()) {
    return save_failed(st.error());
  }
  // Compares the certificate with the key that came with this import. The copy in view has already
  // been updated by now, but a mismatch returns before the save and the copy is dropped.
  if (!processed->keyPEM.empty()) {
    auto key = parsePrivateKeyPEM(processed->keyPEM);
    if (!key.ok()) return save_failed(key.error());
    if (!certificateMatchesKey(processed->cert, *key)) {
      if (log != nullptr) log->Warnf("API-SetCertificate certificate does not match private key (name: %s)", body.Name);
      return respondErrorObject(res, 400, "certificate does not match private key");
    }
  }
  // Has to run before the save, because it only changes the copy.
  keepOwnCAVerdict(*view, processed->cert, all);
  if (auto st = o_.store->setCertificate(*view); !st.ok()) {
    if (log != nullptr) log->Errorf("API-SetCertificate error saving certificate: %v", st.error());
    return respondErrorObject(res, 500, "failed to save certificate");
  }
  if (log != nullptr) {
    log->Infof("API-SetCertificate uploaded certificate (Name: %s, Subject: %s, Valid to: %s)", body.Name,
               certificateCommonName(processed->cert),
               lib::FormatLayout(certificateNotAfter(processed->cert).UTC(), kLogTime));
  }
  apiCertificateInfoPayload out{"success", "Certificate uploaded and configured successfully",
                                certificateInfo(processed->cert, t)};
  out.Certificate.UUID = view->UUID;
  out.Certificate.Name = body.Name;
  out.Certificate.KeyUsage = NullWhenEmpty(certificateKeyUsageNames(processed->cert));
  // The lock on names lives until the end of the handler, so it is still held during this call and
  // the reply.
  notifyChanged();
  respondRecord(res, 200, out);
}

// Completes a pending request with the certificate an outside CA signed. The record is checked
// once without a lock, then the upload is read, parsed and compared with the stored key, and
// finally the record is read and checked again under the lock before it is saved. The slow work
// thus holds up no other import.
void CertificateRoutes::apiCertificateImportSignedPUT(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  const std::string uuid = req.Param("uuid");
  std::optional<tStoredCertificate> record = o_.store->getCertificate(uuid);
  if (!record) return respondErrorObject(res, 404, "CSR not found");
  // A pending request has an empty Cert and a Key. The order of the two tests decides the answer:
  // a record that already has a certificate gives 409 whether or not it has a key.
  if (!lib::TrimSpace(record->Cert).empty()) {
    return respondErrorObject(res, 409, "this certificate already contains certificate - cannot import");
  }
  if (lib::TrimSpace(record->Key).empty()) return respondErrorObject(res, 400, "invalid CSR - private key is missing");

  const std::string too_large = lib::Sprintf("file is too large (max %d MB)", kSignedFileLimit >> 20);
  // Must precede MultipartFormData, which reads the body under this limit.
  req.SetBodyLimit(kSignedBodyLimit);
  // The form and its temporary files belong to the request and go with it.
  auto form = req.MultipartFormData();
  // A form that could not be read and a form without the "certificate" field both end up as a null
  // pointer; the branch below tells them apart.
  const FormFile* file = form.ok() ? (*form)->File("certificate") : nullptr;
  if (file == nullptr) {
    const lib::Error err = form.ok() ? lib::Error("http: no such file") : form.error();
    // The oversized body is recognized by the wording of the error. If the HTTP layer changes that
    // text, the client gets a 400 about a missing file and no longer a 413.
    if (err.message().find("request body too large") != std::string::npos) {
      if (log != nullptr) log->Warnf("API-ImportSigned upload exceeded limit: %v", err);
      return respondErrorObject(res, 413, too_large);
    }
    if (log != nullptr) log->Warnf("API-ImportSigned error reading certificate file: %v", err);
    return respondErrorObject(res, 400, "certificate file is required");
  }
  if (file->size < 1) return respondErrorObject(res, 400, "certificate file is empty");
  // Catches files that fit the body limit but exceed their own. A file of 10.2 MiB gets here and
  // is answered with 400, while one of 12 MiB already failed above with 413.
  if (file->size > kSignedFileLimit) {
    if (log != nullptr) {
      log->Warnf("API-ImportSigned certificate too large: %d bytes (limit %d)", file->size, kSignedFileLimit);
    }
    return respondErrorObject(res, 400, too_large);
  }
  auto content = file->ReadAll();
  if (!content.ok()) {
    if (log != nullptr) log->Errorf("API-ImportSigned error reading certificate content: %v", content.error());
    return respondErrorObject(res, 500, "failed to read certificate");
  }
  // Measures the bytes actually read, where the test above relied on the size given by the form.
  // The cast keeps the comparison between signed values.
  if (static_cast<std::int64_t>(content->size()) > kSignedFileLimit) {
    if (log != nullptr) {
      log->Warnf("API-ImportSigned certificate exceeded limit after reading: %d bytes", content->size());
    }
    return respondErrorObject(res, 400, too_large);
  }

  std::string cert_text;
  X509Certificate cert;
  const std::vector<PEMBlock> blocks = pemBlocks(*content);
  // The type of the first PEM block alone decides how the content is treated.
  if (!blocks.empty() && blocks.front().type == "CERTIFICATE") {
    auto parsed = parseCertificatePEM(*content);
    if (!parsed.ok()) {
      if (log != nullptr) log->Warnf("API-ImportSigned error parsing PEM certificate: %v", parsed.error());
      return respondErrorObject(res, 400, "failed to parse certificate");
    }
    cert = std::move(*parsed);
    // The PEM text is kept as uploaded, so blocks after the first, such as intermediate
    // certificates, are stored along with it. The move has to wait until parsing is done.
    cert_text = std::move(*content);
  } else {
    // Only content without any PEM block is tried as DER. PEM text that starts with another type,
    // a private key for instance, is replaced by an empty string, so its content is never handed
    // to the parser.
    auto parsed = parsePEMOrDERCertificateAndKey(blocks.empty() ? *content : std::string(), "", nullptr);
    auto pem = parsed.ok() ? encodeCertificatePEM(parsed->cert) : lib::Result<std::string>(parsed.error());
    if (!pem.ok()) {
      if (log != nullptr) log->Warnf("API-ImportSigned error parsing DER certificate: %v", pem.error());
      return respondErrorObject(res, 400, "failed to parse certificate");
    }
    // parsed can be dereferenced here: its error would have been carried into pem and ended the
    // request above.
    cert = std::move(parsed->cert);
    cert_text = std::move(*pem);
  }
  WarnValidity(log, "API-ImportSigned", cert, now());

  auto key_text = decryptSecret(record->Key);
  if (!key_text.ok()) {
    if (log != nullptr) log->Errorf("API-ImportSigned error decoding key: %v", key_text.error());
    return respondErrorObject(res, 500, "failed to decode private key");
  }
  // Tested separately so that a stored key that is no PEM text is reported as a decoding failure,
  // not as a parsing failure.
  if (pemBlocks(*key_text).empty()) return respondErrorObject(res, 500, "failed to decode private key");
  auto key = parsePrivateKeyPEM(*key_text);
  if (!key.ok()) {
    if (log != nullptr) log->Errorf("API-ImportSigned error parsing key: %v", key.error());
    return respondErrorObject(res, 500, "failed to parse private key");
  }
  // Comes before the full comparison to give a clearer answer, for example when an ECDSA
  // certificate is uploaded for an RSA key.
  if (!certificateKeyTypeMatches(cert, *key)) {
    return respondErrorObject(res, 400, "private key type does not match certificate");
  }
  if (!certificateMatchesKey(cert, *key)) return respondErrorObject(res, 400, "certificate does not match private key");

  // Sealed before the lock is taken, so that the lock covers just the second look at the record
  // and the save.
  auto sealed = encryptSecret(cert_text);
  if (!sealed.ok()) {
    if (log != nullptr) log->Errorf("API-ImportSigned error saving certificate: %v", sealed.error());
    return respondErrorObject(res, 500, "failed to save certificate");
  }
  {
    // The request is completed once: a second import that read the record
    // before this one saved finds the certificate here.
    std::lock_guard lock(o_.locks->names);
    std::optional<tStoredCertificate> current = o_.store->getCertificate(uuid);
    if (!current) return respondErrorObject(res, 404, "CSR not found");
    if (!lib::TrimSpace(current->Cert).empty()) {
      return respondErrorObject(res, 409, "this certificate already contains certificate - cannot import");
    }
    // The certificate was compared with the key read at the start. If the stored key has changed
    // since then, that result says nothing about the new key, so the import is refused.
    if (current->Key != record->Key) return respondErrorObject(res, 400, "certificate does not match private key");
    // Continues with the fresh copy and changes only Cert, so that a change made to the record in
    // the meantime, such as a new name, is not overwritten with old data.
    record = std::move(current);
    record->Cert = std::move(*sealed);
    if (auto st = o_.store->setCertificate(*record); !st.ok()) {
      if (log != nullptr) log->Errorf("API-ImportSigned error saving certificate: %v", st.error());
      return respondErrorObject(res, 500, "failed to save certificate");
    }
  }
  if (log != nullptr) {
    log->Infof("API-ImportSigned imported signed certificate from file: %s (Name: %s, UUID: %s, Subject: %s, Valid to: %s)",
               file->filename, record->Name, uuid, certificateCommonName(cert),
               lib::FormatLayout(certificateNotAfter(cert).UTC(), kLogTime));
  }
  apiCertificateInfoPayload out{"success", "Signed certificate imported successfully", certificateInfo(cert, now())};
  out.Certificate.UUID = uuid;
  out.Certificate.Name = record->Name;
  // certificateInfo sees only the certificate, while this record also holds the matching key, so
  // the type is set here.
  out.Certificate.CertificateType = "cert-key";
  // The block above has already released the lock on names when this runs.
  notifyChanged();
  respondRecord(res, 200, out);
}

}  // namespace kestova::server

// The download of a stored certificate: alone, with its key (PKCS #12, one
// PEM bundle, a ZIP of two files), or as a new signing request.
#include <string>

#include "lib/text.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/ca/export.h"
#include "server/certificates/ca/key_import.h"
#include "server/certificates/routes/certificate_routes.h"
#include "server/certificates/routes/reply.h"
#include "server/certificates/store/certificate_store.h"
#include "server/core/http/router/api.h"
#include "x509/pem.h"

namespace kestova::server {

namespace {

// A query value, "" when absent.
std::string QueryValue(const Request& req, std::string_view key) { return req.Query(key).value_or(""); }

// The extension of a file name from its last dot ("" without one).
std::string_view Extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

void CertificateRoutes::apiCertificateDownloadGET(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  const std::string uuid = req.Param("uuid");
  std::string content = QueryValue(req, "content");
  std::string format = QueryValue(req, "format");
  if (content.empty()) content = "cert-only";
  if (format.empty()) format = "pem";
  // The header keeps the password out of URLs and logs; it wins over the query.
  std::string password(req.Header("X-Key-Password"));
  if (password.empty()) password = QueryValue(req, "password");

  std::optional<tStoredCertificate> record = o_.store->getCertificate(uuid);
  if (!record) {
    if (log != nullptr) log->Warnf("API-DownloadCert certificate with UUID '%s' not found", uuid);
    return respondErrorObject(res, 404, "certificate not found");
  }
  auto material = record->decodedMaterial();
  if (!material.ok()) {
    if (log != nullptr) log->Errorf("API-DownloadCert error decoding certificate: %v", material.error());
    return respondErrorObject(res, 500, "failed to decode certificate");
  }
  auto cert = parseCertificatePEM(material->cert);
  if (!cert.ok()) {
    if (log != nullptr) log->Errorf("API-DownloadCert error parsing certificate: %v", cert.error());
    return respondErrorObject(res, 500, "failed to parse certificate");
  }
  const std::string& key_text = material->key;
  const bool has_key = !lib::TrimSpace(key_text).empty();

  // The stored key read by its block's type; replies on failure.
  auto read_key = [&]() -> std::optional<PrivateKey> {
    if (pemBlocks(key_text).empty()) {
      respondErrorObject(res, 500, "failed to decode private key");
      return std::nullopt;
    }
    auto key = parsePrivateKeyPEM(key_text);
    if (!key.ok()) {
      if (log != nullptr) log->Errorf("API-DownloadCert error parsing key: %v", key.error());
      respondErrorObject(res, 500, "failed to parse private key");
      return std::nullopt;
    }
    return std::move(*key);
  };
  // The key text as handed out: as stored, or encrypted with the password.
  auto key_out = [&]() -> std::optional<std::string> {
    if (password.empty()) return key_text;
    const std::vector<PEMBlock> blocks = pemBlocks(key_text);
    if (blocks.empty()) {
      respondErrorObject(res, 500, "failed to decode private key");
      return std::nullopt;
    }
    // Each encryption holds 64 MiB for its key derivation: a few at a time
    // keep a burst of downloads from taking the memory of the server.
    lib::Slots& slots = *o_.keyEncryptionSlots;
    std::optional<lib::Slots::Held> place = slots.Take(o_.keyEncryptionWait);
    if (!place) {
      if (log != nullptr) {
        log->Warnf("API-DownloadCert key encryption busy: %d running, none free after %v", slots.places(),
                   o_.keyEncryptionWait);
      }
      respondErrorObject(res, 503, "server is busy encrypting keys, try again later");
      return std::nullopt;
    }
    auto pem = o_.encryptKey(blocks.front().der, blocks.front().type, password);
    if (!pem.ok()) {
      if (log != nullptr) log->Errorf("API-DownloadCert error encrypting key: %v", pem.error());
      respondErrorObject(res, 500, "failed to encrypt key");
      return std::nullopt;
    }
    return std::move(*pem);
  };
  auto der = [&]() -> std::optional<std::string> {
    auto d = certificateDER(*cert);
    if (!d.ok()) {
      if (log != nullptr) log->Errorf("API-DownloadCert error parsing certificate: %v", d.error());
      respondErrorObject(res, 500, "failed to parse certificate");
      return std::nullopt;
    }
    return std::move(*d);
  };

  const std::string& name = record->Name;
  std::string body, filename, type;
  if (content == "csr") {
    if (!has_key) return respondErrorObject(res, 400, "certificate does not contain private key for CSR");
    auto key = read_key();
    if (!key) return;
    auto csr = createCSRFromCertificate(*cert, *key);
    if (!csr.ok()) {
      if (log != nullptr) log->Errorf("API-DownloadCert error creating CSR: %v", csr.error());
      return respondErrorObject(res, 500, "failed to create CSR");
    }
    body = std::move(*csr);
    filename = name + ".csr";
    type = "application/x-pem-file";
  } else if (content == "cert-key") {
    if (!has_key) return respondErrorObject(res, 400, "certificate does not contain private key");
    if (format == "pkcs12") {
      if (password.empty()) return respondErrorObject(res, 400, "password is required for PKCS12 format");
      auto key = read_key();
      if (!key) return;
      auto p12 = createPKCS12(*key, *cert, password);
      if (!p12.ok()) {
        if (log != nullptr) log->Errorf("API-DownloadCert error creating PKCS12: %v", p12.error());
        return respondErrorObject(res, 500, "failed to create PKCS12");
      }
      body = std::move(*p12);
      filename = name + ".p12";
      type = "application/x-pkcs12";
    } else if (format == "pem-bundle" || format == "pem-separate" || format == "der-separate") {
      auto key = key_out();
      if (!key) return;
      if (format == "pem-bundle") {
        body = material->cert + *key;
        filename = name + "-bundle.pem";
        type = "application/x-pem-file";
      } else {
        const bool with_der = format == "der-separate";
        std::optional<std::string> cert_der;
        if (with_der && !(cert_der = der())) return;
        auto zip = with_der ? createDERZIPArchive(name, *cert_der, *key) : createZIPArchive(name, material->cert, *key);
        if (!zip.ok()) {
          if (log != nullptr) {
            log->Errorf(with_der ? "API-DownloadCert error creating DER ZIP: %v" : "API-DownloadCert error creating ZIP: %v",
                        zip.error());
          }
          return respondErrorObject(res, 500, "failed to create archive");
        }
        body = std::move(*zip);
        filename = name + ".zip";
        type = "application/zip";
      }
    } else {
      return respondErrorObject(res, 400, "unsupported format for certificate with key");
    }
  } else if (content == "cert-only") {
    if (format == "der") {
      auto d = der();
      if (!d) return;
      body = std::move(*d);
      filename = name + ".der";
      type = "application/x-x509-ca-cert";
    } else if (format == "pem") {
      body = material->cert;
      filename = name + ".pem";
      type = "application/x-pem-file";
    } else {
      return respondErrorObject(res, 400, "unsupported format for certificate");
    }
  } else {
    return respondErrorObject(res, 400, "invalid value for content parameter");
  }

  setAttachmentFilenameHeader(req, res, filename, "certificate-download" + std::string(Extension(filename)));
  res.Write(200, type, std::move(body));
  if (log != nullptr) {
    log->Infof("API-DownloadCert downloaded certificate %s (UUID: %s, content=%s, format=%s)", name, uuid, content,
               format);
  }
}

}  // namespace kestova::server

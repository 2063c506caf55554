#include "server/certificates/enrol/enrol.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "server/certificates/ca/ca.h"
#include "lib/format.h"

namespace kestova::server::enrol {

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return std::string(what) + ": " + buf;
}

namespace {

lib::Status AddEntry(X509_NAME* name, int nid, int type, const std::string& value) {
  if (value.empty()) return {};
  if (X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return lib::Error(OpenSSLError("invalid subject attribute"));
  }
  return {};
}

lib::Status AddNames(X509_REQ* req, const CSRFields& f) {
  ossl::NamesPtr names(sk_GENERAL_NAME_new_null());
  auto push = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, type, value);
    sk_GENERAL_NAME_push(names.get(), gn);
  };
  auto ia5 = [](const std::string& s) {
    ASN1_IA5STRING* v = ASN1_IA5STRING_new();
    ASN1_STRING_set(v, s.data(), static_cast<int>(s.size()));
    return v;
  };
  for (const auto& d : f.DNSNames) push(GEN_DNS, ia5(d));
  for (const auto& e : f.EmailAddresses) push(GEN_EMAIL, ia5(e));
  for (const auto& ip : f.IPAddresses) {
    if (!isIPAddressText(ip)) continue;
    if (ASN1_OCTET_STRING* v = a2i_IPADDRESS(ip.c_str())) push(GEN_IPADD, v);
  }
  if (sk_GENERAL_NAME_num(names.get()) == 0) return {};
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (ext == nullptr) return lib::Error(OpenSSLError("encoding alternative names"));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  int ok = X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (ok != 1) return lib::Error(OpenSSLError("adding alternative names"));
  return {};
}

const EVP_MD* DigestFor(const PrivateKey& key) {
  switch (key.kind()) {
    case PrivateKey::Kind::kEd25519:
      return nullptr;
    case PrivateKey::Kind::kECDSA:
      return EVP_PKEY_get_bits(key.get()) > 256 ? EVP_sha384() : EVP_sha256();
    default:
      return EVP_sha256();
  }
}

}  // namespace

lib::Result<std::string> RequestDER(X509_REQ* req) {
  unsigned char* out = nullptr;
  int n = i2d_X509_REQ(req, &out);
  if (n <= 0) return lib::Error(OpenSSLError("encoding request"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

CSRFields FieldsOf(const EnrollmentRequest& r, std::string challenge) {
  return {.CommonName = r.CommonName,
          .Organization = r.Organization,
          .Country = r.Country,
          .Province = r.Province,
          .Locality = r.Locality,
          .DNSNames = r.DNSNames,
          .IPAddresses = r.IPAddresses,
          .EmailAddresses = r.EmailAddresses,
          .ChallengePassword = std::move(challenge)};
}

lib::Result<RequestPtr> CreateCSR(const PrivateKey& key, const CSRFields& f) {
  RequestPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return lib::Error(OpenSSLError("creating request"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  for (auto st : {AddEntry(name, NID_countryName, V_ASN1_PRINTABLESTRING, f.Country),
                  AddEntry(name, NID_stateOrProvinceName, V_ASN1_UTF8STRING, f.Province),
                  AddEntry(name, NID_localityName, V_ASN1_UTF8STRING, f.Locality),
                  AddEntry(name, NID_organizationName, V_ASN1_UTF8STRING, f.Organization),
                  AddEntry(name, NID_commonName, V_ASN1_UTF8STRING, f.CommonName)}) {
    if (!st.ok()) return st.error();
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return lib::Error(OpenSSLError("setting public key"));
  if (auto st = AddNames(req.get(), f); !st.ok()) return st.error();
  if (!f.ChallengePassword.empty() &&
      X509_REQ_add1_attr_by_NID(req.get(), NID_pkcs9_challengePassword, V_ASN1_UTF8STRING,
                                reinterpret_cast<const unsigned char*>(f.ChallengePassword.data()),
                                static_cast<int>(f.ChallengePassword.size())) != 1) {
    return lib::Error(OpenSSLError("adding challenge password"));
  }
  if (X509_REQ_sign(req.get(), key.get(), DigestFor(key)) <= 0) return lib::Error(OpenSSLError("signing request"));
  auto der = RequestDER(req.get());
  if (!der.ok()) return der.error();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  RequestPtr back(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  if (!back) return lib::Error(OpenSSLError("reading request back"));
  if (X509_REQ_verify(back.get(), X509_REQ_get0_pubkey(back.get())) != 1) {
    return lib::Error(OpenSSLError("request signature does not verify"));
  }
  return back;
}

lib::Result<X509Certificate> ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    X509_free(cert);
    ERR_clear_error();
    return lib::Error("not a DER certificate");
  }
  return X509Certificate(cert);
}

lib::Result<std::vector<X509Certificate>> ParseCertsOnly(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Owned<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!p7 || p != reinterpret_cast<const unsigned char*>(der.data() + der.size()) ||
      !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
    return lib::Error("not a PKCS #7 signed-data structure");
  }
  std::vector<X509Certificate> out;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    X509_up_ref(c);
    out.emplace_back(c);
  }
  return out;
}

lib::Result<std::vector<X509Certificate>> ParseCertificates(std::string_view der) {
  if (auto certs = ParseCertsOnly(der); certs.ok()) return certs;
  std::vector<X509Certificate> out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  while (p < end) {
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (cert == nullptr) {
      ERR_clear_error();
      return lib::Error("failed to parse certificate data");
    }
    out.emplace_back(cert);
  }
  if (out.empty()) return lib::Error("failed to parse certificate data");
  return out;
}

lib::Result<std::string> CertsOnlyDER(const std::vector<X509Certificate>& certs) {
  ossl::Owned<PKCS7, PKCS7_free> p7(PKCS7_new());
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1) {
    return lib::Error(OpenSSLError("creating PKCS #7 structure"));
  }
  for (const auto& c : certs) {
    if (PKCS7_add_certificate(p7.get(), c.get()) != 1) return lib::Error(OpenSSLError("adding certificate"));
  }
  unsigned char* out = nullptr;
  int n = i2d_PKCS7(p7.get(), &out);
  if (n <= 0) return lib::Error(OpenSSLError("encoding PKCS #7 structure"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string CertificateDER(const X509Certificate& cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

lib::Result<std::string> CertificatesPEM(const std::vector<X509Certificate>& certs) {
  std::string out;
  for (const auto& c : certs) {
    auto pem = encodeCertificatePEM(c);
    if (!pem.ok()) return pem.error();
    out += *pem;
  }
  return out;
}

lib::Result<ClientCertificate> LoadClientCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = parseCertificatePEM(cert_pem);
  if (!cert.ok()) return cert.error();
  auto key = parsePrivateKeyPEM(key_pem);
  if (!key.ok()) return key.error();
  if (!certificateMatchesKey(*cert, *key)) return lib::Error("private key does not match public key");
  ClientCertificate out{std::move(*cert), std::move(*key), {}};
  // Each further block is one of the chain, in the stored order.
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  std::size_t at = cert_pem.find(kBegin);
  for (at = cert_pem.find(kBegin, at + kBegin.size()); at != std::string_view::npos;
       at = cert_pem.find(kBegin, at + kBegin.size())) {
    auto next = parseCertificatePEM(cert_pem.substr(at));
    if (!next.ok()) return lib::Errorf("chain certificate %d: %w", out.Chain.size() + 1, next.error());
    out.Chain.push_back(std::move(*next));
  }
  return out;
}

lib::Result<httpclient::ClientOptions> ClientOptions(const HTTPSettings& s) {
  httpclient::ClientOptions o;
  o.Timeout = s.Timeout;
  o.Proxy = httpclient::ProxyMode::kNone;
  o.MaxBodyBytes = httpclient::kCertificateAnswerLimit;
  o.MinTLS = s.MinTLS;
  o.InsecureSkipVerify = s.SkipVerify;
  if (s.Roots != nullptr) {
    auto pem = CertificatesPEM(*s.Roots);
    if (!pem.ok()) return pem.error();
    o.RootsPEM = *pem;
  }
  if (s.ClientCert != nullptr) {
    if (!s.ClientCert->Certificate || !s.ClientCert->Key) return lib::Error("client certificate without key");
    auto held = std::make_shared<ClientCertificate>(
        ClientCertificate{s.ClientCert->Certificate.Share(), s.ClientCert->Key.Share(), {}});
    for (const X509Certificate& c : s.ClientCert->Chain) held->Chain.push_back(c.Share());
    o.ConfigureTLS = [held](ssl_ctx_st* ctx) -> lib::Status {
      if (SSL_CTX_use_certificate(ctx, held->Certificate.get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, held->Key.get()) != 1) {
        return lib::Error(OpenSSLError("installing the client certificate"));
      }
      for (const X509Certificate& c : held->Chain) {
        if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) {
          return lib::Error(OpenSSLError("installing the client certificate's chain"));
        }
      }
      return {};
    };
  }
  return o;
}

}  // namespace kestova::server::enrol

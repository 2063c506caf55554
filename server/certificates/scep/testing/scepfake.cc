#include "server/certificates/scep/testing/scepfake.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "lib/base64.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/enrol/enrol.h"
#include "server/certificates/scep/message.h"

namespace kestova::server::scep::testing {
namespace {

std::string QueryValue(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name && eq != std::string::npos) {
      std::string out;
      std::string v = part.substr(eq + 1);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out.push_back(' ');
        } else if (v[i] == '%' && i + 2 < v.size()) {
          out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i]);
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

}  // namespace

SCEPFake::SCEPFake() : ca_(enrol::testing::MakeTestCA("Kestova Test SCEP CA")) {
  auto key = generateKeyPair("rsa-2048");
  if (!key.ok()) throw std::runtime_error(key.error().message());
  raKey_ = std::move(*key);
  ra_ = enrol::testing::IssueTestCert(ca_, raKey_, "Kestova Test SCEP RA",
                                      kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment);
  http_.Handle("/scep", [this](const testutil::RecordedRequest& r) { return Serve(r); });
}

SCEPFake::~SCEPFake() = default;

std::string SCEPFake::URL() const { return http_.URL("/scep"); }

void SCEPFake::SetCaps(std::string body) {
  std::lock_guard lock(mu_);
  caps_ = std::move(body);
}

void SCEPFake::SetReply(Reply reply, std::string fail_info) {
  std::lock_guard lock(mu_);
  reply_ = reply;
  failInfo_ = std::move(fail_info);
}

void SCEPFake::SetCAOnly(bool ca_only) {
  std::lock_guard lock(mu_);
  caOnly_ = ca_only;
}

std::vector<X509Certificate> SCEPFake::CA() const {
  std::vector<X509Certificate> out;
  out.push_back(ca_.Cert.Share());
  return out;
}

std::vector<testutil::RecordedRequest> SCEPFake::Requests() const { return http_.Requests(); }

std::vector<SeenRequest> SCEPFake::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

testutil::FakeAnswer SCEPFake::Serve(const testutil::RecordedRequest& r) {
  std::string op = QueryValue(r.Target, "operation");
  if (op == "GetCACaps") {
    std::lock_guard lock(mu_);
    return {.Header = {{"Content-Type", "text/plain"}}, .Body = caps_};
  }
  if (op == "GetCACert") {
    bool ca_only;
    {
      std::lock_guard lock(mu_);
      ca_only = caOnly_;
    }
    if (ca_only) return {.Header = {{"Content-Type", "application/x-x509-ca-cert"}}, .Body = enrol::CertificateDER(ca_.Cert)};
    std::vector<X509Certificate> both;
    both.push_back(ca_.Cert.Share());
    both.push_back(ra_.Share());
    auto der = enrol::CertsOnlyDER(both);
    return {.Header = {{"Content-Type", "application/x-x509-ca-ra-cert"}}, .Body = der.ok() ? *der : ""};
  }
  if (op == "PKIOperation") {
    if (r.Method == "POST") return PKIOperation(r, r.Body);
    auto der = lib::Base64Decode(QueryValue(r.Target, "message"), lib::Base64Alphabet::kURL);
    if (!der.ok()) return {.Status = 400, .Body = "message is not URL-safe base64"};
    return PKIOperation(r, *der);
  }
  return {.Status = 400, .Body = "unknown operation"};
}

testutil::FakeAnswer SCEPFake::PKIOperation(const testutil::RecordedRequest& r, const std::string& der) {
  auto msg = ParseMessage(der, {});
  if (!msg.ok()) return {.Status = 400, .Body = msg.error().message()};
  auto csr = Decrypt(msg->Content, ra_, raKey_);
  SeenRequest seen{.Method = r.Method, .TransactionID = msg->Attrs.TransactionID,
                   .MessageType = msg->Attrs.MessageType, .CSR = csr.ok() ? *csr : ""};
  Reply reply;
  std::string fail_info;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    reply = reply_;
    fail_info = failInfo_;
  }
  if (!csr.ok()) return {.Status = 400, .Body = csr.error().message()};
  if (reply == Reply::kNotPKCS7) return {.Header = {{"Content-Type", "application/x-pki-message"}}, .Body = "no"};

  Attributes attrs{.TransactionID = msg->Attrs.TransactionID, .MessageType = "3",
                   .SenderNonce = "0123456789abcdef", .RecipientNonce = msg->Attrs.SenderNonce};
  std::string content;
  if (reply == Reply::kPending) {
    attrs.PKIStatus = "3";
  } else if (reply == Reply::kFailure) {
    attrs.PKIStatus = "2";
    attrs.FailInfo = fail_info;
  } else {
    attrs.PKIStatus = "0";
    const auto* p = reinterpret_cast<const unsigned char*>(csr->data());
    enrol::RequestPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr->size())));
    X509Certificate cert = req ? enrol::testing::IssueFromCSR(ca_, req.get()) : X509Certificate();
    if (!cert) return {.Status = 400, .Body = "bad request"};
    std::vector<X509Certificate> one;
    one.push_back(std::move(cert));
    auto inner = enrol::CertsOnlyDER(one);
    auto env = Envelope(*inner, msg->Signer, EVP_aes_256_cbc());
    if (!env.ok()) return {.Status = 500, .Body = env.error().message()};
    content = *env;
    if (reply == Reply::kBrokenEnvelope) content = content.substr(0, content.size() / 2);
  }
  const X509Certificate* signer = &ra_;
  const PrivateKey* signer_key = &raKey_;
  enrol::testing::TestCA other;
  if (reply == Reply::kBadSignature) {
    other = enrol::testing::MakeTestCA("Someone Else");
    signer = &other.Cert;
    signer_key = &other.Key;
  }
  auto out = SignMessage(content, *signer, *signer_key, attrs);
  if (!out.ok()) return {.Status = 500, .Body = out.error().message()};
  return {.Header = {{"Content-Type", "application/x-pki-message"}}, .Body = *out};
}

}  // namespace kestova::server::scep::testing

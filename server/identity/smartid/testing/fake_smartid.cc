/*
 * Plays the Smart-ID service for tests on top of an HTTP fake. Serve routes a request by method
 * and path: Open records a session's secret and challenge under its id, and Status looks that
 * session up, checks the secret and waits. Complete stores one outcome for all sessions and wakes
 * the waiting requests, whose answers Result then builds. Handlers and test code meet in the state
 * under mu_, with cv_ signalling a new outcome or the shutdown.
 */
#include "server/identity/smartid/testing/fake_smartid.h"

#include <openssl/evp.h>

#include <chrono>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/query.h"
#include "lib/record.h"
#include "lib/text.h"
#include "server/identity/smartid/wire.h"

namespace kestova::server::smartid::testing {
namespace {

testutil::FakeAnswer JSON(int status, std::string body) {
  return {.Status = status, .Header = {{"Content-Type", "application/json"}}, .Body = std::move(body)};
}

// Header names compare without regard to ASCII case. The first match wins, and a missing header
// reads as empty.
std::string Header(const testutil::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Header) {
    if (lib::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

// An algorithm name not listed here signs with SHA-256, so a test can announce an unsupported name
// and still send a signature. Any OpenSSL failure gives an empty string.
std::string Sign(const PrivateKey& key, std::string_view algorithm, std::string_view data) {
  const EVP_MD* md = algorithm == "sha384WithRSAEncryption"   ? EVP_sha384()
                     : algorithm == "sha512WithRSAEncryption" ? EVP_sha512()
                                                              : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {};
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {};
  }
  // The first EVP_DigestSign call reports only an upper bound for the length; the second sets the
  // real one.
  sig.resize(len);
  return lib::Base64Encode(sig);
}

}  // namespace

FakeSmartID::FakeSmartID(testutil::HTTPFakeTLS tls) : http_(std::make_unique<testutil::HTTPFake>(std::move(tls))) {
  http_->Handle([this](const testutil::RecordedRequest& req) { return Serve(req); });
}

// closing_ is set under the lock so that a handler about to wait cannot miss it. Held requests
// wake before http_ is torn down and need not run out their timeoutMs.
FakeSmartID::~FakeSmartID() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  http_.reset();
}

std::string FakeSmartID::Endpoint() const {
  std::string url = http_->URL("");
  return url;
}

void FakeSmartID::NextSessionID(std::string id) {
  std::lock_guard lock(mu_);
  next_id_ = std::move(id);
}

void FakeSmartID::Complete(Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

int FakeSmartID::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

testutil::FakeAnswer FakeSmartID::Serve(const testutil::RecordedRequest& req) {
  // Without a '?' find returns npos, and substr keeps the whole target.
  const std::string path = req.Target.substr(0, req.Target.find('?'));
  constexpr std::string_view kOpen = "/authentication/device-link";
  // The size test demands a base path in front: "/v3/authentication/device-link" matches, the bare
  // "/authentication/device-link" ends in the 404.
  if (req.Method == "POST" && path.size() > kOpen.size() && path.ends_with(kOpen)) return Open(req);
  constexpr std::string_view kSession = "/session/";
  // The last "/session/" counts, so "/v3/session/session-1" gives the id "session-1". An id that
  // does not unescape falls through to the 404.
  if (const auto at = path.rfind(kSession); req.Method == "GET" && at != std::string::npos) {
    auto id = lib::QueryUnescape(path.substr(at + kSession.size()));
    if (id) return Status(req, *id);
  }
  return JSON(404, R"({"message":"no such route"})");
}

testutil::FakeAnswer FakeSmartID::Open(const testutil::RecordedRequest& req) {
  DeviceLinkAuthRequest body;
  if (!lib::FromJSON(req.Body, body).ok() || body.RelyingPartyUUID.empty()) return JSON(400, "{}");
  std::lock_guard lock(mu_);
  // The id set by the test is used up here. Only generated ids advance count_, so the first of
  // them is "session-1", with the secret "secret-of-session-1".
  std::string id = next_id_.empty() ? lib::Sprintf("session-%d", ++count_) : std::exchange(next_id_, {});
  Session s{lib::Sprintf("secret-of-%s", id), body.RPChallenge};
  sessions_[id] = s;
  SessionResponse res{id, "token-of-" + id, s.secret, "https://smart-id.test/device-link?session=" + id};
  return JSON(200, *lib::ToJSON(res));
}

std::string FakeSmartID::Result(const Outcome& o, const std::string& challenge) const {
  if (o.NoResult) return lib::Sprintf(R"({"state":"%s"})", o.State);
  SessionResult r;
  r.EndResult = o.EndResult;
  r.InteractionFlowUsed = o.InteractionFlowUsed;
  // CertValue wins over Cert, which lets a test send a broken certificate while Cert's key still
  // signs.
  if (o.Cert != nullptr || !o.CertValue.empty()) {
    r.Cert = Certificate{o.CertValue.empty() ? o.Cert->Base64DER() : o.CertValue, o.CertificateLevel};
  }
  // The signing key comes from Cert, so an outcome with CertValue alone carries no signature.
  if (!o.NoSignature && o.Cert != nullptr) {
    // The signature is over the decoded challenge bytes, not their Base64 text, as signedData
    // expects.
    auto raw = lib::Base64Decode(challenge);
    r.Sig = Signature{Sign(o.Cert->key, o.Algorithm, o.SignedBytes ? *o.SignedBytes : raw.ok() ? *raw : ""),
                      o.Algorithm};
  }
  SessionStatusResponse res{o.State, r};
  return *lib::ToJSON(res);
}

testutil::FakeAnswer FakeSmartID::Status(const testutil::RecordedRequest& req, const std::string& id) {
  SessionStatusRequest body;
  if (!lib::FromJSON(req.Body, body).ok() || body.TimeoutMs <= 0) return JSON(400, R"({"message":"no timeoutMs"})");
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return JSON(404, R"({"message":"session not found"})");
  if (Header(req, "X-Session-Secret") != it->second.secret) return JSON(401, R"({"message":"wrong session secret"})");
  // Copied because the wait lets go of mu_, and Open may meanwhile replace the session stored
  // under this id.
  const std::string challenge = it->second.challenge;
  ++held_;
  // An outcome already set ends the wait at once. While it lasts, mu_ is free for Complete and for
  // other requests.
  cv_.wait_for(lock, std::chrono::milliseconds(body.TimeoutMs), [&] { return outcome_ || closing_; });
  --held_;
  // Both a timeout and the shutdown get here without an outcome and report the session as still
  // running.
  if (!outcome_) return JSON(200, R"({"state":"RUNNING"})");
  return JSON(200, Result(*outcome_, challenge));
}

}  // namespace kestova::server::smartid::testing

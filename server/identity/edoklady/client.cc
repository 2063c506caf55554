/*
 * Sends single HTTPS requests to the eDoklady API under a TLS client certificate and hands back
 * the raw answer. A request runs through apiCall, which checks the endpoint, gets an identity
 * through clientIdentity, has httpClient build a fresh client around it and then sends. Settings,
 * logger, country converter and TLS session cache live in one process-wide state. Settings and
 * logger are copied out under its mutex, so no lock is held during network traffic.
 */
#include "server/identity/edoklady/client.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>

#include "lib/format.h"
#include "server/certificates/signers/signer_tls.h"
#include "server/identity/edoklady/internal.h"

namespace kestova::server::edoklady {

namespace {

struct PackageState {
  std::mutex mu;
  Settings settings;                        // guarded by mu
  std::shared_ptr<logging::Logger> logger;  // guarded by mu
  // Built once by the first SetLogger; the logger it writes to is kept.
  std::once_flag converter_once;
  // Keeps the first logger alive after SetLogger has replaced it, because converter_log holds a
  // reference to it and the converter was built on converter_log.
  std::shared_ptr<logging::Logger> converter_logger;
  std::unique_ptr<iso3166::LoggerAdapter<logging::Logger>> converter_log;
  std::unique_ptr<iso3166::Converter> converter;
  // Lets Countries() read without the mutex. It is stored after the converter is complete, so a
  // reader sees either null or a finished object.
  std::atomic<const iso3166::Converter*> converter_ready{nullptr};
  const std::shared_ptr<httpclient::TLSSessionCache> sessions = std::make_shared<httpclient::TLSSessionCache>(64);
};

// The state is never destroyed, so code that still runs during process exit can use it. The static
// initialization is thread-safe.
PackageState& State() {
  static PackageState* state = new PackageState();  // lives to the process's end
  return *state;
}

// Gives 64 lower-case hex digits, or an empty string when the digest fails. Each byte yields its
// high half first: 0xAF becomes "af".
std::string HexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// The session key of an identity: the SHA-256 of its leaf's DER form.
std::string LeafKey(const TLSClientIdentity& id) {
  if (id.Leaf && *id.Leaf) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, so it must be released with
    // OPENSSL_free, and only after the hash has read it. A result of zero or below means no
    // encoding, and the code falls through to the first chain entry.
    const int len = i2d_X509(id.Leaf->get(), &der);
    if (len > 0) {
      std::string key = HexSHA256(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
      OPENSSL_free(der);
      return key;
    }
  }
  // With neither a leaf nor a chain the key is empty.
  return id.Certificate.empty() ? std::string() : HexSHA256(id.Certificate.front());
}

}  // namespace

namespace internal {

// Returns its own reference, so a logger being used by a call survives a concurrent SetLogger.
std::shared_ptr<logging::Logger> Log() {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  return st.logger;
}

const iso3166::Converter* Countries() { return State().converter_ready.load(); }

std::string MaskQRCode(std::string_view data) {
  // Up to 16 bytes the two 8-byte ends would meet or overlap and show the whole value. Of 20
  // bytes, the middle 4 are left out.
  if (data.size() <= 16) return "***masked***";
  return std::string(data.substr(0, 8)) + "..." + std::string(data.substr(data.size() - 8));
}

// Counts bytes, not characters: in UTF-8 a letter such as "Č" takes two, so 20 of them fill the
// limit.
bool ValidName(std::string_view name) { return !name.empty() && name.size() <= 40; }

}  // namespace internal

void SetSettings(Settings settings) {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  st.settings = std::move(settings);
}

Settings CurrentSettings() {
  PackageState& st = State();
  std::lock_guard lock(st.mu);
  return st.settings;
}

// Later calls change what Log() returns but not the converter, which stays with the first logger.
// If the first call passes null, the converter is still built, without a log adapter, and stays
// that way.
void SetLogger(std::shared_ptr<logging::Logger> logger) {
  PackageState& st = State();
  {
    std::lock_guard lock(st.mu);
    st.logger = logger;
  }
  // Runs outside the mutex, so Log() and CurrentSettings() are not held up while the converter is
  // built. Concurrent first callers wait here until it is ready.
  std::call_once(st.converter_once, [&] {
    st.converter_logger = logger;
    if (logger) st.converter_log = std::make_unique<iso3166::LoggerAdapter<logging::Logger>>(*logger);
    st.converter = std::make_unique<iso3166::Converter>(iso3166::NewConverter(st.converter_log.get()));
    st.converter_ready.store(st.converter.get());
    if (logger) logger->Info("Country converter initialized for nationality conversion");
  });
}

lib::Error UnexpectedStatus(int status) { return lib::Errorf("unexpected response code: %d", status); }

lib::Result<std::shared_ptr<const TLSClientIdentity>> clientIdentity(const TLSCertificateSigner& signer) {
  if (!signer) return lib::Error("no client certificate signer");
  // The signer is asked before any connection exists, so there is no server certificate request to
  // pass on and an empty one is given.
  auto identity = signer(CertificateRequestInfo{});
  if (!identity.ok()) return lib::Errorf("client certificate: %w", identity.error());
  // Covers a signer that reports success but returns null, an empty chain or no key. Past this
  // point the identity has a chain and a key.
  if (!*identity || (*identity)->Certificate.empty() || !(*identity)->Key) {
    return lib::Error("client certificate: the signer gave no certificate");
  }
  return std::shared_ptr<const TLSClientIdentity>(*identity);
}

lib::Result<httpclient::Client> httpClient(const std::shared_ptr<const TLSClientIdentity>& identity) {
  if (!identity) return lib::Error("client certificate: none given");
  const Settings s = CurrentSettings();
  httpclient::ClientOptions o;
  o.Timeout = s.Timeout;
  o.ConnectTimeout = s.ConnectTimeout;
  o.Proxy = httpclient::ProxyMode::kEnvironment;
  o.UserAgent = std::string(kUserAgent);
  // Equal lower and upper bounds pin the version, so a peer that offers only TLS 1.2 fails in the
  // handshake instead of being downgraded to.
  o.MinTLS = httpclient::TLSVersion::k1_3;
  o.MaxTLS = httpclient::TLSVersion::k1_3;
  o.Version = httpclient::HTTPVersion::kTryHTTP2;
  o.KeepAliveInterval = std::chrono::seconds(30);
  o.ExpectContinueTimeout = std::chrono::seconds(1);
  o.RootsPEM = s.RootsPEM;
  o.ConfigureTLS = IdentityTLSHook(identity);
  // The client lasts for one call but the cache is shared, which is what makes resumption
  // possible. The leaf's hash keeps a session made under one certificate from being resumed under
  // another.
  o.Sessions = State().sessions;
  o.SessionIdentity = LeafKey(*identity);
  return httpclient::Client(std::move(o));
}

lib::Result<APIResponse> apiCall(const lib::ContextPtr& ctx, std::string_view path, std::string_view query,
                                 std::string_view method, const std::optional<std::string>& body,
                                 const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) {
    log->Debug("API call started", "function", path, "method", method, "query", query, "bodySize",
               body ? body->size() : std::size_t{0});
  }
  const Settings s = CurrentSettings();
  if (s.Endpoint.empty()) {
    lib::Error err("eDoklady endpoint is not configured");
    if (log) log->Error("Failed to parse API URL", "error", err.message());
    return err;
  }
  constexpr std::string_view kScheme = "https://";
  if (s.Endpoint.rfind(kScheme, 0) != 0 || s.Endpoint.size() == kScheme.size() ||
      s.Endpoint.find_first_of("/?#@ ", kScheme.size()) != std::string::npos) {
    lib::Error err = lib::Errorf("invalid eDoklady endpoint %q: want https:// and a host", s.Endpoint);
    if (log) log->Error("Failed to parse API URL", "error", err.message());
    return err;
  }

  auto identity = clientIdentity(signer);
  // A failed identity is turned into a failed client, so one branch below logs and returns both
  // kinds of error.
  lib::Result<httpclient::Client> client = identity.ok() ? httpClient(*identity) : lib::Result<httpclient::Client>(identity.error());
  if (!client.ok()) {
    if (log) log->Error("Failed to create HTTP client", "error", client.error().message());
    return client.error();
  }

  httpclient::Request req;
  req.Method = std::string(method);
  // For example, path "/x" with query "size=100" ends in "/x?size=100"; an empty query adds no
  // question mark. The query goes in as given, so the caller must have encoded it.
  req.URL = s.Endpoint + std::string(path) + (query.empty() ? "" : "?" + std::string(query));
  req.Header = {{"Accept", "application/json"},
                {"Connection", "close"},
                {"Accept-Language", "en-US"},
                {"Accept-Language", "en"}};
  if (body) req.Body = *body;
  // A POST without a body, such as a QR code renewal, is not typed.
  const bool typed = body && (method == "POST" || method == "PUT");
  // An empty value keeps libcurl from adding a type of its own.
  req.Header.emplace_back("Content-Type", typed ? "application/json" : "");

  if (log) log->Debug("Making HTTP request to eDoklady API", "url", req.URL, "method", method);
  auto res = client->Do(ctx, req);
  // Only transport failures end here. A 404 or 500 from the API is a successful result that
  // carries that status.
  if (!res.ok()) {
    if (log) log->Error("API call failed", "function", path, "error", res.error().message());
    return res.error();
  }
  if (log) {
    log->Debug("API call completed", "function", path, "status", res->Status, "responseSize", res->Body.size(),
               "contentType", res->Get("Content-Type"));
  }
  // Body and headers are moved out, so the log line above has to read them first.
  return APIResponse{res->Status, std::move(res->Body), std::move(res->Header)};
}

}  // namespace kestova::server::edoklady

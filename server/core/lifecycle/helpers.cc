#include "server/core/lifecycle/helpers.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/uuid.h"
#include "sslutil/sslutil.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/lifecycle/globals.h"

namespace kestova::server {

lib::Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return lib::Errorf("getrlimit: %s", std::strerror(errno));
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long nr_open = 0;
    target = (in >> nr_open) && nr_open > 0 ? static_cast<rlim_t>(nr_open) : static_cast<rlim_t>(1 << 20);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return static_cast<std::uint64_t>(lim.rlim_cur);
  lim.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return lib::Errorf("setrlimit: %s", std::strerror(errno));
  return static_cast<std::uint64_t>(target);
}


bool isValidUUID(std::string_view text) { return lib::isValidUUID(text); }

std::string generateUUID() {
  auto id = lib::generateUUID();
  if (!id.ok()) {
    if (logging::Logger* log = AppLogger()) log->Error(id.error().message());
    return {};
  }
  return *id;
}

// PKCS #12 -------------------------------------------------------------------

namespace {

// The OpenSSL error queue as one text (and emptied), or `fallback`.
std::string TakeOpenSSLError(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code) : buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

// Files exported by older tools protect their certificates with RC2 or
// 40-bit algorithms, which OpenSSL 3 keeps in its legacy provider. It is
// loaded (next to the default provider) only when such a file comes along,
// and stays until the program ends: the holder is destroyed at exit before
// OpenSSL's own clean-up (registered earlier), which frees no provider that
// is still loaded.
struct LegacyProviders {
  LegacyProviders()
      : def(OSSL_PROVIDER_load(nullptr, "default")), legacy(OSSL_PROVIDER_load(nullptr, "legacy")) {
    ERR_clear_error();
  }
  ~LegacyProviders() {
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (def != nullptr) OSSL_PROVIDER_unload(def);
  }
  LegacyProviders(const LegacyProviders&) = delete;
  LegacyProviders& operator=(const LegacyProviders&) = delete;
  OSSL_PROVIDER* def;
  OSSL_PROVIDER* legacy;
};

bool LoadLegacyProvider() {
  static const LegacyProviders providers;
  return providers.def != nullptr && providers.legacy != nullptr;
}

// The most iterations a PFX may ask for, for its MAC and for each
// password-protected part. Tools write 2000 (Windows), 2048 (OpenSSL),
// 10 000 (Java) and at most some 600 000; each iteration is one hash, so a
// file of a few bytes asking for 2^31 of them would keep a decode busy for
// many minutes.
constexpr long kMaxPKCS12Iterations = 1'000'000;

bool TooManyIterations(long n) { return n < 0 || n > kMaxPKCS12Iterations; }

// The first count above kMaxPKCS12Iterations among the key bags of `bags`
// (and of the bags nested in them), or 0.
long BagIterations(const STACK_OF(PKCS12_SAFEBAG)* bags) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    long n = 0;
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
      const X509_ALGOR* alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      n = sslutil::PBEIterations(alg);
    } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
      n = BagIterations(PKCS12_SAFEBAG_get0_safes(bag));
    }
    if (TooManyIterations(n)) return n;
  }
  return 0;
}

// The first count above kMaxPKCS12Iterations that decoding would have to
// run (the MAC's, an encrypted part's, a key bag's), or 0. Bags inside an
// encrypted part are looked at after decrypting it, which costs that
// part's own, checked, iterations.
long ExcessIterations(const PKCS12* p12, const std::string& password) {
  const ASN1_INTEGER* mac_iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, p12);
  // No count: the default of one iteration.
  if (mac_iter != nullptr && TooManyIterations(ASN1_INTEGER_get(mac_iter))) return ASN1_INTEGER_get(mac_iter);

  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  long excess = 0;
  for (int i = 0; i < sk_PKCS7_num(safes) && excess == 0; ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags = PKCS12_unpack_p7data(p7);
        break;
      case NID_pkcs7_encrypted:
        if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr) break;
        if (long n = sslutil::PBEIterations(p7->d.encrypted->enc_data->algorithm); TooManyIterations(n)) {
          excess = n;
          break;
        }
        bags = PKCS12_unpack_p7encdata(p7, password.c_str(), static_cast<int>(password.size()));
        // No password: PKCS12_parse tries the empty one and none at all.
        if (bags == nullptr && password.empty()) bags = PKCS12_unpack_p7encdata(p7, nullptr, 0);
        break;
      default:
        break;
    }
    if (excess == 0) excess = BagIterations(bags);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ERR_clear_error();  // what failed here, PKCS12_parse reports itself
  return excess;
}

struct ParseOutcome {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string error;  // empty on success
};

ParseOutcome ParseOnce(std::string_view data, const std::string& password) {
  ParseOutcome out;
  if (data.size() > static_cast<std::size_t>(LONG_MAX)) {
    out.error = "file too large";
    return out;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
  if (p12 == nullptr) {
    out.error = TakeOpenSSLError("invalid PKCS12 data");
    return out;
  }
  if (const long n = ExcessIterations(p12, password); n != 0) {
    PKCS12_free(p12);
    out.error = n < 0 ? "too many iterations" : "too many iterations: " + std::to_string(n);
    return out;
  }
  STACK_OF(X509)* ca = nullptr;
  const int ok = PKCS12_parse(p12, password.c_str(), &out.key, &out.cert, &ca);
  PKCS12_free(p12);
  sk_X509_pop_free(ca, X509_free);
  if (ok != 1) {
    EVP_PKEY_free(out.key);
    X509_free(out.cert);
    out.key = nullptr;
    out.cert = nullptr;
    out.error = TakeOpenSSLError("invalid PKCS12 data");
  }
  return out;
}

}  // namespace

lib::Result<PKCS12Contents> decodePKCS12(std::string_view data, std::string_view password) {
  const std::string pass(password);
  ERR_clear_error();
  ParseOutcome out = ParseOnce(data, pass);
  if (!out.error.empty() && LoadLegacyProvider()) {
    ParseOutcome retry = ParseOnce(data, pass);
    if (retry.error.empty()) out = retry;
  }
  if (!out.error.empty()) {
    return lib::Errorf("failed to decode PKCS12/PFX: %w", lib::Error(out.error));
  }
  PKCS12Contents contents{PrivateKey(out.key), X509Certificate(out.cert)};
  if (!contents.key) {
    return lib::Errorf("failed to decode PKCS12/PFX: %w", lib::Error("no private key found"));
  }
  if (!contents.certificate) {
    return lib::Errorf("failed to decode PKCS12/PFX: %w", lib::Error("no certificate found"));
  }
  return contents;
}

// Debug dump files -------------------------------------------------------------

namespace {

bool PlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

void writeDebugJSON(std::string_view name, const json::Value& value) {
  if (!IsDebugMode()) return;
  auto text = json::Serialize(value, /*indent=*/true);
  if (!text.ok()) {
    if (logging::Logger* log = AppLogger()) {
      log->Warnf("Failed to marshal debug data for %s: %v", name, text.error());
    }
    return;
  }
  writeDebugFile(name, *text);
}

void writeDebugFile(std::string_view name, std::string_view data) {
  if (!IsDebugMode()) return;
  logging::Logger* log = AppLogger();
  const std::string path = lib::JoinPath({DataDir(), name});
  lib::Status st;
  if (!PlainFileName(name)) {
    st = lib::Error("not a plain file name");
  } else {
    st = lib::WriteFileAtomic(path, data, 0644);
  }
  if (!st.ok()) {
    if (log != nullptr) log->Warnf("Failed to write debug file %s: %v", name, st);
    return;
  }
  if (log != nullptr) log->Infof("Debug: Data saved to %s", path);
}

void cleanupDebugFiles() {
  if (IsDebugMode()) return;
  logging::Logger* log = AppLogger();
  const std::string dir = DataDir();
  for (std::string_view name : kDebugFiles) {
    const std::string path = lib::JoinPath({dir, name});
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (::unlink(path.c_str()) != 0) {
      if (log != nullptr) {
        log->Warnf("Failed to remove debug file %s: %v", name, lib::SysError("remove", path, errno));
      }
      continue;
    }
    if (log != nullptr) log->Debugf("Removed debug file: %s", name);
  }
}

}  // namespace kestova::server

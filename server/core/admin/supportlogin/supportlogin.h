// Support login: support staff log in as "support" with a password derived
// from the current support login id and the installation's support secret,
// without knowing the administrator password.
//
//   auto support = std::make_shared<server::SupportLogin>(secret, opts);
//   auto entry = support->Issue();                 // "042-917-305", valid for "ttl"."supportLoginHours"
//   auto id = support->verifySupportLoginByDerivedPassword(password);   // the id when it matches
//   support->initSupportLoginSystem(interval, ctx, go);                   // clean-up loop, once
//
// The password of an id: PBKDF2-HMAC-SHA256 over the id's text with the
// salt id || secret, 100000 iterations, 8 bytes, encoded by
// encodeSupportPassword into 12 characters. At most one id exists at a time;
// it lives in memory only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class Request;
class Response;
using HandlerFunc = std::function<void(Request&, Response&)>;

inline constexpr std::size_t kSupportSecretSize = 32;
inline constexpr int kSupportPasswordIterations = 100000;
inline constexpr std::size_t kSupportKeySize = 8;
inline constexpr std::size_t kSupportPasswordLength = 12;
// The digits 1-9, A-Z without I, L and O, a-z without i, l and o.
inline constexpr std::string_view kSupportPasswordAlphabet =
    "123456789ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz";

using SupportSecret = std::array<std::uint8_t, kSupportSecretSize>;

struct supportLoginEntry {
  std::string ID;  // "ddd-ddd-ddd"
  lib::Time CreatedAt;
  lib::Time ExpiresAt;
};

// Fills the buffer from a cryptographic random source.
using RandomSource = std::function<lib::Status(std::uint8_t* out, std::size_t n)>;
RandomSource SystemRandom();

// The id of four random bytes read most significant first, modulo 10^9:
// "%03d-%03d-%03d".
std::string FormatSupportLoginID(const std::array<std::uint8_t, 4>& bytes);
lib::Result<std::string> generateSupportLoginID(const RandomSource& random);
// The 12-character password of a derived key (padded with zero bytes to 8).
std::string encodeSupportPassword(std::string_view key);
// The password that belongs to an id under this secret.
lib::Result<std::string> DeriveSupportPassword(std::string_view id, const SupportSecret& secret);

struct SupportLoginOptions {
  const lib::Clock* clock = nullptr;       // the system clock when null; must outlive the object
  logging::Logger* logger = nullptr;       // may be null
  std::function<lib::Duration()> validity{};  // "ttl"."supportLoginHours"; 1 h when unset
  RandomSource random{};                      // SystemRandom() when unset
};

class SupportLogin {
 public:
  SupportLogin(const SupportSecret& secret, SupportLoginOptions opts);
  ~SupportLogin();
  SupportLogin(const SupportLogin&) = delete;
  SupportLogin& operator=(const SupportLogin&) = delete;

  // Issues a new id that replaces the current one (logging the one it
  // invalidates); the random source's failure leaves the current one.
  lib::Result<supportLoginEntry> Issue();
  // The current id when `password` is its derived password and it has not
  // expired; the id stays valid for further logins.
  std::optional<std::string> verifySupportLoginByDerivedPassword(std::string_view password) const;
  // Drops the current entry once it has expired.
  void cleanupExpiredSupportLogins();
  std::optional<supportLoginEntry> Current() const;
  lib::Duration Validity() const;

  // Starts the clean-up loop with `go` (once; later calls do nothing); it
  // runs every `period` until `ctx` ends, which must happen before this
  // object goes away.
  void initSupportLoginSystem(lib::Duration period, const lib::ContextPtr& ctx,
                              const std::function<void(std::function<void()>)>& go);

 private:
  const SupportSecret secret_;
  const lib::Clock* clock_;
  logging::Logger* log_;
  std::function<lib::Duration()> validity_;
  RandomSource random_;

  mutable std::shared_mutex mu_;           // guards current_
  std::optional<supportLoginEntry> current_;
  std::once_flag started_;
};

// POST /api/support/generate-login-id: 200 {"status":"success","data":
// {"createdAt","expiresAt","supportLoginId","validityHours"}}.
HandlerFunc apiSupportLoginGeneratePOST(std::shared_ptr<SupportLogin> support);

}  // namespace kestova::server

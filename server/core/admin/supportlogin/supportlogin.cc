/*
 * Issues short-lived support login ids and checks the passwords derived from them. Issue draws an
 * id from the random source and makes it the one current entry; verification derives that entry's
 * password anew and compares it, so no password is stored. current_ is shared between callers and
 * the clean-up loop: Issue and the clean-up take mu_ exclusively, readers take it shared. Expiry
 * is tested at verification too, so a login never depends on the clean-up having run.
 */
#include "server/core/admin/supportlogin/supportlogin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <utility>

#include "lib/format.h"
#include "lib/json.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/http.h"

namespace kestova::server {

RandomSource SystemRandom() {
  return [](std::uint8_t* out, std::size_t n) -> lib::Status {
    // RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) return lib::Error("random source failed");
    return {};
  };
}

std::string FormatSupportLoginID(const std::array<std::uint8_t, 4>& bytes) {
  const std::uint32_t raw = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  // 0xFFFFFFFF is 4294967295, which leaves 294967295 and prints as 294-967-295; zero padding keeps
  // each group at three digits.
  const std::uint32_t n = raw % 1000000000u;
  return lib::Sprintf("%03d-%03d-%03d", n / 1000000, (n % 1000000) / 1000, n % 1000);
}

lib::Result<std::string> generateSupportLoginID(const RandomSource& random) {
  std::array<std::uint8_t, 4> bytes{};
  if (lib::Status st = random(bytes.data(), bytes.size()); !st.ok()) return st.error();
  return FormatSupportLoginID(bytes);
}

std::string encodeSupportPassword(std::string_view key) {
  std::string k(key);
  if (k.size() < kSupportKeySize) k.resize(kSupportKeySize, '\0');
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kSupportKeySize; ++i) v = (v << 8) | static_cast<std::uint8_t>(k[i]);
  const std::uint64_t base = kSupportPasswordAlphabet.size();
  std::string out(kSupportPasswordLength, ' ');
  // Each step emits the lowest base-55 digit, divides, then mixes in one key byte while any is
  // left. For seven zero bytes and a final 1, v starts at 1 and gives '2', is 0 for the next seven
  // characters ('1' each), becomes 1 again from the last byte, and the result is "211111112111".
  for (std::size_t j = 0; j < kSupportPasswordLength; ++j) {
    out[j] = kSupportPasswordAlphabet[v % base];
    v /= base;
    if (j < k.size()) v ^= static_cast<std::uint8_t>(k[j]);
  }
  return out;
}

lib::Result<std::string> DeriveSupportPassword(std::string_view id, const SupportSecret& secret) {
  std::string salt(id);
  salt.append(reinterpret_cast<const char*>(secret.data()), secret.size());
  unsigned char key[kSupportKeySize];
  const int ok = PKCS5_PBKDF2_HMAC(id.data(), static_cast<int>(id.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   kSupportPasswordIterations, EVP_sha256(), sizeof key, key);
  // The salt contains the secret, so it is wiped before the result is examined, on failure too.
  OPENSSL_cleanse(salt.data(), salt.size());
  if (ok != 1) return lib::Error("failed to derive support password");
  std::string password = encodeSupportPassword(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  OPENSSL_cleanse(key, sizeof key);
  return password;
}

// SupportLogin -----------------------------------------------------------------

SupportLogin::SupportLogin(const SupportSecret& secret, SupportLoginOptions opts)
    : secret_(secret),
      clock_(opts.clock != nullptr ? opts.clock : &lib::SystemClock()),
      log_(opts.logger),
      validity_(std::move(opts.validity)),
      random_(opts.random ? std::move(opts.random) : SystemRandom()) {}

SupportLogin::~SupportLogin() { OPENSSL_cleanse(const_cast<std::uint8_t*>(secret_.data()), secret_.size()); }

lib::Duration SupportLogin::Validity() const { return validity_ ? validity_() : std::chrono::hours(1); }

lib::Result<supportLoginEntry> SupportLogin::Issue() {
  auto id = generateSupportLoginID(random_);
  if (!id.ok()) return id.error();
  supportLoginEntry entry;
  entry.ID = std::move(*id);
  entry.CreatedAt = clock_->Now();
  // Fixed here: a later change of the configured validity affects only ids issued after it.
  entry.ExpiresAt = entry.CreatedAt.Add(Validity());
  {
    // The entry is complete before the lock is taken, so random_ and validity_ do not run under
    // mu_ here, and readers see either the old entry or the new one.
    std::unique_lock lock(mu_);
    if (current_ && log_ != nullptr) {
      log_->Warnf("Previous Support Login ID invalidated: %s (was valid until: %s)", current_->ID,
                  lib::FormatRFC3339(current_->ExpiresAt.Local()));
    }
    current_ = entry;
  }
  if (log_ != nullptr) {
    log_->Infof("Generated Support Login ID: %s (expires: %s)", entry.ID, lib::FormatRFC3339(entry.ExpiresAt.Local()));
  }
  return entry;
}

std::optional<std::string> SupportLogin::verifySupportLoginByDerivedPassword(std::string_view password) const {
  std::shared_lock lock(mu_);
  // The comparison is strict: at exactly ExpiresAt the id still works, and the clean-up uses the
  // same test.
  if (!current_ || current_->ExpiresAt < clock_->Now()) return std::nullopt;
  auto derived = DeriveSupportPassword(current_->ID, secret_);
  if (!derived.ok()) {
    if (log_ != nullptr) log_->Errorf("Support login check failed: %v", derived.error());
    return std::nullopt;
  }
  // CRYPTO_memcmp needs equal lengths, hence the size test first; its time does not depend on
  // where the bytes differ.
  const bool match = derived->size() == password.size() &&
                     CRYPTO_memcmp(derived->data(), password.data(), password.size()) == 0;
  if (!match) return std::nullopt;
  return current_->ID;
}

void SupportLogin::cleanupExpiredSupportLogins() {
  std::unique_lock lock(mu_);
  if (current_ && current_->ExpiresAt < clock_->Now()) {
    if (log_ != nullptr) {
      log_->Infof("Support Login ID expired: %s (created: %s)", current_->ID,
                  lib::FormatRFC3339(current_->CreatedAt.Local()));
    }
    current_.reset();
  }
}

std::optional<supportLoginEntry> SupportLogin::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

void SupportLogin::initSupportLoginSystem(lib::Duration period, const lib::ContextPtr& ctx,
                                          const std::function<void(std::function<void()>)>& go) {
  // go has to hand the loop to another thread: run inline, it would hold call_once until ctx ends.
  std::call_once(started_, [&] {
    go([this, period, ctx] {
      lib::Time next = clock_->Now().Add(period);
      while (clock_->SleepUntil(next, *ctx)) {
        cleanupExpiredSupportLogins();
        // Counted from the previous deadline and not from Now(), so the time a pass takes does not
        // shift the schedule.
        next = next.Add(period);
      }
    });
  });
}

HandlerFunc apiSupportLoginGeneratePOST(std::shared_ptr<SupportLogin> support) {
  return [support = std::move(support)](Request& req, Response& res) {
    auto entry = support->Issue();
    if (!entry.ok()) {
      if (auto* log = req.appLog()) log->Errorf("Failed to generate Support Login ID: %v", entry.error());
      respondInternalError(req, res, entry.error());
      return;
    }
    json::Value data;
    data.Set("createdAt", json::Value(lib::FormatRFC3339(entry->CreatedAt.Local())));
    data.Set("expiresAt", json::Value(lib::FormatRFC3339(entry->ExpiresAt.Local())));
    data.Set("supportLoginId", json::Value(entry->ID));
    // Whole hours, rounded down: a validity of 90 minutes is reported as 1.
    data.Set("validityHours",
             json::Value(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::hours>(
                                                       entry->ExpiresAt.Sub(entry->CreatedAt))
                                                       .count())));
    respondJSON(res, 200, APIResponse{.Status = "success", .Data = std::move(data)});
  };
}

}  // namespace kestova::server

/*
 * Runs a provider's look-up between a clock start and a closing step, and turns its outcome (an
 * error, nothing, or an address) into one ValidationAnswer. Validate goes through the virtual
 * ValidateWithCountry with an empty country, so a provider implements only the latter.
 */
#include "server/addressvalidation/service.h"

#include <chrono>
#include <utility>

#include "lib/record_builder.h"
#include "lib/unicode_case.h"
#include "server/addressvalidation/query.h"

namespace kestova::addressvalidation {

const lib::RecordInfo& ValidationResult::Describe() {
  using Self = ValidationResult;
  // Built once, on the first call. A miss without an error writes neither "validated" nor "error",
  // while "corrected" and "found" are written even when false.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ValidationResult")
                                          .KESTOVA_FIELD(Original, "original", kAlways)
                                          .KESTOVA_FIELD(Validated, "validated", kOmitEmpty)
                                          .KESTOVA_FIELD(Corrected, "corrected", kAlways)
                                          .KESTOVA_FIELD(Found, "found", kAlways)
                                          .KESTOVA_FIELD(Error, "error", kOmitEmpty)
                                          .KESTOVA_FIELD(Service, "service", kAlways)
                                          .KESTOVA_FIELD(Duration, "duration", kAlways)
                                          .Build();
  return info;
}

Service::~Service() = default;

ValidationAnswer Service::Validate(const lib::ContextPtr& ctx, std::string_view query) {
  return ValidateWithCountry(ctx, query, "");
}

ValidationAnswer BuildValidationResult(const lib::ContextPtr& ctx, std::string_view service, std::string_view query,
                                       std::string_view country, const Lookup& lookup) {
  const auto start = std::chrono::steady_clock::now();
  ValidationAnswer a;
  a.Result.Original = std::string(query);
  a.Result.Service = std::string(service);
  // Moves the answer out, so nothing may touch `a` afterwards; each path returns through it as its
  // last step.
  auto finish = [&]() -> ValidationAnswer {
    a.Result.Duration = std::chrono::steady_clock::now() - start;
    return std::move(a);
  };
  // Only a non-null context that has ended replaces the look-up; a null one is handed to it as it
  // is.
  lib::Result<std::optional<document::Address>> found =
      ctx != nullptr && ctx->Done() ? lib::Result<std::optional<document::Address>>(ctx->Err().error())
                                    : lookup(ctx, query, country);
  if (!found.ok()) {
    a.Result.Error = found.error().message();
    a.Error = found.error();
    return finish();
  }
  if (found->has_value()) {
    // Must precede the move below, which empties the address that formatAddress reads here.
    a.Result.Corrected = !lib::EqualFoldUnicode(query, formatAddress(**found));
    a.Result.Validated = std::move(*found);
    a.Result.Found = true;
  }
  return finish();
}

}  // namespace kestova::addressvalidation

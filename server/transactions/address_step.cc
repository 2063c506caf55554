// The address step of post-processing: the document's address checked
// against the geocoding providers the group switches on.
//
// The address is read under the store's read lock, the providers are built,
// asked and closed with no lock held, and the result, the replaced address
// and the closing log line are written in one change under the write lock.
// The step's deadline is derived from the processor's context; each
// provider call gets the smaller of its own bound and the time left, so a
// call past the deadline fails at once.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datadir/datadir.h"
#include "lib/format.h"
#include "logging/logger.h"
#include "server/addressvalidation/service.h"
#include "server/core/platform/config/group.h"
#include "server/transactions/processor.h"
#include "server/transactions/validation_results.h"

namespace kestova::server {
namespace {

constexpr std::string_view kLogAddressValidation = "ADDRESS_VALIDATION";
constexpr std::string_view kLogAddressParsing = "ADDRESS_PARSING";

constexpr std::string_view kLocalDB = "LOCAL_DB";
constexpr std::string_view kMapyCom = "MAPY_COM";
constexpr std::string_view kNominatim = "NOMINATIM";
constexpr std::string_view kGoogle = "GOOGLE";
constexpr std::string_view kHere = "HERE";
constexpr std::string_view kTomTom = "TOMTOM";
constexpr std::string_view kWorld = "WORLD";
constexpr std::string_view kNoService = "NONE";

constexpr std::array<std::string_view, 4> kDefaultOrder = {kLocalDB, kMapyCom, kNominatim, kGoogle};

// One provider's settings in the group.
struct ProviderSettings {
  std::string_view name;
  std::string_view displayName;  // in the line of a missing key
  bool needsKey = false;
  bool enabled = false;
  std::string apiKey;
  std::string url;
  std::string language;
};

std::vector<ProviderSettings> SettingsOf(const tConfigAddressValidation& c) {
  return {
      {kLocalDB, "LocalDB", false, c.localDb, "", "", ""},
      {kMapyCom, "Mapy.com", true, c.mapyCom, c.mapyComApiKey, "", c.mapyComLang},
      {kNominatim, "Nominatim", false, c.nominatim, "", c.nominatimUrl, c.nominatimLang},
      {kGoogle, "Google", true, c.googleGeocoding, c.googleGeocodingApiKey, "", c.googleGeocodingLang},
      {kHere, "HERE", true, c.here, c.hereApiKey, "", c.hereLang},
      {kTomTom, "TomTom", true, c.tomtom, c.tomtomApiKey, "", c.tomtomLang},
  };
}

// What the step reads of the transaction.
struct AddressFacts {
  document::Address address;
  std::string issuingCountry;
};

// The part of the document's address that the result keeps as the original.
document::Address OriginalOf(const document::Address& a) {
  document::Address o;
  o.Raw = a.Raw;
  o.Street = a.Street;
  o.City = a.City;
  o.PostalCode = a.PostalCode;
  o.Country = a.Country;
  o.Region = a.Region;
  o.Municipality = a.Municipality;
  return o;
}

std::string SearchTextOf(const document::Address& a, bool parseMode) {
  if (parseMode) return a.Raw;
  std::string text;
  for (const std::string* part : {&a.Street, &a.City, &a.PostalCode, &a.Country}) {
    if (part->empty()) continue;
    if (!text.empty()) text += ", ";
    text += *part;
  }
  return text;
}

// The providers to try, in order, and the line that tells which order.
std::vector<std::string> OrderOf(const tConfigAddressValidation& c, const std::string& country,
                                 std::optional<std::string>& line) {
  if (auto it = c.countryServices.find(country); it != c.countryServices.end() && !it->second.empty()) {
    line = lib::Sprintf("Using country-specific service order for %s", country);
    return it->second;
  }
  if (auto it = c.countryServices.find(std::string(kWorld)); it != c.countryServices.end() && !it->second.empty()) {
    line = "Using WORLD fallback service order";
    return it->second;
  }
  return {kDefaultOrder.begin(), kDefaultOrder.end()};
}

std::int64_t WholePercent(double confidence) {
  return static_cast<std::int64_t>(std::min(confidence, 100.0));
}

}  // namespace

void TransactionProcessor::performAddressValidation(const TransactionPtr& tx, const tConfigGroup& group) {
  if (tx == nullptr) return;
  AddressFacts facts;
  store().Read(tx, [&](const document::Transaction& t) {
    facts.address = t.Document.PersonalData.Address;
    facts.issuingCountry = t.Document.DocumentDetails.IssuingCountry;
  });
  const document::Address& address = facts.address;

  // 1-3. Mode, start and search text.
  const bool parseMode = address.Street.empty() && address.City.empty() && !address.Raw.empty();
  if (!parseMode && address.Street.empty() && address.City.empty()) {
    addTransactionLog(tx, kLogAddressValidation, "No address data to validate");
    return;
  }
  const std::string_view modeCategory = parseMode ? kLogAddressParsing : kLogAddressValidation;
  addTransactionLog(tx, modeCategory, parseMode ? "Starting address parsing from raw string" : "Starting address validation");
  sendTransactionMessage(tx, parseMode ? "Zpracování adresy..." : "Ověřování adresy...");
  const lib::Time start = clock_->Now();
  const std::string searchText = SearchTextOf(address, parseMode);

  // 4. One deadline for every provider call of the step.
  auto [stepCtx, releaseDeadline] = lib::WithTimeout(context(), deps_.AddressValidationDeadline);

  // 5-6. The order for the issuing country, the providers switched on.
  const tConfigAddressValidation& settings = group.addressValidation;
  std::optional<std::string> orderLine;
  const std::vector<std::string> order = OrderOf(settings, facts.issuingCountry, orderLine);
  if (orderLine) addTransactionLog(tx, kLogAddressValidation, *orderLine);
  const std::vector<ProviderSettings> providers = SettingsOf(settings);
  std::vector<const ProviderSettings*> kept;
  for (const std::string& name : order) {
    auto it = std::find_if(providers.begin(), providers.end(), [&](const ProviderSettings& p) { return p.name == name; });
    if (it != providers.end() && it->enabled) kept.push_back(&*it);
  }

  // 7. Each provider in turn until one finds the address.
  auto log = [&](const std::string& line) { addTransactionLog(tx, kLogAddressValidation, line); };
  auto closeProvider = [&](addressvalidation::Service& svc, std::string_view name) {
    if (lib::Status st = svc.Close(); !st.ok() && deps_.Logger != nullptr)
      deps_.Logger->Debugf("%s: closing the provider failed: %v", name, st.error());
  };
  std::optional<addressvalidation::ValidationResult> found;
  std::string foundBy;
  for (const ProviderSettings* p : kept) {
    if (p->name == kLocalDB) {
      log("LocalDB: not yet implemented");
      continue;
    }
    if (p->needsKey && p->apiKey.empty()) {
      log(lib::Sprintf("%s: skipping - no API key configured", p->displayName));
      continue;
    }
    addressvalidation::ServiceConfig cfg;
    cfg.Name = std::string(p->name);
    cfg.Enabled = true;
    cfg.URL = p->url;
    cfg.APIKey = p->apiKey;
    cfg.Language = p->language;
    cfg.Timeout = deps_.AddressServiceTimeout;
    const std::string folder = p->name == kNominatim ? datadir::GetDataDir("") : std::string();
    lib::Result<addressvalidation::ServicePtr> built =
        deps_.NewAddressService ? deps_.NewAddressService(p->name, cfg, folder)
                                : lib::Result<addressvalidation::ServicePtr>(
                                      lib::Error("no address validation providers"));
    if (!built.ok()) {
      log(lib::Sprintf("%s: initialization failed: %v", p->name, built.error()));
      continue;
    }
    addressvalidation::Service& svc = **built;
    bool available = false;
    {
      auto [callCtx, release] = lib::WithTimeout(stepCtx, deps_.AddressServiceTimeout);
      available = svc.IsAvailable(callCtx);
      release();
    }
    if (!available) {
      log(lib::Sprintf("%s: service not available", p->name));
      closeProvider(svc, p->name);
      continue;
    }
    auto [callCtx, release] = lib::WithTimeout(stepCtx, deps_.AddressServiceTimeout);
    addressvalidation::ValidationAnswer answer = svc.Validate(callCtx, searchText);
    release();
    closeProvider(svc, p->name);
    if (!answer.Error.ok()) {
      log(lib::Sprintf("%s: validation failed: %v", p->name, answer.Error.error()));
      continue;
    }
    // A found result always carries the provider's address.
    if (!answer.Result.Found || !answer.Result.Validated) {
      log(lib::Sprintf("%s: address not found", p->name));
      continue;
    }
    log(lib::Sprintf("%s: address found (confidence: %.2f)", p->name, answer.Result.Validated->Confidence));
    found = std::move(answer.Result);
    foundBy = std::string(p->name);
    break;
  }

  // 8-10. The result, the replaced address and the closing line in one change.
  const lib::Time now = clock_->Now();
  const std::int64_t ms = MillisBetween(start, now);
  auto result = std::make_shared<document::AddressValidationResult>();
  document::ValidationResult& v = result->ValidationResult;
  v.CheckType = std::string(modeCategory);
  v.CheckedAt = now;
  v.DurationMs = ms;
  result->OriginalAddress = OriginalOf(address);
  std::string closing;
  if (found) {
    const bool modified = parseMode || found->Corrected;
    v.Status = !parseMode && found->Corrected ? "WARNING" : "PASS";
    v.Message = lib::Sprintf(parseMode          ? "Adresa zpracována službou %s"
                             : found->Corrected ? "Adresa opravena službou %s"
                                                : "Adresa validována službou %s",
                             foundBy);
    v.ServiceName = foundBy;
    result->ValidatedAddress = *found->Validated;
    result->ValidatedAddress.Raw = address.Raw;
    result->WasModified = modified;
    closing = lib::Sprintf("Completed: %s | Confidence: %d%% | Modified: %v | Duration: %dms", foundBy,
                           WholePercent(found->Validated->Confidence), modified, ms);
  } else {
    v.Status = "WARNING";
    v.Message = parseMode ? "Adresu se nepodařilo zpracovat žádnou službou"
                          : "Adresa nebyla nalezena v žádné validační službě";
    v.ServiceName = std::string(kNoService);
    closing = lib::Sprintf("Completed: address not found | Duration: %dms", ms);
  }
  store().Mutate(tx, [&](document::Transaction& t) {
    ValidationResultsOf(t).AddressValidation = result;
    if (result->WasModified) t.Document.PersonalData.Address = result->ValidatedAddress;
    AppendLogLine(t, TransactionLogLine(now, modeCategory, closing));
  });

  // 11.
  releaseDeadline();
}

}  // namespace kestova::server

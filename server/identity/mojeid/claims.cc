/*
 * Turns a set of MojeID claims into a transaction's document in two layers.
 * ParseUserInfoToDocument first copies each claim as text into the raw data under a "mojeid_"
 * prefix, then runs the three group parsers, which fill the typed fields and add derived raw
 * entries under unprefixed names. A claim that is missing, empty or of the wrong type leaves its
 * typed field as it was. The raw map has to exist before a group parser runs.
 */
#include "server/identity/mojeid/claims.h"

#include <string_view>

#include "lib/json_text.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "logging/logger.h"
#include "server/identity/mojeid/internal.h"

namespace kestova::server::mojeid {

namespace {

// Dereferences the optional without a check, so EnsureRawData must have run on this document
// first.
std::map<std::string, std::string>& Raw(document::Transaction& txn) { return *txn.Document.RawData; }

// The words of `s` between runs of white space.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    int size = 1;
    const char32_t r = lib::DecodeRune(s, i, size);
    // Guarantees progress: a decoded size of 0 would otherwise keep the loop at the same byte
    // forever.
    if (size < 1) size = 1;
    if (lib::IsSpaceRune(r)) {
      // Skipping the empty word makes a run of blanks one separator; clear() then gives the
      // moved-from string a known state.
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, static_cast<std::size_t>(size)));
    }
    i += static_cast<std::size_t>(size);
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// "Surname, Given Names" or "Given Names Surname".
void SplitFullName(std::string_view name, document::PersonalData& pd) {
  // A comma decides the form, and only the first one counts: "Novák, Jan Karel" gives surname
  // "Novák" and given names "Jan Karel".
  if (const std::size_t comma = name.find(','); comma != std::string_view::npos) {
    pd.Surname = std::string(lib::TrimSpace(name.substr(0, comma)));
    pd.GivenNames = std::string(lib::TrimSpace(name.substr(comma + 1)));
    return;
  }
  std::vector<std::string> words = Words(name);
  // With fewer than two words there is nothing to divide, so the whole name becomes the surname
  // and the given names stay untouched.
  if (words.size() < 2) {
    pd.Surname = std::string(name);
    return;
  }
  pd.Surname = words.back();
  words.pop_back();
  pd.GivenNames = lib::Join(words, " ");
}

// Any other text becomes "X". An empty gender would too, so parsePersonalData calls this only for
// a non-empty one.
std::string SexOf(std::string_view gender) {
  const std::string up = lib::ToUpperUnicode(gender);
  if (up == "F" || up == "FEMALE") return "F";
  if (up == "M" || up == "MALE") return "M";
  return "X";
}

// Writes raw[key] from the claim when it is a non-empty text.
void CopyText(const UserInfo& claims, std::string_view claim, document::Transaction& txn, const char* key) {
  if (std::string v = claims.GetString(claim); !v.empty()) Raw(txn)[key] = std::move(v);
}

}  // namespace

void parsePersonalData(const UserInfo& claims, document::Transaction& txn) {
  document::PersonalData& pd = txn.Document.PersonalData;
  auto& raw = Raw(txn);
  if (std::string v = claims.GetString("family_name"); !v.empty()) pd.Surname = std::move(v);
  if (std::string given = claims.GetString("given_name"); !given.empty()) {
    // The middle name is read only next to a given name; alone it reaches just the prefixed raw
    // entry.
    const std::string middle = claims.GetString("middle_name");
    pd.GivenNames = middle.empty() ? given : given + " " + middle;
  }
  if (std::string name = claims.GetString("name"); !name.empty()) {
    raw["full_name"] = name;
    // Must come after family_name and given_name: the full name is split only if both fields are
    // still empty, so one dedicated claim, or a value already in the document, prevents the split.
    if (pd.Surname.empty() && pd.GivenNames.empty()) SplitFullName(name, pd);
  }
  CopyText(claims, "nickname", txn, "nickname");
  CopyText(claims, "preferred_username", txn, "preferred_username");
  if (std::string v = claims.GetString("birthdate"); !v.empty()) pd.DateOfBirth = std::move(v);
  if (std::string gender = claims.GetString("gender"); !gender.empty()) {
    // The sex is derived before the move below empties `gender`.
    pd.Sex = SexOf(gender);
    raw["gender"] = std::move(gender);
  }
  if (std::string v = claims.GetString("mojeid_ident_ssn"); !v.empty()) pd.PersonalNumber = std::move(v);
  // GetInt gives 0 for a missing or non-numeric claim, so the test for a positive value also
  // covers those.
  if (const std::int64_t age = claims.GetInt("mojeid_age"); age > 0) raw["age"] = std::to_string(age);
  if (claims.GetBool("mojeid_is_adult")) raw["is_adult"] = "true";
}

void parseContactData(const UserInfo& claims, document::Transaction& txn) {
  auto& raw = Raw(txn);
  if (std::string email = claims.GetString("email"); !email.empty()) {
    raw["email"] = std::move(email);
    // The verified flag is written only beside an address and only when true; a missing key
    // therefore means either unverified or not stated.
    if (claims.GetBool("email_verified")) raw["email_verified"] = "true";
  }
  if (std::string phone = claims.GetString("phone_number"); !phone.empty()) {
    raw["phone"] = std::move(phone);
    if (claims.GetBool("phone_number_verified")) raw["phone_verified"] = "true";
  }
  // An address sent as plain text gives no map here and survives only as the raw "mojeid_address"
  // entry.
  if (auto address = claims.GetAddress()) {
    document::Address& a = txn.Document.PersonalData.Address;
    const auto member = [&](const char* name) -> std::string {
      auto it = address->find(name);
      return it == address->end() ? std::string() : it->second;
    };
    if (std::string v = member("formatted"); !v.empty()) raw["address_formatted"] = std::move(v);
    if (std::string v = member("street_address"); !v.empty()) a.Street = std::move(v);
    if (std::string v = member("locality"); !v.empty()) a.City = std::move(v);
    if (std::string v = member("postal_code"); !v.empty()) a.PostalCode = std::move(v);
    if (std::string v = member("region"); !v.empty()) a.Region = std::move(v);
    if (std::string v = member("country"); !v.empty()) a.Country = std::move(v);
  }
  CopyText(claims, "website", txn, "website");
  CopyText(claims, "profile", txn, "profile_url");
  CopyText(claims, "picture", txn, "picture_url");
}

void parseAdditionalData(const UserInfo& claims, document::Transaction& txn) {
  auto& raw = Raw(txn);
  CopyText(claims, "locale", txn, "locale");
  CopyText(claims, "zoneinfo", txn, "zoneinfo");
  if (const std::int64_t at = claims.GetInt("updated_at"); at > 0) raw["updated_at"] = std::to_string(at);
  CopyText(claims, "mojeid_ident_card", txn, "id_card_number");
  CopyText(claims, "mojeid_ident_pass", txn, "passport_number");
  if (claims.GetBool("mojeid_student")) raw["is_student"] = "true";
  CopyText(claims, "mojeid_bank_account", txn, "bank_account");
  CopyText(claims, "mojeid_bank_account_iban", txn, "bank_account_iban");
}

lib::Status ParseUserInfoToDocument(const UserInfo* claims, document::Transaction* txn,
                                    const std::vector<std::string>& requestedAttributes) {
  if (txn == nullptr) return lib::Error("document is nil");
  if (claims == nullptr || claims->empty()) return lib::Error("userInfo is empty");
  logging::Logger* log = internal::Log();
  if (log) {
    log->Debug("ParseUserInfoToDocument started", "claimCount", claims->size(), "requestedAttributes",
               requestedAttributes.size());
  }
  document::Document& doc = txn->Document;
  doc.DocumentDetails.DocumentType = "MOJEID_IDENTITY";
  doc.DocumentDetails.IssuingCountry = "CZE";
  // Entries from earlier steps stay in the map; the reference taken next needs the optional to be
  // filled.
  doc.EnsureRawData();
  auto& raw = *doc.RawData;
  // The prefix is added even to names that already carry it, so "mojeid_age" is stored as
  // "mojeid_mojeid_age" and cannot collide with the derived "age".
  for (const auto& [name, value] : claims->Claims()) {
    raw["mojeid_" + name] = value.is_string() ? value.as_string() : json::TextForm(value);
  }
  parsePersonalData(*claims, *txn);
  parseContactData(*claims, *txn);
  parseAdditionalData(*claims, *txn);
  if (std::string sub = claims->GetString("sub"); !sub.empty()) {
    // Copied here and moved on the next line; swapping the two would store an empty document
    // number.
    doc.DocumentDetails.DocumentNumber = sub;
    raw["subject"] = std::move(sub);
  }
  if (log) log->Debug("ParseUserInfoToDocument completed successfully");
  return {};
}

}  // namespace kestova::server::mojeid

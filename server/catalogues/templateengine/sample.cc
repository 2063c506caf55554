/*
 * Builds the fixed specimen record for trying out a template: a static table of key and text pairs
 * becomes a map, one formatted time joins it, and the map is returned as a Value.
 */
#include "server/catalogues/templateengine/sample.h"

#include <string>
#include <utility>

namespace kestova::templateengine {

Value TestRenderSample(const lib::Time& now) {
  // Literals in static storage live as long as the program, so values that refer to them stay
  // usable after the return.
  static constexpr std::pair<const char*, const char*> kTexts[] = {
      {"DocumentName", "Identity Card"},
      {"Portrait", "base64_encoded_image_data"},
      {"FamilyName", "Novak"},
      {"GivenName", "Jan"},
      {"ResidentAddress", "Main 123, Prague 1, 110 00"},
      {"PersonalNumber", "123456/7890"},
      {"BirthDate", "01.01.1990"},
      {"BirthPlace", "Prague"},
      {"Nationality", "CZE"},
      {"Sex", "M"},
      {"Signature", "base64_encoded_signature_data"},
      {"DocumentNumber", "123456789"},
      {"IssueDate", "01.01.2020"},
      {"ExpiryDate", "01.01.2030"},
      {"IssuingAuthority", "Prague City Hall"},
      {"ChangeOfData", ""},
      {"OfficialRecords", ""},
      {"MaritalStatus", "single"},
      {"Title", "Ing."},
      {"AgeOver15", "true"},
      {"AgeOver18", "true"},
      {"AgeOver21", "true"},
      {"AgeOver60", "false"},
      {"AgeOver65", "false"},
      {"ResidentAddressLine1", "Main 123"},
      {"ResidentAddressLine2", "Prague 1"},
      {"ResidentAddressLine3", "110 00"},
  };
  Value::Map m;
  for (const auto& [k, v] : kTexts) m.emplace(k, Value::StringRef(v));
  // This text is a temporary of the call, so it goes through Value::String and not through
  // Value::StringRef like the literals.
  m.emplace("Timestamp", Value::String(lib::FormatLayout(now, "2006-01-02 15:04:05")));
  return Value::OwnMap(std::move(m));
}

}  // namespace kestova::templateengine

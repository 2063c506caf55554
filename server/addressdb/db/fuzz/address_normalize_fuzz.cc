// The normal forms and the free-text parser over any bytes: every result is
// valid UTF-8, a normal form has no blank at either end and none doubled,
// and the parser's confidence is 0 (for empty input only) or 0.5 to 1.0.
// The input also gives the five fields of a search_full, cut at "|".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record.h"
#include "lib/text.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/db/parse.h"

namespace {

using kestova::lib::IsValidUTF8;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckNormal(const std::string& s) {
  Check(IsValidUTF8(s));
  Check(s.empty() || (s.front() != ' ' && s.back() != ' '));
  Check(s.find("  ") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::addressdb;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  CheckNormal(NormalizeForSearch(in));
  CheckNormal(NormalizeStreet(in));
  CheckNormal(NormalizeCity(in));
  CheckNormal(NormalizePostalCode(in));
  const std::string house = CleanHouseNumber(in);
  Check(IsValidUTF8(house) && !house.empty());

  std::vector<std::string> fields = kestova::lib::Split(in, "|");
  fields.resize(5);
  const std::string full = BuildSearchFull(fields[0], fields[1], fields[2], fields[3], fields[4]);
  Check(IsValidUTF8(full));
  // The numbers go in as given: blank-free numbers leave no stray blank.
  if (fields[1].find(' ') == std::string::npos && fields[2].find(' ') == std::string::npos) CheckNormal(full);

  const ParsedAddress p = ParseAddress(in);
  for (const std::string* s : {&p.Street, &p.HouseNumber, &p.OrientationNum, &p.City, &p.PostalCode, &p.District,
                               &p.Region, &p.Country, &p.Raw})
    Check(IsValidUTF8(*s));
  if (in.empty()) Check(p.Confidence == 0);
  else Check(p.Confidence >= 0.5 && p.Confidence <= 1.0);
  CheckNormal(p.ToSearchQuery());
  for (const std::string& v : p.GetNumberVariants()) Check(IsValidUTF8(v) && !v.empty());
  Check(kestova::lib::ToJSON(p).ok());
  return 0;
}

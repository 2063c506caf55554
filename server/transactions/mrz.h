// The machine-readable zone of passports and identity cards (ICAO Doc 9303
// layouts TD3, TD2 and TD1) read into a `Document`. Check digits are not
// verified; the parser copies what the fields hold.
//
//   server::MRZParseOptions opts;
//   opts.current_year = clock.Now().civil().year;
//   opts.group = &group;                       // optional: its name-formatting switch
//   opts.format_name = formatName;             // optional: (name, nationality) -> name
//   lib::Status st = server::parseMRZ(doc, {line1, line2}, opts);
//   // "insufficient MRZ lines: 1", "unsupported MRZ format"
//
// Dates come out as YYYY-MM-DD; a birth year never lies after the current
// year, an expiry year stays in the current century unless the current year
// is late in it (see parseMRZDate).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "lib/error.h"

namespace kestova::server {

struct tConfigGroup;

// Capitalises a name for the holder's country (alpha-3 code as printed).
using NameFormatter = std::function<std::string(std::string_view name, std::string_view country)>;

struct MRZParseOptions {
  // The calendar year the two-digit years are read against.
  int current_year = 2000;
  // With a group whose MRZ settings ask for heuristic name formatting, the
  // surname and given names go through `format_name`.
  const tConfigGroup* group = nullptr;
  NameFormatter format_name;  // empty: names stay as read
};

// Removes surrounding blanks, tabs, CR and LF from each line, chooses the
// layout by the line count and lengths and fills the document.
lib::Status parseMRZ(document::Document& doc, const std::vector<std::string>& lines,
                     const MRZParseOptions& opts);

// The layouts, for lines already trimmed and of the layout's sizes
// (TD3: 2 x 44, TD2: 2 x 36, TD1: 3 x 30).
void parseMRZ_TD3(document::Document& doc, const std::vector<std::string_view>& lines,
                  const MRZParseOptions& opts);
void parseMRZ_TD2(document::Document& doc, const std::vector<std::string_view>& lines,
                  const MRZParseOptions& opts);
void parseMRZ_TD1(document::Document& doc, const std::vector<std::string_view>& lines,
                  const MRZParseOptions& opts);

// A YYMMDD field as YYYY-MM-DD, or "" when it is not six characters long.
// Characters other than digits count as 0. Month and day are copied as they
// stand. Birth dates: a year above the current year's last two digits
// belongs to the previous century. Other dates: the current century, moved
// back only for a year below (last two digits - 5) that is also above 50.
std::string parseMRZDate(std::string_view yymmdd, bool isBirthDate, int currentYear);

}  // namespace kestova::server
